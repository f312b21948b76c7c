/*
 * Draws the preview's overlays. HistogramView holds the shown image and the committed base, and
 * keeps their counts: it recounts when the image, the display transform or the on state changes,
 * and paints the counts as log-scaled column curves with the base's counts as a dotted outline.
 * zoom_text and readout_text format the status strings. HelpPanel is a rich-text table of
 * shortcuts; while shown it filters every event of the application and closes on the first key or
 * click.
 */
#include "overlays.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace skyloom {

namespace {

constexpr int margin = 8;

// The shortest text that reads back as v.
template <class T>
QString exact(T v) {
    // std::to_chars without a precision writes the shortest text that reads back as v. 64 bytes is
    // more than the longest such text for a float or double, so r.ec is not checked.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return QString::fromLatin1(buf, r.ptr - buf);
}

}  // namespace

HistogramView::HistogramView(QWidget* preview) : QWidget(preview) {
    setObjectName("histogram_view");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(view_width, view_height);
    hide();
}

void HistogramView::set_on(bool on) {
    on_ = on;
    // Counts are made only while on, so switching on must count the images already held. nullptr
    // makes update_counts count here, unless counts_ is still set from before.
    if (on_) update_counts(nullptr);
    show_if_counted();
}

void HistogramView::show_if_counted() {
    // Nothing to draw before the first image.
    if (!on_ || !counts_) {
        hide();
        return;
    }
    place();
    show();
    raise();
}

void HistogramView::show_image(const WorkingImage& shown, const WorkingImage& base, const Histogram* gathered) {
    // A new base makes the outline stale. outline_of_ kept the old base's memory alive, so this
    // pointer test cannot be fooled by a new image at the same address.
    if (outline_of_.data != base.data) {
        outline_.reset();
        outline_of_.release();
    }
    shown_ = shown;
    base_ = base;
    // Gathered counts are of untransformed samples, so they are ignored while a transform is set
    // and the transformed counts are taken here instead.
    counts_.reset();
    if (on_) update_counts(transform_ ? nullptr : gathered);
    show_if_counted();
}

void HistogramView::let_go(const WorkingImage& img) {
    // Only shown_ is dropped; base_ and the outline stay, and the next show_image brings a new
    // shown image.
    if (shown_.data == img.data) shown_.release();
}

void HistogramView::set_transform(SampleTransform f, bool recount) {
    transform_ = std::move(f);
    // Both the counts and the outline were of the old transform's samples, so both go.
    counts_.reset();
    outline_.reset();
    outline_of_.release();
    if (on_ && recount) update_counts(nullptr);
}

void HistogramView::release() {
    shown_.release();
    base_.release();
    counts_.reset();
    outline_.reset();
    outline_of_.release();
}

void HistogramView::update_counts(const Histogram* gathered) {
    // With nothing shown (before the first image, or after let_go or release), any counts already
    // made are kept as they are.
    if (shown_.empty()) return;
    // The committed image's counts depend on it alone (and the transform).
    if (!outline_) {
        outline_ = histogram_of(base_, transform_);
        outline_of_ = base_;
    }
    // The outline is drawn only when shown is a separate result. When shown is base itself, its
    // counts are the outline's, so they are copied, not counted a second time.
    outline_shown_ = shown_.data != base_.data;
    if (gathered) counts_ = *gathered;
    else if (!counts_) counts_ = outline_shown_ ? histogram_of(shown_, transform_) : *outline_;
    update();
}

void HistogramView::place() {
    const QWidget* preview = parentWidget();
    // Top right, 8 pixels in from the edge, with x clamped to 0 when the preview is narrower than
    // the view.
    move(std::max(0, preview->width() - width() - margin), margin);
}

