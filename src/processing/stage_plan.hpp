#pragma once

// The stages in the fused pipeline: their reports and checks before any pass
// runs, and their chunk kernels, each the fused form of one row of
// stage_table on whole rows of the star-free layer held as planes.

#include "fused.hpp"
#include "settings.hpp"
#include "stage_table.hpp"

#include <cstddef>

namespace skyloom::fused {

void color_chunk(const ProcessingSettings& s, const Chunk& c);
void curve_chunk(const ProcessingSettings& s, const Chunk& c);
void saturation_chunk(const ProcessingSettings& s, const Chunk& c);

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

}  // namespace skyloom::fused
