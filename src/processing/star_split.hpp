#pragma once

// The star split and the recombination, per sample: the star-free layer
// that the stages adjust, the star layer they leave alone (or turn grey),
// and the two added back. Both pipelines take them from here.

#include "image.hpp"
#include "pixel.hpp"

#include <limits>

namespace skyloom::px {

// The mask value of a pixel, given whether its luminance is a number: the
// star mask claims no pixel without one.
inline float star_weight(bool has_luminance, float m) { return pick(has_luminance, m, 0.0f); }

// starless = x (1 - w), stars = x w; the mask value w weights all three channels.
inline float starless_sample(float x, float w) { return x * (1.0f - w); }
inline float star_sample(float x, float w) { return x * w; }

inline void split_pixel(const float* x, float w, float* starless, float* stars) {
    for (int k = 0; k < 3; ++k) {
        starless[k] = starless_sample(x[k], w);
        stars[k] = star_sample(x[k], w);
    }
}

// Desaturated stars: every channel takes the star pixel's luminance y; a
// star pixel without one keeps its samples.
inline float grey_sample(float s, float y) { return weighted(y, s, y); }
inline void grey_pixel(float* p, float y) {
    for (int k = 0; k < 3; ++k) p[k] = grey_sample(p[k], y);
}

// The two layers added back together, clipped. A sample that is not a number
// leaves as the one quiet NaN: which NaN an operation passes on when it meets
// two can depend on the order the compiler gave its operands, and the result
// should not.
inline float recombine(float starless, float star) {
    const float v = clip01(starless + star);
    return pick(v != v, std::numeric_limits<float>::quiet_NaN(), v);
}

}  // namespace skyloom::px
