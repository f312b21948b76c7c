#pragma once

// cvtColor's float conversions BGR -> HSV and HSV -> BGR, reproduced pixel by
// pixel so that the fused pipeline can run the saturation stage on its planes
// in one go instead of converting whole rows twice through OpenCV.
//
// As with the luminance (luma.hpp), OpenCV's vector and scalar code round
// differently: the scalar code adds 360 to a negative hue after rounding
// where the vectors fold it into one fused multiply-add, the two pick among
// equal channels differently, and on an AVX2 machine the HSV -> BGR vectors
// fuse both 1 - s f terms where the scalar code fuses one. Which of the
// candidate formulas each part uses, and the shape of the row, is fitted once
// per process by the harness of fit.hpp. When no candidate fits, the model
// is not usable and callers use cvtColor.
//
// The model only speaks for finite samples of magnitude below `limit`, the
// range the check covers; callers convert other rows with cvtColor.

#include "fit.hpp"
#include "image.hpp"

#include <cmath>
#include <cstdint>

namespace skyloom::hsv {

inline constexpr float limit = 65536.0f;

// BGR -> HSV.
struct Forward {
    bool simd = false;      // max and min by the SIMD rule, 360 folded into the hue's add
    bool fuse_hue = false;  // the hue's multiply and add fused
};

// HSV -> BGR: whether v (1 - s f) and v (1 - s (1 - f)), f the hue's fraction
// of its sector, have their inner multiply and subtract fused.
struct Inverse {
    bool fuse2 = false, fuse3 = false;
};

struct Model {
    bool usable = false;
    fit::RowShape shape;
    Forward fwd_body, fwd_tail;
    Inverse inv_body, inv_tail;
    // Pixels [0, body_end(w)) of a row of w take the body formulas.
    int body_end(int w) const { return shape.body_end(w); }
};

// The call the model stands in for, as the line on falling back names it.
inline constexpr char name[] = "cvtColor's HSV conversions";

// The model of this process's OpenCV, found on first use.
const Model& model();

// For tests: ignore the model and make callers use cvtColor (or stop doing so).
void set_disabled(bool disabled);

// One pixel each way, on finite samples below `limit`, for each choice of
// formula; the pipeline's loops (kernels.hpp) and the model's check use these.
// Every value is computed, then picked, so that loops over them vectorise.

// As the SIMD max and min: the second value on ties.
inline float hsv_max(float a, float b) { return pick(a > b, a, b); }
inline float hsv_min(float a, float b) { return pick(a < b, a, b); }

template <bool Simd, bool FuseHue>
[[gnu::always_inline]] inline void to_hsv(float b, float g, float r, float& h, float& s, float& v) {
    constexpr float eps = 1.1920929e-07f;  // FLT_EPSILON
    float mx, mn;
    if constexpr (Simd) {
        mx = hsv_max(hsv_max(r, g), b), mn = hsv_min(hsv_min(r, g), b);
    } else {
        // A running max and min from red on, which keep the first of equal values.
        mx = hsv_max(b, hsv_max(g, r)), mn = hsv_min(b, hsv_min(g, r));
    }
    const float diff = mx - mn;
    s = diff / (std::fabs(mx) + eps);
    v = mx;
    const float k = 60.0f / (diff + eps);
    const bool red = r == mx, green = !red & (g == mx);
    const float d = pick(red, g - b, pick(green, b - r, r - g));
    const float base = pick(red, 0.0f, pick(green, 120.0f, 240.0f));
    if constexpr (Simd) {
        // 360 folded into the add for a red hue below zero.
        const float add = pick(red & (g < b), 360.0f, base);
        h = FuseHue ? std::fma(d, k, add) : d * k + add;
    } else {
        // The red hue has no add; 360 comes after rounding.
        const float dk = d * k;
        const float t = pick(red, dk, FuseHue ? std::fma(d, k, base) : dk + base);
        h = pick(t < 0.0f, t + 360.0f, t);
    }
}

template <bool Fuse2, bool Fuse3>
[[gnu::always_inline]] inline void to_bgr(float h, float s, float v, float& b, float& g, float& r) {
    constexpr float hscale = 6.0f / 360.0f;
    // A hue of to_hsv lies in [0, 360], so x in [0, 6]: there truncation and
    // fmod-then-floor find the same sector and fraction, sector 6 being 0, and
    // s == 0 gives v in every channel either way.
    const float x = h * hscale;
    const float whole = static_cast<float>(static_cast<int>(x));
    const float frac = x - whole;
    const float sector = pick(whole == 6.0f, 0.0f, whole);
    const float t0 = v;
    const float t1 = v * (1.0f - s);
    const float t2 = v * (Fuse2 ? std::fma(-s, frac, 1.0f) : 1.0f - s * frac);
    const float t3 = v * (Fuse3 ? std::fma(-s, 1.0f - frac, 1.0f) : 1.0f - s * (1.0f - frac));
    const bool s0 = sector == 0.0f, s1 = sector == 1.0f, s2 = sector == 2.0f, s3 = sector == 3.0f,
               s4 = sector == 4.0f;
    b = pick(s0 | s1, t1, pick(s2, t3, pick(s3 | s4, t0, t2)));
    g = pick(s0, t3, pick(s1 | s2, t0, pick(s3, t2, t1)));
    r = pick(s1, t2, pick(s2 | s3, t1, pick(s4, t3, t0)));
}

// Calls f with the choice as template arguments.
template <class F>
inline void with_forward(const Forward& c, F&& f) {
    if (c.simd) {
        if (c.fuse_hue) f.template operator()<true, true>();
        else f.template operator()<true, false>();
    } else {
        if (c.fuse_hue) f.template operator()<false, true>();
        else f.template operator()<false, false>();
    }
}
template <class F>
inline void with_inverse(const Inverse& c, F&& f) {
    if (c.fuse2) {
        if (c.fuse3) f.template operator()<true, true>();
        else f.template operator()<true, false>();
    } else {
        if (c.fuse3) f.template operator()<false, true>();
        else f.template operator()<false, false>();
    }
}

}  // namespace skyloom::hsv
