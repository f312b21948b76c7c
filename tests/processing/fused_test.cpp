// The fused pipeline against the staged one, byte for byte.

#include <processing/bands.hpp>
#include <processing/controls.hpp>
#include <processing/convert.hpp>
#include <processing/core_blur.hpp>
#include <processing/hsv.hpp>
#include <processing/kernels.hpp>
#include <processing/layout.hpp>
#include <processing/luma.hpp>
#include <processing/pipeline.hpp>
#include <processing/stage_table.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace skyloom {
namespace {

using test::identical;

struct Recorder final : StageReporter {
    std::vector<std::pair<Stage, double>> calls;
    void report(Stage stage, double factor) override { calls.emplace_back(stage, factor); }
};

// Samples a little outside 0-1, about one in a hundred not a number, and a
// few bright blobs so that the star mask has cores of several pixels.
WorkingImage awkward_image(int rows, int cols, unsigned seed) {
    WorkingImage img = test::random_image(rows, cols, seed, -0.03f, 0.6f);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> row(0, rows - 1), col(0, cols - 1);
    std::uniform_real_distribution<float> peak(0.8f, 1.05f);
    for (int k = 0; k < std::max(1, rows * cols / 300); ++k) {
        const int r = row(rng), c = col(rng);
        const float v = peak(rng);
        img(cv::Rect(c, r, std::min(3, cols - c), std::min(2, rows - r))).setTo(cv::Scalar(v, v + 0.02f, v - 0.01f));
    }
    std::uniform_int_distribution<int> channel(0, 2);
    for (int k = 0; k < rows * cols / 100; ++k)
        img.at<cv::Vec3f>(row(rng), col(rng))[channel(rng)] = std::numeric_limits<float>::quiet_NaN();
    // Infinities of both signs in one pixel: a luminance that is not a number
    // without a NaN sample (not the only pixel, so that a threshold remains).
    const float inf = std::numeric_limits<float>::infinity();
    if (rows * cols >= 8) img.at<cv::Vec3f>(row(rng), col(rng)) = cv::Vec3f(inf, 0.4f, -inf);
    return img;
}

// Whether every stage takes -1 in a radio row's field: what the row's group
// reports with nothing checked, which the band row's stages read as Mid.
bool stages_take_none(const RadioRow& row) {
    ProcessingSettings s = control_defaults();
    s.*row.field = -1;
    struct Silent final : StageReporter {
        void report(Stage, double) override {}
    } silent;
    for (const StageSpec& stage : stage_table) {
        try {
            begin_stage(stage, s, silent);
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    return true;
}

// Every control of the control table at random: each switch on or off, each
// radio row at any of its choices (or none, where the stages take that), each
// slider at any position; a new control is drawn without a change here.
ProcessingSettings random_settings(std::mt19937& rng) {
    ProcessingSettings s = control_defaults();
    for (const SwitchControl& c : switch_controls) s.*c.field = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    for (const RadioRow& row : radio_rows) {
        const int n = static_cast<int>(row.choices.size());
        s.*row.field = row.value_of(std::uniform_int_distribution<int>(stages_take_none(row) ? -1 : 0, n - 1)(rng));
    }
    for (const SliderControl& c : slider_controls)
        s.*c.factor = slider_factor(std::uniform_int_distribution<int>(c.min, c.max)(rng));
    return s;
}

std::string describe(const ProcessingSettings& s) { return apply_description(s); }

void expect_same_run(const WorkingImage& img, const ProcessingSettings& s) {
    Recorder fused_rec, staged_rec;
    const WorkingImage fused = process(img, s, fused_rec);
    const WorkingImage staged = staged::process(img, s, staged_rec);
    EXPECT_TRUE(identical(fused, staged)) << img.rows << "x" << img.cols << " settings " << describe(s)
                                          << " max diff " << test::max_abs_diff(fused, staged);
    EXPECT_EQ(fused_rec.calls, staged_rec.calls);
    // The same bytes written over the input itself.
    Recorder in_place_rec;
    WorkingImage over = img.clone();
    const uchar* memory = over.data;
    process_in_place(over, s, in_place_rec);
    EXPECT_TRUE(identical(over, fused)) << img.rows << "x" << img.cols << " in place, settings " << describe(s);
    EXPECT_EQ(in_place_rec.calls, fused_rec.calls);
    // Only without the luminance model may desaturated stars with background neutralisation take memory of their own.
    if (!(s.enable_bg && s.desat_stars && !luma::model().usable)) EXPECT_EQ(over.data, memory);
}

TEST(Fused, TheRandomSettingsReachEveryStage) {
    // Each stage's switch and factor are controls, so random_settings draws
    // them; a stage whose fields no control sets would go untested here.
    for (const StageSpec& stage : stage_table) {
        SCOPED_TRACE(stage.name);
        EXPECT_TRUE(std::any_of(std::begin(switch_controls), std::end(switch_controls),
                                [&](const SwitchControl& c) { return c.field == stage.enabled; }));
        if (stage.factor)
            EXPECT_TRUE(std::any_of(std::begin(slider_controls), std::end(slider_controls),
                                    [&](const SliderControl& c) { return c.factor == stage.factor; }));
    }
    // Over a few draws, each switch both ways and each slider off its start.
    std::mt19937 rng(5);
    std::vector<ProcessingSettings> drawn;
    for (int k = 0; k < 64; ++k) drawn.push_back(random_settings(rng));
    for (const SwitchControl& c : switch_controls) {
        EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const ProcessingSettings& s) { return s.*c.field; }));
        EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const ProcessingSettings& s) { return !(s.*c.field); }));
    }
    for (const SliderControl& c : slider_controls)
        EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const ProcessingSettings& s) {
            return s.*c.factor != slider_factor(c.initial);
        })) << c.name;
}

