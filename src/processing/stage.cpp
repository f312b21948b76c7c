/*
 * Takes a stage's first steps in either pipeline: reports its factor, checks any given image, then
 * the stage's own settings checks.
 */
#include "stage.hpp"

#include "bands.hpp"

namespace skyloom {

void begin_stage(const StageSpec& stage, const ProcessingSettings& s, StageReporter& reporter, const WorkingImage* img) {
    if (stage.reports) reporter.report(stage.id, s.*stage.factor);
    if (img) require_working_image(*img, stage.name);
    if (stage.check) stage.check(s);
    // The resolved band is thrown away; the call only makes an unknown color_mode throw
    // std::invalid_argument before the stage runs.
    if (stage.banded) px::resolve_band(s.color_mode);
}

}  // namespace skyloom
