#pragma once

#include "../processing/image.hpp"

#include <cstddef>
#include <optional>

namespace skyloom::tiff {

// The TIFF layouts that stacking programs write (16-bit unsigned or 32-bit
// float samples, grey or RGB with or without a fourth sample, in strips,
// interleaved, top row first, any compression libtiff decodes), read
// straight into the working form on all threads: each strip decoded by
// libtiff and its rows converted while still in cache, uncompressed rows
// taken from the file's bytes themselves. The samples are those OpenCV's
// decoder gives, scaled as every raster's are, so the image is the one the
// decoder's route makes, byte for byte.
//
// Nothing when the file is not such a TIFF, or a strip does not decode:
// OpenCV's decoder then reads the file, and fails as it fails.
std::optional<WorkingImage> read_straight(const unsigned char* data, std::size_t size);

// Every TIFF goes through OpenCV's decoder while on: to hold the two routes
// to each other.
void read_through_opencv(bool on);

}  // namespace skyloom::tiff