constexpr int strip = layout::strip_rows, chunk = layout::chunk_pixels, halo = layout::halo;

// Sizes (width x height) around the strips and chunks the fused passes work
// in, single rows and columns, and the blur kernel's reach at every border.
const cv::Size sizes[] = {{1, 1},          {2, 1},         {1, 2},         {300, 1},
                          {1, 300},        {3, 3},         {star_blur_taps, star_blur_taps},
                          {129, strip + 3}, {7, 2 * strip + 3}, {131, 7},  {strip + 1, strip + 1},
                          {33, 200},       {301, 4 * strip + 1}, {2 * chunk + 1, 2}, {2, strip + halo + 1},
                          {9000, 3},       {17, 10 * strip}, {1, 3000},   {3000, 1}};

TEST(Fused, MatchesTheStagedPipelineOnRandomImagesAndSettings) {
    std::mt19937 rng(2024);
    unsigned seed = 1;
    for (const cv::Size size : sizes) {
        const WorkingImage img = awkward_image(size.height, size.width, seed++);
        for (int k = 0; k < 6; ++k) {
            ProcessingSettings s = random_settings(rng);
            s.star_protect = s.star_protect || k % 2 == 0;
            expect_same_run(img, s);
        }
    }
}

TEST(Fused, MatchesTheStagedPipelineOnCleanImagesAndRandomSettings) {
    // Every sample a number, some outside 0-1 and some large: the saturation
    // stage converts these rows by the model of cvtColor's HSV arithmetic.
    std::mt19937 rng(31);
    unsigned seed = 500;
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 1), cv::Size(1, 9), cv::Size(17, 23), cv::Size(301, 257),
                                cv::Size(2 * chunk + 1, 2), cv::Size(3, 3000)}) {
        WorkingImage img = test::random_image(size.height, size.width, seed++, -0.2f, 1.2f);
        img.at<cv::Vec3f>(0, 0) = cv::Vec3f(-0.0f, 3000.0f, 1e-40f);
        for (int k = 0; k < 8; ++k) {
            ProcessingSettings s = random_settings(rng);
            s.enable_sat = true;
            expect_same_run(img, s);
        }
    }
}

TEST(Fused, MatchesTheStagedPipelineForEveryBandAndCurveMode) {
    // A star field has long runs of pixels outside most bands, which the
    // banded stages skip; the awkward image has almost none.
    for (const WorkingImage& img : {awkward_image(150, 97, 77), test::star_field(150, 197, 8)}) {
        ProcessingSettings s;
        s.desat_stars = s.enable_sat = s.enable_bg = true;
        s.r = 0.21, s.g = -0.13, s.b = 0.4, s.gamma = 1.37, s.sat = 1.6, s.strength = 0.8;
        for (const bool protect : {true, false})
            for (int band = -1; band <= 4; ++band)
                for (int mode = curve_master; mode <= curve_b; ++mode) {
                    s.star_protect = protect, s.color_mode = band, s.curve_mode = mode;
                    s.enable_sat = mode % 2 == 0;
                    // Colour balance at zero, which leaves samples in 0-1 alone.
                    const double shift = mode == curve_lum ? 0.0 : 0.21;
                    s.r = shift, s.g = -shift, s.b = 2 * shift;
                    expect_same_run(img, s);
                }
    }
}

