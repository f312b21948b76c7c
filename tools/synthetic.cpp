/*
 * Builds synthetic three-channel float images, clipped to 0-1, for tools and benchmarks.
 * star_field works serially from a single mt19937 stream: a background with a horizontal gradient
 * and one Gaussian nebula, then small star patches added on top, then a clipping pass. night_sky
 * fills rows in parallel, giving each row its own splitmix64 stream seeded from the seed and row
 * index, so the samples do not depend on which thread runs a row. Its stars are then added
 * serially from a separate stream, and a final parallel pass clips.
 */
#include "synthetic.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace skyloom::synthetic {

WorkingImage star_field(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    WorkingImage img(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // gx runs from 0 at the first column to 1 at the last; the max keeps a one-column
            // image from dividing by zero.
            const float gx = static_cast<float>(c) / static_cast<float>(std::max(cols - 1, 1));
            // The nebula is centred 60 % across and 40 % down, with a quarter of the width and
            // height as its scale. At the centre neb is 0.25, and one scale unit away it is about
            // 0.09.
            const float dx = (static_cast<float>(c) - 0.6f * cols) / (0.25f * cols);
            const float dy = (static_cast<float>(r) - 0.4f * rows) / (0.25f * rows);
            const float neb = 0.25f * std::exp(-(dx * dx + dy * dy));
            auto& p = img.at<cv::Vec3f>(r, c);
            p[0] = 0.06f + 0.02f * gx + 0.5f * neb + noise(rng);
            p[1] = 0.07f + 0.01f * gx + 0.3f * neb + noise(rng);
            p[2] = 0.09f + 0.7f * neb + noise(rng);
        }
    // One star per 500 pixels, at least one; 720 by 960 gives 1382 stars.
    const int stars = std::max(1, rows * cols / 500);
    for (int s = 0; s < stars; ++s) {
        const int r0 = static_cast<int>(u(rng) * rows), c0 = static_cast<int>(u(rng) * cols);
        const float peak = 0.6f + 0.4f * u(rng);
        const float tint = u(rng);
        // The 7 by 7 patch is clamped to the image, so stars near an edge are cut off instead of
        // written outside it.
        for (int r = std::max(0, r0 - 3); r <= std::min(rows - 1, r0 + 3); ++r)
            for (int c = std::max(0, c0 - 3); c <= std::min(cols - 1, c0 + 3); ++c) {
                const float d2 = static_cast<float>((r - r0) * (r - r0) + (c - c0) * (c - c0));
                // A unit-sigma Gaussian: at the patch corner d2 is 18, so the star adds only peak
                // times e^-9 there.
                const float v = peak * std::exp(-d2 / 2.0f);
                auto& p = img.at<cv::Vec3f>(r, c);
                // tint moves the star between two colours: at 0 the channels get 0.8, 0.9 and 1.0
                // of v, and at 1 they get 1.0, 0.9 and 0.8.
                p[0] += v * (0.8f + 0.2f * tint);
                p[1] += v * 0.9f;
                p[2] += v * (1.0f - 0.2f * tint);
            }
    }
    // Clipping comes last because stars add on top of the background and can pass 1, while noise
    // can push dark pixels below 0.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int k = 0; k < 3; ++k) img.at<cv::Vec3f>(r, c)[k] = clip01(img.at<cv::Vec3f>(r, c)[k]);
    return img;
}


namespace {

// splitmix64: a small, fast generator that any row can start on its own.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 24 bits fill a float's significand exactly, so dividing by 2^24 gives values in [0,
    // 1) that never round up to 1.
    float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    // Roughly normal: the sum of four uniforms, scaled to unit variance.
    float normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0f) * 1.7320508f; }
};

struct Blob {
    // Centre, per-axis scale, and the amount added to each channel at the centre.
    float cx, cy, sx, sy, b, g, r;
};

}  // namespace

