/*
 * Tests the tonal band masks, the colour balance, curve, saturation and background stages, and the
 * pipeline that chains them. Most tests build a one-row image with row_of, set a few
 * ProcessingSettings fields, run one stage and compare each pixel with a value worked out by hand
 * from the band weights. Stages that take a reporter get Silent when only the image matters, or
 * Recorder when the test checks which stage reported which factor and in what order. The pipeline
 * tests rebuild the expected output by calling apply_color, apply_curve, apply_saturation and
 * apply_background in that order and then clipping, so they pin both the stage order and the final
 * clip.
 */
#include <processing/pipeline.hpp>
#include <processing/bands.hpp>
#include <processing/star_split.hpp>
#include <processing/stages/background.hpp>
#include <processing/stages/color.hpp>
#include <processing/stages/curve.hpp>
#include <processing/stages/saturation.hpp>
#include <processing/tonal.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace skyloom {
namespace {

using test::identical;
using test::max_abs_diff;

// Quiet NaN used to punch holes into images for the background tests.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Reporter that drops every report, for tests that only look at the returned image.
struct Silent final : StageReporter {
    void report(Stage, double) override {}
};

// Keeps each (stage, factor) pair in call order, so a test can compare the whole sequence with an
// expected vector.
struct Recorder final : StageReporter {
    std::vector<std::pair<Stage, double>> calls;
    void report(Stage stage, double factor) override { calls.emplace_back(stage, factor); }
};

// One row of pixels, given as blue, green, red.
WorkingImage row_of(const std::vector<cv::Vec3f>& pixels) {
    // Pixel i goes to column i of a single-row CV_32FC3 image, so each result is read back at (0,
    // i).
    WorkingImage img(1, static_cast<int>(pixels.size()), CV_32FC3);
    for (std::size_t i = 0; i < pixels.size(); ++i) img.at<cv::Vec3f>(0, static_cast<int>(i)) = pixels[i];
    return img;
}

// Equal channels, so only the value v decides which tonal band the pixel falls in.
cv::Vec3f grey(float v) { return {v, v, v}; }

// Works on a copy so the caller's image is kept, and serves as the expected output where a stage
// should do nothing but clip.
WorkingImage clipped(const WorkingImage& img) {
    WorkingImage c = img.clone();
    clip_in_place(c);
    return c;
}

// ---- tonal bands

TEST(TonalBand, WeightsAtTheListedLuminances) {
    struct Case {
        int band;
        cv::Vec3f pixel;
        float w;
    };
    // The weights fit triangles in luminance Y. Mid is 1 - |Y - 0.5| / 0.25, so 0.3 gives 0.2. Low
    // and High have half-width 0.2 and peak at 0 and 1. LowMid and MidHigh peak at 0.25 and 0.75
    // with half-width 0.25. Values beyond the range keep full weight at the outer bands (1.4 in
    // High, -0.3 in Low). Band -1 gives weight 1. Pure red: 1 - 0.201 / 0.25 = 0.196.
    const Case cases[] = {
        {band_mid, grey(0.5f), 1.0f},       {band_mid, grey(0.3f), 0.2f},        {band_mid, grey(0.25f), 0.0f},
        {band_mid, grey(0.75f), 0.0f},      {band_low, grey(0.0f), 1.0f},        {band_low, grey(0.1f), 0.5f},
        {band_low, grey(0.2f), 0.0f},       {band_high, grey(0.9f), 0.5f},       {band_high, grey(1.0f), 1.0f},
        {band_high, grey(0.8f), 0.0f},      {band_midhigh, grey(0.8f), 0.8f},    {band_lowmid, grey(0.25f), 1.0f},
        {band_lowmid, grey(0.0f), 0.0f},    {band_lowmid, grey(0.5f), 0.0f},     {band_midhigh, grey(1.0f), 0.0f},
        {band_high, grey(1.4f), 1.0f},      {band_low, grey(-0.3f), 1.0f},       {-1, grey(0.5f), 1.0f},
        // Pure red has luminance 0.299: the band follows luminance, not a channel.
        {band_mid, {0.0f, 0.0f, 1.0f}, 0.196f},
    };
    for (const Case& c : cases) {
        // All cases share one test, so the trace names the failing band and pixel.
        SCOPED_TRACE(testing::Message() << "band " << c.band << " pixel " << c.pixel);
        const Mask w = get_tonal_mask(row_of({c.pixel}), c.band);
        // Checked first, because at<float> on a mask of another type would read the wrong memory.
        ASSERT_EQ(w.type(), CV_32F);
        EXPECT_NEAR(w.at<float>(0, 0), c.w, 2e-6);
    }
}

TEST(TonalBand, MaskHasTheImageShape) {
    // Odd row and column counts catch a mask whose shape is transposed or padded.
    const WorkingImage img = test::random_image(7, 13, 3);
    const Mask w = get_tonal_mask(img, band_lowmid);
    EXPECT_EQ(w.size(), img.size());
    double lo, hi;
    cv::minMaxLoc(w, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}

// ---- colour balance

TEST(ColorBalance, ActsInsideTheBandOnly) {
    struct Case {
        const char* what;
        int band;
        double r, g, b;
        cv::Vec3f in, out;
    };
    // Each channel moves by w times its factor and is then clipped to [0, 1]. For the low band at
    // black, w = 1, so blue becomes 0.3 and red 0.2. Green would be -0.1 and clips to 0. In the
    // partial case red is 0.45 - 0.8 * 0.5 = 0.05.
    const Case cases[] = {
        {"low band tints black", band_low, 0.2, -0.1, 0.3, grey(0.0f), {0.3f, 0.0f, 0.2f}},
        {"mid band spares dark", band_mid, 0.5, 0.5, 0.5, grey(0.25f), grey(0.25f)},
        {"mid band spares bright", band_mid, -0.5, -0.5, -0.5, grey(0.75f), grey(0.75f)},
        {"mid band spares black", band_mid, 0.5, 0.5, 0.5, grey(0.0f), grey(0.0f)},
        {"equal factors move along the grey axis", band_mid, 0.1, 0.1, 0.1, grey(0.5f), grey(0.6f)},
        // w = 0.8 at luminance 0.45: red loses 0.4, toward cyan.
        {"partial weight", band_mid, -0.5, 0.0, 0.0, grey(0.45f), {0.45f, 0.45f, 0.05f}},
        {"clipped at both ends", band_mid, 0.5, -0.5, 0.0, grey(0.5f), {0.5f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessingSettings s;
        // Comma operator chains the assignments; color_mode picks the band whose mask weights the
        // factors.
        s.color_mode = c.band, s.r = c.r, s.g = c.g, s.b = c.b;
        WorkingImage img = row_of({c.in});
        const WorkingImage out = apply_color(img, s);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[k], c.out[k], 2e-6) << "channel " << k;
    }
}

// ---- curve

TEST(Curve, ContrastModeAtGammaOnePointFive) {
    // Each grey sits at the centre of its band, so the weight is (almost) 1.
    struct Case {
        int band;
        float x, out;
    };
    ProcessingSettings s;
    // In master mode gamma 1.5 acts as a contrast curve: the lowmid centre 0.25 drops to 0, the
    // midhigh centre 0.75 rises to 1, and 0.5 stays fixed.
    s.curve_mode = curve_master, s.gamma = 1.5;
    Silent quiet;
    for (const Case c : {Case{band_lowmid, 0.25f, 0.0f}, Case{band_midhigh, 0.75f, 1.0f}, Case{band_mid, 0.5f, 0.5f}}) {
        s.color_mode = c.band;
        WorkingImage img = row_of({grey(c.x)});
        const WorkingImage out = apply_curve(img, s, quiet);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[k], c.out, 2e-6) << c.x;
    }
    // Before its clip the curve overshoots as worked out by hand.
    const px::CurveScalars k = px::curve_scalars(1.5);
    const float t = 2.0f * 0.25f - 1.0f;
    // Trace at x = 0.25: t = -0.5, so 1 - t² = 0.75. The result is 0.25 - contrast × 0.25 × 0.75,
    // which equals -0.03125 only when contrast is 1.5. The first loop case shows this is then
    // clipped to 0.
    EXPECT_FLOAT_EQ(0.25f + k.contrast * (0.25f - 0.5f) * (1.0f - t * t), -0.03125f);
}

TEST(Curve, ChannelModeSquaresItsChannelAtGammaOneHalf) {
    ProcessingSettings s;
    s.gamma = 0.5;  // exponent 2
    Silent quiet;
    // Images are stored blue, green, red, so curve_r must touch index 2 and curve_b index 0.
    for (const auto& [mode, channel] : {std::pair{curve_r, 2}, std::pair{curve_g, 1}, std::pair{curve_b, 0}}) {
        s.curve_mode = mode;
        WorkingImage img = row_of({grey(0.5f), grey(0.1f)});  // inside Mid and outside it
        const WorkingImage out = apply_curve(img, s, quiet);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " channel " << k);
            // 0.5 squared gives 0.25 on the selected channel only; the other two channels stay at
            // 0.5.
            EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[k], k == channel ? 0.25f : 0.5f, 1e-6);
            // Luminance 0.1 is below 0.25, where the default band's weight is zero, so the pixel
            // is returned unchanged.
            EXPECT_NEAR(out.at<cv::Vec3f>(0, 1)[k], 0.1f, 1e-7);
        }
    }
}

