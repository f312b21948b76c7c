#pragma once

#include "image.hpp"

namespace skyloom {

// Per-pixel weight of the chosen luminance band (a TonalBand id, or -1 for
// Mid), from the luminance of img itself.
Mask get_tonal_mask(const WorkingImage& img, int color_mode);

}  // namespace skyloom
