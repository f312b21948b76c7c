#include "conversions.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/clones.hpp"
#include "../processing/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace skyloom {

namespace {

// Calls body(r0, r1) for stripes of rows of about 64 K pixels, on all threads.
template <class Body>
void by_stripes(const cv::Mat& img, Body body) {
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        body(range.start * rows_per_task, std::min(img.rows, range.end * rows_per_task));
    });
}

template <class T, int Channels>
void decoded_rows(const cv::Mat& raw, WorkingImage& img, float scale) {
    by_stripes(raw, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const T* s = raw.ptr<T>(r);
            float* p = img.ptr<float>(r);
            for (int c = 0; c < raw.cols; ++c, s += Channels, p += 3) {
                if constexpr (Channels < 3) {
                    p[0] = p[1] = p[2] = static_cast<float>(s[0]) / scale;
                } else {
                    p[0] = static_cast<float>(s[0]) / scale;
                    p[1] = static_cast<float>(s[1]) / scale;
                    p[2] = static_cast<float>(s[2]) / scale;
                }
            }
        }
    });
}

template <class T>
void decoded_rows(const cv::Mat& raw, WorkingImage& img, float scale) {
    switch (raw.channels()) {
    case 1: decoded_rows<T, 1>(raw, img, scale); break;
    case 2: decoded_rows<T, 2>(raw, img, scale); break;
    case 3: decoded_rows<T, 3>(raw, img, scale); break;
    default: decoded_rows<T, 4>(raw, img, scale); break;
    }
}

// One plain function per type, so that each loop inlines its conversion and
// vectorises (multiversioned functions cannot be templates for every compiler).
SKYLOOM_CLONES void u8_rows(const float* p, std::uint8_t* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = sample_to_u8(p[i]);
}

SKYLOOM_CLONES void u16_rows(const float* p, std::uint16_t* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = sample_to_u16(p[i]);
}

template <class T>
cv::Mat to_integers(const WorkingImage& img, int type, void (*rows)(const float*, T*, int)) {
    require_working_image(img, "to_integers");
    cv::Mat out = pool::make(img.rows, img.cols, type);
    const int n = img.cols * 3;
    by_stripes(img, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) rows(img.ptr<float>(r), out.ptr<T>(r), n);
    });
    return out;
}

}  // namespace

WorkingImage working_from_decoded(const cv::Mat& raw) {
    CV_Assert(raw.channels() >= 1 && raw.channels() <= 4);
    // A true float division, so that saving multiplies back to the same code.
    const float scale = raw.depth() == CV_16U ? 65535.0f : 255.0f;
    WorkingImage img = pool::make(raw.rows, raw.cols, CV_32FC3);
    switch (raw.depth()) {
    case CV_8U: decoded_rows<std::uint8_t>(raw, img, scale); break;
    case CV_16U: decoded_rows<std::uint16_t>(raw, img, scale); break;
    case CV_32F: decoded_rows<float>(raw, img, scale); break;
    default: {  // rare depths take OpenCV's conversion to float first
        cv::Mat f;
        raw.convertTo(f, CV_32F);
        decoded_rows<float>(f, img, scale);
    }
    }
    return img;
}

cv::Mat to_u8(const WorkingImage& img) { return to_integers<std::uint8_t>(img, CV_8UC3, u8_rows); }

cv::Mat to_u16(const WorkingImage& img) { return to_integers<std::uint16_t>(img, CV_16UC3, u16_rows); }

void to_big_endian_planes(const WorkingImage& img, std::uint32_t* out) {
    require_working_image(img, "to_big_endian_planes");
    const std::size_t cols = static_cast<std::size_t>(img.cols);
    const std::size_t plane = cols * static_cast<std::size_t>(img.rows);
    by_stripes(img, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* p = img.ptr<float>(r);
            std::uint32_t* red = out + static_cast<std::size_t>(r) * cols;
            std::uint32_t* green = red + plane;
            std::uint32_t* blue = green + plane;
            for (std::size_t c = 0; c < cols; ++c) {
                std::uint32_t u[3];
                if constexpr (std::endian::native == std::endian::big) {
                    std::memcpy(u, p + 3 * c, sizeof u);
                    blue[c] = u[0], green[c] = u[1], red[c] = u[2];
                    continue;
                }
                std::memcpy(u, p + 3 * c, sizeof u);
                blue[c] = __builtin_bswap32(u[0]);
                green[c] = __builtin_bswap32(u[1]);
                red[c] = __builtin_bswap32(u[2]);
            }
        }
    });
}

}  // namespace skyloom
