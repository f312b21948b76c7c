/*
 * The tonal curve in two forms. The whole-image stage applies curve_pixel to a clone. The fused
 * chunk kernel works on separate planes, computes only the weights and powers its mode needs, and
 * touches only the blocks flagged by active_blocks. The curve target is checked against the five
 * known modes by check_curve_target, which curve_stage's row names as its check.
 */
#include "curve.hpp"

#include "../bands.hpp"
#include "../clones.hpp"
#include "../fused.hpp"
#include "../kernels.hpp"
#include "../loops.hpp"
#include "../tonal.hpp"

#include <stdexcept>

namespace skyloom {

// Any curve_mode from curve_master through curve_b is accepted; anything outside that range is
// refused.
void check_curve_target(const ProcessingSettings& s) {
    if (s.curve_mode < curve_master || s.curve_mode > curve_b)
        throw std::invalid_argument("apply_curve: unknown curve target");
}

WorkingImage apply_curve(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(curve_stage, settings, reporter, &img);
    const int mode = settings.curve_mode;

    const Mask w = get_tonal_mask(img, settings.color_mode);
    // Only the L mode needs the luminance; the other modes pass 0 in its place.
    const Mask y = mode == curve_lum ? luminance(img) : Mask();
    const px::CurveScalars k = px::curve_scalars(settings.gamma);
    WorkingImage out = img.clone();
    for (int r = 0; r < out.rows; ++r) {
        float* p = out.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        const float* py = y.empty() ? nullptr : y.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) px::curve_pixel(p + 3 * c, py ? py[c] : 0.0f, pw[c], mode, k);
    }
    return out;
}

namespace kernels {

// for_active visits only the indices inside blocks flagged as active; samples in other blocks keep
// their values.
SKYLOOM_CLONES void curve_master_planes(float* b, float* g, float* r, const float* w, const std::uint8_t* active, int n,
                                        float contrast) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE {
        b[i] = px::curve_master_sample(b[i], w[i], contrast);
        g[i] = px::curve_master_sample(g[i], w[i], contrast);
        r[i] = px::curve_master_sample(r[i], w[i], contrast);
    });
}

SKYLOOM_CLONES void lum_ratios(const float* y, float* ratio, const std::uint8_t* active, int n, float inv_gamma) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE { ratio[i] = px::lum_ratio(y[i], inv_gamma); });
}

SKYLOOM_CLONES void curve_lum_planes(float* b, float* g, float* r, const float* ratio, const float* w,
                                     const std::uint8_t* active, int n) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE {
        b[i] = px::curve_lum_sample(b[i], ratio[i], w[i]);
        g[i] = px::curve_lum_sample(g[i], ratio[i], w[i]);
        r[i] = px::curve_lum_sample(r[i], ratio[i], w[i]);
    });
}

SKYLOOM_CLONES void gamma_plane(const float* p, float* curved, const std::uint8_t* active, int n, float inv_gamma) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE { curved[i] = px::gamma_curve(p[i], inv_gamma); });
}

SKYLOOM_CLONES void curve_target_plane(float* p, const float* curved, const float* w, const std::uint8_t* active, int n) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE { p[i] = px::curve_target_sample(p[i], curved[i], w[i]); });
}

SKYLOOM_CLONES void curve_other_plane(float* p, const float* w, const std::uint8_t* active, int n) {
    for_active(active, n, [&](int i) SKYLOOM_LAMBDA_INLINE { p[i] = px::curve_other_sample(p[i], w[i]); });
}

}  // namespace kernels

// In L mode, the plain luminance goes into y and the band weights are derived from it. Other modes
// write the band-weighted luminance straight into w.
void fused::curve_chunk(const ProcessingSettings& s, const Chunk& c) {
    const int n = c.rows * c.cols;
    const std::size_t un = static_cast<std::size_t>(n);
    float* b = c.layer.c[0];
    float* g = c.layer.c[1];
    float* r = c.layer.c[2];
    const int mode = s.curve_mode;
    const int band = px::resolve_band(s.color_mode);
    const px::CurveScalars k = px::curve_scalars(s.gamma);
    float* y = grow(c.sc.y, un);
    float* w = grow(c.sc.w, un);
    if (mode == curve_lum) {
        luminance_of(c.layer, kernels::luma_plain, y, c.rows, c.cols, c.sc);
        kernels::band_weights(band, y, w, n);
    } else {
        luminance_of(c.layer, kernels::luma_band(band), w, c.rows, c.cols, c.sc);
    }
    // One flag per block, plus one to cover a partial last block. If block were 64, a 100-sample
    // chunk would get 100/64 + 1 = 2 flags.
    std::uint8_t* active = grow(c.sc.active, un / kernels::block + 1);
    kernels::active_blocks(w, b, g, r, n, active);
    if (mode == curve_master) {
        kernels::curve_master_planes(b, g, r, w, active, n, k.contrast);
    } else if (mode == curve_lum) {
        // The ratio plane and the curved plane share c.sc.aux, since only one of them is used in
        // any mode.
        float* ratio = grow(c.sc.aux, un);
        kernels::lum_ratios(y, ratio, active, n, k.inv_gamma);
        kernels::curve_lum_planes(b, g, r, ratio, w, active, n);
    } else {
        // In blue-green-red order, R is plane 2, G is plane 1 and B is plane 0.
        const int target = px::curve_channel(mode);
        float* curved = grow(c.sc.aux, un);
        // The target's gamma is taken before any plane is rewritten, because curve_target_plane
        // overwrites the plane it was read from. The other two channels are blended with
        // themselves, as curve_channel_pixel does.
        kernels::gamma_plane(c.layer.c[target], curved, active, n, k.inv_gamma);
        for (int ch = 0; ch < 3; ++ch) {
            if (ch == target) kernels::curve_target_plane(c.layer.c[ch], curved, w, active, n);
            else kernels::curve_other_plane(c.layer.c[ch], w, active, n);
        }
    }
}

}  // namespace skyloom
