#include "synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace skyloom::synthetic {

WorkingImage star_field(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    WorkingImage img(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const float gx = static_cast<float>(c) / static_cast<float>(std::max(cols - 1, 1));
            const float dx = (static_cast<float>(c) - 0.6f * cols) / (0.25f * cols);
            const float dy = (static_cast<float>(r) - 0.4f * rows) / (0.25f * rows);
            const float neb = 0.25f * std::exp(-(dx * dx + dy * dy));
            auto& p = img.at<cv::Vec3f>(r, c);
            p[0] = 0.06f + 0.02f * gx + 0.5f * neb + noise(rng);
            p[1] = 0.07f + 0.01f * gx + 0.3f * neb + noise(rng);
            p[2] = 0.09f + 0.7f * neb + noise(rng);
        }
    const int stars = std::max(1, rows * cols / 500);
    for (int s = 0; s < stars; ++s) {
        const int r0 = static_cast<int>(u(rng) * rows), c0 = static_cast<int>(u(rng) * cols);
        const float peak = 0.6f + 0.4f * u(rng);
        const float tint = u(rng);
        for (int r = std::max(0, r0 - 3); r <= std::min(rows - 1, r0 + 3); ++r)
            for (int c = std::max(0, c0 - 3); c <= std::min(cols - 1, c0 + 3); ++c) {
                const float d2 = static_cast<float>((r - r0) * (r - r0) + (c - c0) * (c - c0));
                const float v = peak * std::exp(-d2 / 2.0f);
                auto& p = img.at<cv::Vec3f>(r, c);
                p[0] += v * (0.8f + 0.2f * tint);
                p[1] += v * 0.9f;
                p[2] += v * (1.0f - 0.2f * tint);
            }
    }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int k = 0; k < 3; ++k) img.at<cv::Vec3f>(r, c)[k] = clip01(img.at<cv::Vec3f>(r, c)[k]);
    return img;
}

}  // namespace skyloom::synthetic
