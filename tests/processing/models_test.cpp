// The models of OpenCV's arithmetic against OpenCV itself, the harness that
// fits them, and the line that says when the program falls back from them.

#include <processing/core_blur.hpp>
#include <processing/fit.hpp>
#include <processing/hsv.hpp>
#include <processing/kernels.hpp>
#include <processing/luma.hpp>
#include <processing/models.hpp>
#include <processing/stages/saturation.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace skyloom {
namespace {

using test::identical;

// On the platform the project ships for, the speed the README reports rests
// on the models: there a model that does not fit is a fault, elsewhere it
// only costs speed.
#if defined(__x86_64__) && CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR == 6
constexpr bool models_must_fit = true;
#else
// Off the shipping platform a model that does not fit only makes REQUIRE_MODEL skip, so these
// tests pass whether or not a fit was found.
constexpr bool models_must_fit = false;
#endif

// The do/while makes this one statement, so it is safe after an unbraced if. FAIL() and
// GTEST_SKIP() both return from the enclosing function, so an unusable model ends the test: as a
// failure where models_must_fit holds, as a skip elsewhere. Because they return, it can only stand
// in a function returning void, such as a TEST body.
#define REQUIRE_MODEL(usable, what)                                                                         \
    do {                                                                                                    \
        if (!(usable)) {                                                                                    \
            if (models_must_fit) FAIL() << "no model of " << (what) << " on x86-64 with OpenCV 4.6";       \
            GTEST_SKIP() << "no model of " << (what) << " here; the pipeline calls OpenCV itself";          \
        }                                                                                                   \
    } while (false)

// Compares bit patterns, not values, so +0 and -0 differ and a result must match OpenCV to the
// bit. The a != a tests let any two NaNs match whatever their sign or payload, since a NaN is
// never equal to itself.
bool same_or_both_nan(float a, float b) { return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0; }

// Every length from 1 to 150 meets each remainder of the 8-lane vectors many times over, rows
// shorter than one vector included. The long rows end in different ways too: 4096 and 9576 leave
// no remainder by 8, 999 leaves 7 and 6001 leaves 1.
std::vector<int> test_lengths() {
    std::vector<int> lengths;
    for (int n = 1; n <= 150; ++n) lengths.push_back(n);
    for (const int n : {999, 4096, 6001, 9576}) lengths.push_back(n);
    return lengths;
}

// A row of samples a little outside 0-1, a few bright ones, and not-a-numbers,
// infinities and subnormals among them.
WorkingImage awkward_row(int n, unsigned seed) {
    WorkingImage row = test::random_image(1, n, seed, -0.03f, 0.6f);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), 1.05f, 0.8f, std::numeric_limits<float>::infinity(),
                         -0.0f, 1e-40f, 1.0f};
    float* v = row.ptr<float>();
    // Replaces every 31st of the 3n interleaved samples, starting at seed % 13 so that successive
    // seeds hit other pixels and channels, and (i / 31) % 7 walks through the seven odd values.
    // For seed 40 the start is 1, then 32 and 63, taking odd[0], odd[1] and odd[2]. When the start
    // is at or past 3n, as with n = 1 and seed % 13 >= 3, the row keeps only its random samples.
    for (int i = static_cast<int>(seed % 13); i < 3 * n; i += 31) v[i] = odd[(i / 31) % 7];
    return row;
}

// ---- the harness