TEST(Curve, GammaOneKeepsTheImageExceptTheDarkestInLuminanceMode) {
    const WorkingImage img = test::random_image(40, 40, 11);
    ProcessingSettings s;
    s.gamma = 1.0;
    Silent quiet;
    for (const int mode : {curve_master, curve_r, curve_g, curve_b}) {
        WorkingImage in = img.clone();
        s.curve_mode = mode;
        // A fresh clone per mode, because the stage takes its input by non-const reference.
        EXPECT_LE(max_abs_diff(apply_curve(in, s, quiet), img), 1e-6) << mode;
    }

    // L mode scales by Y / (Y + 0.000001): visible only near black.
    s.curve_mode = curve_lum, s.color_mode = band_low;
    // Trace of Y / (Y + 1e-6): at 1e-6 the factor is one half, at 1e-4 it is 1 / 1.01, and at 0.02
    // it changes the value by about 1e-9, which is below the tolerance.
    WorkingImage dark = row_of({grey(1e-6f), grey(1e-4f), grey(0.02f)});
    const WorkingImage out = apply_curve(dark, s, quiet);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[1], 0.5e-6f, 1e-9);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 1)[1] / 1e-4f, 1.0 / 1.01, 1e-5);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 2)[1], 0.02f, 1e-6);
}

