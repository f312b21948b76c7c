/*
 * Whole-image forms of the four adjustment stages. Each first calls begin_stage with its row from
 * stage_table, then builds the weight mask it needs and writes a clone of the input through the px
 * per-pixel functions. Background neutralisation is the exception: it needs sums over the whole
 * image, so it makes one pass to gather them and a second to apply the offsets.
 */
#include "stages.hpp"

#include "pixel_ops.hpp"
#include "stage_table.hpp"
#include "tonal.hpp"

#include <opencv2/imgproc.hpp>

namespace skyloom {

namespace {
// Colour balance reports nothing.
StageReporter& no_reports() {
    // Because it is a function-local static, one silent reporter serves every call and the
    // reference returned stays valid.
    struct Silent final : StageReporter {
        void report(Stage, double) override {}
    };
    static Silent silent;
    return silent;
}
}  // namespace

WorkingImage apply_color(WorkingImage& img, const ProcessingSettings& settings) {
    // Colour balance is handed the silent reporter, so whatever begin_stage reports for it goes
    // nowhere.
    begin_stage(stage_spec(StageId::color), settings, no_reports(), &img);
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

WorkingImage apply_curve(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(stage_spec(StageId::curve), settings, reporter, &img);
    const int mode = settings.curve_mode;

    const Mask w = get_tonal_mask(img, settings.color_mode);
    // Luminance is computed only in L mode. Other modes leave y empty, and curve_pixel gets 0 for
    // a value it does not use.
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

WorkingImage apply_saturation(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(stage_spec(StageId::saturation), settings, reporter, &img);
    cv::Mat hsv;
    // With float input, OpenCV's HSV keeps S in [0, 1], and channel 1 of each pixel is that
    // saturation.
    cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
    const Mask w = get_tonal_mask(img, settings.color_mode);
    const float sat = static_cast<float>(settings.sat);
    for (int r = 0; r < hsv.rows; ++r) {
        float* p = hsv.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < hsv.cols; ++c) p[3 * c + 1] = px::scale_saturation(p[3 * c + 1], pw[c], sat);
    }
    // No clip: out-of-range samples are left for a later stage or the final clip.
    WorkingImage out;
    cv::cvtColor(hsv, out, cv::COLOR_HSV2BGR);
    // After converting back, each sample is combined with its original by saturated_sample
    // according to the band weight.
    for (int r = 0; r < out.rows; ++r) {
        const float* x = img.ptr<float>(r);
        float* p = out.ptr<float>(r);
        const float* pw = w.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c)
            for (int k = 0; k < 3; ++k) p[3 * c + k] = px::saturated_sample(x[3 * c + k], p[3 * c + k], pw[c]);
    }
    return out;
}

WorkingImage apply_background(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    begin_stage(stage_spec(StageId::background), settings, reporter, &img);
    // The first pass stores darkness weights and adds up the row sums in row order, so the totals
    // are fixed before any pixel changes.
    const Mask y = luminance(img);
    Mask m(y.size(), CV_32F);
    px::BackgroundSums sums;
    for (int r = 0; r < img.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* pm = m.ptr<float>(r);
        for (int c = 0; c < img.cols; ++c) pm[c] = px::darkness(py[c]);
        const float* p = img.ptr<float>(r);
        // The image is interleaved blue-green-red, so the channels start at p, p + 1 and p + 2
        // with a stride of 3.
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

}  // namespace skyloom
