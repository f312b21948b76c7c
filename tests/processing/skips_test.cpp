// The premises of the fused pipeline's skips. Where process() leaves work
// undone because a stage would leave the samples exactly as they are, the
// claim is checked here, bit for bit, on the values that can reach it, and
// the decision to skip is checked to refuse the values the claim does not
// cover. A change to a formula that breaks a skip fails here, under the name
// of the kernel that skips, before it shows as a rare byte in fused_test.
//
// The skips:
// - active_blocks (curve_master_planes, lum_ratios, curve_lum_planes,
//   gamma_plane, curve_target_plane, curve_other_plane): blocks whose weights
//   are all zero and whose samples all lie in [+0, 1] are not curved;
// - no_shift (color_chunk in stages/color.cpp, with all_unit): colour balance at
//   zero, and its luminance, are skipped on chunks whose samples lie in [+0, 1];
// - the plain rows (starless_planes_plain, recombine_zero, finish_plain_row):
//   with background neutralisation, the star layer of a row whose samples are
//   all finite with the sign clear is taken as +0 wherever the blur wrote
//   nothing, desaturated or not;
// - the blur of zeros (core_blur::blur, and blur_strip's strips without a
//   core): GaussianBlur is +0 beyond the kernel's reach of every core;
// - the pixels without a luminance (clear_voids, and the saturation stage's
//   model path, which restores none): told by their samples alike for every
//   formula, and never in the HSV model's range.

#include <processing/constants.hpp>
#include <processing/controls.hpp>
#include <processing/core_blur.hpp>
#include <processing/kernels.hpp>
#include <processing/luma.hpp>
#include <processing/pipeline.hpp>
#include <processing/bands.hpp>
#include <processing/star_split.hpp>
#include <processing/stages/background.hpp>
#include <processing/stages/color.hpp>
#include <processing/stages/curve.hpp>
#include <processing/stages/saturation.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace skyloom {
namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

std::string show(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%08x)", static_cast<double>(v), bits(v));
    return text;
}

constexpr float tiny = std::numeric_limits<float>::denorm_min();
constexpr float below_one = 0.99999994f;  // the float just below 1
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// The samples the banded skips may meet: active_blocks and all_unit let
// through exactly the floats in [+0, 1]. Its ends, the smallest and largest
// subnormal, the smallest normal, the float below 1, and a few between.
const std::vector<float> unit_samples = {+0.0f, tiny, 0.25f, 0.5f, below_one, 1.0f,
                                         std::nextafter(std::numeric_limits<float>::min(), 0.0f),
                                         std::numeric_limits<float>::min(), 1e-30f, 0.1f};

// What the decisions must refuse, because the stages change them even at
// weight 0 (-0 becomes +0 when +0 is added; the clip moves values outside
// 0-1) or turn them into NaN (infinity times 0). NaN is refused as well,
// though at weight 0 the stages keep it a NaN.
const std::vector<float> odd_samples = {-0.0f, -tiny, -0.25f, std::nextafter(1.0f, 2.0f), 2.0f, 3000.0f,
                                        inf,   -inf,  nan,    -nan};

// A band's weight is the clip of 1 - 5y, 1 - 4|y - c| or 5 (y - 0.8), which
// round to +0, never to -0; the decisions count -0 as zero all the same, so
// the premises are checked on both.
const std::vector<float> zero_weights = {+0.0f, -0.0f};

// Every factor the controls and skyloom-batch can give: their slider steps.
// process() itself takes any double, but the curve's skip holds only for a
// positive gamma: below zero, 0 ^ (1 / gamma) is infinite and 0 times it NaN.
std::vector<double> slider_factors(std::string_view name) {
    for (const SliderControl& c : slider_controls) {
        if (c.name != name) continue;
        std::vector<double> f;
        for (int p = c.min; p <= c.max; ++p) f.push_back(slider_factor(p));
        return f;
    }
    throw std::logic_error("no slider " + std::string(name));
}

