#pragma once

// The adjustment stages, one row each, in pipeline order, and the walks over
// them. staged::process and the fused passes both walk this table, so that
// the two run the same stages in the same order, report the same factors and
// refuse the same settings with the same errors, raised from one place
// (begin_stage). A stage is one unit of stages/: its formula, its
// whole-image function, its plane loops, its chunk kernel and its row.
//
// A new per-pixel stage with one switch and one slider touches exactly:
//   src/processing/stages/NAME.hpp, NAME.cpp   the stage (new)
//   src/processing/stage_table.hpp             its include and its row below
//   src/CMakeLists.txt                         NAME.cpp among the sources
//   src/processing/settings.hpp                its Stage, switch and factor fields
//   src/processing/controls.hpp                its switch and slider rows, a
//                                              SliderValues member, column_order
//   src/ui/sklm.hpp, src/ui/control_column.cpp its widget members and their
//                                              line in the column's field lists
// and outside src/: data/skyloom-batch.1 (the manual page), tests/cli/usage.txt
// (the --help text), README.md (the options, the settings-file names, the
// stage's row among the layers) and the tests that pin what the control
// table makes: tests/cli/settings_test.cpp (the settings file of the start-up
// controls), tests/ui/controls_test.cpp (the column's order) and, when the
// longer Apply description takes one more FITS HISTORY line,
// tests/ui/stretch_window_test.cpp. The fused = staged tests draw every
// setting from the control table and cover the new stage as they are.

#include "stage.hpp"
#include "stages/background.hpp"
#include "stages/color.hpp"
#include "stages/curve.hpp"
#include "stages/saturation.hpp"

#include <array>
#include <cstddef>

namespace skyloom {

// In the order of Stage, which is pipeline order.
inline constexpr std::array stage_table{
    color_stage,
    curve_stage,
    saturation_stage,
    background_stage,
};
inline constexpr std::size_t stage_count = stage_table.size();

inline const StageSpec& stage_spec(Stage id) { return stage_table[static_cast<std::size_t>(id)]; }

namespace fused {

// Which stages run in which pass. Without a whole-image stage every stage
// runs in the strip pass; with one, those before it do, and it and those
// after it run in the last pass.
struct StagePlan {
    std::size_t held = stage_count;  // the enabled whole-image stage's row
    bool holds() const { return held < stage_count; }
};

// Reports the factors and checks the settings in the order, and with the
// errors, of staged::process, before any stage runs.
StagePlan plan_stages(const ProcessingSettings& s, StageReporter& reporter);

// The enabled chunk stages among rows [from, to) of stage_table, in order.
void run_stages(const ProcessingSettings& s, std::size_t from, std::size_t to, const Chunk& c);

}  // namespace fused

}  // namespace skyloom
