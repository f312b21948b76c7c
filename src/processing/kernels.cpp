/*
 * Runs the per-row loops that kernels.hpp declares, each a plain loop over n pixels that the
 * compiler can vectorise. For the percentile, the gather functions collect samples at or above a
 * floor into one list, with out, cap and *full carried from row to row; a two-level histogram of
 * order keys is built with histogram_high first, then histogram_low for the one or two high halves
 * the caller names. The plane loops split interleaved rows into blue, green and red arrays and
 * back, applying px's split and recombine to each sample. Runtime choices (fused multiply-adds,
 * luminance kind, band) become template arguments once per call, so no inner loop branches on
 * them.
 */
#include "kernels.hpp"

#include "bands.hpp"
#include "clones.hpp"
#include "loops.hpp"
#include "star_split.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace skyloom::kernels {

namespace {

// Counts the numbers among n samples that value(i) gives, and appends those at
// or above floor to out (as columns col0 + i) unless out would grow beyond cap.
// Blocks of 64 from head on are counted without branching, and only those
// holding a sample at or above the floor are looked at again; ahead(i) runs
// before each whole block.
template <class Value, class Ahead>
SKYLOOM_INLINE std::size_t gather_loop(int head, int n, int row, int col0, float floor, std::vector<Placed>& out,
                                       std::size_t cap, bool* full, Value&& value, Ahead&& ahead) {
    constexpr int block = 64;
    std::size_t counted = 0;
    // y keeps one block's values so that the second look reuses them instead of calling value
    // again; every scan, the head's included, must therefore be at most 64 long.
    float y[block];
    // Inlined with a constant length for whole blocks, so that those vectorise.
    auto scan = [&](int i, int len) SKYLOOM_LAMBDA_INLINE {
        int numbers = 0, above = 0;
        for (int j = 0; j < len; ++j) {
            const float v = value(i + j);
            y[j] = v;
            // v == v is false only for NaN, so counted is the number of non-NaN samples; NaN also
            // fails v >= floor and is never appended.
            numbers += v == v;
            above += v >= floor;
        }
        counted += static_cast<std::size_t>(numbers);
        // Once *full is set, later blocks, and later calls sharing the flag, still count but
        // append nothing.
        if (above == 0 || *full) return;
        // A block is appended whole or not at all: with cap 100, 98 held and 3 above the floor,
        // none of the 3 goes in and *full is set.
        if (out.size() + static_cast<std::size_t>(above) > cap) {
            *full = true;
            return;
        }
        // The same y[j] >= floor test as the count, so exactly `above` entries are pushed.
        for (int j = 0; j < len; ++j)
            if (y[j] >= floor) out.push_back({y[j], row, col0 + i + j});
    };
    int i = head;
    // Pixels [0, head) are scanned as one short block with no ahead call; head must be at most n.
    if (i > 0) scan(0, i);
    // Example: n 150 and head 10 scan [0, 10), whole blocks at 10 and 74, then the tail [138,
    // 150).
    for (; i + block <= n; i += block) {
        ahead(i);
        scan(i, block);
    }
    if (i < n) scan(i, n - i);
    return counted;
}

}  // namespace

SKYLOOM_CLONES std::size_t gather_at_least(const float* y, int n, int row, float floor, std::vector<Placed>& out,
                                           std::size_t cap, bool* full) {
    // Head 0 and col0 0, so columns are indices into y, every block from the first is whole, and
    // nothing is fetched ahead.
    return gather_loop(0, n, row, 0, floor, out, cap, full, [&](int i) SKYLOOM_LAMBDA_INLINE { return y[i]; },
                       [](int) SKYLOOM_LAMBDA_INLINE {});
}

// Adds to hist without clearing it, so the counts of many rows accumulate; hist needs 65536
// entries, one per high half.
SKYLOOM_CLONES std::size_t histogram_high(const float* y, int n, std::uint32_t* hist) {
    std::size_t counted = 0;
    for (int i = 0; i < n; ++i) {
        const float v = y[i];
        // NaN is left out of both the histogram and the count.
        if (v != v) continue;
        ++hist[order_key(v) >> 16];
        ++counted;
    }
    return counted;
}