// The luminance of pixels with samples in [+0, 1] lies in 0-1 (white comes
// out exactly 1 by every formula); two values a step above 1 stand for a
// change of the formulas' order that rounds white up.
std::vector<float> unit_luminances() {
    std::vector<float> y = unit_samples;
    y.push_back(std::nextafter(1.0f, 2.0f));
    y.push_back(std::nextafter(y.back(), 2.0f));
    return y;
}

// ---- the banded sample functions at weight 0

struct Banded {
    const char* function;
    const char* skip;  // the kernel that relies on it, or why none does
    // The function at sample x and weight w, for every factor the stage can take.
    std::function<void(float x, float w, const std::function<void(float got, const std::string& factor)>&)> each;
};

const std::vector<Banded>& banded_functions() {
    static const std::vector<Banded> table = {
        {"shift_sample", "none: shift_planes runs on every pixel (the no_shift skip is at factor 0, below)",
         [](float x, float w, const auto& check) {
             for (const double k : slider_factors("r_slider"))
                 check(px::shift_sample(x, w, static_cast<float>(k)), "k " + std::to_string(k));
         }},
        {"curve_master_sample", "active_blocks in curve_master_planes",
         [](float x, float w, const auto& check) {
             for (const double g : slider_factors("curve_slider"))
                 check(px::curve_master_sample(x, w, px::curve_scalars(g).contrast), "gamma " + std::to_string(g));
         }},
        {"curve_lum_sample", "active_blocks in lum_ratios and curve_lum_planes",
         [](float x, float w, const auto& check) {
             for (const double g : slider_factors("curve_slider"))
                 for (const float y : unit_luminances())
                     check(px::curve_lum_sample(x, px::lum_ratio(y, px::curve_scalars(g).inv_gamma), w),
                           "gamma " + std::to_string(g) + " y " + show(y));
         }},
        {"curve_target_sample", "active_blocks in gamma_plane and curve_target_plane",
         [](float x, float w, const auto& check) {
             for (const double g : slider_factors("curve_slider"))
                 check(px::curve_target_sample(x, px::gamma_curve(x, px::curve_scalars(g).inv_gamma), w),
                       "gamma " + std::to_string(g));
         }},
        {"curve_other_sample", "active_blocks in curve_other_plane",
         [](float x, float w, const auto& check) { check(px::curve_other_sample(x, w), ""); }},
        {"scale_saturation", "none: saturate_planes runs on every pixel (x is an HSV saturation, in 0-1)",
         [](float x, float w, const auto& check) {
             for (const double s : slider_factors("sat_slider"))
                 check(px::scale_saturation(x, w, static_cast<float>(s)), "sat " + std::to_string(s));
         }},
    };
    return table;
}

TEST(Skips, EveryBandedSampleFunctionAtWeightZeroReturnsItsInputBitForBit) {
    for (const Banded& f : banded_functions())
        for (const float x : unit_samples)
            for (const float w : zero_weights)
                f.each(x, w, [&](float got, const std::string& factor) {
                    EXPECT_EQ(bits(got), bits(x)) << f.function << " (relied on by " << f.skip << "): x " << show(x)
                                                  << ", w " << show(w) << ", " << factor << " gives " << show(got);
                });
}

TEST(Skips, TheCurveChangesOddSamplesEvenAtWeightZeroSoActiveBlocksMustCountThem) {
    // Why active_blocks looks at the samples and not only at the weights:
    // each of these comes out of some curve mode at weight 0 changed.
    for (const float x : {-0.0f, -tiny, -0.25f, std::nextafter(1.0f, 2.0f), 2.0f, inf, -inf}) {
        bool changed = false;
        for (const Banded& f : banded_functions())
            if (std::string(f.function).starts_with("curve_"))
                f.each(x, 0.0f, [&](float got, const std::string&) { changed = changed || bits(got) != bits(x); });
        EXPECT_TRUE(changed) << show(x);
    }
}

// ---- active_blocks

constexpr int block = kernels::block;

// Three planes of n pixels and their weights.
struct PlaneSet {
    std::vector<float> c[3], w;
    explicit PlaneSet(int n) : c{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)}, w(n) {}
    int size() const { return static_cast<int>(w.size()); }
};

