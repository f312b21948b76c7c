#pragma once

#include "origin.hpp"
#include "save.hpp"

#include <string>
#include <vector>

namespace skyloom {

// The loaded primary header's cards that still hold for the saved file, in
// their order: all but the structural ones, the scaling and blank value, the
// data range and unit, the checksums, the tile-compression keys, and the two
// COMMENT cards CFITSIO writes itself. A CONTINUE card stays or goes with the
// card it continues.
std::vector<std::string> carried_cards(const std::vector<std::string>& cards);

// What a FITS save of an image from origin writes after its own cards: for a
// FITS origin the carried cards, then HISTORY naming the program, the
// normalisation the load made and each committed step (in order); nothing for
// a raster origin.
FitsHeader saved_fits_header(const ImageOrigin& origin, const std::vector<std::string>& steps);

}  // namespace skyloom
