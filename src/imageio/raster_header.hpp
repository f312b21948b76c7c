#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace skyloom {

struct RasterSize {
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
};

// The image size a PNG, JPEG or TIFF header states, read without decoding.
// Nothing for other formats or a header that cannot be parsed; the decoder
// then judges the file itself.
std::optional<RasterSize> peek_raster_size(const std::string& path);

}  // namespace skyloom