TEST(Curve, LuminanceModeKeepsTheHue) {
    ProcessingSettings s;
    s.curve_mode = curve_lum, s.gamma = 1.5;
    // A hue-keeping luminance curve must scale all three channels by the same ratio, which the
    // loop below checks against blue.
    const cv::Vec3f in{0.3f, 0.55f, 0.6f};  // luminance about 0.54, inside Mid
    WorkingImage img = row_of({in});
    Silent quiet;
    const cv::Vec3f out = apply_curve(img, s, quiet).at<cv::Vec3f>(0, 0);
    EXPECT_GT(out[0], in[0]);  // gamma above 1 brightens
    for (int k = 1; k < 3; ++k) EXPECT_NEAR(out[k] / in[k], out[0] / in[0], 1e-5) << k;
}

// Covers every mode at both sides of gamma 1. In luminance mode the 1e-6 term keeps Y / (Y + 1e-6)
// at 0 instead of 0 / 0.
TEST(Curve, BlackStaysBlackInEveryMode) {
    ProcessingSettings s;
    s.color_mode = band_low;  // full weight at black
    Silent quiet;
    for (const double gamma : {0.5, 1.5})
        for (const int mode : {curve_master, curve_lum, curve_r, curve_g, curve_b}) {
            s.gamma = gamma, s.curve_mode = mode;
            WorkingImage img = row_of({grey(0.0f)});
            const cv::Vec3f out = apply_curve(img, s, quiet).at<cv::Vec3f>(0, 0);
            EXPECT_EQ(out, grey(0.0f)) << "gamma " << gamma << " mode " << mode;
        }
}

// ---- saturation

TEST(Saturation, FactorOneIsTheIdentityUpToTheRoundTrip) {
    // The tolerance allows for rounding in the colour-space round trip, even though factor 1
    // changes nothing in principle.
    const WorkingImage img = test::random_image(50, 61, 4);
    for (const int band : {band_low, band_mid, band_high}) {
        ProcessingSettings s;
        s.sat = 1.0, s.color_mode = band;
        WorkingImage in = img.clone();
        Silent quiet;
        EXPECT_LE(max_abs_diff(apply_saturation(in, s, quiet), img), 2e-6) << band;
    }
}