SKYLOOM_CLONES void histogram_low(const float* y, int n, std::uint32_t high0, std::uint32_t high1,
                                  std::uint32_t* low0, std::uint32_t* low1) {
    // Each block of 16 is first tested without branching for a key in either wanted high half;
    // blocks holding none are skipped.
    constexpr int block = 16;
    for (int i = 0; i < n; i += block) {
        const int end = i + block < n ? i + block : n;
        int any = 0;
        for (int j = i; j < end; ++j) {
            // NaN keys take part in this test too; a hit on one only costs the second loop, which
            // drops NaN.
            const std::uint32_t hi = order_key(y[j]) >> 16;
            any |= (hi == high0) | (hi == high1);
        }
        if (!any) continue;
        for (int j = i; j < end; ++j) {
            const float v = y[j];
            if (v != v) continue;
            const std::uint32_t k = order_key(v);
            // With high0 equal to high1 only low0 is counted, since the else-if stops at the first
            // match.
            if ((k >> 16) == high0) ++low0[k & 0xFFFFu];
            else if ((k >> 16) == high1) ++low1[k & 0xFFFFu];
        }
    }
}

SKYLOOM_CLONES void deinterleave(const float* in, float* b, float* g, float* r, int n) {
    // Each range [i0, i1) that from_line hands over is copied sample by sample, pixel i taking
    // in[3i], in[3i+1] and in[3i+2] as blue, green and red.
    from_line(in, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            b[i] = in[3 * i];
            g[i] = in[3 * i + 1];
            r[i] = in[3 * i + 2];
        }
    });
}

SKYLOOM_CLONES void interleave(const float* b, const float* g, const float* r, float* out, int n) {
    // The inverse of deinterleave, with the ranges taken over out.
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            out[3 * i] = b[i];
            out[3 * i + 1] = g[i];
            out[3 * i + 2] = r[i];
        }
    });
}

namespace {
// 1 unless v is finite with its sign bit clear.
SKYLOOM_INLINE std::uint32_t not_plain(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    // Sign bit, or an exponent of all ones (infinity or NaN): -0.0f (0x80000000) gives 1, 1.0f
    // (0x3F800000) gives 0.
    return (u >> 31) | static_cast<std::uint32_t>((u & 0x7F800000u) == 0x7F800000u);
}

// The passes that read the image from memory (the threshold's, the split's)
// ask for it a few kilobytes ahead: that keeps more of it in flight than the
// processor does on its own. Twelve cache lines: 64 pixels.
SKYLOOM_INLINE void fetch_ahead(const float* p) {
    // Twelve lines of 64 bytes are 768 bytes, the 64 pixels of three 4-byte floats that one block
    // spans, fetched 4096 bytes past p.
    constexpr std::uintptr_t distance = 4096, line = 64;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + distance;
    for (std::uintptr_t k = 0; k < 12; ++k) __builtin_prefetch(reinterpret_cast<const void*>(at + k * line));
}
}  // namespace

// Only the background pass needs the check, which slows the loop visibly.
template <bool Check>
SKYLOOM_INLINE std::uint32_t starless_loop(const float* x, const float* m, float* b, float* g, float* r, int n) {
    // odd gathers not_plain bits by OR, so a single odd sample anywhere makes it nonzero; with
    // Check false it stays 0.
    std::uint32_t odd = 0;
    auto split = [&](int i) SKYLOOM_LAMBDA_INLINE {
        b[i] = px::starless_sample(x[3 * i], m[i]);
        g[i] = px::starless_sample(x[3 * i + 1], m[i]);
        r[i] = px::starless_sample(x[3 * i + 2], m[i]);
        if constexpr (Check) odd |= not_plain(x[3 * i]) | not_plain(x[3 * i + 1]) | not_plain(x[3 * i + 2]);
    };
    int i = 0;
    // Pixels before line_head go one by one, then blocks of 64, each fetched ahead first, then the
    // remainder one by one.
    for (const int head = line_head(x, n); i < head; ++i) split(i);
    for (; i + 64 <= n; i += 64) {
        fetch_ahead(x + 3 * i);
        for (int j = i; j < i + 64; ++j) split(j);
    }
    for (; i < n; ++i) split(i);
    return odd;
}

SKYLOOM_CLONES void starless_planes(const float* x, const float* m, float* b, float* g, float* r, int n) {
    starless_loop<false>(x, m, b, g, r, n);
}

SKYLOOM_CLONES bool starless_planes_plain(const float* x, const float* m, float* b, float* g, float* r, int n) {
    // True when no sample of x is negative, -0, infinite or NaN.
    return starless_loop<true>(x, m, b, g, r, n) == 0;
}

SKYLOOM_CLONES void star_planes(const float* x, const float* m, float* b, float* g, float* r, int n) {
    from_line(x, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            b[i] = px::star_sample(x[3 * i], m[i]);
            g[i] = px::star_sample(x[3 * i + 1], m[i]);
            r[i] = px::star_sample(x[3 * i + 2], m[i]);
        }
    });
}