void HistogramView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(16, 18, 24, 200));
    if (!counts_) return;
    // For the 276 by 140 view the plot is 256 by 124. per rounds up, so a hypothetical 1024 bins
    // would give (1024 + 255) / 256 = 4 bins per column.
    const QRectF plot = QRectF(rect()).adjusted(10, 8, -10, -8);
    const int columns = static_cast<int>(plot.width());
    const int per = (Histogram::bins + columns - 1) / columns;

    // Bins summed per column, then scaled by the logarithm of the highest.
    auto columns_of = [&](const Histogram& h, int channel) {
        // The vector holds ceil(bins / per) columns, which can be fewer than the plot's pixel
        // columns; path_of spreads them over the full width.
        std::vector<double> v(static_cast<std::size_t>((Histogram::bins + per - 1) / per), 0.0);
        for (int b = 0; b < Histogram::bins; ++b) v[static_cast<std::size_t>(b / per)] += static_cast<double>(h.at(channel, b));
        return v;
    };
    // The counts and the outline share one scale, so they compare directly. top starts at 1, so
    // scale is at least log1p(1) and never zero, even for an all-empty histogram.
    double top = 1.0;
    for (const Histogram* h : {counts(), outline()})
        if (h)
            for (int c = 0; c < Histogram::channels; ++c)
                for (double x : columns_of(*h, c)) top = std::max(top, x);
    const double scale = std::log1p(top);
    auto path_of = [&](const std::vector<double>& v, bool closed) {
        QPainterPath path;
        const double step = plot.width() / static_cast<double>(v.size());
        // A closed path starts and ends on the baseline, so the fill reaches down to it.
        if (closed) path.moveTo(plot.left(), plot.bottom());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Points sit at column centres. The height is log1p(v) / log1p(top) of the plot, so
            // the highest column touches the top and empty columns lie on the bottom edge.
            const QPointF at(plot.left() + (static_cast<double>(i) + 0.5) * step, plot.bottom() - plot.height() * std::log1p(v[i]) / scale);
            if (i == 0 && !closed) path.moveTo(at);
            else path.lineTo(at);
        }
        if (closed) {
            path.lineTo(plot.right(), plot.bottom());
            path.closeSubpath();
        }
        return path;
    };
    const QColor colours[Histogram::channels] = {QColor(235, 70, 70), QColor(70, 210, 90), QColor(80, 130, 255),
                                                 QColor(235, 235, 235)};
    // The outline is drawn first, so the current counts are painted over it.
    if (const Histogram* was = outline()) {
        for (int c = 0; c < Histogram::channels; ++c) {
            QColor faint = colours[c];
            faint.setAlpha(90);
            p.setPen(QPen(faint, 1.0, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path_of(columns_of(*was, c), false));
        }
    }
    // Red, green and blue are filled and translucent; luminance is drawn last, as a plain line on
    // top.
    for (int c = Histogram::red; c <= Histogram::blue; ++c) {
        QColor fill = colours[c];
        fill.setAlpha(45);
        p.setPen(QPen(colours[c], 1.0));
        p.setBrush(fill);
        p.drawPath(path_of(columns_of(*counts_, c), true));
    }
    p.setPen(QPen(colours[Histogram::luma], 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path_of(columns_of(*counts_, Histogram::luma), false));
}

QString zoom_text(double zoom) {
    // A zoom of 0.0 stands for Fit. 'g' with 6 digits gives 0.125 as "12.5" and 1.0 as "100".
    if (zoom == 0.0) return "Fit";
    return QString::number(zoom * 100.0, 'g', 6) + " %";
}

QString readout_text(const WorkingImage& shown, int x, int y, const ImageOrigin& origin) {
    // The pixel's third sample is printed as R and its first as B. The row comes first in at(y,
    // x).
    const cv::Vec3f& p = shown.at<cv::Vec3f>(y, x);
    QString line = QString("x %1  y %2   R %3  G %4  B %5").arg(x).arg(y).arg(exact(p[2]), exact(p[1]), exact(p[0]));
    if (origin.fits) {
        // Seven digits: what a float sample holds of the file's value.
        auto physical = [&](float v) {
            // This undoes the normalisation linearly, as v * (max - min) + min. For example, 0.5
            // with min 0 and max 1000 gives 500.
            return QString::number(static_cast<double>(v) * (origin.max - origin.min) + origin.min, 'g', 7);
        };
        // FITS numbers its pixels from 1, hence x + 1 and y + 1.
        line += QString("\nFITS %1, %2   R %3  G %4  B %5")
                    .arg(x + 1)
                    .arg(y + 1)
                    .arg(physical(p[2]), physical(p[1]), physical(p[0]));
    }
    return line;
}

HelpPanel::HelpPanel(QWidget* preview) : QLabel(preview) {
    setObjectName("help_panel");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextFormat(Qt::RichText);
    setStyleSheet("QLabel#help_panel { background-color: rgba(16, 18, 24, 230); color: #e8e8e8; padding: 14px;"
                  " border: 1px solid #555a66; }");
    // The rows are fixed, so the table is built once here and adjustSize fixes the panel's size to
    // it.
    const char* const rows[][2] = {
        {"Wheel", "zoom about the pointer"},
        {"Ctrl+= / Ctrl+-", "zoom in / out about the middle"},
        {"Ctrl+1 / Ctrl+0", "100 % / Fit"},
        {"Double-click", "100 % at that point, or back to Fit"},
        {"Drag", "move the zoomed image"},
        {"Ctrl+M", "star mask in red"},
        {"Ctrl+H", "histogram"},
        {"Ctrl+I", "pixel values under the pointer"},
        {"Ctrl+T", "stretched view of linear data"},
        {"Ctrl+Shift+T", "stretch the image (undoable)"},
        {"Ctrl+Shift+E / Ctrl+Shift+I", "export / import the controls as a settings file"},
        {"Ctrl+O / Ctrl+S", "load / save"},
        {"Ctrl+Z / Ctrl+Shift+Z, Ctrl+Y", "undo / redo Apply, Reset and the stretch"},
        {"F1 or ?", "this help; any key or click closes it"},
    };
    QString html = "<table cellspacing='0' cellpadding='3'>";
    for (const auto& r : rows) html += QString("<tr><td><b>%1</b></td><td>&nbsp;&nbsp;%2</td></tr>").arg(r[0], r[1]);
    setText(html + "</table>");
    adjustSize();
    hide();
}

void HelpPanel::toggle() {
    if (isVisible()) {
        dismiss();
        return;
    }
    place();
    show();
    raise();
    // The filter is installed on the application, not on the preview, so a key or click anywhere
    // closes the panel. dismiss removes the filter again.
    qApp->installEventFilter(this);
}

void HelpPanel::dismiss() {
    qApp->removeEventFilter(this);
    hide();
}

void HelpPanel::place() {
    const QWidget* preview = parentWidget();
    move(std::max(0, (preview->width() - width()) / 2), std::max(0, (preview->height() - height()) / 2));
}

bool HelpPanel::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
        // Its own keys toggle it; a modifier alone is not yet a key.
        const int k = static_cast<QKeyEvent*>(event)->key();
        // F1 and ? pass through so that the help action's own toggle closes the panel; dismissing
        // here as well would leave the action to open it again.
        if (k == Qt::Key_F1 || k == Qt::Key_Question || k == Qt::Key_Shift || k == Qt::Key_Control || k == Qt::Key_Alt ||
            k == Qt::Key_Meta || k == Qt::Key_AltGr)
            break;
        dismiss();
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: dismiss(); break;
    default: break;
    }
    // The base class's result is returned, so the event still reaches its target, and the key or
    // click that closes the panel also does its usual work.
    return QLabel::eventFilter(watched, event);
}

}  // namespace skyloom
