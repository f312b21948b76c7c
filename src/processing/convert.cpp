#include "convert.hpp"

#include "kernels.hpp"

#include <algorithm>

namespace skyloom {

void to_rgb8(const WorkingImage& img, std::uint8_t* dst, std::size_t stride) {
    require_working_image(img, "to_rgb8");
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        std::uint8_t* o = dst + static_cast<std::size_t>(r) * stride;
        for (int c = 0; c < img.cols; ++c) {
            o[3 * c] = sample_to_u8(p[3 * c + 2]);
            o[3 * c + 1] = sample_to_u8(p[3 * c + 1]);
            o[3 * c + 2] = sample_to_u8(p[3 * c]);
        }
    }
}

void to_rgb32(const WorkingImage& img, std::uint32_t* dst, std::size_t stride) {
    require_working_image(img, "to_rgb32");
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    auto* base = reinterpret_cast<std::uint8_t*>(dst);
    cv::parallel_for_(
        cv::Range(0, tasks),
        [&](const cv::Range& range) {
            for (int r = range.start * rows_per_task; r < std::min(img.rows, range.end * rows_per_task); ++r)
                kernels::rgb32_row(img.ptr<float>(r), reinterpret_cast<std::uint32_t*>(base + static_cast<std::size_t>(r) * stride),
                                   img.cols);
        },
        tasks);
}

}  // namespace skyloom