// Samples in [+0, 1] and zero weights everywhere, every sample a different one.
PlaneSet quiet_planes(int n) {
    PlaneSet p(n);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) p.c[k][i] = unit_samples[(3 * i + k) % unit_samples.size()];
        p.w[i] = zero_weights[i % 2];
    }
    return p;
}

std::vector<std::uint8_t> active_of(const PlaneSet& p) {
    std::vector<std::uint8_t> active(p.size() / block + 1, 0xEE);
    kernels::active_blocks(p.w.data(), p.c[0].data(), p.c[1].data(), p.c[2].data(), p.size(), active.data());
    return active;
}

TEST(Skips, ActiveBlocksSkipsOnlyBlocksOfZeroWeightsAndSamplesInZeroToOne) {
    const int n = 3 * block + 5;  // three whole blocks and a short one
    const int blocks = (n + block - 1) / block;
    const std::vector<std::uint8_t> none(static_cast<std::size_t>(blocks), 0);
    auto first_blocks = [&](const std::vector<std::uint8_t>& a) {
        return std::vector<std::uint8_t>(a.begin(), a.begin() + blocks);
    };
    EXPECT_EQ(first_blocks(active_of(quiet_planes(n))), none);

    // One odd sample, or one weight that is not zero (even the smallest), at
    // the first, a middle and the last pixel of each block, in each plane.
    for (int b = 0; b < blocks; ++b)
        for (const int at : {b * block, std::min(n - 1, b * block + 7), std::min(n, (b + 1) * block) - 1}) {
            std::vector<std::uint8_t> expected = none;
            expected[static_cast<std::size_t>(b)] = 1;
            for (int k = 0; k < 3; ++k)
                for (const float v : odd_samples) {
                    PlaneSet p = quiet_planes(n);
                    p.c[k][static_cast<std::size_t>(at)] = v;
                    EXPECT_EQ(first_blocks(active_of(p)), expected) << "sample " << show(v) << " at " << at << " plane " << k;
                }
            for (const float w : {tiny, -tiny, 0.25f, 1.0f, nan}) {
                PlaneSet p = quiet_planes(n);
                p.w[static_cast<std::size_t>(at)] = w;
                EXPECT_EQ(first_blocks(active_of(p)), expected) << "weight " << show(w) << " at " << at;
            }
        }
}

// The curve of one mode on the planes, over the blocks `active` marks.
void curve_planes(PlaneSet& p, int mode, const px::CurveScalars& k, const std::uint8_t* active) {
    const int n = p.size();
    float* c[3] = {p.c[0].data(), p.c[1].data(), p.c[2].data()};
    std::vector<float> aux(static_cast<std::size_t>(n), 0.0f);
    if (mode == curve_master) {
        kernels::curve_master_planes(c[0], c[1], c[2], p.w.data(), active, n, k.contrast);
    } else if (mode == curve_lum) {
        std::vector<float> y(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const float bgr[3] = {c[0][i], c[1][i], c[2][i]};
            y[static_cast<std::size_t>(i)] = luma::of_pixel({0, 1, 2, false, false}, bgr);
        }
        kernels::lum_ratios(y.data(), aux.data(), active, n, k.inv_gamma);
        kernels::curve_lum_planes(c[0], c[1], c[2], aux.data(), p.w.data(), active, n);
    } else {
        const int target = px::curve_channel(mode);
        kernels::gamma_plane(c[target], aux.data(), active, n, k.inv_gamma);
        for (int ch = 0; ch < 3; ++ch) {
            if (ch == target) kernels::curve_target_plane(c[ch], aux.data(), p.w.data(), active, n);
            else kernels::curve_other_plane(c[ch], p.w.data(), active, n);
        }
    }
}

