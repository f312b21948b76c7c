/*
 * Drives the preview label. It turns the shown image into a pixmap at Fit or at a fixed zoom,
 * optionally through a display stretch and with the star mask tinted red, and it owns the overlays
 * drawn over the label. show() starts each refresh by recording the shown and base images, and
 * render() draws and then updates the readout. layout() works out from zoom_ and centre_ where the
 * pixmap sits and which zoomed pixel it starts at, and image_point_at and keep_inside read that
 * back. The mask and the stretch are cached per base image. Actions, wheel, drag and double-click
 * run inside guarded and end in set_zoom or render.
 */
#include "preview_view.hpp"

#include "../processing/pipeline.hpp"
#include "guard.hpp"
#include "overlays.hpp"
#include "preview.hpp"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace skyloom {

namespace {

// One wheel notch in angleDelta units. Smaller deltas from fine wheels add up in wheel_ until they
// reach a full notch.
constexpr int wheel_notch = 120;

// Below 100 % a zoom is 1/k: each preview pixel stands for k x k image pixels.
int shrink_of(double z) { return static_cast<int>(std::lround(1.0 / z)); }

// At 1 or more, z is an integer factor, which the cast truncates. Below 1, the result is ceil(n /
// k). For example, n 1000 at z 0.25 gives k 4 and 250; at z 1/3 it gives k 3 and 334.
int extent_at(int n, double z) {
    if (z >= 1.0) return n * static_cast<int>(z);
    const int k = shrink_of(z);
    return (n + k - 1) / k;
}

// Reddens each pixel by the mask's value there; the square root lets the
// faint skirt of a lone star (about 0.1 at its peak) still show.
void tint(QImage& rgb, const Mask& m) {
    for (int y = 0; y < rgb.height(); ++y) {
        auto* p = reinterpret_cast<std::uint32_t*>(rgb.scanLine(y));
        const float* w = m.ptr<float>(y);
        for (int x = 0; x < rgb.width(); ++x) {
            // Zero, negative and NaN weights are skipped; !(w > 0) is true for NaN.
            if (!(w[x] > 0.0f)) continue;
            // a is at most 0.8, so the colour underneath always shows. A weight of 0.1 gives about
            // 0.25, where a linear scale would give 0.08.
            const float a = 0.8f * std::sqrt(std::min(w[x], 1.0f));
            const float r = static_cast<float>((p[x] >> 16) & 0xFFu);
            const float g = static_cast<float>((p[x] >> 8) & 0xFFu);
            const float b = static_cast<float>(p[x] & 0xFFu);
            // Red moves toward 255 while green and blue fade by the same fraction. For example, a
            // 0.8 takes (100, 100, 100) to (224, 20, 20).
            const auto r8 = static_cast<std::uint32_t>(r + (255.0f - r) * a);
            const auto g8 = static_cast<std::uint32_t>(g * (1.0f - a));
            const auto b8 = static_cast<std::uint32_t>(b * (1.0f - a));
            // The alpha byte is set to 0xFF, as Format_RGB32 expects.
            p[x] = 0xFF000000u | (r8 << 16) | (g8 << 8) | b8;
        }
    }
}

}  // namespace

// Where the pixmap sits: its size, its top left in the label, and which pixel
// of the image at this zoom it starts at.
struct PreviewView::Layout {
    int width = 0, height = 0;      // of the pixmap
    int left = 0, top = 0;          // in the label
    int from_x = 0, from_y = 0;     // in the zoomed image
    // At Fit the two scales can differ slightly, because each side of the fitted pixmap is rounded
    // to whole pixels.
    double scale_x = 1, scale_y = 1;  // preview pixels per image pixel
};

