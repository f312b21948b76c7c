#pragma once

#include <processing/image.hpp>

namespace skyloom::bench {

// A synthetic night sky: a dark background with a colour cast and a gradient,
// a nebula, stars over about 0.2 % of the pixels, and noise; clipped to 0-1.
// The same seed gives the same image.
WorkingImage star_field(int rows, int cols, unsigned seed = 1);

}  // namespace skyloom::bench
