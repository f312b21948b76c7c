#pragma once

#include "../imageio/origin.hpp"
#include "../processing/histogram.hpp"
#include "../processing/image.hpp"
#include "../processing/stretch.hpp"
#include "guard.hpp"

#include <QObject>
#include <QPoint>
#include <QPointF>

#include <optional>
#include <string>
#include <utility>

class QEvent;
class QLabel;
class QTimer;
class QWidget;

namespace skyloom {

class HelpPanel;
class HistogramView;

// Zoom, position and the star-mask overlay of the preview label. In Fit the
// label gets exactly what preview_pixmap makes of the shown image; at a zoom
// only the part of the image that the label shows is converted and drawn:
// from 100 % up each image pixel as a square of identical pixels, below that
// scaled smoothly. Nothing here processes; it draws what a refresh handed over.
class PreviewView : public QObject {
    Q_OBJECT

public:
    // The zooms after Fit; stepping visits only those larger than Fit.
    static constexpr double zooms[] = {0.125, 0.25, 0.5, 1.0, 2.0, 4.0};

    PreviewView(QLabel* label, QObject* parent);

    // What a refresh shows: img (the result, or the base image), made from
    // base with star protection on or off. Keeps the zoom and the position.
    // gathered: img's counts, when the pipeline gathered them for the histogram.
    void show(const WorkingImage& img, const WorkingImage& base, bool star_protect, const Histogram* gathered = nullptr);
    // What the loaded file was, for the readout's FITS pixel numbers and values.
    void set_origin(const ImageOrigin& origin) { origin_ = origin; }
    // Fit again, for the next image shown; draws nothing by itself.
    void reset_to_fit();
    // Lets go of the images and the mask until the next show, so that their
    // memory can take another image; the picture stays as drawn.
    void release();
    // Lets go of img if it is the image shown, until the next show, so that
    // a refresh can write its result into that memory; the picture stays.
    void let_go(const WorkingImage& img);
    // The view's keys, as actions of window.
    void add_actions(QWidget* window);

    // 0 in Fit, else the zoom factor.
    double zoom() const { return zoom_; }
    bool mask_on() const { return mask_on_; }
    bool readout_on() const { return readout_on_; }
    // The histogram over the preview; set_transform on it is the hook for a
    // display-only transform of the shown samples.
    HistogramView* histogram() const { return histogram_; }
    QLabel* readout() const { return readout_; }
    QLabel* zoom_label() const { return zoom_label_; }
    HelpPanel* help() const { return help_; }
    bool stretch_on() const { return stretch_on_; }
    // Turns the stretched view on or off, drawing again when it changes.
    void set_stretch(bool on);
    // The image point (in pixels, fractional, x right and y down) shown at
    // the centre of the label pixel at pos.
    QPointF image_point_at(QPoint pos) const;

public slots:
    void zoom_in();
    void zoom_out();
    void actual_size();
    void fit();
    void toggle_mask();
    void toggle_histogram();
    void toggle_readout();
    void toggle_help();
    // Ctrl+T: the shown image through the automatic stretch of the committed
    // image; display only.
    void toggle_stretch();

signals:
    // A view action failed; line is what went to standard error.
    void failed(const std::string& line);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's guard, with the failure passed on to be shown.
    template <class F>
    void guarded(const char* action, F&& f) noexcept {
        const std::string line = skyloom::guarded(action, std::forward<F>(f));
        if (!line.empty()) emit failed(line);
    }

    struct Layout;
    Layout layout() const;
    // Moves the centre so that the view stays inside the image.
    void keep_inside();
    void set_zoom(double z, QPointF centre);
    // Zooms to z keeping the image point under pos where it is.
    void zoom_about(double z, QPoint pos);
    double step(int direction) const;
    const Mask* shown_mask();
    const StretchCoefficients* shown_stretch();
    void show_stretch_label();
    // Hands the histogram the view's stretch when it has changed.
    void sync_histogram_stretch(bool recount);
    void render();
    void draw();
    // The readout of the image pixel under the pointer, or nothing off the image.
    void update_readout();
    // The zoom level over the middle of the preview for a moment.
    void flash_zoom();
    void place_overlays();

    QLabel* label_;
    WorkingImage shown_;
    WorkingImage base_;
    bool protect_ = false;
    double zoom_ = 0.0;
    QPointF centre_;
    bool mask_on_ = false;
    Mask mask_;
    // The base image the cached mask was made of; held, so that its memory
    // cannot turn up again under a new image.
    WorkingImage mask_of_;
    HistogramView* histogram_;
    QLabel* readout_;
    bool readout_on_ = false;
    std::optional<QPoint> pointer_;
    ImageOrigin origin_;
    QLabel* zoom_label_;
    QTimer* zoom_timer_;
    HelpPanel* help_;
    // The stretch of the base image, found once for it when first needed,
    // and the base image it belongs to (held, as mask_of_ is; empty until
    // the stretch is found).
    bool stretch_on_ = false;
    StretchParams stretch_;
    StretchCoefficients coefficients_{};
    WorkingImage stretch_of_;
    QLabel* stretch_label_;
    // The stretch the histogram counts through, so that it changes only with it.
    std::optional<StretchCoefficients> histogram_stretch_;
    int wheel_ = 0;
    bool dragging_ = false;
    QPoint drag_from_;
};

}  // namespace skyloom