PreviewView::PreviewView(QLabel* label, QObject* parent)
    : QObject(parent),
      label_(label),
      histogram_(new HistogramView(label)),
      readout_(new QLabel(label)),
      zoom_label_(new QLabel(label)),
      zoom_timer_(new QTimer(this)),
      help_(new HelpPanel(label)),
      stretch_label_(new QLabel(label)) {
    // The filter sees the label's wheel, mouse, leave and resize events before the label does.
    label_->installEventFilter(this);
    // The readout follows the pointer without a button held.
    label_->setMouseTracking(true);

    readout_->setObjectName("readout_label");
    readout_->setTextFormat(Qt::PlainText);
    readout_->setWordWrap(true);
    readout_->setAttribute(Qt::WA_TransparentForMouseEvents);
    readout_->setStyleSheet("QLabel#readout_label { background-color: rgba(16, 18, 24, 200); color: #e8e8e8;"
                            " padding: 4px 8px; font-family: monospace; }");
    readout_->hide();

    zoom_label_->setObjectName("zoom_label");
    zoom_label_->setTextFormat(Qt::PlainText);
    zoom_label_->setAlignment(Qt::AlignCenter);
    zoom_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    zoom_label_->setStyleSheet("QLabel#zoom_label { background-color: rgba(16, 18, 24, 200); color: #ffffff;"
                               " padding: 8px 18px; font-size: 20px; font-weight: bold; }");
    zoom_label_->hide();
    zoom_timer_->setObjectName("zoom_timer");
    zoom_timer_->setSingleShot(true);
    zoom_timer_->setInterval(1000);
    // The zoom badge hides one second after the last zoom; each flash_zoom restarts the timer.
    connect(zoom_timer_, &QTimer::timeout, zoom_label_, &QLabel::hide);

    stretch_label_->setObjectName("stretch_label");
    stretch_label_->setTextFormat(Qt::PlainText);
    stretch_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stretch_label_->setStyleSheet(
        "QLabel#stretch_label { background-color: rgba(20, 20, 20, 200); color: #ffffff; padding: 3px 6px; }");
    stretch_label_->hide();
}

void PreviewView::add_actions(QWidget* window) {
    struct Key {
        const char* name;
        QList<QKeySequence> keys;
        void (PreviewView::*slot)();
    };
    const Key keys[] = {
        {"zoom_in_action", {QKeySequence(Qt::CTRL | Qt::Key_Equal), QKeySequence(Qt::CTRL | Qt::Key_Plus)}, &PreviewView::zoom_in},
        {"zoom_out_action", {QKeySequence(Qt::CTRL | Qt::Key_Minus)}, &PreviewView::zoom_out},
        {"actual_size_action", {QKeySequence(Qt::CTRL | Qt::Key_1)}, &PreviewView::actual_size},
        {"fit_action", {QKeySequence(Qt::CTRL | Qt::Key_0)}, &PreviewView::fit},
        {"mask_action", {QKeySequence(Qt::CTRL | Qt::Key_M)}, &PreviewView::toggle_mask},
        {"histogram_action", {QKeySequence(Qt::CTRL | Qt::Key_H)}, &PreviewView::toggle_histogram},
        {"readout_action", {QKeySequence(Qt::CTRL | Qt::Key_I)}, &PreviewView::toggle_readout},
        {"help_action", {QKeySequence(Qt::Key_F1), QKeySequence(Qt::Key_Question)}, &PreviewView::toggle_help},
        {"stretch_view_action", {QKeySequence(Qt::CTRL | Qt::Key_T)}, &PreviewView::toggle_stretch},
    };
    for (const Key& k : keys) {
        auto* action = new QAction(window);
        action->setObjectName(k.name);
        action->setShortcuts(k.keys);
        // Each shortcut is connected straight to a member function through the pointer held in the
        // table.
        connect(action, &QAction::triggered, this, k.slot);
        window->addAction(action);
    }
}

