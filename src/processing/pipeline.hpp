#pragma once

// The star-protected pipeline as the programs run it. Its other public
// functions are declared beside their definitions and included here for its
// callers: get_star_mask (star_mask.hpp), star_threshold (threshold.hpp) and
// the staged reference pipeline (staged.hpp).

#include "image.hpp"
#include "process_options.hpp"
#include "settings.hpp"
#include "staged.hpp"
#include "star_mask.hpp"
#include "threshold.hpp"

namespace skyloom {

// Star-protected pipeline: never modifies img; returns a new image clipped to
// 0-1. It runs as a few fused passes over strips of rows, in parallel, and
// gives the same bytes as the staged pipeline, for any thread count.
WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options = {});

// The same result written over img itself, for a caller that needs its
// input no more (the batch tool): the same bytes as process, without memory
// for a second image.
void process_in_place(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

// Starts fitting the models of OpenCV's arithmetic that process uses on
// another thread, once per process, so that the first run finds them ready.
void prepare_process();

}  // namespace skyloom
