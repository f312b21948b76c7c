#pragma once

#include "image.hpp"

#include <cstddef>
#include <cstdint>

namespace skyloom {

// Integer conversion of one sample: the product is formed in float and
// truncated toward zero; NaN becomes 0, and out-of-range products are clipped.
inline std::uint8_t sample_to_u8(float v) {
    const float p = v * 255.0f;
    if (!(p > 0.0f)) return 0;
    if (p >= 255.0f) return 255;
    return static_cast<std::uint8_t>(p);
}

inline std::uint16_t sample_to_u16(float v) {
    const float p = v * 65535.0f;
    if (!(p > 0.0f)) return 0;
    if (p >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(p);
}

// 8-bit red-green-blue rows, as a display surface wants them; dst rows are
// stride bytes apart.
void to_rgb8(const WorkingImage& img, std::uint8_t* dst, std::size_t stride);

}  // namespace skyloom
