// Zoom, pan and the star-mask overlay, through the real window: what the label
// shows is compared pixel for pixel with the plain 8-bit conversion.

#include "window_support.hpp"

#include <processing/convert.hpp>
#include <ui/preview.hpp>
#include <ui/preview_view.hpp>

#include <QCheckBox>
#include <QImage>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace skyloom {
namespace {

using test::PngFixture;

// The image as the preview converts it, red-green-blue bytes.
cv::Mat rgb8_of(const WorkingImage& img) {
    cv::Mat out(img.rows, img.cols, CV_8UC3);
    to_rgb8(img, out.data, out.step);
    return out;
}

QRgb rgb_at(const cv::Mat& rgb8, int x, int y) {
    const cv::Vec3b& p = rgb8.at<cv::Vec3b>(y, x);
    return qRgb(p[0], p[1], p[2]);
}

// Every pixel of shown is the image pixel under it: the zoomed image (each
// pixel k x k) starting at its pixel from.
testing::AssertionResult shows(const QImage& shown, const cv::Mat& rgb8, QPoint from, int k) {
    if (shown.isNull()) return testing::AssertionFailure() << "no pixmap";
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const int ix = (from.x() + x) / k, iy = (from.y() + y) / k;
            if (ix >= rgb8.cols || iy >= rgb8.rows) return testing::AssertionFailure() << "pixel " << x << "," << y << " past the image";
            if ((shown.pixel(x, y) & 0xFFFFFFu) != (rgb_at(rgb8, ix, iy) & 0xFFFFFFu))
                return testing::AssertionFailure() << "pixel " << x << "," << y << " is not image pixel " << ix << "," << iy;
        }
    return testing::AssertionSuccess();
}

QImage shown(const SKLM& w) { return w.label->pixmap().toImage(); }

