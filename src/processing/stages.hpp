#pragma once

#include "image.hpp"
#include "settings.hpp"

namespace skyloom {

// The four adjustment stages, in pipeline order. Each may modify img in place
// and returns its result as an image of its own.
WorkingImage apply_color(WorkingImage& img, const ProcessingSettings& settings);
WorkingImage apply_curve(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);
WorkingImage apply_saturation(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);
WorkingImage apply_background(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

}  // namespace skyloom
