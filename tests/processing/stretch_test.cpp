// The automatic stretch against a direct computation: sorted samples, the
// element of index floor(n / 2), deviations in double, the formula written
// out in float.

#include <processing/convert.hpp>
#include <processing/stretch.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace skyloom {
namespace {

// A quiet NaN, placed in samples that direct() must skip and that the stretch must pass through as
// NaN.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Reference results: the per-channel median and MAD, the shadow point c0, the midtones value m,
// and valid, which is true only when 0 < m < 1.
struct Direct {
    double med[3], mad[3], c0, m;
    bool valid;
};

// Reads channel ch of the interleaved pixels at index 3 * c + ch and keeps only finite samples. It
// sorts them and takes element n / 2 as the median, which for n = 4 is index 2, the upper middle
// one.
Direct direct(const WorkingImage& img) {
    Direct d{};
    double shadows = 0, centre = 0;
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<float> v;
        for (int r = 0; r < img.rows; ++r)
            for (int c = 0; c < img.cols; ++c) {
                const float x = img.ptr<float>(r)[3 * c + ch];
                if (std::isfinite(x)) v.push_back(x);
            }
        std::sort(v.begin(), v.end());
        d.med[ch] = v[v.size() / 2];
        std::vector<double> dev;
        // The deviations are taken and ranked in double, so two deviations that would round to the
        // same float still keep their order.
        for (float x : v) dev.push_back(std::fabs(static_cast<double>(x) - d.med[ch]));
        std::sort(dev.begin(), dev.end());
        d.mad[ch] = dev[dev.size() / 2];
        // A MAD of 0 is replaced by 0.001 so that the shadow point still falls below the median:
        // with a median of 0.05, sigma is 0.0014826 and the shadow is 0.05 - 0.00415 = 0.04585.
        const double sigma = 1.4826 * (d.mad[ch] == 0 ? 0.001 : d.mad[ch]);
        shadows += d.med[ch] - 2.8 * sigma;
        centre += d.med[ch];
    }
    // c0 is the mean of the three shadow points, clamped at 0.
    d.c0 = std::max(0.0, shadows / 3);
    const double x = centre / 3 - d.c0;
    // With target 0.25, m = 0.75x / (0.5x + 0.25): x = 0.01 gives 0.0075 / 0.255 ≈ 0.0294, x = 0
    // gives m = 0, and any x above 1 gives m > 1.
    d.m = (0.25 - 1) * x / ((2 * 0.25 - 1) * x - 0.25);
    d.valid = d.m > 0 && d.m < 1;
    return d;
}

// The coefficients are cast to float before any arithmetic, so this float formula can be compared
// bit for bit with apply_stretch. t is (x - c0) / (1 - c0) clamped to [0, 1]. The curve maps t = 1
// to (m - 1) / (m - 1) = 1.
float direct_sample(float x, const Direct& d) {
    const float c0 = static_cast<float>(d.c0), range = static_cast<float>(1 - d.c0);
    const float a = static_cast<float>(d.m - 1), b = static_cast<float>(2 * d.m - 1), m = static_cast<float>(d.m);
    if (std::isnan(x)) return x;
    float t = (x - c0) / range;
    t = t < 0 ? 0.0f : t > 1 ? 1.0f : t;
    return (a * t) / (b * t - m);
}

// samples must hold rows * cols * 3 floats in interleaved order; they are copied into the freshly
// allocated, continuous matrix.
WorkingImage from(int rows, int cols, const std::vector<float>& samples) {
    WorkingImage img(rows, cols, CV_32FC3);
    std::copy(samples.begin(), samples.end(), img.ptr<float>());
    return img;
}

WorkingImage random_linear(int rows, int cols, unsigned seed, float nan_share) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> sky(0.004f, 0.0006f);
    std::uniform_real_distribution<float> u(0, 1);
    WorkingImage img(rows, cols, CV_32FC3);
    for (int i = 0; i < rows * cols * 3; ++i) {
        float x = std::max(0.0f, sky(gen)) * (1 + 0.1f * (i % 3));
        if (u(gen) < 0.01f) x = u(gen);  // stars
        if (u(gen) < nan_share) x = nan_f;
        img.ptr<float>()[i] = x;
    }
    return img;
}

// Every parameter must match exactly. Output samples are compared as bit patterns, so +0 and -0
// count as different, while a NaN only has to stay a NaN. When the parameters are invalid, the
// output must equal the input.
void expect_matches(const WorkingImage& img) {
    const Direct d = direct(img);
    const StretchParams p = stretch_params(img);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(p.median[ch], d.med[ch]) << ch;
        EXPECT_EQ(p.mad[ch], d.mad[ch]) << ch;
    }
    EXPECT_EQ(p.c0, d.c0);
    EXPECT_EQ(p.m, d.m);
    ASSERT_EQ(p.valid, d.valid);
    const WorkingImage out = apply_stretch(img, p);
    for (std::size_t i = 0; i < img.total() * 3; ++i) {
        const float x = img.ptr<float>()[i];
        const float want = d.valid ? direct_sample(x, d) : x;
        const float got = out.ptr<float>()[i];
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << i;
        else EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << i << " x=" << x;
    }
}

