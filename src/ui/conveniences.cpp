#include "sklm.hpp"

#include "../imageio/save.hpp"
#include "../imageio/staged_file.hpp"
#include "guard.hpp"
#include "message_label.hpp"
#include "preview_view.hpp"
#include "file_names.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace skyloom {

namespace {

// The name of the one existing regular file a drag carries, else empty: several
// files, a remote URL, plain text or a folder are not something to load.
std::string single_local_file(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const std::string name = native_name(urls.front());
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? name : std::string();
}

}  // namespace

void SKLM::add_conveniences() {
    // The shortcuts run the buttons' own slots, dialogs included.
    auto* load_action = new QAction(this);
    load_action->setObjectName("load_action");
    load_action->setShortcut(QKeySequence::Open);
    connect(load_action, &QAction::triggered, this, &SKLM::load_image);
    addAction(load_action);
    auto* save_action = new QAction(this);
    save_action->setObjectName("save_action");
    save_action->setShortcut(QKeySequence::Save);
    connect(save_action, &QAction::triggered, this, &SKLM::save_image);
    addAction(save_action);
    auto* undo_action = new QAction(this);
    undo_action->setObjectName("undo_action");
    undo_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    connect(undo_action, &QAction::triggered, this, &SKLM::undo_step);
    addAction(undo_action);
    auto* redo_action = new QAction(this);
    redo_action->setObjectName("redo_action");
    redo_action->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    connect(redo_action, &QAction::triggered, this, &SKLM::redo_step);
    addAction(redo_action);

    auto* export_action = new QAction(this);
    export_action->setObjectName("export_settings_action");
    export_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    connect(export_action, &QAction::triggered, this, &SKLM::export_settings);
    addAction(export_action);
    auto* import_action = new QAction(this);
    import_action->setObjectName("import_settings_action");
    import_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    connect(import_action, &QAction::triggered, this, &SKLM::import_settings);
    addAction(import_action);
    // The stretch of linear data: Ctrl+T only looks, Ctrl+Shift+T commits.
    auto* stretch_view_action = new QAction(this);
    stretch_view_action->setObjectName("stretch_view_action");
    stretch_view_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(stretch_view_action, &QAction::triggered, preview, &PreviewView::toggle_stretch);
    addAction(stretch_view_action);
    auto* stretch_action = new QAction(this);
    stretch_action->setObjectName("stretch_action");
    stretch_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    connect(stretch_action, &QAction::triggered, this, &SKLM::stretch_image);
    addAction(stretch_action);

    set_control_tooltips();
    apply_btn->setToolTip("Makes the preview the image that further adjustments start from; Ctrl+Z undoes it");
    reset_btn->setToolTip("Goes back to the image as loaded; Ctrl+Z undoes it");

    setAcceptDrops(true);
}

void SKLM::export_settings() {
    const QString path = QFileDialog::getSaveFileName(this, "Export Settings", "skyloom-settings.txt",
                                                      "Skyloom settings (*.txt *.conf);;All files (*)");
    if (!path.isEmpty()) export_settings_to(path);
}

void SKLM::import_settings() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Import Settings", QString(), "Skyloom settings (*.txt *.conf);;All files (*)");
    if (!path.isEmpty()) import_settings_from(path);
}

bool SKLM::export_settings_to(const QString& path) {
    bool written = false;
    guarded("export_settings", [&] {
        const std::string name = QFile::encodeName(path).toStdString();
        const std::string text = settings_file_text(control_values());
        // Staged like an image, so a failed export leaves an older file whole.
        StagedFile staged(name);
        staged.create(StagedFile::create_exclusive);
        std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw SaveError(name + ": cannot write the settings");
        staged.commit();
        written = true;
        message_label->dismiss();
    });
    return written;
}

bool SKLM::import_settings_from(const QString& path) {
    bool read = false;
    guarded("import_settings", [&] {
        ControlValues v;
        if (std::string error = read_settings_file(QFile::encodeName(path).toStdString(), v); !error.empty())
            throw std::runtime_error(error);
        message_label->dismiss();
        set_control_values(v);
        read = true;
    });
    return read;
}

void SKLM::dragEnterEvent(QDragEnterEvent* event) {
    if (!single_local_file(event->mimeData()).empty()) event->acceptProposedAction();
}

void SKLM::dropEvent(QDropEvent* event) {
    const std::string name = single_local_file(event->mimeData());
    if (name.empty()) return;
    event->acceptProposedAction();
    load_from_name(name);
}

}  // namespace skyloom
