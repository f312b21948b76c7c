#pragma once

// Loops of the fused pipeline over runs of n pixels (interleaved blue, green,
// red where three samples are meant). Each one applies a function of
// pixel_ops.hpp, the same that the staged pipeline applies; they only exist so
// that the compiler can vectorise them (with a wider instruction set where the
// processor has one) without changing a result.

#include "pixel_ops.hpp"

#include <cstddef>
#include <cstdint>

namespace skyloom::kernels {

// An unsigned key that orders floats as < does (except that -0 sorts before +0).
inline std::uint32_t order_key(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    const std::uint32_t flip = static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u;
    return u ^ flip;
}
inline float from_order_key(std::uint32_t k) {
    const std::uint32_t u = (k & 0x80000000u) ? (k ^ 0x80000000u) : ~k;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Adds one to hist[order_key >> 16] for every sample that is a number; returns
// how many were counted.
std::size_t histogram_high(const float* y, int n, std::uint32_t* hist);
// For the samples whose key's high half is high0 (or high1), adds one to
// low0 (or low1) at the key's low half.
void histogram_low(const float* y, int n, std::uint32_t high0, std::uint32_t high1, std::uint32_t* low0,
                   std::uint32_t* low1);
// core = 1 where y, in double, is above t, else 0. Returns whether any is 1.
bool cores(const float* y, int n, double t, float* core);

void band_weights(int band, const float* y, float* w, int n);
void starless(const float* x, const float* m, float* sl, int n);
void split(const float* x, const float* m, float* sl, float* st, int n);
void shift_colors(float* p, const float* w, int n, const px::ColorScalars& k);
void curve_master(float* p, const float* w, int n, float contrast);
void lum_ratios(const float* y, float* ratio, int n, float inv_gamma);
void curve_lum(float* p, const float* ratio, const float* w, int n);
void channel_curves(const float* p, int target, float* curved, int n, float inv_gamma);
void curve_channel(float* p, int target, const float* curved, const float* w, int n);
void scale_saturations(float* hsv, const float* w, int n, float sat);
void darkness_weights(const float* y, float* m, int n);
void neutralise(float* p, const float* m, int n, const px::BackgroundOffsets& o, float strength);
void greys(float* p, const float* y, int n);
void stars(const float* x, const float* m, float* st, int n);
// out = recombine(sl, star_sample(x, m)), the stars made here from x and m.
void recombine_split(const float* sl, const float* x, const float* m, float* out, int n);
void recombine_split_in_place(float* p, const float* x, const float* m, int n);
// out = recombine(sl, st).
void recombine(const float* sl, const float* st, float* out, int n);
void recombine_in_place(float* p, const float* st, int n);

}  // namespace skyloom::kernels