TEST(Stretch, MatchesTheDirectComputation) {
    struct Case {
        const char* what;
        WorkingImage img;
    };
    const Case cases[] = {
        // 3 samples a channel: the middle one; deviations 0.01, 0, 0.02.
        {"odd count", from(1, 3, {0.01f, 0.02f, 0.03f, 0.02f, 0.03f, 0.04f, 0.05f, 0.04f, 0.06f})},
        // 4 samples: index 2, the upper of the two middle ones.
        {"even count", from(2, 2, {0.01f, 0.1f, 0.2f, 0.02f, 0.3f, 0.5f, 0.03f, 0.2f, 0.1f, 0.04f, 0.25f, 0.05f})},
        {"NaN left out", from(1, 4, {nan_f, 0.2f, 0.1f, 0.01f, nan_f, 0.3f, 0.02f, 0.05f, nan_f, 0.03f, 0.07f, 0.9f})},
        // Most samples equal: a MAD of 0 becomes 0.001.
        {"MAD of 0", from(1, 3, {0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.9f})},
        {"negative and zero-signed samples", from(1, 3, {-0.0f, 0.0f, -0.01f, 0.0f, -0.0f, 0.2f, 0.004f, -0.3f, 0.1f})},
        // A median of 0 everywhere: m = 0, the stretch leaves the samples alone.
        {"m of 0", from(1, 3, {0, 0, 0, 0, 0, 0, 0.5f, 0, 1})},
        // Medians above 1: m > 1.
        {"m above 1", from(1, 3, {3, 3, 3, 4, 4, 4, 3, 5, 3})},
        // Deviations from a tiny median that no float holds: the doubles are ranked.
        {"deviations beyond float", from(1, 5, {1e-30f, 1 - 1e-7f, 1e-30f, 1e-30f, 1, 1e-30f, 2e-30f, 1 - 2e-7f, 2e-30f,
                                                1, 1e-30f, 1, 1 - 3e-7f, 2e-30f, 1 - 3e-7f})},
        // Deviations 1 - 2^-40 and 1 + 2^-40 both round to the float 1: the
        // doubles decide.
        {"deviations tied in float", from(1, 5, {-1, -1, -1, -1, -1, -1, 0x1p-40f, 0x1p-40f, 0x1p-40f, 1, 1, 1, 1, 1, 1})},
        // Deviations beyond the float range.
        {"huge samples", from(1, 3, {-3e38f, 3e38f, 3e38f, 1, -3e38f, 2, 3e38f, -3e38f, 0.5f})},
        {"linear sky", random_linear(37, 53, 1, 0.0f)},
        {"linear sky with NaN", random_linear(64, 41, 2, 0.05f)},
    };
    // SCOPED_TRACE tags every failure inside expect_matches with the case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_matches(c.img);
    }
}

// Parameters computed with 1 and with at least 4 OpenCV threads must be identical. The caller's
// thread count is put back before the checks run.
TEST(Stretch, IsTheSameForAnyNumberOfThreads) {
    const WorkingImage img = random_linear(301, 207, 3, 0.01f);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const StretchParams one = stretch_params(img);
    cv::setNumThreads(std::max(4, threads));
    const StretchParams many = stretch_params(img);
    cv::setNumThreads(threads);
    EXPECT_EQ(one.median, many.median);
    EXPECT_EQ(one.mad, many.mad);
    EXPECT_EQ(one.c0, many.c0);
    EXPECT_EQ(one.m, many.m);
    EXPECT_TRUE(one.valid);
    expect_matches(img);
}

// With no finite sample at all, stretch_params must report the parameters as invalid.
TEST(Stretch, AnImageWithoutFiniteSamplesIsLeftAlone) {
    const StretchParams p = stretch_params(from(1, 2, {nan_f, nan_f, nan_f, nan_f, nan_f, nan_f}));
    EXPECT_FALSE(p.valid);
}

// Converting the already stretched image must give the same 32-bit pixels as the fused conversion
// of the raw image. Both use a row stride of 4 * cols bytes.
TEST(Stretch, TheViewConversionIsTheStretchedSampleTimes255) {
    const WorkingImage img = random_linear(5, 70, 4, 0.02f);
    const StretchParams p = stretch_params(img);
    ASSERT_TRUE(p.valid);
    const WorkingImage s = apply_stretch(img, p);
    std::vector<std::uint32_t> plain(img.total()), through(img.total());
    to_rgb32(s, plain.data(), 4 * static_cast<std::size_t>(img.cols));
    to_rgb32_stretched(img, through.data(), 4 * static_cast<std::size_t>(img.cols), stretch_coefficients(p));
    EXPECT_EQ(plain, through);
}

}  // namespace
}  // namespace skyloom
