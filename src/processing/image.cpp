/*
 * Out-of-line helpers on working images: grey luminance through cvtColor, an in-place 0-1 clip,
 * and a type check that throws.
 */
#include "image.hpp"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>

namespace skyloom {

Mask luminance(const WorkingImage& img) {
    Mask y;
    cv::cvtColor(img, y, cv::COLOR_BGR2GRAY);
    return y;
}

void clip_in_place(cv::Mat& img) {
    CV_Assert(img.depth() == CV_32F);
    // Samples per row; each row is reached through ptr, so a matrix with padded rows is clipped
    // correctly.
    const int n = img.cols * img.channels();
    for (int r = 0; r < img.rows; ++r) {
        float* p = img.ptr<float>(r);
        for (int i = 0; i < n; ++i) p[i] = clip01(p[i]);
    }
}

void require_working_image(const WorkingImage& img, const char* who) {
    if (img.empty() || img.type() != CV_32FC3)
        throw std::invalid_argument(std::string(who) + ": expected a non-empty 3-channel float image");
}

}  // namespace skyloom
