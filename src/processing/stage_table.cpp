// The one table of stages (see stage_table.hpp) and the checks each stage
// makes before it runs, in either pipeline.

#include "stage_table.hpp"

#include "pixel_ops.hpp"
#include "stage_plan.hpp"
#include "stages.hpp"

#include <stdexcept>

namespace skyloom {

namespace {

void check_curve_target(const ProcessingSettings& s) {
    if (s.curve_mode < curve_master || s.curve_mode > curve_b)
        throw std::invalid_argument("apply_curve: unknown curve target");
}

WorkingImage staged_color(WorkingImage& img, const ProcessingSettings& s, StageReporter&) { return apply_color(img, s); }

constexpr std::array<StageSpec, stage_count> table{{
    {StageId::color, "apply_color", &ProcessingSettings::enable_color, std::nullopt, nullptr, true, nullptr, false,
     staged_color, fused::color_chunk},
    {StageId::curve, "apply_curve", &ProcessingSettings::enable_curve, Stage::curve, &ProcessingSettings::gamma, true,
     check_curve_target, false, apply_curve, fused::curve_chunk},
    {StageId::saturation, "apply_saturation", &ProcessingSettings::enable_sat, Stage::saturation,
     &ProcessingSettings::sat, true, nullptr, false, apply_saturation, fused::saturation_chunk},
    {StageId::background, "apply_background", &ProcessingSettings::enable_bg, Stage::background,
     &ProcessingSettings::strength, false, nullptr, true, apply_background, nullptr},
}};

constexpr bool rows_in_id_order() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(table[i].id) != i) return false;
    return true;
}
static_assert(rows_in_id_order(), "stage_spec finds a stage by its id");

// A stage that reports has a factor to report. (Whether a function pointer
// is null is not a constant with every build's flags: fused_test checks the
// kernels.)
constexpr bool reports_have_factors() {
    for (const StageSpec& st : table)
        if (bool(st.reports) != (st.factor != nullptr)) return false;
    return true;
}
static_assert(reports_have_factors());

// The fused pipeline's last pass knows one whole-image stage: background
// neutralisation, with its sums and offsets. Another needs a pass of its own.
constexpr bool one_whole_image_stage() {
    for (const StageSpec& st : table)
        if (st.whole_image != (st.id == StageId::background)) return false;
    return true;
}
static_assert(one_whole_image_stage(), "passes.cpp finishes background neutralisation only");

}  // namespace

const std::array<StageSpec, stage_count> stage_table = table;

void begin_stage(const StageSpec& stage, const ProcessingSettings& s, StageReporter& reporter, const WorkingImage* img) {
    if (stage.reports) reporter.report(*stage.reports, s.*stage.factor);
    if (img) require_working_image(*img, stage.name);
    if (stage.check) stage.check(s);
    if (stage.banded) px::resolve_band(s.color_mode);
}

}  // namespace skyloom