TEST(Skips, CurveKernelsGiveTheSameOverTheActiveBlocksAsOverAll) {
    // Blocks that active_blocks skips (zero weights), next to blocks with
    // weights, with one -0, with one sample above 1, and a short last block.
    const int n = 6 * block + 9;
    PlaneSet start = quiet_planes(n);
    for (int i = 2 * block; i < 3 * block; ++i) start.w[static_cast<std::size_t>(i)] = unit_samples[i % unit_samples.size()];
    start.c[1][3 * block + 4] = -0.0f;
    start.c[2][4 * block + 15] = std::nextafter(1.0f, 2.0f);
    start.c[0][5 * block] = nan;
    const std::vector<std::uint8_t> active = active_of(start);
    EXPECT_EQ(std::vector<std::uint8_t>(active.begin(), active.begin() + 7),
              (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1, 0}));
    const std::vector<std::uint8_t> all(active.size(), 1);
    for (int mode = curve_master; mode <= curve_b; ++mode)
        for (const double g : slider_factors("curve_slider")) {
            const px::CurveScalars k = px::curve_scalars(g);
            PlaneSet skipped = start, every = start;
            curve_planes(skipped, mode, k, active.data());
            curve_planes(every, mode, k, all.data());
            for (int ch = 0; ch < 3; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(bits(skipped.c[ch][i]), bits(every.c[ch][i]))
                        << "curve mode " << mode << ", gamma " << g << ", plane " << ch << ", pixel " << i << " (block "
                        << i / block << "): " << show(start.c[ch][i]) << " became " << show(every.c[ch][i]);
        }
}

// ---- no_shift

TEST(Skips, ColourBalanceAtZeroLeavesSamplesInZeroToOneAsTheyAreWhateverTheWeight) {
    // run_stages skips colour balance, and the luminance its weights need,
    // on a chunk where all_unit holds and the three factors are zero. Band
    // weights of such samples lie in [+0, 1].
    std::vector<float> weights = unit_samples;
    weights.insert(weights.end(), zero_weights.begin(), zero_weights.end());
    for (const float k : {+0.0f, -0.0f})
        for (const float x : unit_samples)
            for (const float w : weights)
                EXPECT_EQ(bits(px::shift_sample(x, w, k)), bits(x)) << "no_shift: x " << show(x) << ", w " << show(w)
                                                                    << ", k " << show(k);
    // The controls' zero is +0: slider_factor(0) converted as color_scalars does.
    ProcessingSettings s;
    set_slider_factors(s, SliderValues{});
    const px::ColorScalars k = px::color_scalars(s);
    EXPECT_EQ(bits(k.b), 0u);
    EXPECT_EQ(bits(k.g), 0u);
    EXPECT_EQ(bits(k.r), 0u);

    // Through the kernel, on planes with every unit sample and weights of every band.
    const int n = 4 * block + 3;
    PlaneSet p = quiet_planes(n);
    for (int i = 0; i < n; ++i) p.w[static_cast<std::size_t>(i)] = weights[i % weights.size()];
    ASSERT_TRUE(kernels::all_unit(p.c[0].data(), p.c[1].data(), p.c[2].data(), n));
    PlaneSet shifted = p;
    kernels::shift_planes(shifted.c[0].data(), shifted.c[1].data(), shifted.c[2].data(), shifted.w.data(), n,
                          {0.0f, 0.0f, 0.0f});
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < n; ++i) EXPECT_EQ(bits(shifted.c[ch][i]), bits(p.c[ch][i])) << "plane " << ch << " pixel " << i;
}

TEST(Skips, AllUnitRefusesEverySampleThatColourBalanceAtZeroWouldChange) {
    // At factor 0 the shift adds +0 (turning -0 into +0) and clips.
    for (const float x : {-0.0f, -tiny, -0.25f, std::nextafter(1.0f, 2.0f), 2.0f, inf, -inf})
        EXPECT_NE(bits(px::shift_sample(x, 0.5f, 0.0f)), bits(x)) << show(x);
    const int n = 2 * block + 3;
    for (int k = 0; k < 3; ++k)
        for (const int at : {0, block, n - 1})
            for (const float v : odd_samples) {
                PlaneSet p = quiet_planes(n);
                p.c[k][static_cast<std::size_t>(at)] = v;
                EXPECT_FALSE(kernels::all_unit(p.c[0].data(), p.c[1].data(), p.c[2].data(), n))
                    << show(v) << " at " << at << " in plane " << k;
            }
}

// ---- the plain rows' star store

