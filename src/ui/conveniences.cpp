/*
 * Adds keyboard shortcuts, tooltips, settings export and import, and drag-and-drop loading to the
 * window. The shortcut actions call the same slots as the buttons. Export and import run inside
 * guarded, so a failure writes one line and leaves the file and the controls as they were. A drop
 * is accepted only when it carries a single existing local regular file, which is handed to
 * load_from_name.
 */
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
    // Dragged plain text carries no URLs and is turned away here.
    if (mime == nullptr || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const std::string name = native_name(urls.front());
    // stat follows symlinks, so a link to a regular file is accepted, while a folder fails
    // S_ISREG.
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? name : std::string();
}

}  // namespace

void SKLM::add_conveniences() {
    // The shortcuts run the buttons' own slots, dialogs included.
    struct Key {
        const char* name;
        QList<QKeySequence> keys;
        void (SKLM::*slot)();
    };
    const Key keys[] = {
        {"load_action", {QKeySequence(QKeySequence::Open)}, &SKLM::load_image},
        {"save_action", {QKeySequence(QKeySequence::Save)}, &SKLM::save_image},
        {"undo_action", {QKeySequence(Qt::CTRL | Qt::Key_Z)}, &SKLM::undo_step},
        {"redo_action", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)}, &SKLM::redo_step},
        {"export_settings_action", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)}, &SKLM::export_settings},
        {"import_settings_action", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)}, &SKLM::import_settings},
        // The stretch of linear data commits here; the view's Ctrl+T only looks.
        {"stretch_action", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)}, &SKLM::stretch_image},
    };
    // Each action is parented to the window and added to it, so its shortcut works anywhere in the
    // window and not just on a button that has focus.
    for (const Key& k : keys) {
        auto* action = new QAction(this);
        action->setObjectName(k.name);
        action->setShortcuts(k.keys);
        connect(action, &QAction::triggered, this, k.slot);
        addAction(action);
    }

    set_control_tooltips();
    apply_btn->setToolTip("Makes the preview the image that further adjustments start from; Ctrl+Z undoes it");
    reset_btn->setToolTip("Goes back to the image as loaded; Ctrl+Z undoes it");

    // Without this call, dragEnterEvent and dropEvent are never delivered.
    setAcceptDrops(true);
}

void SKLM::export_settings() {
    const QString path = QFileDialog::getSaveFileName(this, "Export Settings", "skyloom-settings.txt",
                                                      "Skyloom settings (*.txt *.conf);;All files (*)");
    // An empty path means the dialog was cancelled.
    if (!path.isEmpty()) export_settings_to(path);
}

void SKLM::import_settings() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Import Settings", QString(), "Skyloom settings (*.txt *.conf);;All files (*)");
    if (!path.isEmpty()) import_settings_from(path);
}

// written becomes true only once commit has succeeded; any exception skips it and the function
// returns false.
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
        // The check comes after close, so a failure while flushing the buffered text is also
        // caught before commit replaces the target.
        if (!out) throw SaveError(name + ": cannot write the settings");
        staged.commit();
        written = true;
        // An earlier message is cleared only when the export succeeds.
        message_label->dismiss();
    });
    return written;
}

bool SKLM::import_settings_from(const QString& path) {
    bool read = false;
    guarded("import_settings", [&] {
        ControlValues v;
        // read_settings_file returns an empty string on success, or the reason for failure.
        if (std::string error = read_settings_file(QFile::encodeName(path).toStdString(), v); !error.empty())
            throw std::runtime_error(error);
        message_label->dismiss();
        // v is applied only after the whole file has been read without error, so a bad file
        // changes no control.
        set_control_values(v);
        read = true;
    });
    return read;
}

void SKLM::dragEnterEvent(QDragEnterEvent* event) {
    // Unless the drag is accepted here, no drop is offered.
    if (!single_local_file(event->mimeData()).empty()) event->acceptProposedAction();
}

void SKLM::dropEvent(QDropEvent* event) {
    // The drop checks again, since the file may have changed between the drag entering and the
    // drop.
    const std::string name = single_local_file(event->mimeData());
    if (name.empty()) return;
    event->acceptProposedAction();
    load_from_name(name);
}

}  // namespace skyloom
