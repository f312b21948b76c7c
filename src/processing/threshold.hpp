#pragma once

// The fused pipeline's first pass: the star threshold (the luminance's
// percentile, selected exactly among the few brightest samples gathered as
// the image is read) and the cores above it, which star_mask.cpp blurs.

#include "core_blur.hpp"
#include "image.hpp"

#include <limits>
#include <vector>

namespace skyloom::fused {

// The threshold, and the cores: the pixels whose luminance (in double) is above it.
struct StarCores {
    double t = std::numeric_limits<double>::quiet_NaN();
    std::vector<core_blur::Core> cores;  // by row, then column
    bool voids = false;                  // some pixel's luminance is not a number
};

// The luminance of img (as luminance() gives it) and its cores, in one pass
// over the image; the luminance is not kept.
StarCores star_cores(const WorkingImage& img);

}  // namespace skyloom::fused

namespace skyloom {

// The percentile get_star_mask thresholds at, by linear interpolation between
// order statistics; NaN samples are skipped. Returns NaN when no sample is a number.
double star_threshold(const Mask& y);

}  // namespace skyloom
