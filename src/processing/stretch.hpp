#pragma once

// The automatic stretch of linear data: one midtones transfer function, its
// shadows point and midtones balance found from the image's own statistics.
// The preview draws through it and the committed step applies it; both call
// stretch_sample, so the two can never differ.

#include "image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace skyloom {

struct StretchParams {
    // Per channel, blue, green, red, in double: the median of the finite
    // samples and the median of their absolute deviation from it.
    std::array<double, 3> median{}, mad{};
    double c0 = 0.0;  // shadows point
    double m = 0.0;   // midtones balance
    // False when m is not strictly between 0 and 1 (or the image holds no
    // finite sample, or c0 reaches 1): the stretch then leaves samples alone.
    bool valid = false;
};

// MTF(x; m) = (m - 1) x / ((2m - 1) x - m), in double.
double midtones_transfer(double x, double m);

// The parameters from all finite samples of img, channels linked. Exact
// order statistics, the same for any number of threads.
StretchParams stretch_params(const WorkingImage& img);

// The parameters as they meet the samples: each derived in double, then
// converted once to float.
struct StretchCoefficients {
    float c0, range;   // c0 and 1 - c0
    float a, b, m;     // m - 1, 2m - 1, m
    bool operator==(const StretchCoefficients&) const = default;
};
StretchCoefficients stretch_coefficients(const StretchParams& p);

// One sample: MTF(clip((x - c0) / (1 - c0), 0, 1); m) in float. NaN stays NaN.
inline float stretch_sample(float x, const StretchCoefficients& k) {
    const float t = clip01((x - k.c0) / k.range);
    return (k.a * t) / (k.b * t - k.m);
}

// A new image with every sample stretched; a copy of img when p is not valid.
WorkingImage apply_stretch(const WorkingImage& img, const StretchParams& p);

// to_rgb32 of the stretched samples, for a view through the stretch.
void to_rgb32_stretched(const WorkingImage& img, std::uint32_t* dst, std::size_t stride, const StretchCoefficients& k);

// The committed step as a FITS HISTORY line names it.
std::string stretch_description(const StretchParams& p);

}  // namespace skyloom
