#pragma once

#include "../processing/image.hpp"
#include "../processing/settings.hpp"
#include "../processing/stretch.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace skyloom {

// What one commit did to the committed image, enough to do it again: the
// pipeline is deterministic, so a replayed step gives the same bytes.
namespace step {
// Apply: process with these settings.
struct Apply {
    ProcessingSettings settings;
};
// Reset: the loaded image again.
struct Reset {};
// The automatic stretch with the parameters found for the image it was
// committed on.
struct Stretch {
    StretchParams params;
};
// A commit that no replay gives (Apply of a result that was not made from
// the image then committed, after a failed refresh): its pixels, and the
// settings that made them.
struct Image {
    WorkingImage image;
    ProcessingSettings settings;
};
}  // namespace step
// A new kind of commit is a new alternative here and a case in replay(),
// needs_before() and describe().
using Step = std::variant<step::Apply, step::Reset, step::Stretch, step::Image>;

// The committed image that `step` makes of `before`; `loaded` is the image
// as loaded.
WorkingImage replay(const Step& step, const WorkingImage& before, const WorkingImage& loaded);

// Whether replay of the step reads the image before it (a Reset or a step
// of pixels gives its image without it).
bool needs_before(const Step& step);

// The step as a FITS save's HISTORY names it.
std::string describe(const Step& step);

// The commits since the load, for undo and redo, and whether the image now
// committed has been written by a save. Steps are kept, not images (as
// darktable's history stack keeps parameters, not pixels): the window holds
// the loaded and the current image, and the history one image more, that of
// the step last left (so the step back after a commit, and the step forward
// again after an undo, cost nothing). Any other image is replayed from the
// nearest image known at or before it: the loaded one, the one kept, or a
// Reset. Images are shared, never copied; nothing writes into them.
class ImageHistory {
public:
    // A load: no steps, and the image now held counts as written.
    void start();
    // A commit did `what` to `replaced`, the image committed until now. The
    // redo steps go.
    void record(Step what, const WorkingImage& replaced);
    // Replaces `current` with the image before (after) it; false when there
    // is none. A failed replay changes nothing.
    bool undo(WorkingImage& current, const WorkingImage& loaded);
    bool redo(WorkingImage& current, const WorkingImage& loaded);

    // The steps from the load to the image now committed, in order.
    std::vector<const Step*> steps_to_current() const;

    // A save wrote the image now held.
    void mark_written() { written_ = states_[current_]; }
    // True when the image now held is one that neither a load nor a save gave.
    bool unsaved() const { return states_[current_] != written_; }
    // The number of the image now committed: it changes with every load,
    // commit, undo and redo, and undo and redo bring an image's number back.
    std::uint64_t state() const { return states_[current_]; }

    std::size_t undo_steps() const { return current_; }
    std::size_t redo_steps() const { return steps_.size() - current_; }
    // Bytes of the images the history holds beside the window's.
    std::size_t bytes() const;
    // Processing runs that undo and redo have replayed so far.
    std::size_t replays() const { return replays_; }

private:
    // The image after `index` steps, `current` being the one after current_.
    WorkingImage image_at(std::size_t index, const WorkingImage& current, const WorkingImage& loaded);
    bool move_to(std::size_t index, WorkingImage& current, const WorkingImage& loaded);

    std::vector<Step> steps_;
    // states_[i] numbers the image after i steps.
    std::vector<std::uint64_t> states_{0};
    std::size_t current_ = 0;
    // The image after kept_at_ steps, when it is not empty.
    WorkingImage kept_;
    std::size_t kept_at_ = 0;
    std::uint64_t next_state_ = 1;
    std::uint64_t written_ = 0;
    std::size_t replays_ = 0;
};

}  // namespace skyloom