// Finite with the sign clear.
std::vector<float> plain_samples() {
    std::vector<float> v = unit_samples;
    for (const float x : {std::nextafter(1.0f, 2.0f), 2.0f, 3000.0f, 1e30f, std::numeric_limits<float>::max()}) v.push_back(x);
    return v;
}
const std::vector<float> not_plain_samples = {-0.0f, -tiny, -0.25f, -3000.0f, inf, -inf, nan, -nan};

TEST(Skips, StarLayerOfAPlainSampleUnderAZeroMaskIsPositiveZero) {
    // finish_plain_row recombines with +0 instead of x * m where m is +0.
    for (const float x : plain_samples())
        EXPECT_EQ(bits(px::star_sample(x, 0.0f)), 0u) << "plain rows: x " << show(x);
    // Why starless_planes_plain must refuse the others.
    for (const float x : not_plain_samples) EXPECT_NE(bits(px::star_sample(x, 0.0f)), 0u) << show(x);
}

TEST(Skips, StarlessPlanesPlainTellsThePlainRows) {
    const std::vector<float> plain = plain_samples();
    const int n = 2 * block + 5;
    std::vector<float> x(3 * static_cast<std::size_t>(n)), m(static_cast<std::size_t>(n), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = plain[i % plain.size()];
    std::vector<float> b(n), g(n), r(n);
    EXPECT_TRUE(kernels::starless_planes_plain(x.data(), m.data(), b.data(), g.data(), r.data(), n));
    for (const std::size_t at : {std::size_t{0}, std::size_t{3 * 17 + 1}, x.size() - 1})
        for (const float v : not_plain_samples) {
            std::vector<float> odd = x;
            odd[at] = v;
            EXPECT_FALSE(kernels::starless_planes_plain(odd.data(), m.data(), b.data(), g.data(), r.data(), n))
                << show(v) << " at sample " << at;
        }
}

TEST(Skips, RecombiningWithZeroIsRecombiningWithThePlainStarLayerUnderAZeroMask) {
    // The star-free layer after neutralisation may hold anything, -0 and NaN
    // included; the input row is plain and the mask +0.
    const std::vector<float> plain = plain_samples();
    std::vector<float> layer = plain;
    layer.insert(layer.end(), not_plain_samples.begin(), not_plain_samples.end());
    const int n = 3 * block + 1;
    std::vector<float> x(3 * static_cast<std::size_t>(n)), m(static_cast<std::size_t>(n), 0.0f);
    std::vector<float> b(n), g(n), r(n);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = plain[(7 * i) % plain.size()];
    for (int i = 0; i < n; ++i) {
        b[i] = layer[(3 * i) % layer.size()];
        g[i] = layer[(3 * i + 1) % layer.size()];
        r[i] = layer[(3 * i + 2) % layer.size()];
    }
    std::vector<float> zero(3 * static_cast<std::size_t>(n)), stars(zero.size()), grey(zero.size());
    kernels::recombine_zero(b.data(), g.data(), r.data(), zero.data(), n);
    kernels::recombine_stars(b.data(), g.data(), r.data(), x.data(), m.data(), stars.data(), n);
    EXPECT_EQ(std::memcmp(zero.data(), stars.data(), zero.size() * sizeof(float)), 0);

    // Desaturated: the stars' luminance, as the staged pipeline takes it
    // (luminance() of the whole star layer), of black star pixels.
    WorkingImage star_layer(1, n, CV_32FC3);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) star_layer.ptr<float>(0)[3 * i + k] = px::star_sample(x[3 * i + k], m[i]);
    const Mask ys = luminance(star_layer);
    kernels::recombine_grey(b.data(), g.data(), r.data(), ys.ptr<float>(0), grey.data(), n);
    EXPECT_EQ(std::memcmp(zero.data(), grey.data(), zero.size() * sizeof(float)), 0);
}

