#pragma once

// What the fused pipeline's passes share: the strips and chunks they cut the
// image into (layout.hpp), the threads' scratch, the star-free layer held as
// one plane per channel, and the luminance of such planes as cvtColor gives
// it. The passes themselves are in passes.cpp, the stages' chunk kernels in
// their files of stages/, the threshold and the mask in threshold.cpp and star_mask.cpp.

#include "core_blur.hpp"
#include "image.hpp"
#include "kernels.hpp"
#include "layout.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <shared_mutex>
#include <vector>

namespace skyloom::fused {

using layout::chunk_pixels;
using layout::strip_rows;

inline int strip_count(int rows) { return (rows + strip_rows - 1) / strip_rows; }
inline int chunk_rows(int cols) { return std::clamp(chunk_pixels / cols, 1, strip_rows); }

// Scratch that starts on a cache line, so that the vector loops over it load
// whole lines (the heap gives 16 bytes).
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <class U>
    bool operator==(const LineAligned<U>&) const { return true; }
};
using Floats = std::vector<float, LineAligned<float>>;

// Per-thread scratch, kept from run to run.
struct Scratch {
    Floats core, mask, zeros, planes, stars, y, w, aux, bgr, hsv, input;
    Floats shown_y;  // the luminance of result rows, for their histogram
    std::vector<std::uint8_t> active;
    std::vector<core_blur::Written> mask_written;  // what of `mask` is not zero
    int mask_cols = 0;                              // the row length `mask_written` counts in
};

Scratch& scratch();
// Held (shared) by every run that uses scratch, from its start to its end.
std::shared_mutex& scratch_users();
// Frees every thread's scratch, once no run holds scratch_users: after an
// image of another size, whose rows the scratch was sized for, it would
// otherwise stay with each thread (5 MB a thread for rows of 9000 pixels).
void forget_scratch();

template <class V>
auto* grow(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

const float* zero_row(Scratch& sc, int cols);

// Runs body(slot, first_row, end_row) for groups of whole strips in parallel.
template <class F>
void for_slots(int rows, int slots, F&& body) {
    const int strips = strip_count(rows);
    cv::parallel_for_(
        cv::Range(0, slots),
        [&](const cv::Range& r) {
            for (int g = r.start; g < r.end; ++g) {
                const int s0 = static_cast<int>(static_cast<long long>(strips) * g / slots);
                const int s1 = static_cast<int>(static_cast<long long>(strips) * (g + 1) / slots);
                body(g, s0 * strip_rows, std::min(rows, s1 * strip_rows));
            }
        },
        slots);
}

// Runs body(first_row, end_row) for every strip, in parallel.
template <class F>
void for_strips(int rows, F&& body) {
    const int strips = strip_count(rows);
    cv::parallel_for_(
        cv::Range(0, strips),
        [&](const cv::Range& r) {
            for (int s = r.start; s < r.end; ++s) body(s * strip_rows, std::min(rows, (s + 1) * strip_rows));
        },
        strips);
}

// Three planes of n pixels: blue, green, red.
struct Planes {
    float* c[3];
    Planes offset(std::size_t at) const { return {{c[0] + at, c[1] + at, c[2] + at}}; }
};

// Each plane on a line of its own.
Planes planes(Floats& v, std::size_t n);

// Whole rows of the star-free layer as planes, which a stage's chunk kernel
// works on in place.
struct Chunk {
    Planes layer;
    int rows, cols;
    Scratch& sc;
};

// The luminance of rows x cols pixels held as planes, as cvtColor gives it,
// or (kind) a weight made of it.
void luminance_of(const Planes& p, kernels::LumaKind kind, float* out, int rows, int cols, Scratch& sc);
// The same for the n pixels of one row of cols pixels from column x0 on.
void luminance_of_span(const luma::Model& m, const Planes& p, kernels::LumaKind kind, float* out, int x0, int n,
                       int cols);

}  // namespace skyloom::fused
