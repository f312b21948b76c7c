#pragma once

#include "../processing/image.hpp"

#include <cstdint>

namespace skyloom {

// The conversions between the files' samples and the working form, each one
// pass over the image on all threads, into memory from the buffer pool. They
// give what the staged ones of staged_io.hpp give.

// A decoded raster image (any depth, 1 to 4 channels) as a WorkingImage:
// each sample to float and divided by 65535 (16-bit) or 255 (any other
// depth); grey fills all three channels, a grey or colour alpha is dropped.
WorkingImage working_from_decoded(const cv::Mat& raw);
// The same for a decoded image the caller no longer needs: the pages it
// fills are given back to the system as they are converted, so that the two
// images do not have to be held whole side by side.
WorkingImage working_from_decoded(cv::Mat&& raw);

// The samples as 8-bit (CV_8UC3) or 16-bit (CV_16UC3) integers.
cv::Mat to_u8(const WorkingImage& img);
cv::Mat to_u16(const WorkingImage& img);

// The three planes red, green, blue, each top row first, as big-endian
// 32-bit floats: the data of a FITS file's three-plane primary array.
// out holds 3 x rows x cols words.
void to_big_endian_planes(const WorkingImage& img, std::uint32_t* out);
// Rows [r0, r1) of one of those planes (0 red, 1 green, 2 blue): (r1 - r0) x
// cols words, for writing the file through a small buffer.
void to_big_endian_plane_rows(const WorkingImage& img, int plane, int r0, int r1, std::uint32_t* out);

}  // namespace skyloom
