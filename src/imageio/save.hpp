#pragma once

#include "../processing/image.hpp"

#include <stdexcept>
#include <string>
#include <vector>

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

// What a FITS file gets after the seven cards of its own: cards carried over
// from the file the image was loaded from, 80 characters each, in order (one
// that CFITSIO refuses is left out, with its CONTINUE cards), then one or more
// HISTORY cards per text, wrapped at spaces to 72 characters.
struct FitsHeader {
    std::vector<std::string> cards;
    std::vector<std::string> history;
};

// Writes img (a WorkingImage) to path as FITS or as a raster file, chosen by
// the extension. The file is completed beside the target and then renamed
// over it, so a failed save leaves any existing file as it was. header, when
// given, goes into a FITS file; a raster file has none.
SaveOutcome write_image_file(const std::string& path, const WorkingImage& img, const FitsHeader* header = nullptr);

// The same for a caller that no longer needs img: a raster file's 8- or
// 16-bit samples are written over the float samples' memory rather than
// into an image of their own, when nothing else references that memory
// (else they are copied, as above). img is empty afterwards.
SaveOutcome write_image_file_consuming(const std::string& path, WorkingImage&& img, const FitsHeader* header = nullptr);

// Throws SaveError when no writer knows the path's extension (FITS names
// always have one), so a caller can refuse the path before doing any work.
void require_known_extension(const std::string& path);

// The two routes, for callers that already chose one.
void write_fits(const std::string& path, const WorkingImage& img, const FitsHeader* header = nullptr);
SaveOutcome write_raster(const std::string& path, const WorkingImage& img);
SaveOutcome write_raster_consuming(const std::string& path, WorkingImage&& img);

}  // namespace skyloom