TEST(Saturation, FactorZeroInTheHighBandGreysOnlyTheBrightest) {
    // For the third pixel, Y = 0.299 × 0.9 + 0.587 × 0.95 + 0.114 × 0.8 = 0.91795, and the High
    // band gives w = 1 - 0.08205 / 0.2 = 0.58975, the value asserted below.
    const WorkingImage img = row_of({
        {0.1f, 0.3f, 0.6f},    // mid-tone, weight 0
        {0.02f, 0.05f, 0.1f},  // dark, weight 0
        {0.8f, 0.95f, 0.9f},   // luminance 0.918, weight 0.59
        {1.2f, 1.1f, 1.0f},    // above white: weight 1
    });
    ProcessingSettings s;
    s.sat = 0.0, s.color_mode = band_high;
    WorkingImage in = img.clone();
    Silent quiet;
    const WorkingImage out = apply_saturation(in, s, quiet);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(0, i)[k], img.at<cv::Vec3f>(0, i)[k], 1e-6);

    // Float BGR input gives hue in degrees, and saturation and value in [0, 1], which is why hue
    // gets the looser tolerance.
    cv::Mat hsv_in, hsv_out;
    cv::cvtColor(img, hsv_in, cv::COLOR_BGR2HSV);
    cv::cvtColor(out, hsv_out, cv::COLOR_BGR2HSV);
    const float w = get_tonal_mask(img, band_high).at<float>(0, 2);
    ASSERT_NEAR(w, 0.58975f, 1e-4);
    const cv::Vec3f a = hsv_in.at<cv::Vec3f>(0, 2), b = hsv_out.at<cv::Vec3f>(0, 2);
    EXPECT_NEAR(b[1], a[1] * (1.0f - w), 1e-5);  // saturation scaled by 1 - w
    EXPECT_NEAR(b[2], a[2], 1e-6);               // brightness kept
    EXPECT_NEAR(b[0], a[0], 1e-3);               // hue kept
    // Full weight: grey at the brightest channel, not at the luminance.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(0, 3)[k], 1.2f, 1e-6);
}

TEST(Saturation, GreyIsUnchangedAtAnyFactor) {
    // A long row, so that the conversions' vector paths see the greys too.
    std::vector<cv::Vec3f> greys;
    // 301 greys from 0 to 1 in steps of 1/300. A grey has saturation 0, so scaling it must give
    // bit-identical output.
    for (int i = 0; i < 301; ++i) greys.push_back(grey(static_cast<float>(i) / 300.0f));
    const WorkingImage img = row_of(greys);
    for (const double sat : {0.0, 0.37, 1.0, 2.0}) {
        ProcessingSettings s;
        s.sat = sat, s.color_mode = band_lowmid;
        WorkingImage in = img.clone();
        Silent quiet;
        EXPECT_TRUE(identical(apply_saturation(in, s, quiet), img)) << sat;
    }
}

TEST(Saturation, DoesNotClip) {
    ProcessingSettings s;
    s.sat = 2.0, s.color_mode = band_mid;
    // V = 0.7 and S = 0.5 / 0.7. Doubling S pushes it past 1, so the smallest channel, V × (1 -
    // S), goes negative and is left so.
    WorkingImage img = row_of({{0.2f, 0.45f, 0.7f}});  // S about 0.71, weight near 1
    Silent quiet;
    const cv::Vec3f out = apply_saturation(img, s, quiet).at<cv::Vec3f>(0, 0);
    EXPECT_LT(out[0], 0.0f);
    EXPECT_NEAR(out[2], 0.7f, 1e-6);  // V, the largest channel, is kept
}

// ---- background neutralisation

struct CastFrame {
    WorkingImage img;
    // The cast is 0.02 blue, 0.03 green and 0.04 red. The stars sit at rows 5 to 40 and columns 3
    // to 58, inside the frame.
    CastFrame(int rows, int cols) : img(rows, cols, CV_32FC3, cv::Scalar(0.02, 0.03, 0.04)) {
        // A few bright stars, which the darkness weight leaves alone.
        for (int i = 0; i < 6; ++i) img.at<cv::Vec3f>(5 + 7 * i, 3 + 11 * i) = cv::Vec3f(0.9f, 0.85f, 0.95f);
    }
};

