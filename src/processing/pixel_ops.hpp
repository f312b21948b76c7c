#pragma once

// The per-pixel arithmetic of the pipeline, shared by the staged functions
// (one whole-image pass per step) and the fused passes of process. Everything
// here is float; factors reach it already converted once from double (the
// *_scalars helpers). Choices between samples go through pick(), so loops over
// these functions vectorise without any change in the result.

#include "image.hpp"
#include "settings.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace skyloom::px {

// ---- star split

// starless = x (1 - w), stars = x w; the mask value w weights all three channels.
inline float starless_sample(float x, float w) { return x * (1.0f - w); }
inline float star_sample(float x, float w) { return x * w; }

inline void split_pixel(const float* x, float w, float* starless, float* stars) {
    for (int k = 0; k < 3; ++k) {
        starless[k] = starless_sample(x[k], w);
        stars[k] = star_sample(x[k], w);
    }
}

// Desaturated stars: every channel takes the pixel's luminance.
inline void grey_pixel(float* p, float y) { p[0] = p[1] = p[2] = y; }

// The two layers added back together, clipped. A sample that is not a number
// leaves as the one quiet NaN: which NaN an operation passes on when it meets
// two can depend on the order the compiler gave its operands, and the result
// should not.
inline float recombine(float starless, float star) {
    const float v = clip01(starless + star);
    return pick(v != v, std::numeric_limits<float>::quiet_NaN(), v);
}

// ---- tonal bands

inline float low_ramp(float y) { return clip01(1.0f - 5.0f * y); }
inline float triangle(float y, float centre) { return clip01(1.0f - 4.0f * std::fabs(y - centre)); }
inline float high_ramp(float y) { return clip01(5.0f * (y - 0.8f)); }

// -1 is what a button group reports with nothing checked; it means Mid.
inline int resolve_band(int color_mode) {
    if (color_mode == -1) return band_mid;
    if (color_mode < band_low || color_mode > band_high) throw std::invalid_argument("unknown tonal band");
    return color_mode;
}

// band must be a resolved id (0-4).
inline float band_weight(int band, float y) {
    switch (band) {
    case band_low: return low_ramp(y);
    case band_lowmid: return triangle(y, 0.25f);
    case band_mid: return triangle(y, 0.5f);
    case band_midhigh: return triangle(y, 0.75f);
    default: return high_ramp(y);
    }
}

// ---- colour balance

struct ColorScalars {
    float b, g, r;
};
inline ColorScalars color_scalars(const ProcessingSettings& s) {
    return {static_cast<float>(s.b), static_cast<float>(s.g), static_cast<float>(s.r)};
}

// p is one blue-green-red pixel.
inline void shift_color(float* p, float w, const ColorScalars& k) {
    p[0] = clip01(p[0] + w * k.b);
    p[1] = clip01(p[1] + w * k.g);
    p[2] = clip01(p[2] + w * k.r);
}

// ---- curve

struct CurveScalars {
    float contrast;   // (gamma - 1) * 3
    float inv_gamma;  // 1 / gamma
};
inline CurveScalars curve_scalars(double gamma) {
    return {static_cast<float>((gamma - 1.0) * 3.0), static_cast<float>(1.0 / gamma)};
}

// S-curve through 0, 0.5 and 1.
inline float s_curve(float x, float contrast) {
    const float t = 2.0f * x - 1.0f;
    return clip01(x + contrast * (x - 0.5f) * (1.0f - t * t));
}
inline float gamma_curve(float x, float inv_gamma) { return std::pow(x, inv_gamma); }
// Y^(1/gamma) / Y, kept finite at black by the small offset.
inline float lum_ratio(float y, float inv_gamma) { return std::pow(y, inv_gamma) / (y + 0.000001f); }
inline float blend(float x, float c, float w) { return clip01(x * (1.0f - w) + c * w); }

// The channel a single-channel curve mode (R, G, B) acts on.
inline int curve_channel(int mode) { return mode == curve_r ? 2 : mode == curve_g ? 1 : 0; }