TEST(Fused, MatchesOnAStarFieldWithStarsAtTheBordersAndStripEdges) {
    // Dark sky with a handful of stars: most strips have no core at all, the
    // others have them against the image borders or a strip's first and last rows.
    WorkingImage img = test::star_field(300, 211, 9);
    img.setTo(cv::Scalar(0.05, 0.06, 0.08));
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(210, strip - 1), cv::Point(100, strip), cv::Point(5, 299),
                               cv::Point(210, 150), cv::Point(0, 2 * strip)})
        img(cv::Rect(at, cv::Size(1, 1))).setTo(cv::Scalar(0.9, 0.95, 1.0));
    ProcessingSettings s;
    s.desat_stars = s.enable_sat = s.enable_bg = true;
    s.gamma = 1.2, s.sat = 1.4, s.strength = 0.5, s.color_mode = band_low, s.b = 0.1;
    expect_same_run(img, s);
    EXPECT_TRUE(identical(get_star_mask(img), staged::get_star_mask(img)));
}

TEST(Fused, StarMaskAndThresholdMatchTheStagedOnes) {
    unsigned seed = 100;
    for (const cv::Size size : sizes) {
        const WorkingImage img = awkward_image(size.height, size.width, seed++);
        SCOPED_TRACE(testing::Message() << size);
        const Mask y = luminance(img);
        EXPECT_EQ(star_threshold(y), staged::star_threshold(y));
        EXPECT_TRUE(identical(get_star_mask(img), staged::get_star_mask(img)));
    }
    // Ties, a constant image, nothing but NaN, infinities.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const std::vector<float>& values :
         {std::vector<float>(1000, 0.25f), std::vector<float>(40, nan), std::vector<float>{inf, -inf, 1.0f, nan, -0.0f, 0.0f},
          std::vector<float>{-0.0f, 0.0f, 0.0f, -0.0f}}) {
        const Mask y(1, static_cast<int>(values.size()), CV_32F, const_cast<float*>(values.data()));
        const double fast = star_threshold(y), slow = staged::star_threshold(y);
        EXPECT_TRUE(fast == slow || (std::isnan(fast) && std::isnan(slow))) << fast << " vs " << slow;
    }
}

TEST(Fused, PercentileOfManyGatheredSamplesMatchesTheStagedOne) {
    // A twentieth of the samples tie at the value the sample's quantile lands
    // on, so that tens of thousands of them are at or above the floor.
    cv::RNG rng(9);
    Mask y(1200, 1300, CV_32F);
    rng.fill(y, cv::RNG::UNIFORM, 0.0, 0.5);
    for (float& v : cv::Mat_<float>(y)) {
        const double u = rng.uniform(0.0, 1.0);
        if (u < 0.05) v = 0.7f;
        else if (u < 0.052) v = static_cast<float>(rng.uniform(0.7, 1.0));
    }
    EXPECT_EQ(star_threshold(y), staged::star_threshold(y));
    WorkingImage img;
    cv::merge(std::vector<cv::Mat>{y, y, y}, img);
    EXPECT_TRUE(identical(get_star_mask(img), staged::get_star_mask(img)));
}

TEST(Fused, ResultDoesNotDependOnTheNumberOfThreads) {
    const WorkingImage img = awkward_image(700, 333, 5);
    ProcessingSettings s;
    s.desat_stars = s.enable_sat = s.enable_bg = true;
    s.r = -0.2, s.gamma = 0.8, s.sat = 0.5, s.strength = 1.0, s.curve_mode = curve_lum;
    Recorder rec;
    const int threads = cv::getNumThreads();
    const WorkingImage many = process(img, s, rec);
    cv::setNumThreads(1);
    const WorkingImage one = process(img, s, rec);
    WorkingImage one_in_place = img.clone();
    process_in_place(one_in_place, s, rec);
    cv::setNumThreads(threads);
    WorkingImage many_in_place = img.clone();
    process_in_place(many_in_place, s, rec);
    EXPECT_TRUE(identical(many, one));
    EXPECT_TRUE(identical(many, one_in_place));
    EXPECT_TRUE(identical(many, many_in_place));
    EXPECT_TRUE(identical(many, staged::process(img, s, rec)));
}

