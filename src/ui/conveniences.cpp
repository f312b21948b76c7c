#include "sklm.hpp"

#include "file_names.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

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

    set_control_tooltips();
    apply_btn->setToolTip("Makes the preview the image that further adjustments start from; Ctrl+Z undoes it");
    reset_btn->setToolTip("Goes back to the image as loaded; Ctrl+Z undoes it");

    setAcceptDrops(true);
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
