#pragma once

#include "image.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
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

// One row of 8-bit samples packed as 0xffRRGGBB words.
void rgb32_row(const float* p, std::uint32_t* out, int n);

// row(src, out, cols) for each row of img into 32-bit dst rows stride bytes
// apart, in parallel tasks of about 64 K pixels: how every conversion for the
// display splits its work.
template <class Row>
void for_rgb32_rows(const WorkingImage& img, std::uint32_t* dst, std::size_t stride, Row row) {
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    auto* base = reinterpret_cast<std::uint8_t*>(dst);
    cv::parallel_for_(
        cv::Range(0, tasks),
        [&](const cv::Range& range) {
            for (int r = range.start * rows_per_task; r < std::min(img.rows, range.end * rows_per_task); ++r)
                row(img.ptr<float>(r), reinterpret_cast<std::uint32_t*>(base + static_cast<std::size_t>(r) * stride), img.cols);
        },
        tasks);
}

}  // namespace skyloom
