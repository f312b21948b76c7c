#pragma once

#include "../processing/image.hpp"

#include <stdexcept>
#include <string>

namespace skyloom {

// A save that must fail loudly: no image, an extension no encoder knows, a
// FITS file that cannot be written. Nothing was written and nothing replaced.
class SaveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of a save that did not throw. A raster write the encoder (or the
// file system beneath it) refuses ends here quietly: nothing was replaced, and
// `problem` says why for a caller that wants to report it.
struct SaveOutcome {
    bool written = false;
    std::string problem;
};

// Writes img (a WorkingImage) to path as FITS or as a raster file, chosen by
// the extension. The file is completed beside the target and then renamed
// over it, so a failed save leaves any existing file as it was.
SaveOutcome write_image_file(const std::string& path, const WorkingImage& img);

// Throws SaveError when no writer knows the path's extension (FITS names
// always have one), so a caller can refuse the path before doing any work.
void require_known_extension(const std::string& path);

// The two routes, for callers that already chose one.
void write_fits(const std::string& path, const WorkingImage& img);
SaveOutcome write_raster(const std::string& path, const WorkingImage& img);

}  // namespace skyloom