TEST(RowShape, BodyEndsWhereTheVectorCodeStops) {
    using fit::Ending;
    // One expectation: a shape of some lane count and ending, a row width, and where the vector
    // body of that row must stop.
    struct Case {
        fit::RowShape shape;
        int w, body_end;
    };
    // With a scalar tail the body stops at the last whole multiple of the lanes (13 gives 8, 5
    // gives 0). With the last vector redone, any row of at least one vector is all body (13 gives
    // 13), while a row under one vector is all tail (7 gives 0). With one lane every pixel is body
    // under either ending.
    for (const Case c : {Case{{8, Ending::scalar_tail}, 0, 0}, Case{{8, Ending::scalar_tail}, 5, 0},
                         Case{{8, Ending::scalar_tail}, 8, 8}, Case{{8, Ending::scalar_tail}, 13, 8},
                         Case{{8, Ending::scalar_tail}, 16, 16}, Case{{8, Ending::last_vector_redone}, 0, 0},
                         Case{{8, Ending::last_vector_redone}, 7, 0}, Case{{8, Ending::last_vector_redone}, 8, 8},
                         Case{{8, Ending::last_vector_redone}, 13, 13}, Case{{1, Ending::scalar_tail}, 3, 3},
                         Case{{1, Ending::last_vector_redone}, 3, 3}})
        EXPECT_EQ(c.shape.body_end(c.w), c.body_end)
            << c.shape.lanes << " lanes, ending " << static_cast<int>(c.shape.ending) << ", row of " << c.w;
}

// A row as an OpenCV of each kind computes it, in vectors of 8 by `vec` and
// by `scalar` elsewhere: the last w % 8 pixels by scalar code, or the last
// full vector done again over the row's end (rows under 8 all scalar).
std::vector<float> opencv_row(bool redo_last, const luma::Formula& vec, const luma::Formula& scalar, const float* bgr,
                              int n) {
    // The lane count that FitsEachWayOfFinishingARowAndOnlyThatWay expects the search to find.
    constexpr int lanes = 8;
    std::vector<float> y(static_cast<std::size_t>(n));
    // i survives the loop as the end of the whole vectors, where the scalar tail begins.
    int i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int j = i; j < i + lanes; ++j) y[static_cast<std::size_t>(j)] = luma::of_pixel(vec, bgr + 3 * j);
    // Redoes the last eight pixels with the vector formula, overwriting some the loop already
    // wrote. For n = 13 the loop covers 0-7 and 5-12 are then redone, so no pixel uses `scalar`.
    // Rows under eight fall to the scalar branch with i = 0.
    if (redo_last && n >= lanes)
        for (int j = n - lanes; j < n; ++j) y[static_cast<std::size_t>(j)] = luma::of_pixel(vec, bgr + 3 * j);
    else
        for (int j = i; j < n; ++j) y[static_cast<std::size_t>(j)] = luma::of_pixel(scalar, bgr + 3 * j);
    return y;
}

// Builds rows whose rounding is known, checks that fit::search recovers the lane count, the
// ending, the body formula and the tail formula, and then checks that offering only the wrong
// ending finds no fit.
TEST(FitHarness, FitsEachWayOfFinishingARowAndOnlyThatWay) {
    // Two formulas that round differently on most pixels, and two that never fit.
    const luma::Formula vec{0, 1, 2, true, true}, scalar{1, 0, 2, true, true};
    // The two formulas that never fit sit before and between the real ones, so the search must
    // reject them wherever they fall in the candidate list.
    const std::vector<luma::Formula> candidates = {{2, 1, 0, false, false}, vec, {0, 2, 1, false, true}, scalar};
    const std::vector<int> lengths = fit::probe_lengths({.ones = 20, .shorts = 4, .longs = 1});
    std::vector<WorkingImage> rows;
    // Each row is seeded with its own index, so no two rows are alike.
    for (const int n : lengths) rows.push_back(test::random_image(1, n, static_cast<unsigned>(rows.size()), -0.3f, 1.3f));

    for (const bool redo_last : {false, true}) {
        SCOPED_TRACE(redo_last ? "the last vector redone" : "a scalar tail");
        std::vector<std::vector<float>> y;
        for (const WorkingImage& r : rows) y.push_back(opencv_row(redo_last, vec, scalar, r.ptr<float>(), r.cols));
        // The predicate the search calls: whether formula f gives exactly the stored result, or
        // NaN where it was NaN, for pixel x of row k.
        auto fits = [&](const luma::Formula& f, int k, int x) {
            const auto i = static_cast<std::size_t>(k);
            return same_or_both_nan(luma::of_pixel(f, rows[i].ptr<float>() + 3 * x), y[i][static_cast<std::size_t>(x)]);
        };
        const fit::Ending right = redo_last ? fit::Ending::last_vector_redone : fit::Ending::scalar_tail;
        const auto found = fit::search(candidates, lengths, fits);
        ASSERT_TRUE(found.usable);
        EXPECT_EQ(found.shape.lanes, 8);
        EXPECT_EQ(found.shape.ending, right);
        // Since vec and scalar round differently on most pixels, only vec as body and scalar as
        // tail can reproduce every row.
        EXPECT_EQ(std::memcmp(&found.body, &vec, sizeof vec), 0);
        EXPECT_EQ(std::memcmp(&found.tail, &scalar, sizeof scalar), 0);

        // With only the other ending to choose from, nothing fits.
        std::vector<fit::RowShape> wrong;
        // Keeps every shape whose ending is the other one, whatever its lane count.
        for (const fit::RowShape& s : fit::shapes())
            if (s.ending != right) wrong.push_back(s);
        EXPECT_FALSE(fit::search(candidates, lengths, fits, wrong).usable);
    }
}

