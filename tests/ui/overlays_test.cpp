// The overlays of the preview: the pixel readout at every zoom, the
// histogram's counts through the window, the zoom level, the help panel, and
// that none of them reaches a saved file.

#include "window_support.hpp"

#include <imageio/save.hpp>
#include <ui/overlays.hpp>
#include <ui/preview_view.hpp>

#include <QFile>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace skyloom {
namespace {

// Raises the window and waits until it is active, because the tests then send their shortcuts with
// QTest::keyClick to this window. The ASSERT_TRUE only returns from this helper, so a caller
// carries on after a failure here.
void activate(QWidget* w) {
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// The modifier defaults to Control, so key(w, Qt::Key_I) sends Ctrl+I. Keys that work without
// Control, such as F1, Escape or ?, pass Qt::NoModifier.
void key(SKLM& w, Qt::Key k, Qt::KeyboardModifiers m = Qt::ControlModifier) { QTest::keyClick(&w, k, m); }

void hover(QLabel* label, QPoint at) {
    // A move with no buttons held, whose global position comes from mapToGlobal. sendEvent
    // delivers it synchronously, so the readout has already been updated when hover returns.
    QMouseEvent e(QEvent::MouseMove, QPointF(at), QPointF(label->mapToGlobal(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(label, &e);
}

// The image pixel under label point at, from where the picture sits: in Fit
// the pixmap's scale, at a zoom k x k squares from the pixel shown at its corner.
QPoint pixel_under(const SKLM& w, QPoint at, QPoint from_zoomed, double zoom) {
    // corner is where the pixmap's top-left sits when it is centred in the label; for example a
    // 400x600 pixmap in an 800x600 label gives (200, 0).
    const QSize pix = w.label->pixmap().size();
    const QPoint corner((w.label->width() - pix.width()) / 2, (w.label->height() - pix.height()) / 2);
    const QPoint in = at - corner;
    // Fit (zoom 0.0) takes the centre of the label pixel, hence the +0.5, and scales it from
    // pixmap size to image size. For example, in.x 10 with 1500 columns in a 750-wide pixmap gives
    // (10.5 * 1500) / 750 = 21.
    if (zoom == 0.0)
        return {static_cast<int>((in.x() + 0.5) * w.processed.cols / pix.width()),
                static_cast<int>((in.y() + 0.5) * w.processed.rows / pix.height())};
    // At a whole zoom k, from_zoomed is the zoomed-space coordinate at the pixmap's corner, so
    // integer division by k gives the image pixel. For example, k 4, from 1000 and in 6 give 1006
    // / 4 = 251.
    const int k = static_cast<int>(zoom);
    return {(from_zoomed.x() + in.x()) / k, (from_zoomed.y() + in.y()) / k};
}

// The float after `name ` in text, read back.
float value_after(const QString& text, const QString& name, int from = 0) {
    // Searching from the from offset lets a caller read the second occurrence of a name, the one
    // after "FITS".
    const int at = text.indexOf(name + " ", from);
    EXPECT_GE(at, 0) << name.toStdString() << " in " << text.toStdString();
    // Takes the characters after "name " up to the next whitespace; with "R 0.25  G ..." and name
    // R this reads 0.25. toFloat gives 0 for text it cannot parse.
    return text.mid(at + name.size() + 1).section(QRegularExpression("\\s"), 0, 0).toFloat();
}

// Compares the bit patterns, so a readout that rounds the value, or prints -0 where 0 is stored,
// fails the check, while a NaN matches itself.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_readout(const SKLM& w, QPoint px, const ImageOrigin& origin) {
    const QString text = w.preview->readout()->text();
    SCOPED_TRACE(text.toStdString());
    ASSERT_TRUE(w.preview->readout()->isVisible());
    // The readout must start with the pixel coordinates, in the form "x 12  y 34 ".
    EXPECT_TRUE(text.startsWith(QString("x %1  y %2 ").arg(px.x()).arg(px.y())));
    const cv::Vec3f p = w.processed.at<cv::Vec3f>(px.y(), px.x());
    // The sample is a cv::Vec3f stored blue, green, red, so red is index 2 and blue index 0.
    EXPECT_TRUE(same_bits(value_after(text, "R"), p[2]));
    EXPECT_TRUE(same_bits(value_after(text, "G"), p[1]));
    EXPECT_TRUE(same_bits(value_after(text, "B"), p[0]));
    const int fits = text.indexOf("FITS ");
    // The FITS part of the line must appear exactly when the image came from a FITS file.
    EXPECT_EQ(fits >= 0, origin.fits);
    if (fits < 0) return;
    // The FITS coordinates are one-based and run up to the next three-space gap; pixel (0, 0)
    // reads "FITS 1, 1".
    EXPECT_EQ(text.mid(fits).section("   ", 0, 0), QString("FITS %1, %2").arg(px.x() + 1).arg(px.y() + 1));
    const double span = origin.max - origin.min;
    for (const auto& [name, v] : {std::pair{"R", p[2]}, std::pair{"G", p[1]}, std::pair{"B", p[0]}}) {
        const double physical = value_after(text, name, fits);
        // The physical value is the normalised sample times (max - min) plus min. The tolerance
        // scales with max: 64000 allows 0.064.
        EXPECT_NEAR(physical, static_cast<double>(v) * span + origin.min, 1e-6 * std::abs(origin.max) + 1e-12) << name;
    }
}

TEST(Overlays, ReadoutNamesThePixelUnderThePointerAtEveryZoom) {
    struct Case {
        const char* name;
        ImageOrigin origin;
    };
    ImageOrigin fits;
    fits.fits = true;
    // A negative minimum gives the physical values an offset, so the check cannot pass by
    // multiplying alone.
    fits.min = -120.5, fits.max = 64000.0;
    // A default ImageOrigin stands for a raster file, with no FITS part in the readout.
    for (const Case& c : {Case{"raster", {}}, Case{"fits", fits}}) {
        SCOPED_TRACE(c.name);
        auto w = test::shown_window();
        activate(w.get());
        w->set_loaded_image(test::star_field(900, 1500), c.origin);
        key(*w, Qt::Key_I);
        ASSERT_TRUE(w->preview->readout_on());
        // One point at the label's centre and one off-centre, so the coordinate checks test more
        // than the middle of the label.
        const QPoint points[] = {{w->label->width() / 2, w->label->height() / 2}, {w->label->width() / 3 + 7, w->label->height() / 4 + 3}};
        for (const QPoint at : points) {
            hover(w->label, at);
            expect_readout(*w, pixel_under(*w, at, {}, 0.0), c.origin);
        }
        key(*w, Qt::Key_1);
        // At 100 % with the image centred, the first image pixel shown is half the overflow,
        // rounded up. For example, 1500 columns in an 800-wide label give 701 / 2 = 350.
        const QPoint from((w->processed.cols - w->label->width() + 1) / 2, (w->processed.rows - w->label->height() + 1) / 2);
        for (const QPoint at : points) {
            hover(w->label, at);
            expect_readout(*w, pixel_under(*w, at, from, 1.0), c.origin);
        }
        key(*w, Qt::Key_Equal);
        key(*w, Qt::Key_Equal);
        ASSERT_EQ(w->preview->zoom(), 4.0);
        // Zooming keeps the pixel at the label's centre in place. With c = (width + 1) / 2, that
        // pixel's zoomed coordinate is 4 * (from + c), so the corner is 4 * from + 3 * c. For
        // example, from 350 and c 400 give 2600.
        const QPoint from4 = 4 * from + 3 * QPoint((w->label->width() + 1) / 2, (w->label->height() + 1) / 2);
        for (const QPoint at : points) {
            hover(w->label, at);
            expect_readout(*w, pixel_under(*w, at, from4, 4.0), c.origin);
            // Each image pixel is four label pixels wide: the neighbours within it agree.
            const QString here = w->preview->readout()->text();
            const QPoint p = pixel_under(*w, at, from4, 4.0);
            // Four label pixels to the right is the next image pixel at 4x, so both the computed
            // pixel and the readout move one column on.
            hover(w->label, at + QPoint(4, 0));
            EXPECT_EQ(pixel_under(*w, at + QPoint(4, 0), from4, 4.0), p + QPoint(1, 0));
            expect_readout(*w, p + QPoint(1, 0), c.origin);
            // The x coordinate changed, so the text must change too.
            EXPECT_NE(w->preview->readout()->text(), here);
        }
        // Leaving the preview, or Ctrl+I again, takes the line away.
        QEvent leave(QEvent::Leave);
        // A Leave event hides the line while the readout stays on, and the next hover brings it
        // back.
        QApplication::sendEvent(w->label, &leave);
        EXPECT_FALSE(w->preview->readout()->isVisible());
        hover(w->label, points[0]);
        EXPECT_TRUE(w->preview->readout()->isVisible());
        key(*w, Qt::Key_I);
        EXPECT_FALSE(w->preview->readout()->isVisible());
    }
}

TEST(Overlays, HistogramCountsTheImageShownAndOutlinesTheCommittedOne) {
    auto w = test::shown_window();
    activate(w.get());
    HistogramView* h = w->preview->histogram();
    EXPECT_EQ(h->objectName(), "histogram_view");
    // Turned on before any image, it waits for one.
    key(*w, Qt::Key_H);
    EXPECT_TRUE(h->on());
    EXPECT_FALSE(h->isVisible());
    w->set_loaded_image(test::star_field(300, 400));
    ASSERT_TRUE(h->isVisible());
    ASSERT_NE(h->counts(), nullptr);
    // counts follow the adjusted image (processed) and outline follows the committed one
    // (base_image).
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));
    ASSERT_NE(h->outline(), nullptr);
    EXPECT_EQ(*h->outline(), histogram_of(w->base_image));

    // A refresh: the counts the run gathered.
    w->r_slider->setValue(30);
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));
    EXPECT_EQ(*h->outline(), histogram_of(w->base_image));
    // Show Original: the committed image's counts, with no outline.
    w->toggle_btn->click();
    EXPECT_EQ(*h->counts(), histogram_of(w->base_image));
    EXPECT_EQ(h->outline(), nullptr);
    w->toggle_btn->click();
    // Apply: a new committed image, a new outline.
    w->apply_btn->click();
    EXPECT_EQ(*h->outline(), histogram_of(w->base_image));
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));

    // A display transform: the counts of the transformed samples.
    const SampleTransform f = [](float x) { return std::sqrt(std::max(x, 0.0f)); };
    h->set_transform(f);
    // With a transform set, the view must not want gathered counts, because its counts are taken
    // from the transformed samples instead.
    EXPECT_FALSE(h->wants_gathered());
    EXPECT_EQ(*h->counts(), histogram_of(w->processed, f));
    // A control change after a transform is set still counts the new result through f, and
    // outlines the committed image through f.
    w->g_slider->setValue(-20);
    EXPECT_EQ(*h->counts(), histogram_of(w->processed, f));
    EXPECT_EQ(*h->outline(), histogram_of(w->base_image, f));
    // An empty transform goes back to the untransformed counts.
    h->set_transform({});
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));

    key(*w, Qt::Key_H);
    EXPECT_FALSE(h->isVisible());
    // Once switched off, the view no longer asks for gathered counts.
    EXPECT_FALSE(h->wants_gathered());
}