void activate(QWidget* w) {
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

void key(SKLM& w, Qt::Key k) { QTest::keyClick(&w, k, Qt::ControlModifier); }

void wheel(QLabel* label, QPoint at, int delta) {
    QWheelEvent e(QPointF(at), QPointF(label->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(label, &e);
}

void mouse(QLabel* label, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), QPointF(label->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(label, &e);
}

void drag(QLabel* label, QPoint from, QPoint by) {
    mouse(label, QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(label, QEvent::MouseMove, from + by / 2, Qt::LeftButton);
    mouse(label, QEvent::MouseMove, from + by, Qt::LeftButton);
    mouse(label, QEvent::MouseButtonRelease, from + by, Qt::NoButton);
}

void double_click(QLabel* label, QPoint at) {
    mouse(label, QEvent::MouseButtonPress, at, Qt::LeftButton);
    mouse(label, QEvent::MouseButtonRelease, at, Qt::NoButton);
    mouse(label, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
    mouse(label, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

QPoint centre_of(const QLabel* label) { return {label->width() / 2, label->height() / 2}; }

// The pixel shown at 100 % with the image centred: halves rounded up.
QPoint centred_origin(const SKLM& w) {
    return {(w.processed.cols - w.label->width() + 1) / 2, (w.processed.rows - w.label->height() + 1) / 2};
}

TEST(Zoom, OneToOneShowsTheImagePixelsAndFitComesBackExactly) {
    PngFixture fx(1000, 1600);
    auto w = test::shown_window();
    activate(w.get());
    w->load_from_path(QString::fromStdString(fx.path));
    const QImage fit = shown(*w);
    // The keys are in the help panel, not in a tooltip over the stars.
    EXPECT_TRUE(w->label->toolTip().isEmpty());

    key(*w, Qt::Key_1);
    EXPECT_EQ(w->preview->zoom(), 1.0);
    EXPECT_EQ(w->label->pixmap().size(), w->label->size());
    const cv::Mat rgb8 = rgb8_of(w->processed);
    QPoint from = centred_origin(*w);
    EXPECT_TRUE(shows(shown(*w), rgb8, from, 1));

    // Each step in about the view's centre: squares of identical pixels.
    for (const int k : {2, 4}) {
        key(*w, Qt::Key_Equal);
        EXPECT_EQ(w->preview->zoom(), k);
        from = 2 * from + QPoint((w->label->width() + 1) / 2, (w->label->height() + 1) / 2);
        EXPECT_TRUE(shows(shown(*w), rgb8, from, k)) << k;
    }
    key(*w, Qt::Key_Equal);  // 400 % is the last
    EXPECT_EQ(w->preview->zoom(), 4.0);

    // A pixmap the size of the label holds neither the window at its size nor
    // the window from shrinking; the view then shows less at the same zoom.
    QApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(1400, 720));
    w->resize(1100, 600);
    QApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(1100, 600));
    EXPECT_EQ(w->label->pixmap().size(), w->label->size());

    w->resize(1400, 720);
    QApplication::processEvents();
    key(*w, Qt::Key_0);
    EXPECT_EQ(w->preview->zoom(), 0.0);
    EXPECT_EQ(shown(*w), fit);
    EXPECT_EQ(w->label->minimumSize(), QSize(0, 0));
    EXPECT_EQ(w->label->minimumSizeHint(), fit.size());
}

TEST(Zoom, WheelKeepsTheImagePointUnderThePointer) {
    auto w = test::shown_window();
    w->set_loaded_image(test::star_field(2000, 3000));
    const QImage fit = shown(*w);
    const cv::Mat rgb8 = rgb8_of(w->processed);
    const QPoint at(w->label->width() / 3, w->label->height() / 3);

    // A wheel that moves in fractions of a notch zooms once a notch is full.
    wheel(w->label, at, 60);
    EXPECT_EQ(w->preview->zoom(), 0.0);

    struct Step {
        int delta;
        double zoom;
    };
    // Fit is about a third here, so the first step in is 50 %.
    for (const Step s : {Step{60, 0.5}, Step{120, 1.0}, Step{120, 2.0}, Step{-120, 1.0}, Step{-120, 0.5}, Step{-120, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "to " << s.zoom);
        const QPointF before = w->preview->image_point_at(at);
        wheel(w->label, at, s.delta);
        ASSERT_EQ(w->preview->zoom(), s.zoom);
        if (s.zoom == 0.0) break;  // Fit shows the whole image wherever the pointer is
        const QPointF after = w->preview->image_point_at(at);
        EXPECT_LE(std::abs(after.x() - before.x()), 0.5 / s.zoom + 1e-9);
        EXPECT_LE(std::abs(after.y() - before.y()), 0.5 / s.zoom + 1e-9);
        if (s.zoom == 1.0) {
            const QImage img = shown(*w);
            const QPoint px = at - QPoint((w->label->width() - img.width()) / 2, (w->label->height() - img.height()) / 2);
            EXPECT_EQ(img.pixel(px) & 0xFFFFFFu, rgb_at(rgb8, static_cast<int>(after.x()), static_cast<int>(after.y())) & 0xFFFFFFu);
        }
    }
    EXPECT_EQ(shown(*w), fit);
}

TEST(Zoom, DragPansUpToTheEdgesAndDoubleClickTogglesOneToOne) {
    auto w = test::shown_window();
    w->set_loaded_image(test::star_field(900, 1500));
    const QImage fit = shown(*w);
    const cv::Mat rgb8 = rgb8_of(w->processed);
    QLabel* label = w->label;

    drag(label, centre_of(label), QPoint(-50, -40));  // nothing to pan in Fit
    EXPECT_EQ(shown(*w), fit);

    // Double-click: 100 % with the clicked image point in the middle.
    const QPoint at(label->width() / 2 + 60, label->height() / 2 - 30);
    const QPointF clicked = w->preview->image_point_at(at);
    double_click(label, at);
    ASSERT_EQ(w->preview->zoom(), 1.0);
    const QPointF middle = w->preview->image_point_at(centre_of(label));
    EXPECT_LE(std::abs(middle.x() - clicked.x()), 1.0);
    EXPECT_LE(std::abs(middle.y() - clicked.y()), 1.0);

    const QPoint last(w->processed.cols - label->width(), w->processed.rows - label->height());
    struct Pan {
        QPoint by;
        QPoint from;  // the image pixel at the pixmap's top left afterwards
    };
    for (const Pan p : {Pan{{5000, 5000}, {0, 0}}, Pan{{-30, -20}, {30, 20}}, Pan{{-10000, -10000}, last}, Pan{{7, 0}, last - QPoint(7, 0)}}) {
        SCOPED_TRACE(testing::Message() << "by " << p.by.x() << "," << p.by.y());
        drag(label, centre_of(label), p.by);
        EXPECT_TRUE(shows(shown(*w), rgb8, p.from, 1));
    }

    double_click(label, at);
    EXPECT_EQ(w->preview->zoom(), 0.0);
    EXPECT_EQ(shown(*w), fit);
}

TEST(Zoom, RefreshesKeepTheViewAndShowTheirImageANewLoadFits) {
    auto w = test::shown_window();
    activate(w.get());
    w->set_loaded_image(test::star_field(900, 1500));
    key(*w, Qt::Key_1);
    drag(w->label, centre_of(w->label), QPoint(-40, -25));
    const QPoint from = centred_origin(*w) + QPoint(40, 25);
    ASSERT_TRUE(shows(shown(*w), rgb8_of(w->processed), from, 1));

    const WorkingImage first = w->processed.clone();
    struct Action {
        const char* name;
        std::function<void()> run;
    };
    const Action actions[] = {{"slider", [&] { w->r_slider->setValue(20); }},
                              {"Show Original", [&] { w->toggle_btn->click(); }},
                              {"Show Processed", [&] { w->toggle_btn->click(); }},
                              {"Apply", [&] { w->apply_btn->click(); }},
                              {"Reset", [&] { w->reset_btn->click(); }}};
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        a.run();
        EXPECT_EQ(w->preview->zoom(), 1.0);
        EXPECT_TRUE(shows(shown(*w), rgb8_of(w->show_processed ? w->processed : w->base_image), from, 1));
    }
    EXPECT_FALSE(test::identical(w->processed, first));

    w->set_loaded_image(test::star_field(900, 1500, 2));
    EXPECT_EQ(w->preview->zoom(), 0.0);
    EXPECT_EQ(shown(*w), preview_pixmap_staged(w->processed, w->label->size()).toImage());
}

// The overlay leaves every pixel whose mask value is 0 as it was and changes some of the others.
testing::AssertionResult tints(const QImage& over, const QImage& plain, const Mask& m, QPoint from) {
    if (over.size() != plain.size()) return testing::AssertionFailure() << "sizes differ";
    int changed = 0;
    for (int y = 0; y < over.height(); ++y)
        for (int x = 0; x < over.width(); ++x) {
            const bool same = over.pixel(x, y) == plain.pixel(x, y);
            if (m.at<float>(from.y() + y, from.x() + x) > 0.0f) changed += same ? 0 : 1;
            else if (!same) return testing::AssertionFailure() << "pixel " << x << "," << y << " changed outside the mask";
        }
    if (changed == 0) return testing::AssertionFailure() << "nothing drawn";
    return testing::AssertionSuccess();
}

TEST(Zoom, StarMaskOverlayIsDrawnWithoutReprocessingAndGoesAwayWhole) {
    auto w = test::shown_window();
    activate(w.get());
    w->set_loaded_image(test::star_field(900, 1500));
    const QImage fit = shown(*w);
    const uchar* result = w->processed.data;

    key(*w, Qt::Key_M);
    EXPECT_TRUE(w->preview->mask_on());
    EXPECT_NE(shown(*w), fit);
    key(*w, Qt::Key_M);
    EXPECT_EQ(shown(*w), fit);

    key(*w, Qt::Key_1);
    const QPoint from = centred_origin(*w);
    const QImage plain = shown(*w);
    key(*w, Qt::Key_M);
    EXPECT_EQ(w->processed.data, result);  // not processed again
    EXPECT_TRUE(tints(shown(*w), plain, get_star_mask(w->base_image), from));

    // Still drawn after a refresh, and for a new image its own mask.
    w->set_loaded_image(test::star_field(900, 1500, 3));
    key(*w, Qt::Key_1);
    const QImage other = shown(*w);
    EXPECT_TRUE(tints(other, QImage(preview_region(w->processed, cv::Rect(from.x(), from.y(), other.width(), other.height()))),
                      get_star_mask(w->base_image), from));
    key(*w, Qt::Key_M);
    EXPECT_TRUE(shows(shown(*w), rgb8_of(w->processed), from, 1));

    // Without star protection there is no mask to draw.
    w->star_protect->setChecked(false);
    const QImage unprotected = shown(*w);
    key(*w, Qt::Key_M);
    EXPECT_EQ(shown(*w), unprotected);
}

}  // namespace
}  // namespace skyloom