void PreviewView::show(const WorkingImage& img, const WorkingImage& base, bool star_protect, const Histogram* gathered) {
    // A new base makes the cached mask stale. mask_of_ kept the old base alive, so a new image
    // cannot turn up at the same address and pass this test.
    if (mask_of_.data != base.data) {
        mask_.release();
        mask_of_.release();
    }
    // Releasing stretch_of_ makes shown_stretch compute the parameters again for the new base.
    if (stretch_of_.data != base.data) stretch_of_.release();
    shown_ = img;
    base_ = base;
    protect_ = star_protect;
    // The transform is synced first with recount false: set_transform clears the counts without
    // counting, so show_image below counts once, with the right transform.
    sync_histogram_stretch(false);
    histogram_->show_image(img, base, gathered);
    // The centre is snapped again for a new image that may differ in size, before anything is
    // drawn.
    keep_inside();
    render();
}

// Nothing is drawn here; the pixmap changes only at the next show or render.
void PreviewView::reset_to_fit() {
    zoom_ = 0.0;
    dragging_ = false;
}

void PreviewView::release() {
    histogram_->release();
    shown_.release();
    base_.release();
    mask_.release();
    mask_of_.release();
    stretch_of_.release();
    histogram_stretch_.reset();
    // recount is false because nothing is held to count.
    histogram_->set_transform({}, false);
    dragging_ = false;
}

void PreviewView::let_go(const WorkingImage& img) {
    // Only the shown result is dropped. base_ and the cached mask and stretch stay.
    if (img.empty() || shown_.data != img.data) return;
    shown_.release();
    histogram_->let_go(img);
}

PreviewView::Layout PreviewView::layout() const {
    Layout l;
    const QRect box = label_->contentsRect();
    // At Fit the scale comes from the pixmap actually set. For example, a 4000 by 3000 image in an
    // 800 by 600 pixmap gives 0.2 both ways.
    if (zoom_ == 0.0) {
        // The pixmap of the last refresh, which a resize alone leaves as it was.
        const QPixmap& pixmap = label_->pixmap();
        const QSize fitted = pixmap.isNull() ? QSize(shown_.cols, shown_.rows).scaled(label_->size(), Qt::KeepAspectRatio)
                                             : pixmap.size();
        l.width = fitted.width();
        l.height = fitted.height();
        l.scale_x = static_cast<double>(l.width) / shown_.cols;
        l.scale_y = static_cast<double>(l.height) / shown_.rows;
    } else {
        const int w = extent_at(shown_.cols, zoom_), h = extent_at(shown_.rows, zoom_);
        l.width = std::min(w, box.width());
        l.height = std::min(h, box.height());
        // The centre's pixel, halves rounded up, kept inside the image.
        if (w > box.width())
            l.from_x = std::clamp(static_cast<int>(std::floor(centre_.x() * zoom_ - box.width() / 2.0 + 0.5)), 0, w - box.width());
        if (h > box.height())
            l.from_y = std::clamp(static_cast<int>(std::floor(centre_.y() * zoom_ - box.height() / 2.0 + 0.5)), 0, h - box.height());
        l.scale_x = l.scale_y = zoom_;
    }
    // As the label aligns a pixmap smaller than itself: centred, halves down.
    l.left = box.x() + (box.width() - l.width) / 2;
    l.top = box.y() + (box.height() - l.height) / 2;
    return l;
}

QPointF PreviewView::image_point_at(QPoint pos) const {
    if (shown_.empty()) return {};
    const Layout l = layout();
    // Adding 0.5 takes the centre of the label pixel. For example, pos x 10 with left 0, from_x
    // 700 and zoom 2 gives (10.5 + 700) / 2 = 355.25.
    return {(pos.x() + 0.5 - l.left + l.from_x) / l.scale_x, (pos.y() + 0.5 - l.top + l.from_y) / l.scale_y};
}

