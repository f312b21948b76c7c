#pragma once

#include <string>
#include <utility>
#include <vector>

namespace skyloom {

// The committed steps that made the image now held, as a FITS save's HISTORY
// names them. It follows the image history step for step: a load starts it,
// each Apply, Reset or stretch adds one, undo and redo move the last one
// across. Only texts; the images are the history's.
class StepLog {
public:
    void start() {
        std::vector<std::string>().swap(done_);
        std::vector<std::string>().swap(undone_);
    }
    void record(std::string step) {
        done_.push_back(std::move(step));
        undone_.clear();
    }
    void undo() { move_last(done_, undone_); }
    void redo() { move_last(undone_, done_); }
    const std::vector<std::string>& steps() const { return done_; }

private:
    static void move_last(std::vector<std::string>& from, std::vector<std::string>& to) {
        if (from.empty()) return;
        to.push_back(std::move(from.back()));
        from.pop_back();
    }
    std::vector<std::string> done_;
    std::vector<std::string> undone_;
};

}  // namespace skyloom
