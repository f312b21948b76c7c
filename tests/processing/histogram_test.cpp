// The histogram's bins, its direct count, and the counts the fused pipeline
// gathers as it writes the result.

#include <processing/histogram.hpp>
#include <processing/layout.hpp>
#include <processing/luma.hpp>
#include <processing/pipeline.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace skyloom {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct Silent final : StageReporter {
    void report(Stage, double) override {}
};

TEST(Histogram, BinRule) {
    struct Case {
        float x;
        int bin;
    };
    // The float just below 1/1024 must still land in bin 0, and the largest float below 1 lands in
    // bin 1023, so both edges are checked from their inner side.
    const float below_first_edge = std::nextafter(1.0f / 1024, 0.0f), below_one = std::nextafter(1.0f, 0.0f);
    // The cases imply bin = floor(x * 1024) clamped to 0-1023: for example 0.5 gives 512, while
    // negatives, -0, -inf, 1.0, 7.5 and +inf are all clamped. NaN of either sign gets
    // Histogram::bins, an index past the last bin.
    const Case cases[] = {{0.0f, 0},       {-0.0f, 0},         {-0.5f, 0},          {-inf, 0},
                          {below_first_edge, 0}, {1.0f / 1024, 1}, {0.5f, 512},     {1023.0f / 1024, 1023},
                          {below_one, 1023}, {1.0f, 1023},      {7.5f, 1023},        {inf, 1023},
                          {nan, Histogram::bins}, {-nan, Histogram::bins}};
    for (const Case& c : cases) EXPECT_EQ(histogram_bin(c.x), c.bin) << c.x;
}

// The plain way: every sample on its own, luminance from luminance().
Histogram counted_by_hand(const WorkingImage& img) {
    // Luminance comes from luminance() over the whole image, so the luma row is checked against
    // that function rather than against any arithmetic of the histogram's own.
    const Mask y = luminance(img);
    Histogram h;
    for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c) {
            const cv::Vec3f p = img.at<cv::Vec3f>(r, c);
            // Samples are in BGR order: p[0] feeds the blue row and p[2] the red.
            ++h.counts[Histogram::blue][histogram_bin(p[0])];
            ++h.counts[Histogram::green][histogram_bin(p[1])];
            ++h.counts[Histogram::red][histogram_bin(p[2])];
            ++h.counts[Histogram::luma][histogram_bin(y.at<float>(r, c))];
        }
    return h;
}

WorkingImage with_odd_samples(int rows, int cols, unsigned seed) {
    WorkingImage img = test::random_image(rows, cols, seed, -0.2f, 1.2f);
    std::mt19937 rng(seed);
    // The seven values are written in turn (k % 7), and each write may overwrite an earlier one. A
    // 5x3 image gets 15/5 + 1 = 4 writes spread over its 45 floats.
    const float odd[] = {nan, inf, -inf, 1.0f, 0.0f, -0.0f, 3e38f};
    std::uniform_int_distribution<int> at(0, rows * cols * 3 - 1);
    // The index spans every float of the image as one flat run, so any channel of any pixel can be
    // hit.
    for (int k = 0; k < rows * cols / 5 + 1; ++k) reinterpret_cast<float*>(img.data)[at(rng)] = odd[k % 7];
    return img;
}

TEST(Histogram, DirectCountMatchesCountingEachSample) {
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(5, 3), cv::Size(97, 131), cv::Size(3, 400)}) {
        const WorkingImage img = with_odd_samples(size.height, size.width, 11);
        const Histogram h = histogram_of(img);
        EXPECT_EQ(h, counted_by_hand(img)) << size;
        // NaN is left out, nothing else is.
        std::uint64_t in_bins[Histogram::channels] = {};
        for (int c = 0; c < Histogram::channels; ++c)
            for (int b = 0; b < Histogram::bins; ++b) in_bins[c] += h.at(c, b);
        std::uint64_t numbers[3] = {};
        for (int r = 0; r < img.rows; ++r)
            for (int c = 0; c < img.cols; ++c)
                for (int k = 0; k < 3; ++k) numbers[k] += std::isnan(img.at<cv::Vec3f>(r, c)[k]) ? 0 : 1;
        EXPECT_EQ(in_bins[Histogram::blue], numbers[0]);
        EXPECT_EQ(in_bins[Histogram::green], numbers[1]);
        EXPECT_EQ(in_bins[Histogram::red], numbers[2]);
    }
}

