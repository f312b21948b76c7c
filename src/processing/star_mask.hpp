#pragma once

// The star mask of the fused pipeline, strip by strip: the cores that
// threshold.cpp found, blurred as GaussianBlur blurs the whole core image
// (by the model of core_blur.hpp, or by GaussianBlur itself on the strip and
// the halo of rows around it).

#include "core_blur.hpp"
#include "image.hpp"
#include "threshold.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace skyloom::fused {

// Rows [r0, r1) of the blurred cores into dst (step floats apart), which
// holds zeros except for the runs listed in `written`; on return, `written`
// lists the runs that are not zero now.
void blur_strip(const StarCores& sc, const core_blur::Model* model, int rows, int cols, int r0, int r1, float* dst,
                std::size_t step, std::vector<core_blur::Written>& written);

// The input pixels of row r, or null for a row known to hold none whose
// luminance is not a number.
using InputRow = std::function<const float*(int r)>;

// Sets the mask to +0, within the written runs of rows [r0, ...) of dst, at
// the input pixels whose luminance is not a number, as staged::get_star_mask
// does; a no-op unless sc saw such a pixel.
void clear_voids(const StarCores& sc, const InputRow& row, int r0, float* dst, std::size_t step,
                 const std::vector<core_blur::Written>& written);

}  // namespace skyloom::fused

namespace skyloom {

// Soft mask of the pixels brighter than the 99.85th luminance percentile.
Mask get_star_mask(const WorkingImage& img);

}  // namespace skyloom
