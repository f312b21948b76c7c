/*
 * Tests the processing pipeline from the outside: the luminance weights, the star threshold and
 * the star mask built on it, and process() on stars, NaN samples, out-of-range input and the
 * smallest images. Where bits matter, process() is compared with staged::process. Helpers build
 * settings with the four adjustment stages off, count cores as pixels whose luminance lies
 * strictly above star_threshold, and make grey images of distinct, shuffled brightnesses, so the
 * order statistics behind the percentile are known. Silent swallows stage reports, so every test
 * runs process() without output.
 */
#include <processing/pipeline.hpp>
#include <processing/settings.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace skyloom {
namespace {

using test::max_abs_diff;

// Ignores every stage report, so the tests have a reporter to pass and print nothing.
struct Silent final : StageReporter {
    void report(Stage, double) override {}
};

// Turns off colour, curve, saturation and background, so a test sees only what the star handling
// does.
ProcessingSettings stages_off() {
    ProcessingSettings s;
    s.enable_color = s.enable_curve = s.enable_sat = s.enable_bg = false;
    return s;
}

// Counts pixels strictly above the threshold, compared in double: pixels equal to it and NaN
// luminances are never counted.
int core_count(const WorkingImage& img) {
    const Mask y = luminance(img);
    const double t = star_threshold(y);
    int n = 0;
    for (int r = 0; r < y.rows; ++r)
        for (int c = 0; c < y.cols; ++c) n += static_cast<double>(y.at<float>(r, c)) > t;
    return n;
}

// Grey pixels with distinct luminances, in shuffled order.
WorkingImage distinct_greys(int rows, int cols) {
    std::vector<int> order(static_cast<std::size_t>(rows * cols));
    std::iota(order.begin(), order.end(), 0);
    cv::RNG rng(7);
    // Fisher-Yates shuffle driven by cv::RNG(7), so every run builds the same image. uniform(0, i)
    // returns an index in [0, i).
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.uniform(0, static_cast<int>(i))]);
    WorkingImage img(rows, cols, CV_32FC3);
    for (int k = 0; k < rows * cols; ++k) {
        // Values (k + 1) / (N + 1) are distinct and lie strictly between 0 and 1; for 10x10 they
        // run from 1/101 to 100/101.
        const float v = static_cast<float>(order[static_cast<std::size_t>(k)] + 1) / static_cast<float>(rows * cols + 1);
        // Equal channels make the pixels grey, so their luminances keep the order of v.
        img.at<cv::Vec3f>(k / cols, k % cols) = cv::Vec3f(v, v, v);
    }
    return img;
}