TEST(Skips, LuminanceOfBlackIsPositiveZeroByCvtColorAndByEveryFormula) {
    // The desaturated stars of a plain row are +0 outside the kept runs.
    for (const int cols : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 1001}) {
        const Mask y = luminance(WorkingImage::zeros(2, cols, CV_32FC3));
        for (int r = 0; r < y.rows; ++r)
            for (int c = 0; c < cols; ++c) ASSERT_EQ(bits(y.at<float>(r, c)), 0u) << cols << " columns, pixel " << c;
    }
    const float black[3] = {0.0f, 0.0f, 0.0f};
    const std::uint8_t orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& o : orders)
        for (const bool f2 : {false, true})
            for (const bool f3 : {false, true}) {
                const luma::Formula f{o[0], o[1], o[2], f2, f3};
                EXPECT_EQ(bits(luma::of_pixel(f, black)), 0u);
                const std::vector<float> zeros(40, 0.0f);
                std::vector<float> out(40, 1.0f);
                kernels::luma_run(f, kernels::luma_plain, zeros.data(), zeros.data(), zeros.data(), out.data(), 40);
                for (const float v : out) ASSERT_EQ(bits(v), 0u);
            }
}

// ---- pixels without a luminance

TEST(Skips, LacksLuminanceTellsTheNaNLuminanceOfEveryFormulaAndNoneReachesTheHsvModel) {
    // clear_voids takes the star mask off such pixels by their samples, where
    // staged::get_star_mask looks at luminance(); the saturation stage's model
    // path restores no pixel, so none of them may pass in_hsv_range.
    const float big = std::numeric_limits<float>::max();
    const std::vector<float> values = {0.5f, -0.0f, 1.0f, -3.0f, big, -big, inf, -inf, nan};
    const std::uint8_t orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const float v0 : values)
        for (const float v1 : values)
            for (const float v2 : values) {
                const float p[3] = {v0, v1, v2};
                const bool lacks = px::lacks_luminance(p);
                const WorkingImage one(1, 1, CV_32FC3, const_cast<float*>(p));
                EXPECT_EQ(lacks, std::isnan(luminance(one).at<float>(0, 0))) << show(v0) << " " << show(v1) << " " << show(v2);
                for (const auto& o : orders)
                    for (const bool f2 : {false, true})
                        for (const bool f3 : {false, true})
                            ASSERT_EQ(lacks, std::isnan(luma::of_pixel({o[0], o[1], o[2], f2, f3}, p)))
                                << show(v0) << " " << show(v1) << " " << show(v2);
                if (lacks) EXPECT_FALSE(kernels::in_hsv_range(p, p + 1, p + 2, 1));
            }
}

// ---- the blur of zeros

std::vector<core_blur::Core> cores_of(const Mask& core) {
    std::vector<core_blur::Core> out;
    for (int r = 0; r < core.rows; ++r)
        for (int c = 0; c < core.cols; ++c)
            if (core.at<float>(r, c) != 0.0f) out.push_back({r, c});
    return out;
}

// True when a core lies within the kernel's half-width of (r, c) both ways.
bool within_reach(const std::vector<core_blur::Core>& cores, int r, int c) {
    for (const core_blur::Core& k : cores)
        if (std::abs(k.row - r) <= star_blur_half_width && std::abs(k.col - c) <= star_blur_half_width) return true;
    return false;
}

