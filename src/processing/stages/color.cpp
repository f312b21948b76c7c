#include "color.hpp"

#include "../bands.hpp"
#include "../clones.hpp"
#include "../fused.hpp"
#include "../kernels.hpp"
#include "../tonal.hpp"

namespace skyloom {

WorkingImage apply_color(WorkingImage& img, const ProcessingSettings& settings) {
    // The reporter is a local one and discards everything, as colour balance reports no factor.
    struct Silent final : StageReporter {
        void report(Stage, double) override {}
    } silent;
    begin_stage(color_stage, settings, silent, &img);
    const Mask w = get_tonal_mask(img, settings.color_mode);
    const px::ColorScalars k = px::color_scalars(settings);
    WorkingImage out = img.clone();
    for (int r = 0; r < out.rows; ++r) {
        float* p = out.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) px::shift_color(p + 3 * c, pw[c], k);
    }
    return out;
}

// Adapts apply_color to the three-argument signature of the table's rows; the reporter is ignored.
WorkingImage apply_color_stage(WorkingImage& img, const ProcessingSettings& settings, StageReporter&) {
    return apply_color(img, settings);
}

SKYLOOM_CLONES void kernels::shift_planes(float* b, float* g, float* r, const float* w, int n,
                                          const px::ColorScalars& k) {
    // The factors are copied into a local so that writes to the planes cannot alias them inside
    // the loop.
    const px::ColorScalars kk = k;
    for (int i = 0; i < n; ++i) {
        b[i] = px::shift_sample(b[i], w[i], kk.b);
        g[i] = px::shift_sample(g[i], w[i], kk.g);
        r[i] = px::shift_sample(r[i], w[i], kk.r);
    }
}

void fused::color_chunk(const ProcessingSettings& s, const Chunk& c) {
    const int n = c.rows * c.cols;
    float* b = c.layer.c[0];
    float* g = c.layer.c[1];
    float* r = c.layer.c[2];
    const px::ColorScalars k = px::color_scalars(s);
    // With all three factors zero, colour balance keeps every sample in [+0, 1]
    // whatever the weight (w x 0 is +0), so such a chunk needs no luminance.
    const bool no_shift = k.b == 0.0f && k.g == 0.0f && k.r == 0.0f;
    // When all three factors are zero and kernels::all_unit holds for the planes, the chunk is
    // left as it is and no luminance is computed.
    if (no_shift && kernels::all_unit(b, g, r, n)) return;
    float* w = grow(c.sc.w, static_cast<std::size_t>(n));
    // The band weight of each pixel goes into the chunk's scratch w, computed with the luma form
    // for the resolved colour band.
    luminance_of(c.layer, kernels::luma_band(px::resolve_band(s.color_mode)), w, c.rows, c.cols, c.sc);
    kernels::shift_planes(b, g, r, w, n, k);
}

}  // namespace skyloom