TEST(Luminance, MatchesBt601WeightsAndWhiteIsOne) {
    WorkingImage img(1, 3, CV_32FC3);
    img.at<cv::Vec3f>(0, 0) = {1, 1, 1};
    img.at<cv::Vec3f>(0, 1) = {0, 0, 1};  // pure red
    img.at<cv::Vec3f>(0, 2) = {1, 0, 0};  // pure blue
    const Mask y = luminance(img);
    // Exact equality: white must come out at exactly 1, not merely near it.
    EXPECT_EQ(y.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(y.at<float>(0, 1), 0.299f);
    EXPECT_FLOAT_EQ(y.at<float>(0, 2), 0.114f);
}

TEST(StarMask, SplitAndRecombineGiveTheInputBack) {
    const WorkingImage img = test::star_field(120, 90);
    Silent quiet;
    const WorkingImage out = process(img, stages_off(), quiet);
    // With the four stages off, splitting and recombining gives the input back within 1e-6.
    EXPECT_LE(max_abs_diff(out, img), 1e-6);
    // The field has stars, so the mask did protect something.
    double lo, hi;
    cv::minMaxLoc(get_star_mask(img), &lo, &hi);
    EXPECT_GT(hi, 0.1);
}

TEST(StarMask, ConstantImageHasNoCores) {
    const WorkingImage img(40, 30, CV_32FC3, cv::Scalar(0.4, 0.4, 0.4));
    // A constant image's threshold equals its one luminance, and no pixel lies strictly above it,
    // so there is no core and the mask is all zero.
    EXPECT_DOUBLE_EQ(star_threshold(luminance(img)), static_cast<double>(luminance(img).at<float>(0, 0)));
    EXPECT_EQ(cv::countNonZero(get_star_mask(img)), 0);
}

TEST(StarMask, CoreCountFollowsThePercentile) {
    // N <= 667 puts p above N - 2, so only the brightest pixel can be a core.
    struct Case {
        int rows, cols, cores;
    };
    // Sizes 100 and 667 leave one core, 668 gives two and 2000 gives three, each image having
    // distinct values.
    for (const Case c : {Case{10, 10, 1}, Case{23, 29, 1}, Case{1, 668, 2}, Case{40, 50, 3}}) {
        SCOPED_TRACE(c.rows * c.cols);
        EXPECT_EQ(core_count(distinct_greys(c.rows, c.cols)), c.cores);
    }
}

TEST(StarMask, HundredPixelsWithTiedBrightestHaveNoCore) {
    WorkingImage img = distinct_greys(10, 10);
    // The brightest value is now shared by two pixels. The threshold lies between the top two
    // order statistics, which are equal, so it equals that brightest value and no pixel lies above
    // it.
    img.at<cv::Vec3f>(0, 0) = img.at<cv::Vec3f>(9, 9) = cv::Vec3f(1, 1, 1);
    EXPECT_EQ(core_count(img), 0);
    EXPECT_EQ(cv::countNonZero(get_star_mask(img)), 0);
}

TEST(StarMask, PercentileInterpolatesBetweenOrderStatistics) {
    // N = 100: p = 98.8515 between s98 and s99.
    Mask y(1, 100, CV_32F);
    // Written in descending order, so the threshold must not depend on pixel order. Sorted, the
    // k-th value is k, so the threshold is the percentile's position itself.
    for (int i = 0; i < 100; ++i) y.at<float>(0, i) = static_cast<float>(99 - i);
    EXPECT_NEAR(star_threshold(y), 98.8515, 1e-9);
}

TEST(StarMask, LoneCorePeaksAtTheSquaredCentreWeight) {
    WorkingImage img(31, 31, CV_32FC3, cv::Scalar::all(0.1));
    // A lone core blurred by the separable kernel peaks at the product of the row and column
    // centre weights, about 0.332 each.
    img.at<cv::Vec3f>(15, 15) = cv::Vec3f(0.9f, 0.9f, 0.9f);
    const Mask m = get_star_mask(img);
    EXPECT_NEAR(m.at<float>(15, 15), 0.332 * 0.332, 2e-3);
    EXPECT_GT(m.at<float>(15, 20), 0.0f);  // reaches five pixels out ...
    EXPECT_EQ(m.at<float>(15, 21), 0.0f);  // ... and no further
}

TEST(StarMask, NotANumberSamplesDoNotSwitchProtectionOff) {
    WorkingImage img = test::star_field(60, 60);
    // One NaN green sample must not make the threshold NaN, or every comparison would fail and no
    // star would be protected.
    img.at<cv::Vec3f>(0, 0)[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(std::isnan(star_threshold(luminance(img))));
    EXPECT_GT(cv::countNonZero(get_star_mask(img) > 0.05f), 0);
}

TEST(StarMask, AllNotANumberGivesAnEmptyMask) {
    // Every luminance is NaN, so no pixel exceeds the threshold and the mask stays zero.
    const WorkingImage img(5, 5, CV_32FC3, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(cv::countNonZero(get_star_mask(img)), 0);
}

TEST(Pipeline, DesaturatedStarBecomesGreyAtItsLuminance) {
    // A red block on black: every block pixel is a core, and the block's
    // centre lies more than the kernel's half-width inside it, so M = 1 there.
    WorkingImage img(300, 300, CV_32FC3, cv::Scalar::all(0));
    // Rect takes x, y, width, height: rows and columns 100-110, centre (105, 105). In BGR, (0, 0,
    // 1) is pure red, whose luminance is 0.299.
    img(cv::Rect(100, 100, 11, 11)).setTo(cv::Scalar(0, 0, 1));
    ProcessingSettings s = stages_off();
    s.desat_stars = true;
    Silent quiet;
    const WorkingImage out = process(img, s, quiet);
    const cv::Vec3f p = out.at<cv::Vec3f>(105, 105);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], 0.299f, 1e-6) << k;
}

TEST(Pipeline, WithoutProtectionThereIsNoStarLayer) {
    const WorkingImage img = test::star_field(50, 70);
    ProcessingSettings s = stages_off();
    // Desaturation has no star layer to act on without protection, so the output must equal the
    // input bit for bit.
    s.star_protect = false;
    s.desat_stars = true;  // nothing to desaturate
    Silent quiet;
    EXPECT_TRUE(test::identical(process(img, s, quiet), img));
}

TEST(Pipeline, NeverModifiesItsInputAndClipsItsOutput) {
    WorkingImage img = test::random_image(33, 17, 3, -0.5f, 1.5f);
    const WorkingImage before = img.clone();
    ProcessingSettings s;
    s.desat_stars = true;
    s.enable_sat = s.enable_bg = true;
    s.r = 0.3, s.gamma = 1.4, s.sat = 1.8, s.strength = 1.0;
    Silent quiet;
    const WorkingImage out = process(img, s, quiet);
    EXPECT_TRUE(test::identical(img, before));
    EXPECT_NE(out.data, img.data);
    double lo, hi;
    // reshape(1) views the three channels as one, so minMaxLoc covers every sample.
    cv::minMaxLoc(out.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}

// A star field whose green sample is not a number at some pixels: in a
// star's core, on its rim (where the mask is between 0 and 1) and in the
// sky, each a separate pixel.
struct VoidedField {
    // The star field with one green sample set to NaN at each point in voids.
    WorkingImage img;
    std::vector<cv::Point> voids;
};
VoidedField voided_field() {
    VoidedField f{test::star_field(80, 90, 4), {}};
    const Mask m = get_star_mask(f.img);
    cv::Point core, rim;
    // The mask's maximum stands for the core.
    cv::minMaxLoc(m, nullptr, nullptr, nullptr, &core);
    // Keeps the last pixel in scan order whose mask lies between 0.01 and 0.2 and which is more
    // than two steps, counted along rows and columns, from the core. If none qualifies, rim stays
    // at the default point.
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c)
            if (m.at<float>(r, c) > 0.01f && m.at<float>(r, c) < 0.2f && std::abs(r - core.y) + std::abs(c - core.x) > 2)
                rim = cv::Point(c, r);
    // Two sky points follow the core and the rim: one far down the left side and one at the end of
    // the top row.
    f.voids = {core, rim, cv::Point(3, 70), cv::Point(89, 0)};
    for (const cv::Point at : f.voids) f.img.at<cv::Vec3f>(at)[1] = std::numeric_limits<float>::quiet_NaN();
    return f;
}

TEST(Pipeline, APixelWithANotANumberSampleKeepsItsOtherSamplesUnderEverySetting) {
    const VoidedField f = voided_field();
    ProcessingSettings all;
    all.desat_stars = all.enable_sat = all.enable_bg = true;
    all.r = 0.3, all.g = -0.2, all.b = 0.1, all.gamma = 1.4, all.sat = 1.8, all.strength = 1.0;
    // The defaults, all stages off, everything on, and then everything on again for every colour
    // band with every curve mode at gamma 0.6.
    std::vector<ProcessingSettings> table = {ProcessingSettings{}, stages_off(), all};
    for (int band = band_low; band <= band_high; ++band)
        for (int mode = curve_master; mode <= curve_b; ++mode) {
            ProcessingSettings s = all;
            s.color_mode = band, s.curve_mode = mode, s.gamma = 0.6;
            table.push_back(s);
        }
    Silent quiet;
    for (const ProcessingSettings& s : table)
        for (const bool fused : {true, false}) {
            // Both the fused and the staged pipeline must keep a NaN sample from touching its
            // pixel's other two samples.
            const WorkingImage out = fused ? process(f.img, s, quiet) : staged::process(f.img, s, quiet);
            for (const cv::Point at : f.voids) {
                const cv::Vec3f in = f.img.at<cv::Vec3f>(at), got = out.at<cv::Vec3f>(at);
                EXPECT_EQ(got[0], in[0]) << at << (fused ? " fused" : " staged") << ", band " << s.color_mode << ", mode " << s.curve_mode;
                EXPECT_TRUE(std::isnan(got[1])) << at;
                EXPECT_EQ(got[2], in[2]) << at << (fused ? " fused" : " staged") << ", band " << s.color_mode << ", mode " << s.curve_mode;
            }
        }
}

TEST(Pipeline, AColourCubeWithANotANumberPlaneKeepsTheOtherTwoAtTheDefaultSettings) {
    WorkingImage img = test::star_field(40, 50, 2);
    std::vector<cv::Mat> planes;
    cv::split(img, planes);
    // The whole green plane becomes NaN, so every luminance is NaN.
    planes[1].setTo(std::numeric_limits<float>::quiet_NaN());
    cv::merge(planes, img);
    Silent quiet;
    ProcessingSettings neutral;  // every stage on, each at its neutral value
    neutral.enable_sat = neutral.enable_bg = neutral.desat_stars = true;
    for (const ProcessingSettings& s : {ProcessingSettings{}, neutral}) {
        std::vector<cv::Mat> out;
        cv::split(process(img, s, quiet), out);
        EXPECT_TRUE(test::identical(out[0], planes[0]));
        EXPECT_TRUE(test::identical(out[2], planes[2]));
        // NaN never equals itself, so a count of zero means every green sample came out NaN.
        EXPECT_EQ(cv::countNonZero(out[1] == out[1]), 0);
    }
}

TEST(Pipeline, SmallestSizesAreValid) {
    Silent quiet;
    // cv::Size takes width first: one pixel, a row of seven and a column of seven, all smaller
    // than the blur kernel.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 1), cv::Size(1, 7)}) {
        const WorkingImage img = test::random_image(size.height, size.width, 5);
        const WorkingImage out = process(img, ProcessingSettings{}, quiet);
        EXPECT_EQ(out.size(), img.size());
    }
}

}  // namespace
}  // namespace skyloom
