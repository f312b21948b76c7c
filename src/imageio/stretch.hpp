#pragma once

namespace skyloom::fits {

// One sample of the stretch to 0-1: lo is the smallest sample, hi the largest
// minus lo. Division only when hi is positive, so a constant image becomes 0.
inline float stretch(float x, float lo, float hi) {
    const float s = x - lo;
    return hi > 0.0f ? s / hi : s;
}

// The same, for images whose range does not fit in a float.
inline float stretch_wide(float x, float lo, double range) {
    return static_cast<float>((static_cast<double>(x) - lo) / range);
}

}  // namespace skyloom::fits
