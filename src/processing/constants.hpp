#pragma once

// The star mask's fixed numbers, shared by the staged and fused pipelines and
// by the blur model, so that the three cannot drift apart.

namespace skyloom {

// The threshold is this quantile of the luminance.
inline constexpr double star_quantile = 0.9985;
// The cores are blurred by GaussianBlur with this sigma, kernel size (0, 0);
// on float data OpenCV derives 2 * star_blur_half_width + 1 taps from it.
inline constexpr double star_blur_sigma = 1.2;
inline constexpr int star_blur_half_width = 5;
inline constexpr int star_blur_taps = 2 * star_blur_half_width + 1;

}  // namespace skyloom
