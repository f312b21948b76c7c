#include "models.hpp"

#include "core_blur.hpp"
#include "fit.hpp"
#include "hsv.hpp"
#include "luma.hpp"

namespace skyloom::models {

const std::shared_future<void>& prepare_all() {
    // The HSV fit, the longest and often not needed yet, and the blur's run on
    // the other core while this one fits the luminance, which every run needs
    // first. Leaving the program waits for them.
    static const std::shared_future<void> background = std::async(std::launch::async, [] {
        core_blur::usable();
        hsv::model();
        const fit::Fallback models[] = {{luma::name, !luma::model().usable},
                                        {hsv::name, !hsv::model().usable},
                                        {core_blur::name, !core_blur::usable()}};
        fit::say_once(models);
    }).share();
    luma::model();
    return background;
}

void start_preparing() {
    // Leaving the program waits for it, as for the fits it starts.
    static const std::future<void> started = std::async(std::launch::async, [] { prepare_all(); });
}

}  // namespace skyloom::models