void PreviewView::keep_inside() {
    if (zoom_ == 0.0 || shown_.empty()) return;
    const Layout l = layout();
    const QRect box = label_->contentsRect();
    // Snapped to the pixel shown, so that repeated moves do not drift.
    centre_.setX(l.width < box.width() ? shown_.cols / 2.0 : (l.from_x + box.width() / 2.0) / zoom_);
    centre_.setY(l.height < box.height() ? shown_.rows / 2.0 : (l.from_y + box.height() / 2.0) / zoom_);
}

void PreviewView::set_zoom(double z, QPointF centre) {
    zoom_ = z;
    centre_ = centre;
    keep_inside();
    render();
    flash_zoom();
}

void PreviewView::zoom_about(double z, QPoint pos) {
    if (z == zoom_) return;
    const QPointF at = image_point_at(pos);
    const QRect box = label_->contentsRect();
    // off is the pointer's distance from the box centre in label pixels. Setting the centre to at
    // - off / z keeps the image point at under the pointer. Fit passes an empty centre, which
    // layout ignores.
    const QPointF off(pos.x() + 0.5 - box.x() - box.width() / 2.0, pos.y() + 0.5 - box.y() - box.height() / 2.0);
    set_zoom(z, z == 0.0 ? QPointF() : at - off / z);
}

double PreviewView::step(int direction) const {
    // Fit stands at its own scale among the zooms larger than it.
    const QSize box = label_->size();
    // Zoom 0.0 stands for Fit at fit_scale, and only the zooms larger than fit_scale follow it.
    // For example, with fit 0.3 and zooms 0.25, 0.5 and 1, the levels are Fit, 0.5 and 1, so
    // zooming out from 0.5 lands on Fit.
    const double fit_scale = std::min(static_cast<double>(box.width()) / shown_.cols, static_cast<double>(box.height()) / shown_.rows);
    std::vector<std::pair<double, double>> levels{{fit_scale, 0.0}};
    for (double z : zooms)
        if (z > fit_scale) levels.emplace_back(z, z);
    const double now = zoom_ == 0.0 ? fit_scale : zoom_;
    if (direction > 0) {
        for (const auto& [scale, z] : levels)
            if (scale > now) return z;
    } else {
        for (auto it = levels.rbegin(); it != levels.rend(); ++it)
            if (it->first < now) return it->second;
    }
    // With no level further on, the zoom stays as it is, and callers do nothing when z equals
    // zoom_.
    return zoom_;
}

void PreviewView::zoom_in() {
    guarded("zoom_in", [&] {
        if (shown_.empty()) return;
        const double z = step(+1);
        // From Fit, a zoom starts at the image's middle; otherwise it keeps the current centre.
        if (z != zoom_) set_zoom(z, zoom_ == 0.0 ? QPointF(shown_.cols / 2.0, shown_.rows / 2.0) : centre_);
    });
}

void PreviewView::zoom_out() {
    guarded("zoom_out", [&] {
        if (shown_.empty()) return;
        const double z = step(-1);
        if (z != zoom_) set_zoom(z, zoom_ == 0.0 ? QPointF(shown_.cols / 2.0, shown_.rows / 2.0) : centre_);
    });
}

void PreviewView::actual_size() {
    guarded("actual_size", [&] {
        if (shown_.empty() || zoom_ == 1.0) return;
        set_zoom(1.0, zoom_ == 0.0 ? QPointF(shown_.cols / 2.0, shown_.rows / 2.0) : centre_);
    });
}

void PreviewView::fit() {
    guarded("fit", [&] {
        if (shown_.empty() || zoom_ == 0.0) return;
        set_zoom(0.0, {});
    });
}

void PreviewView::toggle_mask() {
    guarded("toggle_mask", [&] {
        mask_on_ = !mask_on_;
        render();
    });
}

void PreviewView::toggle_histogram() {
    guarded("toggle_histogram", [&] {
        histogram_->set_on(!histogram_->on());
        place_overlays();
    });
}