TEST(Skips, TheStarMaskIsPositiveZeroBeyondTheKernelsReachAndWhereTheBlurWritesNothing) {
    const int h = star_blur_half_width;
    for (const cv::Size size : {cv::Size(40, 40), cv::Size(11, 30), cv::Size(97, 23), cv::Size(300, 70)}) {
        Mask core = Mask::zeros(size, CV_32F);
        const int rows = size.height, cols = size.width;
        for (const cv::Point at : {cv::Point(0, 0), cv::Point(cols - 1, rows - 1), cv::Point(cols / 2, rows / 2),
                                   cv::Point(cols / 2 + 1, rows / 2), cv::Point(1, rows - 2), cv::Point(cols - 3, 2)})
            core.at<float>(at) = 1.0f;
        Mask mask;
        cv::GaussianBlur(core, mask, cv::Size(0, 0), star_blur_sigma, 0.0, cv::BORDER_REFLECT_101);
        const std::vector<core_blur::Core> cores = cores_of(core);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (!within_reach(cores, r, c)) {
                    ASSERT_EQ(bits(mask.at<float>(r, c)), 0u) << size << " at row " << r << ", column " << c;
                }

        // The model writes only near the cores; without one, callers list
        // every pixel as written, and nothing rests on this.
        const std::shared_ptr<const core_blur::Model> model = core_blur::model_for(rows, cols);
        if (!model) continue;
        Mask dst = Mask::zeros(size, CV_32F);
        std::vector<std::uint8_t> written(static_cast<std::size_t>(rows * cols), 0);
        for (int r0 = 0; r0 < rows; r0 += 2 * h + 3) {
            const int r1 = std::min(rows, r0 + 2 * h + 3);
            std::vector<core_blur::Written> runs;
            core_blur::blur(*model, cores.data(), cores.data() + cores.size(), rows, cols, r0, r1, dst.ptr<float>(r0),
                            static_cast<std::size_t>(cols), runs);
            for (const core_blur::Written& w : runs)
                for (int c = w.x0; c < w.x1; ++c) written[static_cast<std::size_t>((r0 + w.row) * cols + c)] = 1;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (!written[static_cast<std::size_t>(r * cols + c)]) {
                    ASSERT_EQ(bits(mask.at<float>(r, c)), 0u) << size << " unwritten at row " << r << ", column " << c;
                }
    }
}

// ---- all of them, through process()

struct Recorder final : StageReporter {
    void report(Stage, double) override {}
};

// Blocks of grey pixels of the edge values, so that whole blocks lie outside
// each band; single channels at 1 and just below; four white stars; and five
// rows that are not plain (-0, NaN, above 1, below 0, infinite).
WorkingImage edge_image() {
    const int rows = 72, cols = 40;  // more than one strip
    const float grey[] = {0.0f, tiny, 0.25f, 0.5f, 0.1f, std::numeric_limits<float>::min()};
    WorkingImage img(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const float v = grey[(r / 3 + c / block) % 6];
            cv::Vec3f p(v, v, v);
            if ((r * cols + c) % 11 == 0) p[r % 3] = (r + c) % 2 ? 1.0f : below_one;
            img.at<cv::Vec3f>(r, c) = p;
        }
    for (const cv::Point at : {cv::Point(5, 5), cv::Point(20, 40), cv::Point(39, 66), cv::Point(0, 71)})
        img.at<cv::Vec3f>(at) = cv::Vec3f(1.0f, 1.0f, 1.0f);
    img.at<cv::Vec3f>(20, 3)[0] = -0.0f;
    img.at<cv::Vec3f>(33, 17)[1] = nan;
    img.at<cv::Vec3f>(47, 30)[2] = 1.5f;
    img.at<cv::Vec3f>(60, 8)[0] = -0.25f;
    img.at<cv::Vec3f>(54, 25)[1] = inf;
    return img;
}

TEST(Skips, ProcessMatchesTheStagedPipelineOnEdgeSamplesWhereEverySkipApplies) {
    const WorkingImage img = edge_image();
    ProcessingSettings s;
    s.enable_color = s.enable_curve = true;
    s.sat = 1.4, s.strength = 0.7;
    for (const bool shift : {false, true})
        for (int band = band_low; band <= band_high; ++band)
            for (int mode = curve_master; mode <= curve_b; ++mode)
                for (const double gamma : {0.5, 1.37, 1.5})
                    for (const int flags : {0, 1, 2, 3, 4, 5, 6, 7}) {
                        s.r = shift ? 0.1 : 0.0, s.b = shift ? -0.2 : 0.0;
                        s.color_mode = band, s.curve_mode = mode, s.gamma = gamma;
                        s.enable_bg = flags & 1, s.desat_stars = flags & 2, s.star_protect = flags & 4;
                        s.enable_sat = flags == 3;
                        Recorder rec;
                        const WorkingImage fused = process(img, s, rec);
                        const WorkingImage staged = staged::process(img, s, rec);
                        ASSERT_TRUE(test::identical(fused, staged))
                            << "shift " << shift << ", band " << band << ", curve mode " << mode << ", gamma " << gamma
                            << ", background " << s.enable_bg << ", desaturated " << s.desat_stars << ", protected "
                            << s.star_protect;
                    }
}

}  // namespace
}  // namespace skyloom