TEST(Fused, RefusesWhatTheStagesRefuseAfterTheSameReports) {
    const WorkingImage img = awkward_image(20, 30, 3);
    struct Case {
        const char* what;
        bool color, curve, sat;
        int band, mode;
    };
    for (const Case c : {Case{"bad band in colour", true, true, true, 9, 0}, Case{"bad band in the curve", false, true, true, 9, 0},
                         Case{"bad curve mode", true, true, true, 2, 7}, Case{"bad band in saturation", false, false, true, 5, 0}}) {
        SCOPED_TRACE(c.what);
        ProcessingSettings s;
        s.enable_color = c.color, s.enable_curve = c.curve, s.enable_sat = c.sat, s.enable_bg = true;
        s.color_mode = c.band, s.curve_mode = c.mode;
        Recorder fused_rec, staged_rec;
        EXPECT_THROW(process(img, s, fused_rec), std::invalid_argument);
        EXPECT_THROW(staged::process(img, s, staged_rec), std::invalid_argument);
        EXPECT_EQ(fused_rec.calls, staged_rec.calls);
    }
}

TEST(StageTable, EveryStageHasItsWholeImageFunctionAndAChunkKernelOrAPassOfItsOwn) {
    for (const StageSpec& stage : stage_table) {
        SCOPED_TRACE(stage.name);
        EXPECT_NE(stage.staged, nullptr);
        EXPECT_EQ(stage.chunk == nullptr, stage.whole_image);
    }
}

// The message of the std::invalid_argument that run() throws, or "" if none.
template <class Run>
std::string refusal(Run&& run) {
    try {
        run();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(Fused, EachStageRefusesBadSettingsWithOneMessageInBothPipelines) {
    // Every stage of the table alone, with a band and (separately) a curve
    // target beyond the ids: the fused pipeline, the staged one and the
    // stage's own function raise the same error, the one begin_stage raises.
    const WorkingImage img = awkward_image(9, 11, 4);
    for (const StageSpec& stage : stage_table) {
        for (const auto& [band, mode] : {std::pair<int, int>{9, curve_master}, {band_mid, 7}, {-2, curve_b}}) {
            SCOPED_TRACE(testing::Message() << stage.name << " band " << band << " mode " << mode);
            ProcessingSettings s;
            for (const StageSpec& other : stage_table) s.*other.enabled = false;
            s.*stage.enabled = true;
            s.color_mode = band, s.curve_mode = mode;
            Recorder rec;
            const std::string expected = refusal([&] { begin_stage(stage, s, rec); });
            const bool bad_band = band < -1 || band > band_high, bad_mode = mode > curve_b;
            EXPECT_EQ(expected.empty(), !(stage.banded && bad_band) && !(stage.id == Stage::curve && bad_mode));
            EXPECT_EQ(refusal([&] { process(img, s, rec); }), expected);
            EXPECT_EQ(refusal([&] { staged::process(img, s, rec); }), expected);
            WorkingImage copy = img.clone();
            EXPECT_EQ(refusal([&] { stage.staged(copy, s, rec); }), expected);
        }
    }
}

TEST(Kernels, ABandBeyondTheFiveIsRefusedRatherThanTakenForAnother) {
    const float y[] = {0.1f, 0.5f, 0.9f};
    float w[3];
    for (const int band : {-1, band_high + 1, 6}) {
        SCOPED_TRACE(band);
        EXPECT_THROW(kernels::band_weights(band, y, w, 3), std::logic_error);
        EXPECT_THROW(kernels::luma_run(luma::model().body, kernels::luma_band(band), y, y, y, w, 3), std::logic_error);
    }
    const luma::Formula f = luma::model().body;
    kernels::luma_run(f, kernels::luma_band(band_high), y, y, y, w, 3);
    const float grey[] = {y[2], y[2], y[2]};
    EXPECT_EQ(w[2], px::band_weight(band_high, luma::of_pixel(f, grey)));
}

TEST(Fused, ResultsAreBuffersOfTheirOwn) {
    // Results come from memory that earlier results gave back, never from a
    // live one's.
    const WorkingImage img = test::star_field(400, 700, 2);
    Recorder rec;
    WorkingImage a = process(img, ProcessingSettings{}, rec);
    const WorkingImage a_copy = a.clone();
    const WorkingImage b = process(img, ProcessingSettings{}, rec);
    EXPECT_NE(a.data, b.data);
    EXPECT_NE(a.data, img.data);
    EXPECT_TRUE(identical(a, b));
    a.release();
    ProcessingSettings s;
    s.r = 0.3;
    const WorkingImage c = process(img, s, rec);
    EXPECT_NE(c.data, b.data);
    EXPECT_TRUE(identical(b, a_copy));
    EXPECT_FALSE(identical(c, b));
}

TEST(Fused, WorksOnAPartOfALargerImage) {
    const WorkingImage big = awkward_image(200, 150, 8);
    const WorkingImage part = big(cv::Rect(13, 70, 101, 97));
    ProcessingSettings s;
    s.enable_sat = s.enable_bg = true;
    s.sat = 1.3, s.strength = 0.6, s.gamma = 1.1;
    expect_same_run(part, s);
}


// ---- without the models of OpenCV's arithmetic (models_test.cpp tests them)

TEST(Fused, MatchesTheStagedPipelineWithoutTheModels) {
    luma::set_disabled(true);
    core_blur::set_disabled(true);
    hsv::set_disabled(true);
    std::mt19937 rng(77);
    unsigned seed = 300;
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(300, 1), cv::Size(1, 300), cv::Size(129, 67), cv::Size(257, 301)}) {
        const WorkingImage img = awkward_image(size.height, size.width, seed++);
        for (int k = 0; k < 4; ++k) {
            ProcessingSettings s = random_settings(rng);
            s.star_protect = true;
            expect_same_run(img, s);
        }
    }
    WorkingImage field = test::star_field(150, 170, 4);
    ProcessingSettings s;
    s.desat_stars = s.enable_sat = s.enable_bg = true;
    s.strength = 0.7;
    expect_same_run(field, s);
    luma::set_disabled(false);
    core_blur::set_disabled(false);
    hsv::set_disabled(false);
}

