/*
 * Tests the stage labels, and the order in which the window's controls feed the processing stages.
 * A table of pointers to members lets one test body drive each stage's slider, enable box and
 * label on a fresh window. That test checks the label moves only while its stage is enabled and an
 * image is loaded. Another test builds ProcessingSettings equal to the controls and runs the stage
 * functions by hand, expecting an identical result to the window's processed image. The last test
 * loads float FITS cubes with and without a single NaN sample, and checks the NaN stays in its
 * pixel.
 */
#include "window_support.hpp"

#include <processing/stages/background.hpp>
#include <processing/stages/color.hpp>
#include <processing/stages/curve.hpp>
#include <processing/stages/saturation.hpp>

#include <QCheckBox>
#include <QRadioButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace skyloom {
namespace {

using test::identical;
using test::PngFixture;

// Pointers to members of the window, read as (*w).*slider, so the same test runs against each
// stage's widgets.
struct StageControls {
    const char* caption;
    QSlider* SKLM::*slider;
    QCheckBox* SKLM::*enable;
    QLabel* SKLM::*label;
    // initial is the label text before the stage has ever shown a factor.
    const char* initial;
};

const StageControls stage_controls[] = {
    {"Curve: ", &SKLM::curve_slider, &SKLM::enable_curve, &SKLM::curve_label, "Curve: 1.00"},
    {"Saturation: ", &SKLM::sat_slider, &SKLM::enable_sat, &SKLM::sat_label, "Saturation: 1.00"},
    {"Background Neutralize: ", &SKLM::bg_slider, &SKLM::enable_bg, &SKLM::bg_label, "Background Neutralize: 0.00"},
};

TEST(StageLabels, ChangeOnlyWhileTheirStageRuns) {
    PngFixture fx(40, 50);
    for (const StageControls& c : stage_controls) {
        SCOPED_TRACE(c.caption);
        auto w = test::shown_window();
        QSlider* slider = (*w).*c.slider;
        QCheckBox* enable = (*w).*c.enable;
        QLabel* label = (*w).*c.label;
        // The stage starts disabled, so neither slider move below may change the label.
        enable->setChecked(false);

        slider->setValue(77);  // no image yet
        EXPECT_EQ(label->text(), c.initial);
        w->load_from_path(QString::fromStdString(fx.path));
        ASSERT_FALSE(w->base_image.empty());
        slider->setValue(63);  // stage off
        EXPECT_EQ(label->text(), c.initial);

        // Enabling shows slider / 100 with two decimals, so 63 reads "0.63".
        enable->setChecked(true);  // shows the slider's factor at once
        EXPECT_EQ(label->text(), QString(c.caption) + "0.63");
        slider->setValue(slider->minimum());
        // The minimum goes through the same division and two-decimal formatting.
        EXPECT_EQ(label->text(), QString(c.caption) + QString::number(slider->minimum() / 100.0, 'f', 2));
        slider->setValue(99);
        EXPECT_EQ(label->text(), QString(c.caption) + "0.99");

        enable->setChecked(false);
        // With the stage off again, the label keeps the last factor it showed, 0.99.
        slider->setValue(88);
        EXPECT_EQ(label->text(), QString(c.caption) + "0.99");
    }
}

TEST(StageLabels, LoadingShowsTheFactorOfAStageThatIsOn) {
    PngFixture fx(40, 50);
    auto w = test::shown_window();
    // Moves made before any image is loaded show only after load_from_path, and only for a stage
    // that is on: curve is on, while saturation stays at 1.00.
    w->curve_slider->setValue(137);
    w->sat_slider->setValue(200);
    EXPECT_EQ(w->curve_label->text(), "Curve: 1.00");
    w->load_from_path(QString::fromStdString(fx.path));
    EXPECT_EQ(w->curve_label->text(), "Curve: 1.37");
    EXPECT_EQ(w->sat_label->text(), "Saturation: 1.00");  // off by default
}

TEST(StageWindow, ControlsDriveTheFourStagesInOrder) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->star_protect->setChecked(false);
    w->enable_sat->setChecked(true);
    w->enable_bg->setChecked(true);
    w->rb_lowmid->setChecked(true);
    w->cb_lum->setChecked(true);
    w->r_slider->setValue(-35);
    w->b_slider->setValue(20);
    w->curve_slider->setValue(140);
    w->sat_slider->setValue(170);
    w->bg_slider->setValue(80);

