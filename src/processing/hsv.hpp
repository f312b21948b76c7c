#pragma once

// cvtColor's float conversions BGR -> HSV and HSV -> BGR, reproduced pixel by
// pixel so that the fused pipeline can run the saturation stage on its planes
// in one go instead of converting whole rows twice through OpenCV.
//
// As with the luminance (luma.hpp), OpenCV converts a row in blocks of SIMD
// lanes and the last pixels one by one, and the two parts round differently:
// the tail adds 360 to a negative hue after rounding where the blocks fold it
// into one fused multiply-add, the two pick among equal channels differently,
// and on an AVX2 machine the HSV -> BGR blocks fuse both 1 - s f terms where
// the tail fuses one. Which of the candidate formulas
// each part uses, and how many pixels a block holds, is found once per
// process by comparing with cvtColor itself, then checked on rows of every
// length up to 300 pixels and on long rows of random and awkward samples.
// When no candidate fits, the model is not usable and callers use cvtColor.
//
// The model only speaks for finite samples of magnitude below `limit`, the
// range the check covers; callers convert other rows with cvtColor.

#include "image.hpp"

#include <cmath>
#include <cstdint>

namespace skyloom::hsv {

inline constexpr float limit = 65536.0f;

// BGR -> HSV.
struct Forward {
    bool simd = false;       // min/max by the SIMD rule, 360 folded into a fused hue
    bool fuse_hue = false;   // the scalar part's (x - y) * k + 120 (or 240) fused
};

// HSV -> BGR: whether v (1 - s f) and v (1 - s (1 - f)), f the hue's fraction
// of its sector, have their inner multiply and subtract fused.
struct Inverse {
    bool fuse2 = false, fuse3 = false;
};

struct Model {
    bool usable = false;
    int lanes = 1;  // pixels [0, w - w % lanes) of a row of w take the body formulas
    Forward fwd_body, fwd_tail;
    Inverse inv_body, inv_tail;
};

// The model of this process's OpenCV, found on first use.
const Model& model();

// For tests: ignore the model and make callers use cvtColor (or stop doing so).
void set_disabled(bool disabled);

// One pixel each way, on finite samples below `limit`; both sides of every
// choice are computed and one is picked, so that loops over them vectorise.
// The pipeline's loops (kernels.hpp) and the model's check use these.

// As the SIMD max and min: the second value on ties.
inline float hsv_max(float a, float b) { return pick(a > b, a, b); }
inline float hsv_min(float a, float b) { return pick(a < b, a, b); }

inline void to_hsv(const Forward& f, float b, float g, float r, float& h, float& s, float& v) {
    constexpr float eps = 1.1920929e-07f;  // FLT_EPSILON
    // The scalar part's running max and min keep the first of equal values.
    const float max_s = hsv_max(b, hsv_max(g, r)), min_s = hsv_min(b, hsv_min(g, r));
    const float max_v = hsv_max(hsv_max(r, g), b), min_v = hsv_min(hsv_min(r, g), b);
    const float mx = pick(f.simd, max_v, max_s), mn = pick(f.simd, min_v, min_s);
    const float diff = mx - mn;
    s = diff / (std::fabs(mx) + eps);
    v = mx;
    const float k = 60.0f / (diff + eps);
    const bool red = r == mx, green = !red & (g == mx), below = g < b;
    const float d = pick(red, g - b, pick(green, b - r, r - g));
    const float base = pick(red, 0.0f, pick(green, 120.0f, 240.0f));
    // Blocks: one fused add, 360 included for a red hue below zero.
    const float folded = std::fma(d, k, pick(red & below, 360.0f, base));
    // Tail: the red hue unrounded by an add, 360 added after rounding.
    const float dk = d * k;
    const float tail = pick(red, dk, pick(f.fuse_hue, std::fma(d, k, base), dk + base));
    h = pick(f.simd, folded, pick(tail < 0.0f, tail + 360.0f, tail));
}

inline void to_bgr(const Inverse& f, float h, float s, float v, float& b, float& g, float& r) {
    constexpr float hscale = 6.0f / 360.0f;
    // In range, truncation and fmod-then-floor find the same sector and
    // fraction, and s == 0 gives v in every channel either way.
    const float x = h * hscale;
    const float whole = static_cast<float>(static_cast<int>(x));
    const float frac = x - whole;
    const float sector = whole - static_cast<float>(static_cast<int>(whole * (1.0f / 6.0f))) * 6.0f;
    const float t0 = v;
    const float t1 = v * (1.0f - s);
    const float t2 = v * pick(f.fuse2, std::fma(-s, frac, 1.0f), 1.0f - s * frac);
    const float t3 = v * pick(f.fuse3, std::fma(-s, 1.0f - frac, 1.0f), 1.0f - s * (1.0f - frac));
    const bool s0 = sector == 0.0f, s1 = sector == 1.0f, s2 = sector == 2.0f, s3 = sector == 3.0f,
               s4 = sector == 4.0f;
    b = pick(s0 | s1, t1, pick(s2, t3, pick(s3 | s4, t0, t2)));
    g = pick(s0, t3, pick(s1 | s2, t0, pick(s3, t2, t1)));
    r = pick(s1, t2, pick(s2 | s3, t1, pick(s4, t3, t0)));
}

}  // namespace skyloom::hsv
