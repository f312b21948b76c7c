/*
 * Converts a float working image to 8-bit display buffers. Samples are stored blue, green, red and
 * leave in red, green, blue order. to_rgb8 fills byte rows one after another, while to_rgb32 hands
 * each row to rgb32_row through for_rgb32_rows, which splits rows into parallel tasks.
 */
#include "convert.hpp"

#include "clones.hpp"
#include "loops.hpp"

#include <algorithm>

namespace skyloom {

void to_rgb8(const WorkingImage& img, std::uint8_t* dst, std::size_t stride) {
    require_working_image(img, "to_rgb8");
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        std::uint8_t* o = dst + static_cast<std::size_t>(r) * stride;
        for (int c = 0; c < img.cols; ++c) {
            // Channel 2 goes to byte 0 and channel 0 to byte 2, swapping the stored order into red
            // first.
            o[3 * c] = sample_to_u8(p[3 * c + 2]);
            o[3 * c + 1] = sample_to_u8(p[3 * c + 1]);
            o[3 * c + 2] = sample_to_u8(p[3 * c]);
        }
    }
}

SKYLOOM_CLONES void rgb32_row(const float* p, std::uint32_t* out, int n) {
    kernels::from_line(p, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        // Channel 2 lands in bits 16 to 23 under an opaque alpha byte, so a pixel whose channel 2
        // is 1.0 and others 0 gives 0xFFFF0000.
        for (int i = i0; i < i1; ++i)
            out[i] = 0xFF000000u | (std::uint32_t{sample_to_u8(p[3 * i + 2])} << 16) |
                     (std::uint32_t{sample_to_u8(p[3 * i + 1])} << 8) | std::uint32_t{sample_to_u8(p[3 * i])};
    });
}

void to_rgb32(const WorkingImage& img, std::uint32_t* dst, std::size_t stride) {
    require_working_image(img, "to_rgb32");
    for_rgb32_rows(img, dst, stride, [](const float* src, std::uint32_t* out, int cols) { rgb32_row(src, out, cols); });
}

}  // namespace skyloom