TEST(Background, RemovesMostOfTheCastAndKeepsTheChannelSum) {
    const CastFrame f(60, 80);
    ProcessingSettings s;
    s.strength = 1.0;
    WorkingImage in = f.img.clone();
    Silent quiet;
    const WorkingImage out = apply_background(in, s, quiet);

    const cv::Vec3f before = f.img.at<cv::Vec3f>(0, 0), after = out.at<cv::Vec3f>(0, 0);
    // Share of the red-minus-blue gap (0.02 before) that the stage took away.
    const float removed = 1.0f - (after[2] - after[0]) / (before[2] - before[0]);
    EXPECT_GT(removed, 0.75f);  // about four fifths: m^2 with m = 0.904
    EXPECT_LT(removed, 0.85f);
    EXPECT_GT(after[0], before[0]);  // blue raised, red lowered, green nearly kept
    EXPECT_LT(after[2], before[2]);
    EXPECT_NEAR(after[1], before[1], 2e-4);
    EXPECT_NEAR(after[0] + after[1] + after[2], before[0] + before[1] + before[2], 1e-6);
    EXPECT_EQ(out.at<cv::Vec3f>(5, 3), f.img.at<cv::Vec3f>(5, 3));  // a star: m = 0

    // Half the strength, half the correction.
    s.strength = 0.5;
    WorkingImage again = f.img.clone();
    const cv::Vec3f half = apply_background(again, s, quiet).at<cv::Vec3f>(0, 0);
    // The correction is expected to be linear in strength.
    EXPECT_NEAR(half[2] - before[2], (after[2] - before[2]) / 2, 1e-6);
}

TEST(Background, OnlyClipsWhenNothingIsDarkOrStrengthIsZero) {
    struct Case {
        const char* what;
        float lo, hi;
        double strength;
    };
    for (const Case c : {Case{"no pixel below luminance 1/3", 0.34f, 1.3f, 1.0},
                         Case{"strength zero", -0.2f, 1.2f, 0.0}}) {
        SCOPED_TRACE(c.what);
        // The last two arguments set the pixel range; with 0.34 no grey-ish pixel can fall below
        // luminance 1/3.
        const WorkingImage img = test::random_image(31, 47, 8, c.lo, c.hi);
        ProcessingSettings s;
        s.strength = c.strength;
        WorkingImage in = img.clone();
        Silent quiet;
        // Even when it does nothing else, the stage is expected to clip the image to the same
        // result as clip_in_place.
        EXPECT_TRUE(identical(apply_background(in, s, quiet), clipped(img)));
    }
}

TEST(Background, NotANumberPixelIsLeftOutOfTheMeans) {
    // Uniform cast: the means over the valid pixels are the same with or
    // without the hole, so every other pixel must come out the same.
    const WorkingImage img(10, 10, CV_32FC3, cv::Scalar(0.02, 0.03, 0.04));
    ProcessingSettings s;
    s.strength = 1.0;
    Silent quiet;
    WorkingImage full = img.clone();
    const WorkingImage expected = apply_background(full, s, quiet);

    WorkingImage holed = img.clone();
    // Only green is NaN, so the other channels of that pixel must still be left out of the means.
    holed.at<cv::Vec3f>(4, 6)[1] = nan_f;
    WorkingImage out = apply_background(holed, s, quiet);
    EXPECT_TRUE(std::isnan(out.at<cv::Vec3f>(4, 6)[1]));
    // The hole is overwritten so that max_abs_diff compares only the valid pixels.
    out.at<cv::Vec3f>(4, 6) = expected.at<cv::Vec3f>(4, 6);
    EXPECT_LE(max_abs_diff(out, expected), 1e-7);
    EXPECT_GT(max_abs_diff(expected, img), 1e-3);  // it did correct
}