namespace {

template <bool FuseSecond, bool FuseThird>
SKYLOOM_INLINE float luma_of(float v1, float v2, float v3, float c1, float c2, float c3) {
    // Products are summed in the formula's channel order; a fused step rounds once where the
    // unfused one rounds the product and then the sum, so the four instantiations can differ in
    // the last bit.
    float s = v1 * c1;
    s = FuseSecond ? std::fma(v2, c2, s) : s + v2 * c2;
    s = FuseThird ? std::fma(v3, c3, s) : s + v3 * c3;
    return s;
}

// What a pass wants of each pixel's luminance y: y itself, a band's weight, or
// the darkness weight.
template <LumaKind::Of Of, int Band>
SKYLOOM_INLINE float of_luma(float y) {
    // The kind is a template argument, so each loop compiles only one of these branches.
    if constexpr (Of == LumaKind::Of::plain) return y;
    else if constexpr (Of == LumaKind::Of::darkness) return px::darkness(y);
    else return px::band_weight(Band, y);
}

template <bool FuseSecond, bool FuseThird, LumaKind::Of Of, int Band = band_low>
SKYLOOM_INLINE void luma_loop(const float* p1, const float* p2, const float* p3, float c1, float c2, float c3, float* out,
                      int n) {
    for (int i = 0; i < n; ++i)
        out[i] = of_luma<Of, Band>(luma_of<FuseSecond, FuseThird>(p1[i], p2[i], p3[i], c1, c2, c3));
}

// Reached only through a caller that did not resolve its band first.
[[noreturn]] void not_a_band(const char* who) { throw std::logic_error(std::string(who) + ": not a tonal band"); }

template <bool FuseSecond, bool FuseThird>
SKYLOOM_INLINE void luma_kind(LumaKind kind, const float* p1, const float* p2, const float* p3, float c1, float c2,
                              float c3, float* out, int n) {
    constexpr LumaKind::Of band = LumaKind::Of::band;
    // Plain and darkness return here; only Of::band goes on to the second switch, on the band id.
    switch (kind.of) {
    case LumaKind::Of::plain: luma_loop<FuseSecond, FuseThird, LumaKind::Of::plain>(p1, p2, p3, c1, c2, c3, out, n); return;
    case LumaKind::Of::darkness:
        luma_loop<FuseSecond, FuseThird, LumaKind::Of::darkness>(p1, p2, p3, c1, c2, c3, out, n);
        return;
    case LumaKind::Of::band: break;
    }
    switch (kind.band) {
    case band_low: luma_loop<FuseSecond, FuseThird, band, band_low>(p1, p2, p3, c1, c2, c3, out, n); return;
    case band_lowmid: luma_loop<FuseSecond, FuseThird, band, band_lowmid>(p1, p2, p3, c1, c2, c3, out, n); return;
    case band_mid: luma_loop<FuseSecond, FuseThird, band, band_mid>(p1, p2, p3, c1, c2, c3, out, n); return;
    case band_midhigh: luma_loop<FuseSecond, FuseThird, band, band_midhigh>(p1, p2, p3, c1, c2, c3, out, n); return;
    case band_high: luma_loop<FuseSecond, FuseThird, band, band_high>(p1, p2, p3, c1, c2, c3, out, n); return;
    }
    // Reached for a band id that is none of the five; throws std::logic_error.
    not_a_band("luma_run");
}

}  // namespace

SKYLOOM_CLONES void luma_run(const luma::Formula& f, LumaKind kind, const float* b, const float* g, const float* r, float* out,
                             int n) {
    // first, second and third index this array, so each must be 0, 1 or 2; each coefficient
    // follows its channel, so the order changes only the rounding.
    const float* planes[3] = {b, g, r};
    const float* p1 = planes[f.first];
    const float* p2 = planes[f.second];
    const float* p3 = planes[f.third];
    const float c1 = luma::coefficient(f.first), c2 = luma::coefficient(f.second), c3 = luma::coefficient(f.third);
    // The two fuse flags pick one of four instantiations here, once per call rather than per
    // pixel.
    if (f.fuse_second && f.fuse_third) luma_kind<true, true>(kind, p1, p2, p3, c1, c2, c3, out, n);
    else if (f.fuse_second) luma_kind<true, false>(kind, p1, p2, p3, c1, c2, c3, out, n);
    else if (f.fuse_third) luma_kind<false, true>(kind, p1, p2, p3, c1, c2, c3, out, n);
    else luma_kind<false, false>(kind, p1, p2, p3, c1, c2, c3, out, n);
}

