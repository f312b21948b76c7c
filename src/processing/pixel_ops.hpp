#pragma once

// The per-pixel arithmetic of the adjustment stages, shared by the whole-image
// stage functions and any loop that fuses them. Everything here is float;
// factors reach it already converted once from double (the *_scalars helpers).

#include "image.hpp"
#include "settings.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace skyloom::px {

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

// p is one blue-green-red pixel, y its luminance, w its band weight; mode is a
// CurveTarget id (0-4).
inline void curve_pixel(float* p, float y, float w, int mode, const CurveScalars& k) {
    switch (mode) {
    case curve_master:
        for (int c = 0; c < 3; ++c) p[c] = blend(p[c], s_curve(p[c], k.contrast), w);
        return;
    case curve_lum: {
        const float ratio = lum_ratio(y, k.inv_gamma);
        for (int c = 0; c < 3; ++c) p[c] = blend(p[c], p[c] * ratio, w);
        return;
    }
    default: {
        // Only the target channel is curved; the others are blended with themselves.
        const int target = mode == curve_r ? 2 : mode == curve_g ? 1 : 0;
        for (int c = 0; c < 3; ++c) p[c] = blend(p[c], c == target ? gamma_curve(p[c], k.inv_gamma) : p[c], w);
        return;
    }
    }
}

// ---- saturation (on the S of an HSV pixel)

inline float scale_saturation(float s, float w, float sat) { return s * (1.0f - w) + (s * sat) * w; }

// ---- background neutralisation

inline float darkness(float y) { return clip01(1.0f - 3.0f * y); }

// Per-channel sums of sample x darkness, in double. A pixel whose products
// are not all finite (a NaN sample, or an infinite one) holds no usable
// background and is left out of both the sums and the count, so that it can
// neither turn the means into NaN nor dilute them.
struct BackgroundSums {
    double sum[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;

    void add(const float* p, float m) {
        const float q0 = p[0] * m, q1 = p[1] * m, q2 = p[2] * m;
        if (!std::isfinite(q0) || !std::isfinite(q1) || !std::isfinite(q2)) return;
        sum[0] += q0;
        sum[1] += q1;
        sum[2] += q2;
        ++count;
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