TEST(Overlays, ZoomLevelShowsForAMomentAndHelpReplacesTheTooltip) {
    auto w = test::shown_window();
    activate(w.get());
    w->set_loaded_image(test::star_field(900, 1500));
    QLabel* zoom = w->preview->zoom_label();
    EXPECT_FALSE(zoom->isVisible());
    // The zoom label stays hidden until a zoom shortcut is used; Ctrl+1 shows 100 %.
    key(*w, Qt::Key_1);
    EXPECT_TRUE(zoom->isVisible());
    EXPECT_EQ(zoom->text(), "100 %");
    key(*w, Qt::Key_Equal);
    EXPECT_EQ(zoom->text(), "200 %");
    key(*w, Qt::Key_0);
    EXPECT_EQ(zoom->text(), "Fit");
    auto* timer = w->preview->findChild<QTimer*>("zoom_timer");
    ASSERT_NE(timer, nullptr);
    // The label is hidden by a 1000 ms timer, restarted on each zoom change. Waiting 1300 ms
    // leaves a 300 ms margin.
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_TRUE(timer->isActive());
    QTest::qWait(1300);
    EXPECT_FALSE(zoom->isVisible());
    // Another test's window may have come up meanwhile.
    activate(w.get());
    // zoom_text keeps one decimal where the percentage needs it.
    EXPECT_EQ(zoom_text(0.125), "12.5 %");

    // The label carries no tooltip; the help panel, a child of the label found by object name,
    // takes its place.
    EXPECT_TRUE(w->label->toolTip().isEmpty());
    QWidget* help = w->label->findChild<QWidget*>("help_panel");
    ASSERT_NE(help, nullptr);
    EXPECT_FALSE(help->isVisible());
    key(*w, Qt::Key_F1, Qt::NoModifier);
    ASSERT_TRUE(help->isVisible());
    EXPECT_TRUE(static_cast<QLabel*>(help)->text().contains("Ctrl+H"));
    // Any other key, here an unmodified A, closes the panel, and a mouse click elsewhere does the
    // same.
    key(*w, Qt::Key_A, Qt::NoModifier);
    EXPECT_FALSE(help->isVisible());
    key(*w, Qt::Key_Question, Qt::NoModifier);
    ASSERT_TRUE(help->isVisible());
    QTest::mouseClick(w->apply_btn, Qt::LeftButton);
    EXPECT_FALSE(help->isVisible());
    key(*w, Qt::Key_F1, Qt::NoModifier);
    // F1 opens the panel, and F1 pressed again closes it.
    key(*w, Qt::Key_F1, Qt::NoModifier);
    EXPECT_FALSE(help->isVisible());
}

