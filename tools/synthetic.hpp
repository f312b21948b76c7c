#pragma once

#include <processing/image.hpp>

namespace skyloom::synthetic {

// A dark star field with a colour cast, a faint nebula and a few bright stars;
// the same seed always gives the same samples.
WorkingImage star_field(int rows, int cols, unsigned seed = 1);

}  // namespace skyloom::synthetic
