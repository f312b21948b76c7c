/*
 * Scales each pixel's HSV saturation by a band-weighted blend of 1 and the factor sat, then
 * converts the pixel back to blue-green-red. apply_saturation does this on the whole image with
 * OpenCV's cvtColor. fused::saturation_chunk does it row by row on a chunk's planes, using the HSV
 * model's own formulas when the model is usable and the row is in its range, and cvtColor on that
 * single row otherwise. Both paths compute the weights w first and keep a pixel's original samples
 * wherever its weight is NaN. saturation_stage connects both paths to the sat settings.
 */
#include "saturation.hpp"

#include "../bands.hpp"
#include "../clones.hpp"
#include "../fused.hpp"
#include "../kernels.hpp"
#include "../loops.hpp"
#include "../tonal.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace skyloom {

WorkingImage apply_saturation(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(saturation_stage, settings, reporter, &img);
    cv::Mat hsv;
    // For CV_32F input, cvtColor keeps S in channel 1 as a fraction, which is the channel the loop
    // below scales.
    cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
    const Mask w = get_tonal_mask(img, settings.color_mode);
    const float sat = static_cast<float>(settings.sat);
    for (int r = 0; r < hsv.rows; ++r) {
        float* p = hsv.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        // Blends the unchanged S with S times sat by the weight, for example s 0.4, w 0.5, sat 1.5
        // gives 0.2 + 0.3 = 0.5.
        for (int c = 0; c < hsv.cols; ++c) p[3 * c + 1] = px::scale_saturation(p[3 * c + 1], pw[c], sat);
    }
    // No clip: out-of-range samples are left for a later stage or the final clip.
    WorkingImage out;
    cv::cvtColor(hsv, out, cv::COLOR_HSV2BGR);
    // This second pass needs img's samples, so img must stay unchanged until the round trip is
    // done.
    for (int r = 0; r < out.rows; ++r) {
        const float* x = img.ptr<float>(r);
        float* p = out.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c)
            for (int k = 0; k < 3; ++k) p[3 * c + k] = px::saturated_sample(x[3 * c + k], p[3 * c + k], pw[c]);
    }
    return out;
}

namespace kernels {

// Does the same scaling as the whole-image loop, on n interleaved HSV pixels.
SKYLOOM_CLONES void scale_saturations(float* hsv, const float* w, int n, float sat) {
    for (int i = 0; i < n; ++i) hsv[3 * i + 1] = px::scale_saturation(hsv[3 * i + 1], w[i], sat);
}

// b, g and r serve as both inputs and outputs: they still hold the samples from before the round
// trip, which a NaN weight keeps.
SKYLOOM_CLONES void deinterleave_saturated(const float* bgr, const float* w, float* b, float* g, float* r, int n) {
    for (int i = 0; i < n; ++i) {
        b[i] = px::saturated_sample(b[i], bgr[3 * i], w[i]);
        g[i] = px::saturated_sample(g[i], bgr[3 * i + 1], w[i]);
        r[i] = px::saturated_sample(r[i], bgr[3 * i + 2], w[i]);
    }
}

// Uses OR instead of an early return so the loop has no branch; the negated comparison is also
// true for NaN.
SKYLOOM_CLONES bool in_hsv_range(const float* b, const float* g, const float* r, int n) {
    int out = 0;
    for (int i = 0; i < n; ++i)
        out |= !(std::fabs(b[i]) < hsv::limit) | !(std::fabs(g[i]) < hsv::limit) | !(std::fabs(r[i]) < hsv::limit);
    return out == 0;
}

// The flags pick the forward and inverse formulas at compile time, so the loop body has no
// per-pixel branch.
template <bool Simd, bool FuseHue, bool Fuse2, bool Fuse3>
SKYLOOM_INLINE void saturate_loop(float* b, float* g, float* r, const float* w, int n, float sat) {
    for (int i = 0; i < n; ++i) {
        float hh, ss, vv;
        hsv::to_hsv<Simd, FuseHue>(b[i], g[i], r[i], hh, ss, vv);
        ss = px::scale_saturation(ss, w[i], sat);
        hsv::to_bgr<Fuse2, Fuse3>(hh, ss, vv, b[i], g[i], r[i]);
    }
}

SKYLOOM_CLONES void saturate_planes(const hsv::Forward& to, const hsv::Inverse& back, float* b, float* g, float* r,
                                    const float* w, int n, float sat) {
    // One loop for each choice of formulas, inlined here so that every copy
    // of this function vectorises it.
    const int choice = (to.simd ? 8 : 0) | (to.fuse_hue ? 4 : 0) | (back.fuse2 ? 2 : 0) | (back.fuse3 ? 1 : 0);
    switch (choice) {
#define SKYLOOM_SATURATE(k)                                                                   \
    case k:                                                                                   \
        saturate_loop<((k) & 8) != 0, ((k) & 4) != 0, ((k) & 2) != 0, ((k) & 1) != 0>(b, g, r, w, n, sat); \
        return;
        // These sixteen cases cover every value of choice, so each call runs exactly one loop.
        SKYLOOM_SATURATE(0) SKYLOOM_SATURATE(1) SKYLOOM_SATURATE(2) SKYLOOM_SATURATE(3)
        SKYLOOM_SATURATE(4) SKYLOOM_SATURATE(5) SKYLOOM_SATURATE(6) SKYLOOM_SATURATE(7)
        SKYLOOM_SATURATE(8) SKYLOOM_SATURATE(9) SKYLOOM_SATURATE(10) SKYLOOM_SATURATE(11)
        SKYLOOM_SATURATE(12) SKYLOOM_SATURATE(13) SKYLOOM_SATURATE(14) SKYLOOM_SATURATE(15)
#undef SKYLOOM_SATURATE
    }
}

}  // namespace kernels