// ---- the models against OpenCV

TEST(LumaModel, GivesWhatCvtColorGivesOnRowsOfEveryLength) {
    const luma::Model& m = luma::model();
    REQUIRE_MODEL(m.usable, luma::name);
    unsigned seed = 40;
    for (const int n : test_lengths()) {
        const WorkingImage row = awkward_row(n, seed++);
        cv::Mat expected;
        // The reference result: OpenCV's own grey conversion of the interleaved BGR row.
        cv::cvtColor(row, expected, cv::COLOR_BGR2GRAY);
        std::vector<float> b(static_cast<std::size_t>(n)), g(b.size()), r(b.size()), y(b.size());
        // The kernels work on separate planes, so the row is split into blue, green and red first.
        kernels::deinterleave(row.ptr<float>(), b.data(), g.data(), r.data(), n);
        const int body = m.body_end(n);
        // The body formula covers [0, body) and the tail formula covers the rest, from body
        // onward, over n - body pixels. This mirrors how the model claims OpenCV splits a row.
        kernels::luma_run(m.body, kernels::luma_plain, b.data(), g.data(), r.data(), y.data(), body);
        kernels::luma_run(m.tail, kernels::luma_plain, b.data() + body, g.data() + body, r.data() + body, y.data() + body, n - body);
        // Every pixel must match to the bit, and the failure names the row length and the pixel.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(same_or_both_nan(y[static_cast<std::size_t>(i)], expected.at<float>(0, i))) << "row of " << n << ", pixel " << i;
    }
}

