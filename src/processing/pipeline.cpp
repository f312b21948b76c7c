// The fused pipeline: process(), which runs the passes, and why its bytes
// are those of the staged pipeline (staged.cpp).
//
// The staged pipeline makes a whole-image pass per step, each into a fresh
// image. Here one pass over the input makes its luminance, row by row, and
// gathers the few brightest values with their places (threshold.cpp); the
// percentile is selected among those, and the cores are the gathered pixels
// above it. A second pass over strips of rows (passes.cpp) blurs the cores
// (star_mask.cpp), splits, runs every stage of stage_table with its chunk
// kernel (its file in stages/) and recombines, chunk by chunk in cache, on one
// plane per channel. A stage that needs the statistics of its whole input
// first (background neutralisation) has the second pass leave the star-free
// layer in the result, and a third one finishes the strips.
//
// Why the bytes are those of the staged pipeline:
// - both walk stage_table: the same stages in the same order, with the same
//   reports and checks (begin_stage);
// - every per-pixel formula is the one of its stage's header (or of
//   star_split.hpp and bands.hpp), applied to the same
//   values in the same order; where a stage is skipped (colour balance at
//   zero, pixels outside the band), it is because it would leave the samples
//   exactly as they are;
// - luminance() is cvtColor, which may round the last pixels of a row unlike
//   the rest. Every luminance here, the input's in the threshold pass as well
//   as the layers', comes from the model of luma.hpp, which takes each
//   pixel's formula by its column, or, where no model fits, from cvtColor on
//   whole rows (of the input, or of the layer);
// - the saturation stage's HSV conversions come from the model of hsv.hpp,
//   by column like the luminance, or, for rows it does not speak for, from
//   cvtColor on that row;
// - the blur is the model of core_blur.hpp, taken from GaussianBlur itself,
//   or, where no model fits, GaussianBlur on each strip as a part of a taller
//   core image, so that it sees the same neighbours and borders as the
//   whole-image call;
// - the background sums are added in the fixed order of px::RowSums.

#include "pipeline.hpp"

#include "buffer_pool.hpp"
#include "core_blur.hpp"
#include "histogram.hpp"
#include "hsv.hpp"
#include "luma.hpp"
#include "models.hpp"
#include "passes.hpp"
#include "stage_table.hpp"
#include "threshold.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace skyloom {

namespace {

bool reusable(const WorkingImage* into, const WorkingImage& img) {
    return into && !into->empty() && into->isContinuous() && into->size() == img.size() && into->type() == CV_32FC3 &&
           held_alone(*into) && into->datastart != img.datastart;
}

// The passes, into out, which is a new image or (in place) img itself.
void run_passes(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                const ProcessOptions& options, WorkingImage* in_place, WorkingImage& out) {
    using namespace fused;
    require_working_image(img, "process");
    const int rows = img.rows, cols = img.cols;
    // Found once, here rather than inside the parallel passes: finding them
    // runs OpenCV's own parallel loops.
    models::prepare_all();
    // Scratch sized for an image of another size is let go first.
    static std::atomic<std::size_t> last_pixels{0};
    if (last_pixels.exchange(img.total()) != img.total()) forget_scratch();
    const std::shared_lock<std::shared_mutex> using_scratch(scratch_users());

    StarCores cores;
    std::shared_ptr<const core_blur::Model> model;
    if (settings.star_protect) {
        cores = star_cores(img);
        model = core_blur::model_for(rows, cols);
    }
    const StagePlan plan = plan_stages(settings, reporter);

    if (!in_place) out = reusable(options.into, img) ? std::move(*options.into) : pool::make(rows, cols, CV_32FC3);
    std::vector<px::RowSums> sums(plan.holds() ? static_cast<std::size_t>(rows) : 0);
    std::vector<char> plain(plan.holds() ? static_cast<std::size_t>(rows) : 0);
    // Without a luminance model, desaturated stars come from cvtColor on whole rows.
    StarStash stash;
    std::vector<StripStars>* kept = nullptr;
    if (plan.holds() && (!settings.desat_stars || luma::model().usable)) kept = &stash.strips(strip_count(rows));
    // Counts per strip, added once the passes are done: integers, so the
    // total is the same for any thread count.
    std::vector<PartialHistogram> counts(options.histogram ? static_cast<std::size_t>(strip_count(rows)) : 0);
    std::vector<std::vector<float>> originals(in_place && plan.holds() ? static_cast<std::size_t>(rows) : 0);
    Run run{img,  settings, plan,  settings.star_protect, settings.desat_stars, cores, model.get(),
            out,  sums,     plain, kept,                  options.histogram ? &counts : nullptr};
    run.in_place = in_place != nullptr;
    run.originals = originals.empty() ? nullptr : &originals;

    for_strips(rows, [&](int r0, int r1) { stage_strip(run, r0, r1); });
    if (plan.holds()) {
        px::BackgroundSums total;
        for (const px::RowSums& r : sums) total.add_row(r);
        const px::BackgroundOffsets off = px::background_offsets(total);
        for_strips(rows, [&](int r0, int r1) { neutralise_strip(run, off, r0, r1); });
    }
    if (options.histogram) {
        *options.histogram = Histogram{};
        for (const PartialHistogram& c : counts) c.add_to(*options.histogram);
    }
}

}  // namespace

void prepare_process() { models::start_preparing(); }

WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options) {
    WorkingImage out;
    run_passes(img, settings, reporter, options, nullptr, out);
    return out;
}

void process_in_place(WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    require_working_image(img, "process_in_place");
    // The last pass of background neutralisation reads every row's input again
    // when desaturated stars come from cvtColor (no luminance model): then the
    // result takes memory of its own.
    const bool holds = settings.enable_bg;
    if ((holds && settings.desat_stars && !luma::model().usable) || !img.isContinuous()) {
        img = process(img, settings, reporter);
        return;
    }
    run_passes(img, settings, reporter, {}, &img, img);
}

}  // namespace skyloom
