#pragma once

// The tonal curve in the band: a contrast S-curve on all channels (M), or a
// gamma on the luminance (L) or on one channel (R, G, B).

#include "../pixel.hpp"
#include "../settings.hpp"
#include "../stage.hpp"

#include <cmath>
#include <cstdint>

namespace skyloom {

namespace px {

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

}  // namespace px

// The whole-image stage: may modify img in place, returns its result.
WorkingImage apply_curve(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

// Refuses a curve target that is not one of the five.
void check_curve_target(const ProcessingSettings& s);

namespace kernels {
// Over the active blocks (active_blocks) only.
void curve_master_planes(float* b, float* g, float* r, const float* w, const std::uint8_t* active, int n, float contrast);
void lum_ratios(const float* y, float* ratio, const std::uint8_t* active, int n, float inv_gamma);
void curve_lum_planes(float* b, float* g, float* r, const float* ratio, const float* w, const std::uint8_t* active, int n);
void gamma_plane(const float* p, float* curved, const std::uint8_t* active, int n, float inv_gamma);
void curve_target_plane(float* p, const float* curved, const float* w, const std::uint8_t* active, int n);
void curve_other_plane(float* p, const float* w, const std::uint8_t* active, int n);
}  // namespace kernels

namespace fused {
void curve_chunk(const ProcessingSettings& s, const Chunk& c);
}  // namespace fused

inline constexpr StageSpec curve_stage{
    Stage::curve, "apply_curve", &ProcessingSettings::enable_curve, true, &ProcessingSettings::gamma, true,
    check_curve_target, false, apply_curve, fused::curve_chunk};

}  // namespace skyloom
