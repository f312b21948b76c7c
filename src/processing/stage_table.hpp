#pragma once

// The adjustment stages, one row each, in pipeline order. staged::process
// and the fused passes both walk this table, so that the two run the same
// stages in the same order, report the same factors and refuse the same
// settings with the same errors, raised from one place (begin_stage).
//
// Adding a stage: a row in stage_table.cpp, its per-pixel formula in
// pixel_ops.hpp, its whole-image function (stages.cpp) and its chunk kernel
// (stage_plan.cpp), each built on that formula; fused_test holds the two
// kernels to each other.

#include "image.hpp"
#include "settings.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace skyloom {

namespace fused {
struct Chunk;
}

// A stage's place in stage_table.
enum class StageId { color, curve, saturation, background };
inline constexpr std::size_t stage_count = 4;

struct StageSpec {
    StageId id;
    // The staged function's name, which also opens the stage's errors.
    const char* name;
    bool ProcessingSettings::*enabled;
    // What the stage reports as its first step, if it reports at all.
    std::optional<Stage> reports;
    double ProcessingSettings::*factor;
    // Weighted by the tonal band of color_mode, which is then checked.
    bool banded;
    // The stage's own checks of the settings (null if none); throws std::invalid_argument.
    void (*check)(const ProcessingSettings&);
    // Needs statistics of its whole input before it can finish any pixel.
    // The fused pipeline then holds the star-free layer in the result after
    // the stages before it and finishes it in a pass of its own (passes.cpp).
    bool whole_image;
    // The whole-image function of stages.hpp.
    WorkingImage (*staged)(WorkingImage&, const ProcessingSettings&, StageReporter&);
    // The fused form on one chunk of the star-free layer, in place; null for
    // a whole-image stage, whose kernels the last pass calls itself.
    void (*chunk)(const ProcessingSettings&, const fused::Chunk&);
};

extern const std::array<StageSpec, stage_count> stage_table;

inline const StageSpec& stage_spec(StageId id) { return stage_table[static_cast<std::size_t>(id)]; }

// A stage's first steps, the same in both pipelines: its report, then (given
// an image) the check of the image, then the checks of the settings.
void begin_stage(const StageSpec& stage, const ProcessingSettings& s, StageReporter& reporter,
                 const WorkingImage* img = nullptr);

}  // namespace skyloom
