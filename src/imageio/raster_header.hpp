#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace skyloom {

struct RasterSize {
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    // A TIFF whose colour samples lie in separate planes, wider than 8 bits:
    // OpenCV 4.6 reads those as if interleaved, scrambling the pixels.
    bool wide_separate_planes = false;
};

// The image size a PNG, JPEG or TIFF header states, read without decoding;
// path may be an InputFile's name.
// Nothing for other formats or a header that cannot be parsed; the decoder
// then judges the file itself.
std::optional<RasterSize> peek_raster_size(const std::string& path);

}  // namespace skyloom