WorkingImage night_sky(int rows, int cols, unsigned seed) {
    WorkingImage img(rows, cols, CV_32FC3);
    const float w = static_cast<float>(cols), h = static_cast<float>(rows);
    // An emission nebula (red), a reflection one (blue) and a faint veil.
    const Blob nebulae[] = {{0.62f * w, 0.42f * h, 0.16f * w, 0.22f * h, 0.05f, 0.07f, 0.22f},
                            {0.30f * w, 0.65f * h, 0.10f * w, 0.08f * h, 0.16f, 0.08f, 0.03f},
                            {0.45f * w, 0.50f * h, 0.45f * w, 0.40f * h, 0.02f, 0.02f, 0.03f}};

    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            // The row index is mixed in, so every row draws the same samples on any thread.
            Rng rng{(static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(r) * 0xD1B54A32D192ED03ull};
            float* p = img.ptr<float>(r);
            const float gy = static_cast<float>(r) / std::max(h - 1.0f, 1.0f);
            for (int c = 0; c < cols; ++c) {
                const float gx = static_cast<float>(c) / std::max(w - 1.0f, 1.0f);
                float b = 0.055f + 0.020f * gx + 0.010f * gy;
                float g = 0.065f + 0.010f * gx;
                float red = 0.085f - 0.015f * gy;
                // Each nebula adds its amplitudes weighted by an elliptical Gaussian falloff.
                for (const Blob& n : nebulae) {
                    const float dx = (static_cast<float>(c) - n.cx) / n.sx, dy = (static_cast<float>(r) - n.cy) / n.sy;
                    const float e = std::exp(-(dx * dx + dy * dy));
                    b += n.b * e, g += n.g * e, red += n.r * e;
                }
                p[3 * c] = b + 0.004f * rng.normal();
                p[3 * c + 1] = g + 0.004f * rng.normal();
                p[3 * c + 2] = red + 0.004f * rng.normal();
            }
        }
    });

    // Stars: a Gaussian profile each, about a dozen visible pixels on average.
    Rng rng{static_cast<std::uint64_t>(seed) * 0x2545F4914F6CDD1Dull + 7};
    const double pixels = static_cast<double>(rows) * cols;
    // Covers 0.2 % of the pixels at about 12 pixels a star; 6000 by 4000 gives 4000 stars.
    const int stars = std::max(1, static_cast<int>(pixels * 0.002 / 12.0));
    // Runs serially because star patches can overlap, and a single stream keeps the draw order
    // fixed.
    for (int s = 0; s < stars; ++s) {
        const float cx = rng.uniform() * w, cy = rng.uniform() * h;
        const float sigma = 0.6f + 0.9f * rng.uniform();
        // Multiplying two uniforms skews peaks toward 0.25, with a mean of 0.4375.
        const float peak = 0.25f + 0.75f * rng.uniform() * rng.uniform();
        const float tint = rng.uniform();
        // Three sigma of reach: sigma from 0.6 to 1.5 gives a reach of 2 to 5 pixels.
        const int reach = static_cast<int>(std::ceil(3.0f * sigma));
        const int r0 = std::max(0, static_cast<int>(cy) - reach), r1 = std::min(rows - 1, static_cast<int>(cy) + reach);
        const int c0 = std::max(0, static_cast<int>(cx) - reach), c1 = std::min(cols - 1, static_cast<int>(cx) + reach);
        for (int r = r0; r <= r1; ++r) {
            float* p = img.ptr<float>(r);
            for (int c = c0; c <= c1; ++c) {
                // The centre is continuous, so distances are measured to pixel centres, hence the
                // 0.5.
                const float dx = static_cast<float>(c) + 0.5f - cx, dy = static_cast<float>(r) + 0.5f - cy;
                const float v = peak * std::exp(-(dx * dx + dy * dy) / (2.0f * sigma * sigma));
                p[3 * c] += v * (0.75f + 0.25f * tint);
                p[3 * c + 1] += v * 0.9f;
                p[3 * c + 2] += v * (1.0f - 0.25f * tint);
            }
        }
    }

    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            float* p = img.ptr<float>(r);
            for (int i = 0; i < 3 * cols; ++i) p[i] = clip01(p[i]);
        }
    });
    return img;
}

}  // namespace skyloom::synthetic
