// The chunk kernels of the stages (see stage_plan.hpp): the same per-pixel
// formulas as stages.cpp, on planes, skipping only what a stage would leave
// exactly as it is.

#include "stage_plan.hpp"

#include "hsv.hpp"
#include "kernels.hpp"
#include "pixel_ops.hpp"

#include <opencv2/imgproc.hpp>

namespace skyloom::fused {

StagePlan plan_stages(const ProcessingSettings& s, StageReporter& reporter) {
    StagePlan plan;
    for (std::size_t i = 0; i < stage_table.size(); ++i) {
        const StageSpec& stage = stage_table[i];
        if (!(s.*stage.enabled)) continue;
        begin_stage(stage, s, reporter);
        if (stage.whole_image && !plan.holds()) plan.held = i;
    }
    return plan;
}

void run_stages(const ProcessingSettings& s, std::size_t from, std::size_t to, const Chunk& c) {
    for (std::size_t i = from; i < to; ++i) {
        const StageSpec& stage = stage_table[i];
        if (s.*stage.enabled && stage.chunk) stage.chunk(s, c);
    }
}

void color_chunk(const ProcessingSettings& s, const Chunk& c) {
    const int n = c.rows * c.cols;
    float* b = c.layer.c[0];
    float* g = c.layer.c[1];
    float* r = c.layer.c[2];
    const px::ColorScalars k = px::color_scalars(s);
    // With all three factors zero, colour balance keeps every sample in [+0, 1]
    // whatever the weight (w x 0 is +0), so such a chunk needs no luminance.
    const bool no_shift = k.b == 0.0f && k.g == 0.0f && k.r == 0.0f;
    if (no_shift && kernels::all_unit(b, g, r, n)) return;
    float* w = grow(c.sc.w, static_cast<std::size_t>(n));
    luminance_of(c.layer, kernels::luma_band(px::resolve_band(s.color_mode)), w, c.rows, c.cols, c.sc);
    kernels::shift_planes(b, g, r, w, n, k);
}

void curve_chunk(const ProcessingSettings& s, const Chunk& c) {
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
    std::uint8_t* active = grow(c.sc.active, un / kernels::block + 1);
    kernels::active_blocks(w, b, g, r, n, active);
    if (mode == curve_master) {
        kernels::curve_master_planes(b, g, r, w, active, n, k.contrast);
    } else if (mode == curve_lum) {
        float* ratio = grow(c.sc.aux, un);
        kernels::lum_ratios(y, ratio, active, n, k.inv_gamma);
        kernels::curve_lum_planes(b, g, r, ratio, w, active, n);
    } else {
        const int target = px::curve_channel(mode);
        float* curved = grow(c.sc.aux, un);
        kernels::gamma_plane(c.layer.c[target], curved, active, n, k.inv_gamma);
        for (int ch = 0; ch < 3; ++ch) {
            if (ch == target) kernels::curve_target_plane(c.layer.c[ch], curved, w, active, n);
            else kernels::curve_other_plane(c.layer.c[ch], w, active, n);
        }
    }
}

void saturation_chunk(const ProcessingSettings& s, const Chunk& c) {
    const int cols = c.cols;
    const float sat = static_cast<float>(s.sat);
    float* w = grow(c.sc.w, static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(cols));
    luminance_of(c.layer, kernels::luma_band(px::resolve_band(s.color_mode)), w, c.rows, cols, c.sc);
    const hsv::Model& m = hsv::model();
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
        kernels::deinterleave_saturated(bgr, w + at, q.c[0], q.c[1], q.c[2], cols);
    }
}

}  // namespace skyloom::fused
