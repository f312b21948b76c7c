#pragma once

#include "../processing/image.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace skyloom {

// A file that was found but cannot become a WorkingImage (FITS that cannot be
// parsed, an unsupported shape, ...). The message names the file and the cause.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a FITS or raster file into a WorkingImage. Returns nothing for a raster
// file the decoder cannot read (that ending is silent); throws LoadError for
// every other failure.
std::optional<WorkingImage> read_image_file(const std::string& path);

// The two routes, for callers that already chose one.
WorkingImage read_fits(const std::string& path);
std::optional<WorkingImage> read_raster(const std::string& path);

}  // namespace skyloom