TEST(Background, AllNotANumberStaysNotANumber) {
    WorkingImage img(3, 4, CV_32FC3, cv::Scalar::all(nan_f));
    ProcessingSettings s;
    s.strength = 1.0;
    Silent quiet;
    const WorkingImage out = apply_background(img, s, quiet);
    // NaN never equals itself, so a count of zero means every channel of every pixel stayed NaN.
    // reshape(1) gives the single channel that countNonZero needs.
    EXPECT_EQ(cv::countNonZero(out.reshape(1) == out.reshape(1)), 0);
}

// ---- reporting and the pipeline

TEST(Stages, ReportTheirFactorBeforeAnythingElse) {
    // An image the stage refuses: the report has already gone out.
    WorkingImage bad;
    // Distinct factors show that curve reports gamma, saturation reports sat and background
    // reports strength.
    ProcessingSettings s;
    s.gamma = 1.23, s.sat = 0.45, s.strength = 0.67;
    struct Case {
        Stage stage;
        double factor;
        // One pointer type fits all three stages; apply_color is absent because it takes no
        // reporter.
        WorkingImage (*run)(WorkingImage&, const ProcessingSettings&, StageReporter&);
    };
    for (const Case c : {Case{Stage::curve, 1.23, apply_curve}, Case{Stage::saturation, 0.45, apply_saturation},
                         Case{Stage::background, 0.67, apply_background}}) {
        Recorder rec;
        // The empty default image makes each stage throw, after its single report.
        EXPECT_ANY_THROW(c.run(bad, s, rec));
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].first, c.stage);
        EXPECT_EQ(rec.calls[0].second, c.factor);
    }
}

TEST(Pipeline, RunsTheEnabledStagesInOrderAndReportsThem) {
    const WorkingImage img = test::star_field(70, 90, 3);
    ProcessingSettings s;
    // With star protection off, the pipeline's output can be rebuilt by chaining the stages by
    // hand.
    s.star_protect = false;
    s.enable_sat = s.enable_bg = true;
    s.r = 0.4, s.g = -0.3, s.gamma = 1.45, s.sat = 1.7, s.strength = 0.9, s.color_mode = band_low;

    Recorder rec;
    const WorkingImage out = process(img, s, rec);
    Silent quiet;
    WorkingImage x = img.clone();
    x = apply_color(x, s);
    x = apply_curve(x, s, quiet);
    x = apply_saturation(x, s, quiet);
    x = apply_background(x, s, quiet);
    EXPECT_TRUE(identical(out, clipped(x)));
    EXPECT_GT(max_abs_diff(out, img), 0.05);

    // apply_color reports nothing, so only three entries appear; the curve is enabled without
    // being set here.
    const std::vector<std::pair<Stage, double>> expected{
        {Stage::curve, 1.45}, {Stage::saturation, 1.7}, {Stage::background, 0.9}};
    EXPECT_EQ(rec.calls, expected);

    // Disabled stages must neither run nor report.
    s.enable_curve = s.enable_bg = false;
    rec.calls.clear();
    process(img, s, rec);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<Stage, double>>{{Stage::saturation, 1.7}}));
}

TEST(Pipeline, LowBandColourTintsTheHoleLeftByAStar) {
    // Inside the block the star layer holds everything and the star-free
    // layer is black, which the Low band weights fully; the grey around it
    // lies outside the band.
    WorkingImage img(300, 300, CV_32FC3, cv::Scalar::all(0.3));
    // 11 × 11 bright block centred on (105, 105), inside the 300 × 300 grey field.
    img(cv::Rect(100, 100, 11, 11)).setTo(cv::Scalar::all(0.6));
    ProcessingSettings s;
    s.color_mode = band_low, s.b = 0.3;
    Silent quiet;
    const WorkingImage out = process(img, s, quiet);
    const cv::Vec3f centre = out.at<cv::Vec3f>(105, 105);
    // In the star-free layer the block is black, where Low has weight 1, so blue gains the full
    // 0.3. The star layer's 0.6 is then added back, giving 0.9.
    EXPECT_NEAR(centre[0], 0.9f, 1e-6);
    EXPECT_NEAR(centre[1], 0.6f, 1e-6);
    EXPECT_NEAR(centre[2], 0.6f, 1e-6);
    // Grey 0.3 lies beyond Low's 0.2 edge, so the field comes out exactly as it went in.
    EXPECT_EQ(out.at<cv::Vec3f>(20, 20), grey(0.3f));
}

}  // namespace
}  // namespace skyloom
