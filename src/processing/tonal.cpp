/*
 * Builds a float mask from the luminance of img, giving each pixel the weight px::band_weight
 * assigns its luminance in the band resolved once from color_mode.
 */
#include "tonal.hpp"

#include "bands.hpp"

namespace skyloom {

Mask get_tonal_mask(const WorkingImage& img, int color_mode) {
    const int band = px::resolve_band(color_mode);
    const Mask y = luminance(img);
    Mask w(y.size(), CV_32F);
    for (int r = 0; r < y.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* pw = w.ptr<float>(r);
        for (int c = 0; c < y.cols; ++c) pw[c] = px::band_weight(band, py[c]);
    }
    return w;
}

}  // namespace skyloom
