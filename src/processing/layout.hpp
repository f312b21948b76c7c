#pragma once

// How the fused pipeline cuts an image into work: strips of rows for the
// threads, chunks of a strip that stay in cache, and the rows a strip's blur
// reads beyond its own. Exported so that tests can aim at the boundaries.

#include "constants.hpp"

namespace skyloom::layout {

// Rows per strip: the unit of parallel work and of one blur call.
inline constexpr int strip_rows = 64;
// Pixels per chunk within a strip (whole rows, at least one); the stages run
// chunk by chunk so that the star-free layer and its weights stay in cache.
inline constexpr int chunk_pixels = 4096;
// Rows a strip's blur must see beyond its own on either side.
inline constexpr int halo = star_blur_half_width;

}  // namespace skyloom::layout
