#pragma once

// The luminance of luminance() (cvtColor with COLOR_BGR2GRAY on float data),
// reproduced pixel by pixel so that the fused pipeline can compute it on
// planes of its own instead of converting whole rows back for OpenCV.
//
// OpenCV works along a row in vectors of SIMD lanes and finishes it with
// scalar code, and the two can round differently: on an AVX2 machine it
// computes fma(R, 0.299, fma(G, 0.587, B * 0.114)) in the vectors and
// fma(R, 0.299, fma(B, 0.114, G * 0.587)) at the end of the row. Which of the
// possible orders of the three products each part uses, and the shape of the
// row, is fitted once per process by the harness of fit.hpp. When no
// candidate fits, the model is not usable and the callers fall back to
// cvtColor.

#include "fit.hpp"

#include <cmath>
#include <cstdint>

namespace skyloom::luma {

// How three products b*0.114, g*0.587, r*0.299 (written B, G, R) are summed:
// `first` and `second` are added (or `second` fused onto `first`), then
// `third` is added (or fused) last.
struct Formula {
    std::uint8_t first, second, third;  // channel indices 0 blue, 1 green, 2 red
    bool fuse_second, fuse_third;
};

// Pixels [0, body_end(w)) of a row of w take `body`, the rest `tail`.
using Model = fit::Fit<Formula>;

// The call the model stands in for, as the line on falling back names it.
inline constexpr char name[] = "cvtColor's luminance";

// The model of this process's OpenCV, found on first use.
const Model& model();

// For tests: ignore the model and make callers use cvtColor (or stop doing so).
void set_disabled(bool disabled);

inline float product(int channel, float v) {
    return channel == 0 ? v * 0.114f : channel == 1 ? v * 0.587f : v * 0.299f;
}
inline float coefficient(int channel) { return channel == 0 ? 0.114f : channel == 1 ? 0.587f : 0.299f; }

// One blue-green-red pixel's luminance by formula f.
inline float of_pixel(const Formula& f, const float* bgr) {
    float s = product(f.first, bgr[f.first]);
    s = f.fuse_second ? std::fma(bgr[f.second], coefficient(f.second), s) : s + product(f.second, bgr[f.second]);
    s = f.fuse_third ? std::fma(bgr[f.third], coefficient(f.third), s) : s + product(f.third, bgr[f.third]);
    return s;
}

}  // namespace skyloom::luma
