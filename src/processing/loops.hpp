#pragma once

// Helpers of the vectorised loops (kernels.cpp, the stages' plane loops,
// the display conversion). They must be inlined into each copy of a cloned
// loop (clones.hpp), or they are built for the plainest processor (and
// std::fma becomes a library call).

#include <cstdint>

#define SKYLOOM_INLINE [[gnu::always_inline]] inline
#define SKYLOOM_LAMBDA_INLINE __attribute__((always_inline))

namespace skyloom::kernels {

// Of n pixels of three samples from p, how many come before the first whose
// samples start a cache line (0 where none does). Rows of a width that is not
// a multiple of 16 start off the line, and the wide loads of a loop from there
// each straddle two lines: on rows of 9576 pixels, about a third slower than
// the same loop on rows of 6000. The loops do the few pixels before that one
// on their own.
SKYLOOM_INLINE int line_head(const float* p, int n) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (at % sizeof(float) != 0) return 0;
    // A pixel is three floats and 3 x 11 = 1 (mod 16): k = 11 x (floats short of a line), mod 16.
    const unsigned short_of = static_cast<unsigned>((64 - at % 64) % 64 / sizeof(float));
    const int k = static_cast<int>((11u * short_of) % 16u);
    return k < n ? k : n;
}

// body(i0, i1) for the pixels before the first on a line, then for the rest.
template <class Body>
SKYLOOM_INLINE void from_line(const float* p, int n, Body&& body) {
    const int k = line_head(p, n);
    body(0, k);
    body(k, n);
}

// The banded stages leave a pixel as it is when its weight is zero and its
// samples lie in [+0, 1]: then x (1 - w) is x, the curve's or the shift's
// term times w is a signed zero, x plus that zero is x, and the clip keeps x.
// Blocks of that many pixels where every pixel is such are not worked on
// (active_blocks in kernels.hpp finds them).
constexpr int block = 16;

// Runs f(i) for the pixels of the active blocks.
template <class F>
SKYLOOM_INLINE void for_active(const std::uint8_t* active, int n, F&& f) {
    const int full = n / block;
    for (int k = 0; k < full; ++k)
        if (active[k])
            for (int i = k * block; i < (k + 1) * block; ++i) f(i);
    if (n % block != 0 && active[full])
        for (int i = full * block; i < n; ++i) f(i);
}

}  // namespace skyloom::kernels
