#pragma once

#include "../processing/image.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skyloom {

// The committed images that Apply and Reset replaced, for undo and redo, and
// whether the image now committed has been written by a save. Whole images
// are kept, so the steps are bounded in number and in bytes; the oldest go
// first. Images are held, never copied: a step shares no memory with the
// window's fields once the exchange that made it is over.
class ImageHistory {
public:
    static constexpr std::size_t max_steps = 8;

    ImageHistory();

    // A quarter of the memory the process may use (usable_memory) unless
    // replaced; 0 restores that.
    void set_byte_limit(std::size_t bytes);
    std::size_t byte_limit() const { return byte_limit_; }

    // A load: no steps, and the image now held counts as written.
    void start();
    // An Apply or Reset is about to replace `replaced` with an image no save
    // has written yet. The redo steps go.
    void record(const WorkingImage& replaced);
    // Exchanges `current` for the image before (after) it; false when there is none.
    bool undo(WorkingImage& current);
    bool redo(WorkingImage& current);

    // A save wrote the image now held.
    void mark_written() { written_ = state_; }
    // True when the image now held is one that neither a load nor a save gave.
    bool unsaved() const { return state_ != written_; }

    std::size_t undo_steps() const { return undo_.size(); }
    std::size_t redo_steps() const { return redo_.size(); }
    std::size_t bytes() const;

private:
    struct Step {
        WorkingImage image;
        std::uint64_t state;
    };
    // Moves current onto `to` and the last image of `from` into current.
    bool step(std::vector<Step>& from, std::vector<Step>& to, WorkingImage& current);
    void trim();

    std::vector<Step> undo_;  // the last step at the back
    std::vector<Step> redo_;  // the next step at the back
    // Every committed image gets a number of its own; undo and redo bring it back with theirs.
    std::uint64_t state_ = 0;
    std::uint64_t next_state_ = 1;
    std::uint64_t written_ = 0;
    std::size_t byte_limit_;
};

}  // namespace skyloom