namespace {

// Branch-free choice of a pixel's sample c; any c other than 0 or 1 yields v2.
SKYLOOM_INLINE float channel(int c, float v0, float v1, float v2) { return pick(c == 0, v0, pick(c == 1, v1, v2)); }

template <bool FuseSecond, bool FuseThird>
SKYLOOM_INLINE void luma_interleaved_loop(const luma::Formula& f, const float* x, float* out, int n) {
    // The same sum as luma_run, read straight from interleaved pixels, which spares a deinterleave
    // pass.
    const int i1 = f.first, i2 = f.second, i3 = f.third;
    const float c1 = luma::coefficient(i1), c2 = luma::coefficient(i2), c3 = luma::coefficient(i3);
    for (int i = 0; i < n; ++i) {
        const float* p = x + 3 * i;
        out[i] = luma_of<FuseSecond, FuseThird>(channel(i1, p[0], p[1], p[2]), channel(i2, p[0], p[1], p[2]),
                                                channel(i3, p[0], p[1], p[2]), c1, c2, c3);
    }
}

}  // namespace

SKYLOOM_CLONES void luma_interleaved(const luma::Formula& f, const float* x, float* out, int n) {
    if (f.fuse_second && f.fuse_third) luma_interleaved_loop<true, true>(f, x, out, n);
    else if (f.fuse_second) luma_interleaved_loop<true, false>(f, x, out, n);
    else if (f.fuse_third) luma_interleaved_loop<false, true>(f, x, out, n);
    else luma_interleaved_loop<false, false>(f, x, out, n);
}


namespace {

// gather_luma_at_least for one choice of fusing.
template <bool FuseSecond, bool FuseThird>
SKYLOOM_INLINE std::size_t gather_luma_loop(const luma::Formula& f, const float* x, int n, int row, int col0, float floor,
                                            std::vector<Placed>& out, std::size_t cap, bool* full) {
    const int i1 = f.first, i2 = f.second, i3 = f.third;
    const float c1 = luma::coefficient(i1), c2 = luma::coefficient(i2), c3 = luma::coefficient(i3);
    auto luma_at = [&](int i) SKYLOOM_LAMBDA_INLINE {
        const float* p = x + 3 * i;
        return luma_of<FuseSecond, FuseThird>(channel(i1, p[0], p[1], p[2]), channel(i2, p[0], p[1], p[2]),
                                              channel(i3, p[0], p[1], p[2]), c1, c2, c3);
    };
    // Here the head comes from line_head, the pixels 4096 bytes ahead of each whole block are
    // fetched, and columns are reported as col0 + i.
    return gather_loop(line_head(x, n), n, row, col0, floor, out, cap, full, luma_at,
                       [&](int i) SKYLOOM_LAMBDA_INLINE { fetch_ahead(x + 3 * i); });
}

}  // namespace

SKYLOOM_CLONES std::size_t gather_luma_at_least(const luma::Formula& f, const float* x, int n, int row, int col0,
                                                float floor, std::vector<Placed>& out, std::size_t cap, bool* full) {
    // Dispatch as in luma_run; the fusing becomes template arguments of the whole gather.
    if (f.fuse_second && f.fuse_third) return gather_luma_loop<true, true>(f, x, n, row, col0, floor, out, cap, full);
    if (f.fuse_second) return gather_luma_loop<true, false>(f, x, n, row, col0, floor, out, cap, full);
    if (f.fuse_third) return gather_luma_loop<false, true>(f, x, n, row, col0, floor, out, cap, full);
    return gather_luma_loop<false, false>(f, x, n, row, col0, floor, out, cap, full);
}

namespace {
template <int Band>
SKYLOOM_INLINE void band_loop(const float* y, float* w, int n) {
    for (int i = 0; i < n; ++i) w[i] = px::band_weight(Band, y[i]);
}
}  // namespace

SKYLOOM_CLONES void band_weights(int band, const float* y, float* w, int n) {
    // The band becomes a template argument, so band_weight sees a constant; an unknown id falls
    // through to not_a_band.
    switch (band) {
    case band_low: band_loop<band_low>(y, w, n); return;
    case band_lowmid: band_loop<band_lowmid>(y, w, n); return;
    case band_mid: band_loop<band_mid>(y, w, n); return;
    case band_midhigh: band_loop<band_midhigh>(y, w, n); return;
    case band_high: band_loop<band_high>(y, w, n); return;
    }
    not_a_band("band_weights");
}

