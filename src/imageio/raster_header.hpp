#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace skyloom {

enum class RasterFormat { png, jpeg, tiff, other };

// What a raster file's header says, as read by the library that will decode
// the file (libpng, libjpeg-turbo, libtiff), so that the checks made before
// decoding see the header exactly as the decoder will.
struct RasterHeader {
    RasterFormat format = RasterFormat::other;
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    // TIFF only, from its first directory.
    int bits = 0;
    int samples = 0;
    int sample_format = 1;  // 1 unsigned, 2 signed, 3 floating point
    int planar = 1;         // 1 interleaved, 2 separate planes
    int photometric = -1;
    bool unassociated_alpha = false;
    std::uint64_t tile_cols = 0, tile_rows = 0;  // 0 for an image in strips
    // JPEG only: its data cannot hold the blocks the frame claims.
    bool cut_short = false;
};

// The format by the file's signature.
RasterFormat raster_format(const unsigned char* data, std::size_t size);

// The header of a PNG, JPEG or TIFF file held in memory. Nothing when its
// library cannot read the header completely: such a file is never handed to
// a decoder. Other formats give a header of format `other` and no size.
std::optional<RasterHeader> read_raster_header(const unsigned char* data, std::size_t size);

// The most columns, rows and pixels the decoder of the format named by the
// extension of path reads back (the writer of that format may write more).
struct RasterLimits {
    std::uint64_t cols, rows, pixels;
};
RasterLimits raster_read_limits(const std::string& path);
RasterLimits raster_read_limits(RasterFormat format);

}  // namespace skyloom