void PreviewView::toggle_readout() {
    guarded("toggle_readout", [&] {
        readout_on_ = !readout_on_;
        // The pointer may rest on the preview already.
        if (!pointer_ && label_->underMouse()) pointer_ = label_->mapFromGlobal(QCursor::pos());
        update_readout();
    });
}

void PreviewView::toggle_help() {
    guarded("toggle_help", [&] { help_->toggle(); });
}

void PreviewView::update_readout() {
    if (!readout_on_ || !pointer_ || shown_.empty()) {
        readout_->hide();
        return;
    }
    const QPointF at = image_point_at(*pointer_);
    // floor, not truncation, so a point just left of or above the image gives -1 and is rejected
    // below.
    const int x = static_cast<int>(std::floor(at.x())), y = static_cast<int>(std::floor(at.y()));
    const Layout l = layout();
    const QRect picture(l.left, l.top, l.width, l.height);
    // The pointer on the margin around a smaller pixmap shows no readout.
    if (!picture.contains(*pointer_) || x < 0 || y < 0 || x >= shown_.cols || y >= shown_.rows) {
        readout_->hide();
        return;
    }
    readout_->setText(readout_text(shown_, x, y, origin_));
    place_overlays();
    readout_->show();
    readout_->raise();
}

void PreviewView::flash_zoom() {
    zoom_label_->setText(zoom_text(zoom_));
    zoom_label_->adjustSize();
    place_overlays();
    zoom_label_->show();
    zoom_label_->raise();
    zoom_timer_->start();
}

void PreviewView::place_overlays() {
    constexpr int margin = 8;
    const int w = label_->width(), h = label_->height();
    histogram_->place();
    // The readout takes the top left up to the histogram.
    const int room = w - 2 * margin - (histogram_->on() ? histogram_->width() + margin : 0);
    // One line when it fits: a wrapping label's own hint is narrower than its text.
    readout_->ensurePolished();
    const QMargins pad = readout_->contentsMargins();
    int line = 0;
    // The width of the longest line plus padding and 4 pixels of slack. The width is then capped
    // at room and kept at least 40, and the height follows the wrapped text, or sizeHint when
    // heightForWidth gives 0 or less.
    for (const QString& l : readout_->text().split('\n')) line = std::max(line, readout_->fontMetrics().horizontalAdvance(l));
    line += pad.left() + pad.right() + 4;
    readout_->setFixedWidth(std::max(40, std::min(room, line)));
    const int tall = readout_->heightForWidth(readout_->width());
    readout_->setFixedHeight(tall > 0 ? tall : readout_->sizeHint().height());
    // The stretched view's note above the readout, both at the top left.
    stretch_label_->move(margin, margin);
    const int below = stretch_label_->isHidden() ? 0 : stretch_label_->height() + margin / 2;
    readout_->move(margin, margin + below);
    // The zoom badge is centred in the label.
    zoom_label_->move((w - zoom_label_->width()) / 2, (h - zoom_label_->height()) / 2);
    help_->place();
}

void PreviewView::toggle_stretch() {
    guarded("toggle_stretch", [&] { set_stretch(!stretch_on_); });
}

void PreviewView::set_stretch(bool on) {
    if (on == stretch_on_) return;
    stretch_on_ = on;
    // recount is true: the counts of the image already held change as soon as the stretch does.
    sync_histogram_stretch(true);
    render();
    // Turning on, draw's show_stretch_label shows the note and places the overlays. Turning off,
    // the readout must be moved back up here.
    if (!on) {
        stretch_label_->hide();
        place_overlays();
    }
}

const StretchCoefficients* PreviewView::shown_stretch() {
    if (!stretch_on_ || base_.empty()) return nullptr;
    // Of the committed image, as the mask: Show Original and the result are
    // seen through the same stretch, and a control change finds it made.
    if (stretch_of_.empty()) {
        // The parameters are made once per base. When they are not valid, nullptr is returned and
        // the view stays unstretched, with a note saying so.
        stretch_ = stretch_params(base_);
        coefficients_ = stretch_coefficients(stretch_);
        stretch_of_ = base_;
    }
    return stretch_.valid ? &coefficients_ : nullptr;
}