// One blue-green-red pixel p with band weight w, per curve mode. The L and
// single-channel modes take their power (ratio = lum_ratio(Y), curved =
// gamma_curve of the target sample) ready-made.
inline void curve_master_pixel(float* p, float w, float contrast) {
    for (int c = 0; c < 3; ++c) p[c] = blend(p[c], s_curve(p[c], contrast), w);
}
inline void curve_lum_pixel(float* p, float ratio, float w) {
    for (int c = 0; c < 3; ++c) p[c] = blend(p[c], p[c] * ratio, w);
}
// Only the target channel is curved; the others are blended with themselves.
inline void curve_channel_pixel(float* p, int target, float curved, float w) {
    for (int c = 0; c < 3; ++c) p[c] = blend(p[c], c == target ? curved : p[c], w);
}

// y is the pixel's luminance; mode is a CurveTarget id (0-4).
inline void curve_pixel(float* p, float y, float w, int mode, const CurveScalars& k) {
    switch (mode) {
    case curve_master: curve_master_pixel(p, w, k.contrast); return;
    case curve_lum: curve_lum_pixel(p, lum_ratio(y, k.inv_gamma), w); return;
    default: {
        const int target = curve_channel(mode);
        curve_channel_pixel(p, target, gamma_curve(p[target], k.inv_gamma), w);
        return;
    }
    }
}

// ---- saturation (on the S of an HSV pixel)

inline float scale_saturation(float s, float w, float sat) { return s * (1.0f - w) + (s * sat) * w; }

// ---- background neutralisation

inline float darkness(float y) { return clip01(1.0f - 3.0f * y); }

// Per-channel sums of sample x darkness over one row, in double. A pixel whose
// products are not all finite (a NaN sample, or an infinite one) holds no
// usable background and is left out of both the sums and the count, so that it
// can neither turn the means into NaN nor dilute them.
//
// The order of the additions is fixed, so that the sums do not depend on how
// the work is split between threads: within a row, pixel c goes into partial
// sum c % 8, the eight partials are then added pairwise; whole rows are added
// in row order (BackgroundSums).
struct RowSums {
    double sum[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;
};

inline RowSums background_row_sums(const float* p, const float* m, int n) {
    double part[8][3] = {};
    std::size_t count = 0;
    auto add = [&](double* acc, const float* q, float w) {
        const float q0 = q[0] * w, q1 = q[1] * w, q2 = q[2] * w;
        const bool ok = std::isfinite(q0) && std::isfinite(q1) && std::isfinite(q2);
        // Adding +0 leaves a partial sum exactly as it was.
        acc[0] += static_cast<double>(pick(ok, q0, 0.0f));
        acc[1] += static_cast<double>(pick(ok, q1, 0.0f));
        acc[2] += static_cast<double>(pick(ok, q2, 0.0f));
        count += ok;
    };
    int c = 0;
    for (; c + 8 <= n; c += 8)
        for (int l = 0; l < 8; ++l) add(part[l], p + 3 * (c + l), m[c + l]);
    for (int l = 0; c < n; ++c, ++l) add(part[l], p + 3 * c, m[c]);

    RowSums r;
    for (int k = 0; k < 3; ++k)
        r.sum[k] = ((part[0][k] + part[1][k]) + (part[2][k] + part[3][k])) +
                   ((part[4][k] + part[5][k]) + (part[6][k] + part[7][k]));
    r.count = count;
    return r;
}

struct BackgroundSums {
    double sum[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;

    // Rows must come in row order.
    void add_row(const RowSums& r) {
        for (int k = 0; k < 3; ++k) sum[k] += r.sum[k];
        count += r.count;
    }
};

// mean_c - mu for each channel, in double, converted once; zero when no pixel counted.
struct BackgroundOffsets {
    float off[3] = {0.0f, 0.0f, 0.0f};
};
inline BackgroundOffsets background_offsets(const BackgroundSums& s) {
    BackgroundOffsets o;
    if (s.count == 0) return o;
    const double n = static_cast<double>(s.count);
    const double mean[3] = {s.sum[0] / n, s.sum[1] / n, s.sum[2] / n};
    const double mu = (mean[0] + mean[1] + mean[2]) / 3.0;
    for (int c = 0; c < 3; ++c) o.off[c] = static_cast<float>(mean[c] - mu);
    return o;
}

inline void neutralise(float* p, float m, const BackgroundOffsets& o, float strength) {
    for (int c = 0; c < 3; ++c) p[c] = clip01(p[c] - m * o.off[c] * strength);
}

}  // namespace skyloom::px
