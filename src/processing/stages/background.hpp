#pragma once

// Background neutralisation: the colour cast of the dark sky, the mean of
// each channel weighted by darkness less the mean of the three, taken off
// every pixel in proportion to its darkness and the strength. It needs the
// sums of its whole input first: the fused pipeline holds the star-free
// layer for it and finishes it in a last pass (passes.cpp), so its row has
// no chunk kernel.

#include "../pixel.hpp"
#include "../settings.hpp"
#include "../stage.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace skyloom {

namespace px {

// Per-channel sums of sample x darkness over one row, in double. A pixel whose
// products are not all finite (a NaN sample, or an infinite one) holds no
// usable background and is left out of both the sums and the count, so that it
// can neither turn the means into NaN nor dilute them.
//
// The order of the additions is fixed, so that the sums do not depend on how
// the work is split between threads: within a row, pixel c goes into partial
// sum c % 8, the eight partials are then added pairwise; whole rows are added
// in row order (BackgroundSums).
struct RowSums {
    double sum[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;
};

// The row's channels are b, g and r, `stride` floats from pixel to pixel (3
// for a blue-green-red row, 1 for separate planes); m is the darkness weight.
// The eight partial sums are the lanes of one vector, so that this vectorises
// where the processor allows; lane l adds up pixels l, l + 8, l + 16, ... in
// order, exactly as a loop over the pixels would.
[[gnu::always_inline]] inline RowSums background_row_sums(const float* b, const float* g, const float* r,
                                                          std::ptrdiff_t stride, const float* m, int n) {
    typedef float f8 __attribute__((vector_size(32)));
    typedef double d8 __attribute__((vector_size(64)));
    typedef std::int32_t i8 __attribute__((vector_size(32)));
    const float* ch[3] = {b, g, r};
    d8 part[3] = {};
    i8 counted = {};
    const i8 magnitude = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    const float big = std::numeric_limits<float>::max();
    const i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    auto add = [&](const f8& w, f8* q, int lanes) {
        i8 ok = lane < lanes;
        for (int k = 0; k < 3; ++k) {
            q[k] = q[k] * w;
            const f8 size = reinterpret_cast<f8>(reinterpret_cast<i8>(q[k]) & magnitude);
            ok &= size <= big;
        }
        for (int k = 0; k < 3; ++k) {
            // Adding +0 leaves a partial sum exactly as it was.
            const f8 kept = reinterpret_cast<f8>(reinterpret_cast<i8>(q[k]) & ok);
            part[k] += __builtin_convertvector(kept, d8);
        }
        counted -= ok;  // a true lane is -1
    };
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        f8 w, q[3];
        if (stride == 1) {
            std::memcpy(&w, m + c, sizeof w);
            for (int k = 0; k < 3; ++k) std::memcpy(&q[k], ch[k] + c, sizeof q[k]);
        } else {
            for (int l = 0; l < 8; ++l) {
                w[l] = m[c + l];
                for (int k = 0; k < 3; ++k) q[k][l] = ch[k][(c + l) * stride];
            }
        }
        add(w, q, 8);
    }
    if (c < n) {
        // The last block's lanes beyond the row are left out.
        f8 w = {}, q[3] = {};
        for (int l = 0; c + l < n; ++l) {
            w[l] = m[c + l];
            for (int k = 0; k < 3; ++k) q[k][l] = ch[k][(c + l) * stride];
        }
        add(w, q, n - c);
    }
    RowSums s;
    for (int k = 0; k < 3; ++k) {
        const d8 p = part[k];
        s.sum[k] = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    }
    s.count = 0;
    for (int l = 0; l < 8; ++l) s.count += static_cast<std::size_t>(counted[l]);
    return s;
}

struct BackgroundSums {
    double sum[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;

    // Rows must come in row order.
    void add_row(const RowSums& r) {
        for (int k = 0; k < 3; ++k) sum[k] += r.sum[k];
        count += r.count;
    }
};

// mean_c - mu for each channel, in double, converted once; zero when no pixel counted.
struct BackgroundOffsets {
    float off[3] = {0.0f, 0.0f, 0.0f};
};
inline BackgroundOffsets background_offsets(const BackgroundSums& s) {
    BackgroundOffsets o;
    if (s.count == 0) return o;
    const double n = static_cast<double>(s.count);
    const double mean[3] = {s.sum[0] / n, s.sum[1] / n, s.sum[2] / n};
    const double mu = (mean[0] + mean[1] + mean[2]) / 3.0;
    for (int c = 0; c < 3; ++c) o.off[c] = static_cast<float>(mean[c] - mu);
    return o;
}

inline float neutralise_sample(float x, float m, float off, float strength) {
    return weighted(m, x, clip01(x - m * off * strength));
}

inline void neutralise(float* p, float m, const BackgroundOffsets& o, float strength) {
    for (int c = 0; c < 3; ++c) p[c] = neutralise_sample(p[c], m, o.off[c], strength);
}

}  // namespace px

// The whole-image stage: may modify img in place, returns its result.
WorkingImage apply_background(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

namespace kernels {
px::RowSums row_sums(const float* b, const float* g, const float* r, const float* m, int n);
// The planes b, g, r neutralised into nb, ng, nr.
void neutralise_planes(const float* b, const float* g, const float* r, const float* m, float* nb, float* ng, float* nr,
                       int n, const px::BackgroundOffsets& o, float strength);
}  // namespace kernels

inline constexpr StageSpec background_stage{
    Stage::background, "apply_background", &ProcessingSettings::enable_bg, true, &ProcessingSettings::strength, false,
    nullptr, true, apply_background, nullptr};

}  // namespace skyloom