namespace {


// Bits no greater than those of 1.0f: a float in [+0, 1].
SKYLOOM_INLINE std::uint32_t above_unit(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    // Positive floats order as their bits do, so bits above those of 1.0f mean a value above 1,
    // +infinity or NaN; any value with the sign bit, -0 included, is above too. 0.5f (0x3F000000)
    // gives 0, -0.0f (0x80000000) gives 1.
    return static_cast<std::uint32_t>(u > 0x3F800000u);
}

}  // namespace

SKYLOOM_CLONES bool all_unit(const float* b, const float* g, const float* r, int n) {
    std::uint32_t any = 0;
    // Bits are ORed over the whole run with no early exit, which keeps the loop branch-free.
    for (int i = 0; i < n; ++i) any |= above_unit(b[i]) | above_unit(g[i]) | above_unit(r[i]);
    return any == 0;
}

SKYLOOM_CLONES void active_blocks(const float* w, const float* b, const float* g, const float* r, int n,
                                  std::uint8_t* active) {
    // block comes from loops.hpp; active needs one entry per started block, (n + block - 1) /
    // block of them, and the last block stops at n.
    for (int k = 0; k * block < n; ++k) {
        const int end = (k + 1) * block < n ? (k + 1) * block : n;
        std::uint32_t any = 0;
        for (int i = k * block; i < end; ++i)
            any |= static_cast<std::uint32_t>(w[i] != 0.0f) | above_unit(b[i]) | above_unit(g[i]) | above_unit(r[i]);
        active[k] = static_cast<std::uint8_t>(any != 0);
    }
}

SKYLOOM_CLONES void darkness_weights(const float* y, float* m, int n) {
    for (int i = 0; i < n; ++i) m[i] = px::darkness(y[i]);
}

SKYLOOM_CLONES void recombine_stars(const float* b, const float* g, const float* r, const float* x, const float* m,
                                    float* out, int n) {
    from_line(x, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            // The star layer is computed again from x and m for each sample rather than read from
            // stored planes.
            out[3 * i] = px::recombine(b[i], px::star_sample(x[3 * i], m[i]));
            out[3 * i + 1] = px::recombine(g[i], px::star_sample(x[3 * i + 1], m[i]));
            out[3 * i + 2] = px::recombine(r[i], px::star_sample(x[3 * i + 2], m[i]));
        }
    });
}

SKYLOOM_CLONES void recombine_grey(const float* b, const float* g, const float* r, const float* ys, float* out, int n) {
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            // One grey star value per pixel goes into all three channels.
            out[3 * i] = px::recombine(b[i], ys[i]);
            out[3 * i + 1] = px::recombine(g[i], ys[i]);
            out[3 * i + 2] = px::recombine(r[i], ys[i]);
        }
    });
}

SKYLOOM_CLONES void recombine_grey_stars(const float* b, const float* g, const float* r, const float* sb,
                                         const float* sg, const float* sr, const float* ys, float* out, int n) {
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            out[3 * i] = px::recombine(b[i], px::grey_sample(sb[i], ys[i]));
            out[3 * i + 1] = px::recombine(g[i], px::grey_sample(sg[i], ys[i]));
            out[3 * i + 2] = px::recombine(r[i], px::grey_sample(sr[i], ys[i]));
        }
    });
}

SKYLOOM_CLONES void recombine_samples(const float* b, const float* g, const float* r, const float* s, float* out,
                                      int n) {
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            // s is interleaved like out, so channel c of pixel i is s[3i + c].
            out[3 * i] = px::recombine(b[i], s[3 * i]);
            out[3 * i + 1] = px::recombine(g[i], s[3 * i + 1]);
            out[3 * i + 2] = px::recombine(r[i], s[3 * i + 2]);
        }
    });
}

SKYLOOM_CLONES void star_samples(const float* x, const float* m, float* out, int n) {
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            out[3 * i] = px::star_sample(x[3 * i], m[i]);
            out[3 * i + 1] = px::star_sample(x[3 * i + 1], m[i]);
            out[3 * i + 2] = px::star_sample(x[3 * i + 2], m[i]);
        }
    });
}

SKYLOOM_CLONES void recombine_zero(const float* b, const float* g, const float* r, float* out, int n) {
    from_line(out, n, [&](int i0, int i1) SKYLOOM_LAMBDA_INLINE {
        for (int i = i0; i < i1; ++i) {
            // The same recombine with a star sample of +0 in every channel.
            out[3 * i] = px::recombine(b[i], 0.0f);
            out[3 * i + 1] = px::recombine(g[i], 0.0f);
            out[3 * i + 2] = px::recombine(r[i], 0.0f);
        }
    });
}

}  // namespace skyloom::kernels
