#pragma once

// Loops of the fused pipeline over runs of n pixels that no one stage owns:
// the percentile, the planes, the split and the recombination, the
// luminance and its weights. Each applies a function of star_split.hpp or
// bands.hpp, the same that the staged pipeline applies; they exist so that
// the compiler can vectorise them (with a wider instruction set where the
// processor has one) without changing a result. Most work on planes: one array
// per channel, which is how the fused passes hold the star-free layer between
// stages; x and out are interleaved rows (three samples per pixel). Each
// stage's own loops are in its file of stages/.

#include "loops.hpp"
#include "luma.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace skyloom::kernels {

// An unsigned key that orders floats as < does (except that -0 sorts before
// +0), from the float's bits or from the float.
inline std::uint32_t order_key_of_bits(std::uint32_t u) {
    return u ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u);
}
inline std::uint32_t order_key(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return order_key_of_bits(u);
}
inline float from_order_key(std::uint32_t k) {
    const std::uint32_t u = (k & 0x80000000u) ? (k ^ 0x80000000u) : ~k;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// ---- the percentile

// A sample with its place in the image.
struct Placed {
    float v;
    std::int32_t row, col;
};

// Counts the samples of row `row` that are numbers; appends those at or above
// floor to out, unless out would grow beyond cap (then *full is set).
std::size_t gather_at_least(const float* y, int n, int row, float floor, std::vector<Placed>& out, std::size_t cap,
                            bool* full);
// The same for the luminance of n blue-green-red pixels x by formula f, the
// first of them in column col0.
std::size_t gather_luma_at_least(const luma::Formula& f, const float* x, int n, int row, int col0, float floor,
                                 std::vector<Placed>& out, std::size_t cap, bool* full);
// Adds one to hist[order_key >> 16] for every sample that is a number; returns
// how many were counted.
std::size_t histogram_high(const float* y, int n, std::uint32_t* hist);
// For the samples whose key's high half is high0 (or high1), adds one to
// low0 (or low1) at the key's low half.
void histogram_low(const float* y, int n, std::uint32_t high0, std::uint32_t high1, std::uint32_t* low0,
                   std::uint32_t* low1);

// ---- planes

void deinterleave(const float* in, float* b, float* g, float* r, int n);
void interleave(const float* b, const float* g, const float* r, float* out, int n);
// The star-free layer, and the star layer, of pixels x under mask m, as planes.
void starless_planes(const float* x, const float* m, float* b, float* g, float* r, int n);
// The same, returning whether every sample of x is finite with its sign bit
// clear (then sample x 0 is +0).
bool starless_planes_plain(const float* x, const float* m, float* b, float* g, float* r, int n);
void star_planes(const float* x, const float* m, float* b, float* g, float* r, int n);
// What luma_run makes of each pixel's luminance: the luminance itself, the
// darkness weight of background neutralisation, or one tonal band's weight.
// A type of its own rather than numbers beside the band ids, so that no band
// can pass for another kind; a band that is not one of the five throws.
struct LumaKind {
    enum class Of : std::uint8_t { plain, darkness, band };
    Of of;
    int band;  // a resolved TonalBand id (0-4) when of is Of::band
};
inline constexpr LumaKind luma_plain{LumaKind::Of::plain, 0};
inline constexpr LumaKind luma_darkness{LumaKind::Of::darkness, 0};
inline constexpr LumaKind luma_band(int band) { return {LumaKind::Of::band, band}; }
// The luminance of n pixels by one formula of the model, or (kind) a weight of it.
void luma_run(const luma::Formula& f, LumaKind kind, const float* b, const float* g, const float* r, float* out, int n);

// The luminance of n interleaved pixels x by one formula of the model.
void luma_interleaved(const luma::Formula& f, const float* x, float* out, int n);

// band is a resolved TonalBand id; any other throws std::logic_error.
void band_weights(int band, const float* y, float* w, int n);

// Where the banded stages would leave every pixel as it is (see `block` in
// loops.hpp): true when every sample of the three planes lies in [+0, 1].
bool all_unit(const float* b, const float* g, const float* r, int n);
// active[k] is 0 when pixels [k block, (k + 1) block) all keep their value.
void active_blocks(const float* w, const float* b, const float* g, const float* r, int n, std::uint8_t* active);

// The darkness weights of n luminance samples.
void darkness_weights(const float* y, float* m, int n);
// out = recombine of the star-free planes with the stars of x under m (or with
// desaturated stars ys, every channel the star pixel's luminance), interleaved.
void recombine_stars(const float* b, const float* g, const float* r, const float* x, const float* m, float* out, int n);
// recombine_grey takes ys to be numbers (the stars of plain rows); the other
// keeps, where ys is not a number, the star planes sb, sg, sr.
void recombine_grey(const float* b, const float* g, const float* r, const float* ys, float* out, int n);
void recombine_grey_stars(const float* b, const float* g, const float* r, const float* sb, const float* sg,
                          const float* sr, const float* ys, float* out, int n);
// The same with the star layer's samples s given, interleaved.
void recombine_samples(const float* b, const float* g, const float* r, const float* s, float* out, int n);
// The star layer of pixels x under mask m, interleaved.
void star_samples(const float* x, const float* m, float* out, int n);
// The same where the star layer holds +0.
void recombine_zero(const float* b, const float* g, const float* r, float* out, int n);

}  // namespace skyloom::kernels