// The reference goes BGR to HSV, scales saturation with the same kernel the program uses, and
// comes back to BGR. The model does the same on planes with its body and tail formulas, and the
// whole row must agree byte for byte.
TEST(HsvModel, SaturationGivesWhatCvtColorGivesOnRowsOfEveryLength) {
    const hsv::Model& m = hsv::model();
    REQUIRE_MODEL(m.usable, hsv::name);
    cv::RNG rng(41);
    // Signed zeros, subnormals of both signs, large magnitudes and the float just below 1, placed
    // where rounding and the hue branches are most likely to differ.
    const float awkward[] = {0.0f, -0.0f, 1.0f, 1e-38f, -1e-38f, 5e-45f, 65000.0f, -65000.0f, 0.99999994f};
    for (const int n : test_lengths()) {
        WorkingImage row(1, n, CV_32FC3);
        rng.fill(row, cv::RNG::UNIFORM, -0.3, 1.3);
        float* x = row.ptr<float>();
        for (int i = 0; i < 3 * n; i += 7) x[i] = awkward[rng.uniform(0, 9)];
        // Copies one of the pixel's own channels, possibly itself, into green, so that maxima and
        // minima tie between channels.
        for (int i = 0; i < n; i += 5) x[3 * i + 1] = x[3 * i + rng.uniform(0, 3)];  // ties between channels
        std::vector<float> w(static_cast<std::size_t>(n));
        for (float& v : w) v = static_cast<float>(rng.uniform(0.0, 1.0));
        const float sat = static_cast<float>(rng.uniform(0.0, 2.0));

        cv::Mat h, expected;
        cv::cvtColor(row, h, cv::COLOR_BGR2HSV);
        // Applies the same per-pixel weights and factor to the saturation of OpenCV's HSV image,
        // so both paths differ only in the conversions.
        kernels::scale_saturations(h.ptr<float>(), w.data(), n, sat);
        cv::cvtColor(h, expected, cv::COLOR_HSV2BGR);

        std::vector<float> b(static_cast<std::size_t>(n)), g(b.size()), r(b.size());
        kernels::deinterleave(x, b.data(), g.data(), r.data(), n);
        // The model is only used on rows that pass in_hsv_range. This asserts that the test
        // values, 65000 included, stay inside that range, so the comparison exercises the path the
        // program takes.
        ASSERT_TRUE(kernels::in_hsv_range(b.data(), g.data(), r.data(), n));
        const int body = m.body_end(n);
        kernels::saturate_planes(m.fwd_body, m.inv_body, b.data(), g.data(), r.data(), w.data(), body, sat);
        kernels::saturate_planes(m.fwd_tail, m.inv_tail, b.data() + body, g.data() + body, r.data() + body,
                                 w.data() + body, n - body, sat);
        std::vector<float> got(3 * b.size());
        kernels::interleave(b.data(), g.data(), r.data(), got.data(), n);
        // A memcmp over the whole row, so signed zeros and NaN bits must match as well.
        ASSERT_EQ(std::memcmp(got.data(), expected.ptr<float>(), got.size() * sizeof(float)), 0) << "row of " << n;
    }
}

// Each value is put in the second pixel's blue: a check over three pixels must refuse it, while a
// check over the first pixel alone must accept it. This shows that n bounds what is inspected and
// that hsv::limit itself already lies outside the range.
TEST(HsvModel, SpeaksOnlyForFiniteSamplesInItsRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const float v : {nan, inf, -inf, hsv::limit, -hsv::limit, 1e30f}) {
        const float b[] = {0.5f, v, 0.1f}, g[] = {0.5f, 0.2f, 0.3f}, r[] = {0.5f, 0.2f, 0.3f};
        EXPECT_FALSE(kernels::in_hsv_range(b, g, r, 3)) << v;
        EXPECT_TRUE(kernels::in_hsv_range(b, g, r, 1)) << v;
    }
}

