#pragma once

#include "image.hpp"
#include "settings.hpp"

namespace skyloom {

struct Histogram;

// What a run gives besides its result; nothing unless asked.
struct ProcessOptions {
    // When set, receives the counts of the result (red, green, blue and
    // luminance), gathered as the result is written: the same counts as
    // histogram_of(result), and the same result bytes as without.
    Histogram* histogram = nullptr;
    // Memory the result may take: used (and *into left empty) when it is
    // continuous, of the image's size and type, not the input's, and held by
    // *into alone. It is taken after the settings are checked, so a run they
    // refuse leaves it as it was. The fused pipeline only; the staged one
    // leaves it.
    WorkingImage* into = nullptr;
};

// Star-protected pipeline: never modifies img; returns a new image clipped to
// 0-1. It runs as a few fused passes over strips of rows, in parallel, and
// gives the same bytes as the staged pipeline below, for any thread count.
WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options = {});

// The same result written over img itself, for a caller that needs its
// input no more (the batch tool): the same bytes as process, without memory
// for a second image.
void process_in_place(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter);

// Starts fitting the models of OpenCV's arithmetic that process uses on
// another thread, once per process, so that the first run finds them ready.
void prepare_process();

// Soft mask of the pixels brighter than the 99.85th luminance percentile.
Mask get_star_mask(const WorkingImage& img);

// The percentile get_star_mask thresholds at, by linear interpolation between
// order statistics; NaN samples are skipped. Returns NaN when no sample is a number.
double star_threshold(const Mask& y);

// The straightforward pipeline: one whole-image step after another, with the
// stages of stages.hpp. It is the reference the fused pipeline is held to.
namespace staged {
// Its counts, when asked, are a direct count of the result.
WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options = {});
Mask get_star_mask(const WorkingImage& img);
double star_threshold(const Mask& y);
}  // namespace staged

}  // namespace skyloom
