/*
 * Background neutralisation in two forms: the whole-image stage and the plane kernels for the
 * fused pipeline. Both gather darkness-weighted row sums in row order, turn them into per-channel
 * offsets with background_offsets, and then neutralise each sample by its darkness and the
 * strength. The sums must be complete before any sample is changed.
 */
#include "background.hpp"

#include "../bands.hpp"
#include "../clones.hpp"

namespace skyloom {

WorkingImage apply_background(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(background_stage, settings, reporter, &img);
    const Mask y = luminance(img);
    Mask m(y.size(), CV_32F);
    px::BackgroundSums sums;
    for (int r = 0; r < img.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* pm = m.ptr<float>(r);
        for (int c = 0; c < img.cols; ++c) pm[c] = px::darkness(py[c]);
        const float* p = img.ptr<float>(r);
        sums.add_row(px::background_row_sums(p, p + 1, p + 2, 3, pm, img.cols));
    }
    const px::BackgroundOffsets off = px::background_offsets(sums);
    const float strength = static_cast<float>(settings.strength);
    WorkingImage out = img.clone();
    for (int r = 0; r < out.rows; ++r) {
        float* p = out.ptr<float>(r);
        const float* pm = m.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) px::neutralise(p + 3 * c, pm[c], off, strength);
    }
    return out;
}

namespace kernels {

// This is the separate-planes form, with a stride of 1. Callers add its result to BackgroundSums
// in row order.
SKYLOOM_CLONES px::RowSums row_sums(const float* b, const float* g, const float* r, const float* m, int n) {
    return px::background_row_sums(b, g, r, 1, m, n);
}

// The outputs are scratch of their own: said so, the loop vectorises without
// more alias checks than GCC is willing to make.
SKYLOOM_CLONES void neutralise_planes(const float* b, const float* g, const float* r, const float* m,
                                      float* __restrict nb, float* __restrict ng, float* __restrict nr, int n,
                                      const px::BackgroundOffsets& o, float strength) {
    // The offsets are copied into a local, because otherwise a write through an output pointer
    // could alias them and force a reload on every iteration.
    const px::BackgroundOffsets oo = o;
    for (int i = 0; i < n; ++i) {
        nb[i] = px::neutralise_sample(b[i], m[i], oo.off[0], strength);
        ng[i] = px::neutralise_sample(g[i], m[i], oo.off[1], strength);
        nr[i] = px::neutralise_sample(r[i], m[i], oo.off[2], strength);
    }
}

}  // namespace kernels

}  // namespace skyloom
