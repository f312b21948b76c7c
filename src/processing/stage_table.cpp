// The walks over the table of stages (see stage_table.hpp), and what the
// table must hold at compile time.

#include "stage_table.hpp"

namespace skyloom {

namespace {

constexpr bool rows_in_id_order() {
    for (std::size_t i = 0; i < stage_table.size(); ++i)
        if (static_cast<std::size_t>(stage_table[i].id) != i) return false;
    return true;
}
static_assert(rows_in_id_order(), "stage_spec finds a stage by its id");

// A stage that reports has a factor to report. (Whether a function pointer
// is null is not a constant with every build's flags: fused_test checks the
// kernels.)
constexpr bool reports_have_factors() {
    for (const StageSpec& st : stage_table)
        if (st.reports != (st.factor != nullptr)) return false;
    return true;
}
static_assert(reports_have_factors());

// The fused pipeline's last pass knows one whole-image stage: background
// neutralisation, with its sums and offsets. Another needs a pass of its own.
constexpr bool one_whole_image_stage() {
    for (const StageSpec& st : stage_table)
        if (st.whole_image != (st.id == Stage::background)) return false;
    return true;
}
static_assert(one_whole_image_stage(), "passes.cpp finishes background neutralisation only");

}  // namespace

namespace fused {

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

}  // namespace fused

}  // namespace skyloom
