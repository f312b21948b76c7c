#pragma once

// The per-pixel arithmetic of the pipeline, shared by the staged functions
// (one whole-image pass per step) and the fused passes of process. Everything
// here is float; factors reach it already converted once from double (the
// *_scalars helpers). Choices between samples go through pick(), so loops over
// these functions vectorise without any change in the result.
//
// A pixel whose luminance is not a number (a sample that is NaN) has a NaN
// weight in every band and in the darkness of background neutralisation.
// Every weighted formula then selects the pixel's own samples instead of
// computing with that weight, so its samples that are numbers pass through
// the stages, the star mask and desaturation as they came.

#include "image.hpp"
#include "settings.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace skyloom::px {

// Whether the luminance of the blue-green-red pixel p is not a number, by
// whichever order and fusing its three products are summed: a sample is NaN,
// or infinities of both signs meet.
inline bool lacks_luminance(const float* p) {
    const float inf = std::numeric_limits<float>::infinity();
    const bool nan = p[0] != p[0] || p[1] != p[1] || p[2] != p[2];
    const bool up = p[0] == inf || p[1] == inf || p[2] == inf;
    const bool down = p[0] == -inf || p[1] == -inf || p[2] == -inf;
    return nan || (up && down);
}

// The mask value of a pixel, given whether its luminance is a number: the
// star mask claims no pixel without one.
inline float star_weight(bool has_luminance, float m) { return pick(has_luminance, m, 0.0f); }

// What a weighted formula gives at weight w: its result, or, at a weight that
// is not a number, the sample x as it was.
inline float weighted(float w, float x, float result) { return pick(w != w, x, result); }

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

// Desaturated stars: every channel takes the star pixel's luminance y; a
// star pixel without one keeps its samples.
inline float grey_sample(float s, float y) { return weighted(y, s, y); }
inline void grey_pixel(float* p, float y) {
    for (int k = 0; k < 3; ++k) p[k] = grey_sample(p[k], y);
}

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

inline float shift_sample(float x, float w, float k) { return weighted(w, x, clip01(x + w * k)); }

// p is one blue-green-red pixel.
inline void shift_color(float* p, float w, const ColorScalars& k) {
    p[0] = shift_sample(p[0], w, k.b);
    p[1] = shift_sample(p[1], w, k.g);
    p[2] = shift_sample(p[2], w, k.r);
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
inline float blend(float x, float c, float w) { return weighted(w, x, clip01(x * (1.0f - w) + c * w)); }

// The channel a single-channel curve mode (R, G, B) acts on.
inline int curve_channel(int mode) { return mode == curve_r ? 2 : mode == curve_g ? 1 : 0; }

// One sample x with band weight w, per curve mode. The L and single-channel
// modes take their power (ratio = lum_ratio(Y), curved = gamma_curve of the
// target sample) ready-made. In the single-channel modes only the target
// channel is curved; the others are blended with themselves.
inline float curve_master_sample(float x, float w, float contrast) { return blend(x, s_curve(x, contrast), w); }
inline float curve_lum_sample(float x, float ratio, float w) { return blend(x, x * ratio, w); }
inline float curve_target_sample(float x, float curved, float w) { return blend(x, curved, w); }
inline float curve_other_sample(float x, float w) { return blend(x, x, w); }

// The same for one blue-green-red pixel p.
inline void curve_master_pixel(float* p, float w, float contrast) {
    for (int c = 0; c < 3; ++c) p[c] = curve_master_sample(p[c], w, contrast);
}
inline void curve_lum_pixel(float* p, float ratio, float w) {
    for (int c = 0; c < 3; ++c) p[c] = curve_lum_sample(p[c], ratio, w);
}
inline void curve_channel_pixel(float* p, int target, float curved, float w) {
    for (int c = 0; c < 3; ++c) p[c] = c == target ? curve_target_sample(p[c], curved, w) : curve_other_sample(p[c], w);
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
// The HSV round trip changes every channel of a pixel with a NaN sample;
// such a pixel (weight NaN) keeps its blue-green-red samples x instead.
inline float saturated_sample(float x, float out, float w) { return weighted(w, x, out); }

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

// The row's channels are b, g and r, `stride` floats from pixel to pixel (3
// for a blue-green-red row, 1 for separate planes); m is the darkness weight.
// The eight partial sums are the lanes of one vector, so that this vectorises
// where the processor allows; lane l adds up pixels l, l + 8, l + 16, ... in
// order, exactly as a loop over the pixels would.
[[gnu::always_inline]] inline RowSums background_row_sums(const float* b, const float* g, const float* r,
                                                          std::ptrdiff_t stride, const float* m, int n) {
    typedef float f8 __attribute__((vector_size(32)));
    typedef double d8 __attribute__((vector_size(64)));
    typedef std::int32_t i8 __attribute__((vector_size(32)));
    const float* ch[3] = {b, g, r};
    d8 part[3] = {};
    i8 counted = {};
    const i8 magnitude = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    const float big = std::numeric_limits<float>::max();
    const i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    auto add = [&](const f8& w, f8* q, int lanes) {
        i8 ok = lane < lanes;
        for (int k = 0; k < 3; ++k) {
            q[k] = q[k] * w;
            const f8 size = reinterpret_cast<f8>(reinterpret_cast<i8>(q[k]) & magnitude);
            ok &= size <= big;
        }
        for (int k = 0; k < 3; ++k) {
            // Adding +0 leaves a partial sum exactly as it was.
            const f8 kept = reinterpret_cast<f8>(reinterpret_cast<i8>(q[k]) & ok);
            part[k] += __builtin_convertvector(kept, d8);
        }
        counted -= ok;  // a true lane is -1
    };
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        f8 w, q[3];
        if (stride == 1) {
            std::memcpy(&w, m + c, sizeof w);
            for (int k = 0; k < 3; ++k) std::memcpy(&q[k], ch[k] + c, sizeof q[k]);
        } else {
            for (int l = 0; l < 8; ++l) {
                w[l] = m[c + l];
                for (int k = 0; k < 3; ++k) q[k][l] = ch[k][(c + l) * stride];
            }
        }
        add(w, q, 8);
    }
    if (c < n) {
        // The last block's lanes beyond the row are left out.
        f8 w = {}, q[3] = {};
        for (int l = 0; c + l < n; ++l) {
            w[l] = m[c + l];
            for (int k = 0; k < 3; ++k) q[k][l] = ch[k][(c + l) * stride];
        }
        add(w, q, n - c);
    }
    RowSums s;
    for (int k = 0; k < 3; ++k) {
        const d8 p = part[k];
        s.sum[k] = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    }
    s.count = 0;
    for (int l = 0; l < 8; ++l) s.count += static_cast<std::size_t>(counted[l]);
    return s;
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

inline float neutralise_sample(float x, float m, float off, float strength) {
    return weighted(m, x, clip01(x - m * off * strength));
}

inline void neutralise(float* p, float m, const BackgroundOffsets& o, float strength) {
    for (int c = 0; c < 3; ++c) p[c] = neutralise_sample(p[c], m, o.off[c], strength);
}

}  // namespace skyloom::px