QByteArray bytes_of(const std::string& path) {
    QFile f(QString::fromStdString(path));
    // An EXPECT rather than an ASSERT, so the comparison still runs; a file that fails to open
    // reads as an empty array.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

TEST(Overlays, NothingOfThemReachesASavedFile) {
    test::TempDir dir;
    auto w = test::shown_window();
    activate(w.get());
    w->set_loaded_image(test::star_field(300, 400));
    w->r_slider->setValue(25);
    w->apply_btn->click();
    for (const char* ext : {"png", "fits"}) {
        // Each extension saves twice: once with no overlays, and once with the histogram, readout,
        // help and the 100 % zoom all active.
        const std::string plain = dir.file(std::string("plain.") + ext), over = dir.file(std::string("over.") + ext);
        ASSERT_TRUE(w->save_to_path(QString::fromStdString(plain)));
        key(*w, Qt::Key_H);
        key(*w, Qt::Key_I);
        key(*w, Qt::Key_M);
        key(*w, Qt::Key_1);
        hover(w->label, {w->label->width() / 2, w->label->height() / 2});
        key(*w, Qt::Key_F1, Qt::NoModifier);
        ASSERT_TRUE(w->preview->histogram()->isVisible());
        ASSERT_TRUE(w->preview->readout()->isVisible());
        ASSERT_TRUE(w->preview->help()->isVisible());
        ASSERT_TRUE(w->save_to_path(QString::fromStdString(over)));
        // Byte equality shows that nothing drawn over the preview entered the file.
        EXPECT_EQ(bytes_of(plain), bytes_of(over)) << ext;
        // Escape, the same toggles pressed again, and Ctrl+0 undo this round's view changes, so
        // the next extension starts from the same state.
        key(*w, Qt::Key_Escape, Qt::NoModifier);
        key(*w, Qt::Key_H);
        key(*w, Qt::Key_I);
        key(*w, Qt::Key_M);
        key(*w, Qt::Key_0);
    }
    // And what was saved is the committed image itself.
    const std::string direct = dir.file("direct.png");
    // Writing base_image directly must reproduce plain.png byte for byte.
    write_image_file(direct, w->base_image);
    EXPECT_EQ(bytes_of(direct), bytes_of(dir.file("plain.png")));
}

}  // namespace
}  // namespace skyloom
