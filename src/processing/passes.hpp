#pragma once

// The fused pipeline's passes over strips of rows, after the threshold's:
// the strip pass (the mask near the cores, the split, the chunk stages, and
// the recombination, or with a whole-image stage the star-free layer left in
// the result with its row sums), and the last pass, which neutralises the
// held layer and recombines it with the stars. process() in pipeline.cpp
// runs them.

#include "core_blur.hpp"
#include "fused.hpp"
#include "histogram.hpp"
#include "image.hpp"
#include "settings.hpp"
#include "stage_table.hpp"
#include "stages/background.hpp"
#include "threshold.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace skyloom::fused {

// The star layer of one strip's plain rows where the mask is not +0: the runs
// (rows counted from the strip's first) and, run after run, the star samples
// (three a pixel), or the desaturated stars' luminance (one a pixel).
struct StripStars {
    std::vector<core_blur::Written> runs;
    std::vector<float> values;
};

// Kept from run to run, one set for each run in progress.
class StarStash {
public:
    StarStash() {
        std::lock_guard<std::mutex> lock(mutex());
        auto& all = free_sets();
        if (!all.empty()) {
            set_ = std::move(all.back());
            all.pop_back();
        }
    }
    ~StarStash() {
        std::lock_guard<std::mutex> lock(mutex());
        free_sets().push_back(std::move(set_));
    }
    StarStash(const StarStash&) = delete;
    StarStash& operator=(const StarStash&) = delete;
    std::vector<StripStars>& strips(int n) {
        if (set_.size() < static_cast<std::size_t>(n)) set_.resize(static_cast<std::size_t>(n));
        return set_;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<StripStars>>& free_sets() {
        static auto* sets = new std::vector<std::vector<StripStars>>;
        return *sets;
    }
    std::vector<StripStars> set_;
};

struct Run {
    const WorkingImage& img;
    const ProcessingSettings& settings;
    StagePlan plan;
    bool protect;
    bool desat;
    const StarCores& cores;
    const core_blur::Model* model;
    WorkingImage& out;
    std::vector<px::RowSums>& sums;
    // Rows whose samples are all plain (finite, sign clear): there the star
    // layer is +0 wherever the mask is +0, so the last pass needs it only
    // near the cores.
    std::vector<char>& plain;
    // With background neutralisation, the star layer near the cores of the
    // plain rows, kept by the strip pass for the last one (per strip).
    std::vector<StripStars>* stars;
    // When the run's histogram is asked for, the counts of the result, per
    // strip, gathered as its rows are written.
    std::vector<PartialHistogram>* counts;
    // out is img: each chunk's input rows are copied into scratch before
    // the chunk is written, and with background neutralisation the rows
    // that are not plain are kept here for the last pass (others stay empty).
    bool in_place = false;
    std::vector<std::vector<float>>* originals = nullptr;
};

// Rows [r0, r1): the mask, the split, the stages before a held one, then
// either the recombination into the result or the held layer's row sums.
void stage_strip(const Run& run, int r0, int r1);
// Background neutralisation of the layer waiting in the result, then the
// stages after it and the stars.
void neutralise_strip(const Run& run, const px::BackgroundOffsets& off, int r0, int r1);

}  // namespace skyloom::fused