void PreviewView::sync_histogram_stretch(bool recount) {
    const StretchCoefficients* k = shown_stretch();
    const std::optional<StretchCoefficients> want = k ? std::optional<StretchCoefficients>(*k) : std::nullopt;
    // An unchanged transform leaves the counts alone, so a refresh does not recount because of
    // this.
    if (want == histogram_stretch_) return;
    histogram_stretch_ = want;
    SampleTransform f;
    // The lambda holds a copy of the coefficients, so it does not follow coefficients_ when that
    // is made again.
    if (want) f = [c = *want](float x) { return stretch_sample(x, c); };
    histogram_->set_transform(std::move(f), recount);
}

void PreviewView::show_stretch_label() {
    if (!stretch_on_ || shown_.empty()) {
        stretch_label_->hide();
        return;
    }
    stretch_label_->setText(stretch_.valid ? "Stretched view (Ctrl+T)" : "Stretched view: nothing to stretch in this image");
    stretch_label_->adjustSize();
    stretch_label_->show();
    stretch_label_->raise();
    place_overlays();
}

const Mask* PreviewView::shown_mask() {
    if (!mask_on_ || !protect_ || base_.empty()) return nullptr;
    // The mask depends on the base image alone, so it is made once for it:
    // the same mask that each refresh of that image builds again.
    if (mask_.empty()) {
        mask_ = get_star_mask(base_);
        mask_of_ = base_;
    }
    // A mask of another size than the shown image is not drawn.
    return mask_.size() == shown_.size() ? &mask_ : nullptr;
}

void PreviewView::render() {
    draw();
    // The pixel under the pointer, or its values, may have changed.
    update_readout();
}

