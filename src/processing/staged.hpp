#pragma once

// The straightforward pipeline: one whole-image step after another, with the
// stages' whole-image functions. It is the reference the fused pipeline
// (pipeline.hpp) is held to.

#include "image.hpp"
#include "process_options.hpp"
#include "settings.hpp"

namespace skyloom::staged {

// Its counts, when asked, are a direct count of the result.
WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options = {});
Mask get_star_mask(const WorkingImage& img);
double star_threshold(const Mask& y);

}  // namespace skyloom::staged
