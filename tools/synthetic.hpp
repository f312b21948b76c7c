#pragma once

#include <processing/image.hpp>

namespace skyloom::synthetic {

// A dark star field with a colour cast, a faint nebula and a few bright stars;
// the same seed always gives the same samples.
WorkingImage star_field(int rows, int cols, unsigned seed = 1);

// A night sky for the benchmarks, quick to make at tens of megapixels: a dark
// background with a colour cast and a gradient, three nebulae, stars over
// about 0.2 % of the pixels, and noise; clipped to 0-1. The same seed gives
// the same image.
WorkingImage night_sky(int rows, int cols, unsigned seed = 1);

}  // namespace skyloom::synthetic
