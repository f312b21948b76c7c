#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>

namespace skyloom {

// height x width x 3 float samples, channels blue, green, red; nominal range 0-1.
using WorkingImage = cv::Mat;
// height x width, one float weight per pixel.
using Mask = cv::Mat;

// The bits of a when c holds, else those of b, without a branch: loops made
// of these choices vectorise, and the result is the same either way.
inline float pick(bool c, float a, float b) {
    std::uint32_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
    const std::uint32_t r = (ua & m) | (ub & ~m);
    float f;
    std::memcpy(&f, &r, sizeof f);
    return f;
}

// NaN passes through unchanged on purpose: it stays visible as "no data"
// until the integer conversions turn it into 0.
inline float clip01(float v) {
    const float lo = pick(v < 0.0f, 0.0f, v);
    return pick(lo > 1.0f, 1.0f, lo);
}

// Y = 0.299 R + 0.587 G + 0.114 B, exactly as cvtColor(COLOR_BGR2GRAY) computes it.
Mask luminance(const WorkingImage& img);

// Clips every sample of a float image to 0-1 in place.
void clip_in_place(cv::Mat& img);

// Whether img's memory is its owner's and held by this matrix alone, so that
// nothing else can still read it or write it.
inline bool held_alone(const cv::Mat& img) {
    return img.u && img.u->refcount == 1 && !(img.u->flags & cv::UMatData::USER_ALLOCATED);
}

// Throws std::invalid_argument unless img is a non-empty CV_32FC3 matrix.
void require_working_image(const WorkingImage& img, const char* who);

}  // namespace skyloom
