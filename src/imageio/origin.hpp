#pragma once

#include <string>
#include <vector>

namespace skyloom {

// What a loaded image was before it became a WorkingImage: what a FITS save
// carries over, and what a pixel readout shows of the file's own values.
struct ImageOrigin {
    bool fits = false;
    // The stretch to 0-1 the loader made: physical = pixel * (max - min) + min.
    // (0, 1) when the samples were taken as they are.
    double min = 0.0, max = 1.0;
    // The primary header's 80-character cards in file order, END left out;
    // empty for a raster file.
    std::vector<std::string> cards;
};

}  // namespace skyloom
