#pragma once

// What every per-pixel formula shares: whether a pixel has a luminance, and
// what a weighted formula gives where the weight is not a number.
//
// A pixel whose luminance is not a number (a sample that is NaN) has a NaN
// weight in every band and in the darkness of background neutralisation.
// Every weighted formula then selects the pixel's own samples instead of
// computing with that weight, so its samples that are numbers pass through
// the stages, the star mask and desaturation as they came.
//
// Everything here and in the formulas built on it is float; factors reach
// them already converted once from double (the stages' *_scalars helpers).
// Choices between samples go through pick(), so loops over these functions
// vectorise without any change in the result.

#include "image.hpp"

#include <limits>

namespace skyloom::px {

// Whether the luminance of the blue-green-red pixel p is not a number, by
// whichever order and fusing its three products are summed: a sample is NaN,
// or infinities of both signs meet.
inline bool lacks_luminance(const float* p) {
    const float inf = std::numeric_limits<float>::infinity();
    const bool nan = p[0] != p[0] || p[1] != p[1] || p[2] != p[2];
    const bool up = p[0] == inf || p[1] == inf || p[2] == inf;
    const bool down = p[0] == -inf || p[1] == -inf || p[2] == -inf;
    return nan || (up && down);
}

// What a weighted formula gives at weight w: its result, or, at a weight that
// is not a number, the sample x as it was.
inline float weighted(float w, float x, float result) { return pick(w != w, x, result); }

}  // namespace skyloom::px
