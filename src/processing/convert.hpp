#pragma once

#include "image.hpp"

#include <cstddef>
#include <cstdint>

namespace skyloom {

// Integer conversion of one sample: the product is formed in float and
// truncated toward zero; NaN becomes 0, and out-of-range products are clipped.
// Written without branches so that loops over it vectorise.
inline std::uint8_t sample_to_u8(float v) {
    const float p = v * 255.0f;
    const float lo = pick(p > 0.0f, p, 0.0f);
    return static_cast<std::uint8_t>(static_cast<int>(pick(lo >= 255.0f, 255.0f, lo)));
}

inline std::uint16_t sample_to_u16(float v) {
    const float p = v * 65535.0f;
    const float lo = pick(p > 0.0f, p, 0.0f);
    return static_cast<std::uint16_t>(static_cast<int>(pick(lo >= 65535.0f, 65535.0f, lo)));
}

// 8-bit red-green-blue rows, as a display surface wants them; dst rows are
// stride bytes apart.
void to_rgb8(const WorkingImage& img, std::uint8_t* dst, std::size_t stride);

// The same samples as 32-bit words 0xffRRGGBB, the layout of an opaque 32-bit
// display surface (QImage::Format_RGB32), row by row in parallel.
void to_rgb32(const WorkingImage& img, std::uint32_t* dst, std::size_t stride);

}  // namespace skyloom
