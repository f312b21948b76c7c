#pragma once

// What a stage is to the pipelines: its row of stage_table (each stage file
// in stages/ holds its own row) and the first steps every stage takes, in
// either pipeline, raised from one place (begin_stage).

#include "image.hpp"
#include "settings.hpp"

namespace skyloom {

namespace fused {
struct Chunk;
}

struct StageSpec {
    Stage id;
    // The staged function's name, which also opens the stage's errors.
    const char* name;
    bool ProcessingSettings::*enabled;
    // Whether the stage reports its factor as its first step.
    bool reports;
    double ProcessingSettings::*factor;
    // Weighted by the tonal band of color_mode, which is then checked.
    bool banded;
    // The stage's own checks of the settings (null if none); throws std::invalid_argument.
    void (*check)(const ProcessingSettings&);
    // Needs statistics of its whole input before it can finish any pixel.
    // The fused pipeline then holds the star-free layer in the result after
    // the stages before it and finishes it in a pass of its own (passes.cpp).
    bool whole_image;
    // The whole-image function of the staged pipeline.
    WorkingImage (*staged)(WorkingImage&, const ProcessingSettings&, StageReporter&);
    // The fused form on one chunk of the star-free layer, in place; null for
    // a whole-image stage, whose kernels the last pass calls itself.
    void (*chunk)(const ProcessingSettings&, const fused::Chunk&);
};

// A stage's first steps, the same in both pipelines: its report, then (given
// an image) the check of the image, then the checks of the settings.
void begin_stage(const StageSpec& stage, const ProcessingSettings& s, StageReporter& reporter,
                 const WorkingImage* img = nullptr);

}  // namespace skyloom
