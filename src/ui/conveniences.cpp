#include "sklm.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QUrl>

namespace skyloom {

namespace {

// The path of the one existing regular file a drag carries, else empty: several
// files, a remote URL, plain text or a folder are not something to load.
QString single_local_file(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const QString path = urls.front().toLocalFile();
    return QFileInfo(path).isFile() ? path : QString();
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

    // The ranges of the tonal bands' weights, where they are non-zero.
    const QString band = "Band for colour, curve and saturation: luminance %1";
    rb_low->setToolTip(band.arg("0 to 0.2, strongest at black"));
    rb_lowmid->setToolTip(band.arg("0 to 0.5, strongest at 0.25"));
    rb_mid->setToolTip(band.arg("0.25 to 0.75, strongest at 0.5"));
    rb_midhigh->setToolTip(band.arg("0.5 to 1, strongest at 0.75"));
    rb_high->setToolTip(band.arg("0.8 to 1, strongest at white"));

    cb_master->setToolTip("Curve acts on all three channels as a contrast S-curve");
    cb_lum->setToolTip("Curve acts on luminance as a gamma, keeping each pixel's hue");
    cb_r->setToolTip("Curve acts on the red channel only, as a gamma");
    cb_g->setToolTip("Curve acts on the green channel only, as a gamma");
    cb_b->setToolTip("Curve acts on the blue channel only, as a gamma");

    r_slider->setToolTip("Shifts the band toward red (right) or cyan (left)");
    g_slider->setToolTip("Shifts the band toward green (right) or magenta (left)");
    b_slider->setToolTip("Shifts the band toward blue (right) or yellow (left)");
    curve_slider->setToolTip("Curve in the band: above 1.00 more contrast (M) or brighter (L, R, G, B)");
    sat_slider->setToolTip("Saturation in the band: 0.00 grey, 1.00 unchanged, 2.00 twice as strong");
    apply_btn->setToolTip("Makes the preview the image that further adjustments start from; Ctrl+Z undoes it");
    reset_btn->setToolTip("Goes back to the image as loaded; Ctrl+Z undoes it");
    bg_slider->setToolTip("Pulls the colour cast of dark areas toward grey: 0.00 not at all, 1.00 fully");

    setAcceptDrops(true);
}

void SKLM::dragEnterEvent(QDragEnterEvent* event) {
    if (!single_local_file(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void SKLM::dropEvent(QDropEvent* event) {
    const QString path = single_local_file(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    load_from_path(path);
}

}  // namespace skyloom
