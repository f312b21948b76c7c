#include "history.hpp"

#include "../imageio/load.hpp"

#include <utility>

namespace skyloom {

namespace {

// Of the memory the process may use: in a small cgroup, a quarter of
// physical memory would be more than it may hold at all.
std::size_t quarter_of_memory() {
    const MemoryLimit m = usable_memory();
    if (!m.known) return std::size_t{1} << 30;
    return static_cast<std::size_t>(m.bytes / 4);
}

std::size_t image_bytes(const WorkingImage& img) { return img.total() * img.elemSize(); }

// Releases the vector's own block too, so an empty history holds nothing.
template <class T>
void release_if_empty(std::vector<T>& v) {
    if (v.empty()) std::vector<T>().swap(v);
}

}  // namespace

ImageHistory::ImageHistory() : byte_limit_(quarter_of_memory()) {}

void ImageHistory::set_byte_limit(std::size_t bytes) {
    byte_limit_ = bytes ? bytes : quarter_of_memory();
    trim();
}

void ImageHistory::start() {
    std::vector<Step>().swap(undo_);
    std::vector<Step>().swap(redo_);
    state_ = written_ = next_state_++;
}

void ImageHistory::record(const WorkingImage& replaced) {
    undo_.push_back({replaced, state_});
    std::vector<Step>().swap(redo_);
    state_ = next_state_++;
    trim();
}

bool ImageHistory::undo(WorkingImage& current) { return step(undo_, redo_, current); }

bool ImageHistory::redo(WorkingImage& current) { return step(redo_, undo_, current); }

bool ImageHistory::step(std::vector<Step>& from, std::vector<Step>& to, WorkingImage& current) {
    if (from.empty()) return false;
    // Pushed first: if that fails, nothing has changed.
    to.push_back({current, state_});
    Step next = std::move(from.back());
    from.pop_back();
    current = std::move(next.image);
    state_ = next.state;
    release_if_empty(from);
    return true;
}

std::size_t ImageHistory::bytes() const {
    std::size_t sum = 0;
    for (const auto* steps : {&undo_, &redo_})
        for (const Step& s : *steps) sum += image_bytes(s.image);
    return sum;
}

void ImageHistory::trim() {
    auto over = [&] { return undo_.size() + redo_.size() > max_steps || bytes() > byte_limit_; };
    // The oldest step is the first to undo to; the farthest redo step goes last.
    while (!undo_.empty() && over()) undo_.erase(undo_.begin());
    while (!redo_.empty() && over()) redo_.erase(redo_.begin());
    release_if_empty(undo_);
    release_if_empty(redo_);
}

}  // namespace skyloom
