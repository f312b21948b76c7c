#pragma once

#include "image.hpp"

namespace skyloom {

struct Histogram;

// What a run of either pipeline gives besides its result; nothing unless asked.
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

}  // namespace skyloom