void fused::saturation_chunk(const ProcessingSettings& s, const Chunk& c) {
    const int cols = c.cols;
    const float sat = static_cast<float>(s.sat);
    // Holds one weight per pixel for the whole chunk, and row offsets index into it.
    float* w = grow(c.sc.w, static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(cols));
    luminance_of(c.layer, kernels::luma_band(px::resolve_band(s.color_mode)), w, c.rows, cols, c.sc);
    const hsv::Model& m = hsv::model();
    // Columns before body use the model's body formulas; the rest use its tail formulas.
    const int body = m.body_end(cols);
    for (int row = 0; row < c.rows; ++row) {
        const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols);
        const Planes q = c.layer.offset(at);
        // A pixel without a luminance (a NaN sample, or infinities of both
        // signs), which the round trip must leave alone, is never in the
        // model's range.
        if (m.usable && kernels::in_hsv_range(q.c[0], q.c[1], q.c[2], cols)) {
            kernels::saturate_planes(m.fwd_body, m.inv_body, q.c[0], q.c[1], q.c[2], w + at, body, sat);
            const Planes t = q.offset(static_cast<std::size_t>(body));
            kernels::saturate_planes(m.fwd_tail, m.inv_tail, t.c[0], t.c[1], t.c[2], w + at + body, cols - body, sat);
            continue;
        }
        // Each row on its own is what cvtColor converts of the whole image.
        float* bgr = grow(c.sc.bgr, 3 * static_cast<std::size_t>(cols));
        float* hsv = grow(c.sc.hsv, 3 * static_cast<std::size_t>(cols));
        cv::Mat bm(1, cols, CV_32FC3, bgr), hm(1, cols, CV_32FC3, hsv);
        kernels::interleave(q.c[0], q.c[1], q.c[2], bgr, cols);
        cv::cvtColor(bm, hm, cv::COLOR_BGR2HSV);
        kernels::scale_saturations(hsv, w + at, cols, sat);
        cv::cvtColor(hm, bm, cv::COLOR_HSV2BGR);
        // Writes the round-trip result back into the planes, except at pixels with NaN weights.
        kernels::deinterleave_saturated(bgr, w + at, q.c[0], q.c[1], q.c[2], cols);
    }
}

}  // namespace skyloom
