#pragma once

// Saturation in the band: the S of each pixel's HSV form scaled by the
// factor, weighted by the band, and the pixel converted back.

#include "../hsv.hpp"
#include "../pixel.hpp"
#include "../settings.hpp"
#include "../stage.hpp"

namespace skyloom {

namespace px {

inline float scale_saturation(float s, float w, float sat) { return s * (1.0f - w) + (s * sat) * w; }
// The HSV round trip changes every channel of a pixel with a NaN sample;
// such a pixel (weight NaN) keeps its blue-green-red samples x instead.
inline float saturated_sample(float x, float out, float w) { return weighted(w, x, out); }

}  // namespace px

// The whole-image stage: may modify img in place, returns its result.
WorkingImage apply_saturation(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

namespace kernels {
// On interleaved HSV pixels.
void scale_saturations(float* hsv, const float* w, int n, float sat);
// The saturated blue-green-red pixels bgr back into the planes, except where
// the weight is not a number (the planes keep their samples there).
void deinterleave_saturated(const float* bgr, const float* w, float* b, float* g, float* r, int n);
// True when every sample is finite and below hsv::limit in magnitude.
bool in_hsv_range(const float* b, const float* g, const float* r, int n);
// The saturation stage on planes: to HSV, the scaled saturation, back, each
// way by one formula of the model.
void saturate_planes(const hsv::Forward& to, const hsv::Inverse& back, float* b, float* g, float* r, const float* w,
                     int n, float sat);
}  // namespace kernels

namespace fused {
void saturation_chunk(const ProcessingSettings& s, const Chunk& c);
}  // namespace fused

inline constexpr StageSpec saturation_stage{
    Stage::saturation, "apply_saturation", &ProcessingSettings::enable_sat, true, &ProcessingSettings::sat, true,
    nullptr, false, apply_saturation, fused::saturation_chunk};

}  // namespace skyloom
