#include "stages.hpp"

namespace skyloom {

// Slots not filled yet pass the star-free layer on unchanged and report nothing.

WorkingImage apply_color(WorkingImage& img, const ProcessingSettings&) { return img; }

WorkingImage apply_curve(WorkingImage& img, const ProcessingSettings&, StageReporter&) { return img; }

WorkingImage apply_saturation(WorkingImage& img, const ProcessingSettings&, StageReporter&) { return img; }

WorkingImage apply_background(WorkingImage& img, const ProcessingSettings&, StageReporter&) { return img; }

}  // namespace skyloom