    // The expected settings follow the slider / 100 scale: -35 becomes -0.35, 20 becomes 0.2, 140
    // becomes 1.4, 170 becomes 1.7 and 80 becomes 0.8.
    ProcessingSettings s;
    s.enable_sat = s.enable_bg = true;
    s.color_mode = band_lowmid, s.curve_mode = curve_lum;
    s.r = -0.35, s.b = 0.2, s.gamma = 1.4, s.sat = 1.7, s.strength = 0.8;
    // A reporter that discards the stages' progress, since only the image is compared.
    struct Silent final : StageReporter {
        void report(Stage, double) override {}
    } quiet;
    WorkingImage x = fx.loaded.clone();
    // Colour, then curve, saturation, background and a final clip; identical() below holds only if
    // the window uses this same order.
    x = apply_color(x, s);
    x = apply_curve(x, s, quiet);
    x = apply_saturation(x, s, quiet);
    x = apply_background(x, s, quiet);
    clip_in_place(x);
    EXPECT_TRUE(identical(w->processed, x));
    // The combined change must be large enough to be visible, over 0.05 at some sample.
    EXPECT_GT(test::max_abs_diff(w->processed, w->base_image), 0.05);
}

TEST(StageWindow, NotANumberInAFitsFileStaysInItsPixel) {
    // A float colour cube with a smooth cast and one undefined sample.
    const int rows = 40, cols = 50;
    const WorkingImage field = test::star_field(rows, cols, 5);
    // raw holds the planes one after another, each row by row. Plane 0 takes channel 2, so the
    // file's planes run red, green, blue.
    std::vector<double> raw(static_cast<std::size_t>(rows * cols * 3));
    for (int plane = 0; plane < 3; ++plane)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                raw[static_cast<std::size_t>((plane * rows + r) * cols + c)] = field.at<cv::Vec3f>(r, c)[2 - plane];
    const int hole_r = 12, hole_c = 30;
    // Index into plane 1, green: (40 + 12) * 50 + 30 = 2630.
    const std::size_t hole = static_cast<std::size_t>((rows + hole_r) * cols + hole_c);  // green plane
    test::TempDir dir;
    // BITPIX -32 writes 32-bit floats; the axes are columns, rows, planes.
    test::write_fits(dir.file("clean.fits"), -32, {cols, rows, 3}, raw);
    raw[hole] = std::numeric_limits<double>::quiet_NaN();
    test::write_fits(dir.file("hole.fits"), -32, {cols, rows, 3}, raw);

    auto w = test::shown_window();
    w->enable_bg->setChecked(true);
    // Full background strength, shown as 1.00, so the NaN passes through a stage that works across
    // the image.
    w->bg_slider->setValue(100);
    w->load_from_path(QString::fromStdString(dir.file("clean.fits")));
    ASSERT_FALSE(w->processed.empty());
    const WorkingImage clean = w->processed.clone();
    w->load_from_path(QString::fromStdString(dir.file("hole.fits")));
    ASSERT_TRUE(std::isnan(w->base_image.at<cv::Vec3f>(hole_r, hole_c)[1]));
    EXPECT_EQ(w->bg_label->text(), "Background Neutralize: 1.00");

    int nan_pixels = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const cv::Vec3f p = w->processed.at<cv::Vec3f>(r, c);
            const bool any_nan = std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
            nan_pixels += any_nan;
            if (any_nan) continue;
            // Apart from a NaN pixel, every pixel must match the clean run within 1e-4, so the NaN
            // has not leaked into neighbouring results.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], clean.at<cv::Vec3f>(r, c)[k], 1e-4) << r << "," << c;
        }
    // Exactly one pixel may hold a NaN, and it must be the hole's green sample.
    EXPECT_EQ(nan_pixels, 1);
    EXPECT_TRUE(std::isnan(w->processed.at<cv::Vec3f>(hole_r, hole_c)[1]));
    EXPECT_TRUE(test::has_pixmap(*w));
}

}  // namespace
}  // namespace skyloom
