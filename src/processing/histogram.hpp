#pragma once

// The counts a histogram of a shown image draws: red, green, blue and the
// luminance of luminance(), each in 1024 bins over 0-1. One bin rule serves
// the pipeline's gathering (passes.cpp) and every direct count, so that the
// two agree to the count.

#include "image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

namespace skyloom {

struct Histogram {
    static constexpr int bins = 1024;
    // Channel indices of `counts`.
    enum Channel { red, green, blue, luma, channels };
    // One slot past the last bin takes the samples that are not a number,
    // which are thereby left out without a branch in the counting loops.
    using Counts = std::array<std::uint64_t, bins + 1>;
    std::array<Counts, channels> counts{};

    std::uint64_t at(int channel, int bin) const { return counts[channel][bin]; }
    bool operator==(const Histogram&) const = default;
};

// floor(x * 1024) in float32, below 0 in the first bin, from 1 on in the last;
// Histogram::bins (left out) for NaN. Without a branch, so that it vectorises.
inline int histogram_bin(float x) {
    const float c = clip01(x);
    constexpr float last = static_cast<float>(Histogram::bins - 1);
    return static_cast<int>(pick(c == c, std::min(c * static_cast<float>(Histogram::bins), last),
                                 static_cast<float>(Histogram::bins)));
}

// The bins of n samples.
void histogram_bins(const float* x, std::uint16_t* bins, int n);

// Counts of one run of pixels as they are gathered per strip: 32 bits hold
// any strip, and keep the four tables small in cache.
struct PartialHistogram {
    using Tables = std::array<std::array<std::uint32_t, Histogram::bins + 1>, Histogram::channels>;
    // Neighbouring pixels of a sky share their bins: two sets of tables, for
    // even and odd pixels, halve the chains of increments of one counter.
    std::array<Tables, 2> sets{};
    // n interleaved blue-green-red pixels and their luminance y.
    void add_pixels(const float* bgr, const float* y, int n);
    void add_to(Histogram& h) const;
};

// The direct count of img, its luminance from luminance().
Histogram histogram_of(const WorkingImage& img);

// A per-sample display transform (monotonic, float32, NaN staying NaN).
using SampleTransform = std::function<float(float)>;

// The counts of img with every sample passed through f first, luminance
// taken of the transformed pixels: what a view that shows f(img) has.
Histogram histogram_of(const WorkingImage& img, const SampleTransform& f);

}  // namespace skyloom
