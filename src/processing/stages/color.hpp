#pragma once

// Colour balance: each channel of the pixels in the tonal band shifted by its
// slider's factor, weighted by the band.

#include "../pixel.hpp"
#include "../settings.hpp"
#include "../stage.hpp"

namespace skyloom {

namespace px {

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

}  // namespace px

// The whole-image stage: may modify img in place, returns its result.
WorkingImage apply_color(WorkingImage& img, const ProcessingSettings& settings);
// The same in the form of the table's rows; colour balance reports nothing.
WorkingImage apply_color_stage(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

namespace kernels {
// On every pixel: the shift costs less than finding the blocks it would keep.
void shift_planes(float* b, float* g, float* r, const float* w, int n, const px::ColorScalars& k);
}  // namespace kernels

namespace fused {
void color_chunk(const ProcessingSettings& s, const Chunk& c);
}  // namespace fused

inline constexpr StageSpec color_stage{
    Stage::color, "apply_color", &ProcessingSettings::enable_color, false, nullptr, true, nullptr, false,
    apply_color_stage, fused::color_chunk};

}  // namespace skyloom