TEST(CoreBlur, GivesWhatGaussianBlurGivesBordersIncluded) {
    REQUIRE_MODEL(core_blur::usable(), core_blur::name);
    cv::RNG rng(12);
    struct Case {
        int rows, cols;
        double density;
    };
    // Square, long thin rows and columns, odd sizes and a 6000-wide image, at densities from
    // crowded to sparse.
    for (const Case c : {Case{11, 11, 0.3}, Case{11, 300, 0.05}, Case{300, 11, 0.05}, Case{64, 129, 0.5},
                         Case{129, 64, 0.01}, Case{200, 333, 0.002}, Case{70, 6000, 0.002}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " at " << c.density);
        cv::Mat core(c.rows, c.cols, CV_32F);
        std::vector<core_blur::Core> cores;
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.cols; ++x) {
                // Cores along every border too.
                const bool on = rng.uniform(0.0, 1.0) < c.density || ((r == 0 || x == c.cols - 1) && x % 7 == 3);
                core.at<float>(r, x) = on ? 1.0f : 0.0f;
                if (on) cores.push_back({r, x});
            }
        cv::Mat expected;
        // With Size(0, 0) OpenCV derives the kernel size from the sigma, and a sigmaY of 0 takes
        // the sigmaX.
        cv::GaussianBlur(core, expected, cv::Size(0, 0), 1.2, 0.0, cv::BORDER_REFLECT_101);
        // The model depends on the image size and may be null, hence the second REQUIRE_MODEL.
        const auto model = core_blur::model_for(c.rows, c.cols);
        REQUIRE_MODEL(model != nullptr, core_blur::name);
        // Blurs in strips of rows [r0, min(rows, r0 + strip)), writing from row r0 with a row
        // stride of cols. The result must not depend on where the strips split; 7 rows is narrower
        // than the kernel.
        for (const int strip : {64, 7}) {
            // Starts at zero so that pixels the blur leaves unwritten already hold the value
            // expected there.
            cv::Mat got = cv::Mat::zeros(c.rows, c.cols, CV_32F);
            std::vector<core_blur::Written> written;
            for (int r0 = 0; r0 < c.rows; r0 += strip)
                core_blur::blur(*model, cores.data(), cores.data() + cores.size(), c.rows, c.cols, r0,
                                std::min(c.rows, r0 + strip), got.ptr<float>(r0), static_cast<std::size_t>(c.cols), written);
            EXPECT_TRUE(identical(got, expected)) << "strips of " << strip;
        }
    }
}

// ---- saying so when the program falls back

TEST(Fallbacks, TheLineNamesEveryModelThatFellBackAndNothingWhenAllFit) {
    // The flag says whether that model fell back; names are joined in the given order,
    // comma-separated.
    const fit::Fallback none[] = {{"A", false}, {"B", false}};
    const fit::Fallback one[] = {{"A", false}, {"B", true}};
    const fit::Fallback two[] = {{"A", true}, {"B", true}};
    // When nothing fell back there is no line at all, not even a newline.
    EXPECT_EQ(fit::fallback_line(none), "");
    EXPECT_EQ(fit::fallback_line(one), "skyloom: no model of B here; using OpenCV itself (slower)");
    EXPECT_EQ(fit::fallback_line(two), "skyloom: no model of A, B here; using OpenCV itself (slower)");
}

// Two models off, the fits asked for again and again, a third model off
// later, and a fallback said once more directly: one line in all.
void fall_back_again_and_again() {
    luma::set_disabled(true);
    core_blur::set_disabled(true);
    // The first request is not waited on, so a second request can overlap it; the expected output
    // still holds a single line.
    models::prepare_all();
    models::prepare_all().wait();
    // The HSV model is disabled only after a line has been said, and the expected output leaves it
    // out: once the line is out, later fallbacks add nothing.
    hsv::set_disabled(true);
    models::prepare_all().wait();
    const fit::Fallback again[] = {{hsv::name, true}};
    // A direct say_once after the line has been said must stay silent as well.
    fit::say_once(again);
    // Exits with code 0, which EXPECT_EXIT requires, after everything said is already on stderr.
    std::exit(0);
}

// In a process of their own, so that nothing said before counts.
TEST(Fallbacks, TheProgramSaysOnceWhichModelsItFellBackFrom) {
    // The threadsafe style runs the child as a fresh execution of the test binary, so it starts
    // with no fallback said yet and none of the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so stderr must hold exactly this one line and its
    // newline.
    EXPECT_EXIT(fall_back_again_and_again(), testing::ExitedWithCode(0),
                "^skyloom: no model of cvtColor's luminance, GaussianBlur of the star cores here; using OpenCV itself "
                "\\(slower\\)\n$");
}

TEST(Fallbacks, TheProgramSaysNothingWhenEveryModelFits) {
    // Only where every model must fit can silence be demanded.
    if (!models_must_fit) GTEST_SKIP() << "the models need not fit here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            models::prepare_all().wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace skyloom
