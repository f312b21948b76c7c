#pragma once

// The small widgets drawn over the preview besides the failure line: the
// histogram (top right), the pixel readout (top left), the zoom level and
// the help panel (centred). Each is a child of the preview label outside
// every layout and lets the mouse through, so none of them moves anything
// or reaches a picture of the image.

#include "../imageio/origin.hpp"
#include "../processing/histogram.hpp"
#include "../processing/image.hpp"

#include <QLabel>
#include <QWidget>

#include <optional>

namespace skyloom {

// Red, green, blue and luminance counts of the image shown, on a logarithmic
// scale; when the result is shown, the committed image's counts stay behind
// as a faint outline.
class HistogramView : public QWidget {
    Q_OBJECT

public:
    static constexpr int view_width = 276, view_height = 140;

    explicit HistogramView(QWidget* preview);

    bool on() const { return on_; }
    void set_on(bool on);
    // What a refresh shows: shown (the result, or base itself), made from the
    // committed image base. gathered holds shown's counts when the pipeline
    // gathered them; otherwise they are counted here, and only while on.
    void show_image(const WorkingImage& shown, const WorkingImage& base, const Histogram* gathered);
    // Lets go of img if it is the image counted, until the next show_image.
    void let_go(const WorkingImage& img);
    // Whether the next refresh should have the pipeline gather its counts:
    // on, and no display transform (whose counts are taken here).
    bool wants_gathered() const { return on_ && !transform_; }
    // A display-only transform of the shown samples (empty for none): the
    // counts are then those of the transformed samples, outline included.
    // recount false leaves the counting to the next show_image.
    void set_transform(SampleTransform f, bool recount = true);
    void release();

    const Histogram* counts() const { return counts_ ? &*counts_ : nullptr; }
    const Histogram* outline() const { return outline_shown_ && outline_ ? &*outline_ : nullptr; }

    void place();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void update_counts(const Histogram* gathered);
    void show_if_counted();

    bool on_ = false;
    SampleTransform transform_;
    WorkingImage shown_, base_;
    std::optional<Histogram> counts_;
    // The committed image's counts, made once for it when first needed; the
    // image is held so that its memory cannot turn up again under a new one.
    std::optional<Histogram> outline_;
    WorkingImage outline_of_;
    bool outline_shown_ = false;
};

// "Fit", or the zoom as a percentage: "12.5 %", "100 %".
QString zoom_text(double zoom);

// The readout of pixel (x, y) of shown: its position and samples, and for a
// FITS file its pixel numbers and physical values.
QString readout_text(const WorkingImage& shown, int x, int y, const ImageOrigin& origin);

// The keys and mouse actions, over the preview until the next key or click.
class HelpPanel : public QLabel {
    Q_OBJECT

public:
    explicit HelpPanel(QWidget* preview);
    void toggle();
    void place();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void dismiss();
};

}  // namespace skyloom
