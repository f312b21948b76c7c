#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>

namespace skyloom {

// A TIFF file held in memory, opened read-only by libtiff at its first
// directory, with libtiff's messages kept off standard error.
class TiffMemory {
public:
    TiffMemory(const unsigned char* data, std::size_t size);
    ~TiffMemory();
    TiffMemory(const TiffMemory&) = delete;
    TiffMemory& operator=(const TiffMemory&) = delete;
    // Null when libtiff cannot read the header.
    TIFF* get() const { return tiff_; }

    const unsigned char* data;
    std::size_t size;
    std::uint64_t at = 0;

private:
    TIFF* tiff_ = nullptr;
};

}  // namespace skyloom

#include <opencv2/core.hpp>

namespace skyloom {

// An interleaved 8-bit RGB TIFF with a fourth, unassociated alpha sample, in
// strips and stored top row first, as blue-green-red with the colour samples
// as stored (libtiff's RGBA interface, which OpenCV uses for 8-bit files,
// would multiply them by alpha). Empty when libtiff cannot read the strips.
cv::Mat decode_tiff_unassociated_rgba(const unsigned char* data, std::size_t size);

// True when decode_tiff_unassociated_rgba reads the file.
bool tiff_unassociated_rgba_readable(const unsigned char* data, std::size_t size);

}  // namespace skyloom