TEST(Fused, MatchesWhereTheImageIsCleanAndTheBackgroundStageReadsItOnlyNearStars) {
    // Samples all finite and positive, but a few rows with a negative one or a NaN.
    WorkingImage img = test::star_field(260, 190, 6);
    img.at<cv::Vec3f>(17, 3)[2] = -0.01f;
    img.at<cv::Vec3f>(150, 100)[0] = std::numeric_limits<float>::quiet_NaN();
    img.at<cv::Vec3f>(151, 1)[1] = -0.0f;
    for (const bool desat : {false, true})
        for (const bool protect : {true, false}) {
            ProcessingSettings s;
            s.star_protect = protect, s.desat_stars = desat, s.enable_bg = true, s.strength = 0.9, s.enable_sat = true;
            expect_same_run(img, s);
        }
}

TEST(Fused, PercentileTakesTheExactWayWhenTheSampleMisleads) {
    // The brightest pixels sit exactly where the sample looks (every other
    // column of every fourth row), so the sample's quantile is too high.
    cv::RNG rng(5);
    WorkingImage img(512, 1024, CV_32FC3);
    rng.fill(img, cv::RNG::UNIFORM, 0.0, 0.8);
    for (int k = 0; k < 700; ++k) img.at<cv::Vec3f>(2 + 4 * rng.uniform(0, 128), 2 * rng.uniform(0, 512)) = cv::Vec3f(0.9f, 0.9f, 0.9f);
    const WorkingImage flat(300, 300, CV_32FC3, cv::Scalar::all(0.3));
    for (const WorkingImage* im : {static_cast<const WorkingImage*>(&img), &flat}) {
        const Mask y = luminance(*im);
        EXPECT_EQ(star_threshold(y), staged::star_threshold(y));
        EXPECT_TRUE(identical(get_star_mask(*im), staged::get_star_mask(*im)));
        ProcessingSettings s;
        s.enable_bg = true;
        expect_same_run(*im, s);
    }
}

TEST(Convert, ThirtyTwoBitPreviewHoldsTheEightBitSamples) {
    WorkingImage img = awkward_image(37, 53, 9);
    img.at<cv::Vec3f>(0, 0) = cv::Vec3f(1.0f, 254.99f / 255.0f, 1.0f / 255.0f);
    std::vector<std::uint8_t> rgb(3 * img.total());
    std::vector<std::uint32_t> words(img.total());
    to_rgb8(img, rgb.data(), 3 * static_cast<std::size_t>(img.cols));
    to_rgb32(img, words.data(), 4 * static_cast<std::size_t>(img.cols));
    for (std::size_t i = 0; i < img.total(); ++i) {
        const std::uint32_t expected = 0xFF000000u | std::uint32_t{rgb[3 * i]} << 16 | std::uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
        ASSERT_EQ(words[i], expected) << i;
    }
}

}  // namespace
}  // namespace skyloom
