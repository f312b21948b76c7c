#pragma once

namespace skyloom {

struct Histogram;

// What a run of either pipeline gives besides its result; nothing unless asked.
struct ProcessOptions {
    // When set, receives the counts of the result (red, green, blue and
    // luminance), gathered as the result is written: the same counts as
    // histogram_of(result), and the same result bytes as without.
    Histogram* histogram = nullptr;
};

}  // namespace skyloom