void PreviewView::draw() {
    if (shown_.empty()) return;
    const StretchCoefficients* stretch = shown_stretch();
    show_stretch_label();
    const Mask* mask = shown_mask();
    if (zoom_ == 0.0) {
        // The label's minimum follows the pixmap again, as it does without zoom.
        label_->setMinimumSize(0, 0);
        if (!mask) {
            label_->setPixmap(preview_pixmap(shown_, label_->size(), stretch));
            return;
        }
        QImage rgb = preview_image(shown_, stretch);
        tint(rgb, *mask);
        // The tint is applied at image resolution, before the smooth scaling, so the mask blends
        // like the image.
        label_->setPixmap(QPixmap::fromImage(std::move(rgb)).scaled(label_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }

    const Layout l = layout();
    if (l.width <= 0 || l.height <= 0) return;
    QImage out;
    if (zoom_ >= 1.0) {
        const int k = static_cast<int>(zoom_);
        // part covers the source pixels under zoomed pixels from_x..from_x + width - 1. For
        // example, k 3, from_x 4 and width 5 give source columns 1 to 2, so x 1 and width 2.
        const cv::Rect part(l.from_x / k, l.from_y / k, (l.from_x + l.width - 1) / k - l.from_x / k + 1,
                            (l.from_y + l.height - 1) / k - l.from_y / k + 1);
        QImage src = preview_region(shown_, part, stretch);
        if (mask) tint(src, (*mask)(part));
        out = QImage(l.width, l.height, QImage::Format_RGB32);
        if (out.isNull()) throw std::bad_alloc();
        const auto row_bytes = static_cast<std::size_t>(l.width) * 4;
        for (int y = 0; y < l.height; ++y) {
            auto* d = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
            const int sy = (l.from_y + y) / k - part.y;
            // Rows that map to the same source row are copied from the row above, so each source
            // row is expanded only once.
            if (y > 0 && sy == (l.from_y + y - 1) / k - part.y) {
                std::memcpy(d, out.constScanLine(y - 1), row_bytes);
                continue;
            }
            const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(sy));
            // Nearest neighbour: each preview pixel takes the source pixel it falls in.
            for (int x = 0; x < l.width; ++x) d[x] = s[(l.from_x + x) / k - part.x];
        }
    } else {
        const int k = shrink_of(zoom_);
        const int x0 = l.from_x * k, y0 = l.from_y * k;
        // Below 100 %, part is the k by k blocks under the pixmap, cut at the image edge, so the
        // last block may be partial; smooth scaling then averages them down to the pixmap's size.
        const cv::Rect part(x0, y0, std::min(shown_.cols, (l.from_x + l.width) * k) - x0,
                            std::min(shown_.rows, (l.from_y + l.height) * k) - y0);
        QImage src = preview_region(shown_, part, stretch);
        if (mask) tint(src, (*mask)(part));
        out = src.scaled(l.width, l.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // A pixmap as large as the label must not hold the window at its size.
    label_->setMinimumSize(1, 1);
    label_->setPixmap(QPixmap::fromImage(std::move(out)));
}

bool PreviewView::eventFilter(QObject* watched, QEvent* event) {
    // Events of other objects pass through untouched.
    if (watched != label_) return false;
    switch (event->type()) {
    case QEvent::Wheel: {
        // With no image, the wheel event goes on to the label.
        if (shown_.empty()) return false;
        auto* e = static_cast<QWheelEvent*>(event);
        const QPoint pos(static_cast<int>(std::floor(e->position().x())), static_cast<int>(std::floor(e->position().y())));
        wheel_ += e->angleDelta().y();
        guarded("zoom", [&] {
            // Each full notch is one zoom step and the remainder is kept. For example, a delta of
            // 240 in one event gives two steps.
            for (; wheel_ >= wheel_notch; wheel_ -= wheel_notch) zoom_about(step(+1), pos);
            for (; wheel_ <= -wheel_notch; wheel_ += wheel_notch) zoom_about(step(-1), pos);
        });
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || shown_.empty()) return false;
        dragging_ = true;
        // drag_from_ moves on with every move, so each move pans by its own delta.
        drag_from_ = e->position().toPoint();
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        pointer_ = e->position().toPoint();
        // The readout follows every move, even during a drag.
        if (readout_on_) guarded("readout", [&] { update_readout(); });
        if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return false;
        const QPoint to = e->position().toPoint();
        const QPoint moved = to - drag_from_;
        drag_from_ = to;
        // At Fit there is nothing to pan, but the drag is still consumed.
        if (zoom_ == 0.0 || moved.isNull()) return true;
        guarded("pan", [&] {
            // Dividing by the zoom turns label pixels into image pixels. Moving the centre against
            // the drag makes the image follow the pointer.
            centre_ -= QPointF(moved) / zoom_;
            keep_inside();
            render();
        });
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
        dragging_ = false;
        return true;
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || shown_.empty()) return false;
        const QPoint pos = e->position().toPoint();
        guarded("zoom", [&] {
            // A double-click at Fit goes to 100 % centred on the clicked point; at any zoom it
            // goes back to Fit.
            if (zoom_ == 0.0) set_zoom(1.0, image_point_at(pos));
            else set_zoom(0.0, {});
        });
        return true;
    }
    case QEvent::Leave:
        // The pointer is forgotten so that toggle_readout reads the cursor again, and a stale
        // position is never shown.
        pointer_.reset();
        readout_->hide();
        return false;
    case QEvent::Resize:
        place_overlays();
        // A zoomed view shows more or less of the image at the same zoom; Fit
        // waits for the next refresh, as it always has.
        if (zoom_ != 0.0 && !shown_.empty()) guarded("zoom", [&] {
                keep_inside();
                render();
            });
        // false lets the label handle its own resize as well.
        return false;
    default:
        return false;
    }
}

}  // namespace skyloom
