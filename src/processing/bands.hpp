#pragma once

// The weights made of a pixel's luminance y: the five tonal bands that colour
// balance, the curve and saturation act in, and the darkness that weights
// background neutralisation. The staged functions, the fused kernels and the
// luminance loops (kernels.hpp) all take them from here.

#include "image.hpp"
#include "settings.hpp"

#include <cmath>
#include <stdexcept>

namespace skyloom::px {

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

// The darkness weight of background neutralisation.
inline float darkness(float y) { return clip01(1.0f - 3.0f * y); }

}  // namespace skyloom::px
