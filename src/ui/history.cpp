/*
 * Keeps the image's undo history as a list of steps with a state id for each position, and
 * rebuilds the image at any position by replaying steps. The only images held are the current one,
 * one kept image and the pixels inside Image steps. Any other position is recomputed forward from
 * the nearest held image, or from a step that needs no earlier image. record drops the redo tail,
 * and undo and redo each move one step through move_to.
 */
#include "history.hpp"

#include "../processing/controls.hpp"
#include "../processing/pipeline.hpp"

#include <utility>

namespace skyloom {

namespace {

// A replayed step reports nothing: the labels show the controls' factors.
class Silent final : public StageReporter {
public:
    void report(Stage, double) override {}
};

std::size_t image_bytes(const WorkingImage& img) { return img.total() * img.elemSize(); }

// An overload set of lambdas, so each std::visit below handles every step kind in one expression.
template <class... F>
struct Cases : F... {
    using F::operator()...;
};
template <class... F>
Cases(F...) -> Cases<F...>;

}  // namespace

WorkingImage replay(const Step& what, const WorkingImage& before, const WorkingImage& loaded) {
    return std::visit(Cases{
                          [&](const step::Apply& a) {
                              Silent quiet;
                              return process(before, a.settings, quiet);
                          },
                          [&](const step::Reset&) { return loaded; },
                          [&](const step::Stretch& t) { return apply_stretch(before, t.params); },
                          [&](const step::Image& i) { return i.image; },
                      },
                      what);
}

// Reset and Image steps produce their image without the one before; Apply and Stretch transform
// it.
bool needs_before(const Step& what) {
    return std::visit(Cases{
                          [](const step::Apply&) { return true; },
                          [](const step::Reset&) { return false; },
                          [](const step::Stretch&) { return true; },
                          [](const step::Image&) { return false; },
                      },
                      what);
}

std::string describe(const Step& what) {
    return std::visit(Cases{
                          [](const step::Apply& a) { return apply_description(a.settings); },
                          [](const step::Reset&) { return std::string("Skyloom: Reset to the image as loaded"); },
                          [](const step::Stretch& t) { return stretch_description(t.params); },
                          [](const step::Image& i) { return apply_description(i.settings); },
                      },
                      what);
}

void ImageHistory::start() {
    // Swapping with an empty vector frees the capacity, which clear would keep.
    std::vector<Step>().swap(steps_);
    // Each state gets an id that is never handed out again, so written_ keeps naming the saved
    // state even after edits and undos.
    states_.assign(1, next_state_++);
    current_ = 0;
    kept_.release();
    kept_at_ = 0;
    written_ = states_[0];
}

void ImageHistory::record(Step what, const WorkingImage& replaced) {
    // With current_ at 2 and four steps, this keeps steps 0 and 1 and states 0..2; the new step
    // then becomes index 2 and current_ becomes 3.
    steps_.resize(current_);
    states_.resize(current_ + 1);
    steps_.push_back(std::move(what));
    states_.push_back(next_state_++);
    // The replaced image is kept as the image at the old position, so undoing this step needs no
    // replay.
    kept_ = replaced;
    kept_at_ = current_;
    ++current_;
}

WorkingImage ImageHistory::image_at(std::size_t index, const WorkingImage& current, const WorkingImage& loaded) {
    if (index == current_) return current;
    if (!kept_.empty() && index == kept_at_) return kept_;
    // The nearest image known at or before index; a Reset or a step of
    // pixels gives its image without the ones before it.
    std::size_t from = 0;
    WorkingImage img = loaded;
    // Searches backwards from index for a held image or a step that needs no predecessor, falling
    // back to the loaded image at position 0.
    for (std::size_t i = index; i > 0; --i) {
        const Step& s = steps_[i - 1];
        if (i == current_ || (!kept_.empty() && i == kept_at_) || !needs_before(s)) {
            from = i;
            // An empty before is passed only for Reset and Image, which do not read it.
            img = i == current_ ? current : (!kept_.empty() && i == kept_at_) ? kept_ : replay(s, WorkingImage(), loaded);
            break;
        }
    }
    // If index is 5 and the nearest held image is at position 3, steps 3 and 4 are replayed.
    for (std::size_t i = from; i < index; ++i) {
        img = replay(steps_[i], img, loaded);
        ++replays_;
    }
    return img;
}

bool ImageHistory::move_to(std::size_t index, WorkingImage& current, const WorkingImage& loaded) {
    // Made first: if the replay fails, nothing has changed.
    WorkingImage next = image_at(index, current, loaded);
    // The image being left becomes the kept one, so stepping straight back costs no replay.
    kept_ = std::move(current);
    kept_at_ = current_;
    current = std::move(next);
    current_ = index;
    return true;
}

bool ImageHistory::undo(WorkingImage& current, const WorkingImage& loaded) {
    return current_ > 0 && move_to(current_ - 1, current, loaded);
}

bool ImageHistory::redo(WorkingImage& current, const WorkingImage& loaded) {
    return current_ < steps_.size() && move_to(current_ + 1, current, loaded);
}

std::vector<const Step*> ImageHistory::steps_to_current() const {
    std::vector<const Step*> out;
    for (std::size_t i = 0; i < current_; ++i) out.push_back(&steps_[i]);
    return out;
}

// Counts the kept image and the pixels held by Image steps; the current image is not included.
std::size_t ImageHistory::bytes() const {
    std::size_t sum = image_bytes(kept_);
    for (const Step& s : steps_)
        if (const auto* i = std::get_if<step::Image>(&s)) sum += image_bytes(i->image);
    return sum;
}

}  // namespace skyloom