TEST(Histogram, TransformedCountsAreThoseOfTheTransformedImage) {
    const WorkingImage img = with_odd_samples(40, 50, 3);
    // std::max(NaN, 0) returns its first argument, so NaN stays NaN and out of the bins. Under
    // this transform, 1.0 becomes 0.5 (bin 512) and +inf stays +inf (bin 1023).
    const SampleTransform f = [](float x) { return std::sqrt(std::max(x, 0.0f)) * 0.5f; };
    WorkingImage shown = img.clone();
    for (float* p = reinterpret_cast<float*>(shown.data); p != reinterpret_cast<const float*>(shown.dataend); ++p) *p = f(*p);
    EXPECT_EQ(histogram_of(img, f), counted_by_hand(shown));
    // An empty SampleTransform counts the samples unchanged.
    EXPECT_EQ(histogram_of(img, SampleTransform{}), histogram_of(img));
}

// Counts gathered by the fused passes are the direct count of their result,
// and asking for them changes no byte of it, whatever the path the passes take.
void expect_gathered(const WorkingImage& img, const ProcessingSettings& s) {
    Silent quiet;
    const WorkingImage plain = process(img, s, quiet);
    Histogram gathered, staged_counts;
    // The second run passes a histogram to fill. Comparing its output to the first run shows that
    // gathering alters no byte, and its counts must equal a direct count of that output.
    const WorkingImage counted = process(img, s, quiet, {&gathered});
    EXPECT_TRUE(test::identical(plain, counted));
    EXPECT_EQ(gathered, histogram_of(plain)) << img.size();
    // The staged pipeline, asked for counts, must gather the same ones.
    const WorkingImage staged = staged::process(img, s, quiet, {&staged_counts});
    EXPECT_EQ(staged_counts, gathered);
}

TEST(Histogram, GatheredByThePipelineAsItWritesTheResult) {
    constexpr int strip = layout::strip_rows;
    // held turns on star desaturation, saturation and background with a colour shift, while
    // unprotected turns star protection off and moves gamma, so the passes take different paths.
    ProcessingSettings defaults, held, unprotected;
    held.desat_stars = held.enable_sat = held.enable_bg = true;
    held.r = 0.1, held.sat = 1.8, held.strength = 0.7;
    unprotected.star_protect = false;
    unprotected.gamma = 0.6;
    unsigned seed = 20;
    // The sizes include a single pixel, a single row, a single column, heights just past strip
    // multiples and a very wide, short image.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(300, 1), cv::Size(1, 300), cv::Size(129, 2 * strip + 3),
                                cv::Size(9000, 3), cv::Size(301, 4 * strip + 1)}) {
        const WorkingImage img = with_odd_samples(size.height, size.width, seed++);
        for (const ProcessingSettings& s : {defaults, held, unprotected}) expect_gathered(img, s);
    }
    expect_gathered(test::star_field(300, 400, 2), held);

    // Without the luminance model the luma counts take the other path; the switch is restored
    // afterwards so later tests use the model.
    luma::set_disabled(true);
    expect_gathered(with_odd_samples(150, 131, 9), held);
    expect_gathered(with_odd_samples(150, 131, 9), defaults);
    luma::set_disabled(false);
}

TEST(Histogram, GatheredCountsDoNotDependOnTheNumberOfThreads) {
    const WorkingImage img = test::star_field(700, 333, 5);
    ProcessingSettings s;
    s.enable_bg = true;
    s.strength = 0.5;
    Silent quiet;
    Histogram many, one;
    // The thread count is saved and restored so that later tests run with the usual number.
    const int threads = cv::getNumThreads();
    process(img, s, quiet, {&many});
    cv::setNumThreads(1);
    process(img, s, quiet, {&one});
    cv::setNumThreads(threads);
    EXPECT_EQ(many, one);
}

}  // namespace
}  // namespace skyloom
