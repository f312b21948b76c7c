#pragma once

#include "../processing/image.hpp"
#include "stretch.hpp"

#include <cmath>
#include <limits>

#include <cstdint>

namespace skyloom {

// The conversions between the files' samples and the working form, each one
// pass over the image on all threads, into memory from the buffer pool. They
// give what the staged ones of staged_io.hpp give.

// How a decoded raster's samples become working samples: 8- and 16-bit
// unsigned ones (and any other integer depth) divided by 255 or 65535;
// floating-point ones taken as stored (0-1 is the convention of the writers
// of float rasters), infinities having no value (NaN) as in FITS data;
// signed 16- and 32-bit ones stretched to 0-1 as FITS data are, over the
// colour samples (an alpha takes no part).
struct RasterScale {
    enum class Kind { divide, as_stored, stretch } kind = Kind::divide;
    float divisor = 255.0f;
    float lo = 0.0f, hi = 0.0f;  // for stretch, as fits::stretch takes them

    float operator()(float x) const {
        switch (kind) {
        case Kind::divide: return x / divisor;
        case Kind::as_stored: return std::isinf(x) ? std::numeric_limits<float>::quiet_NaN() : x;
        case Kind::stretch: return fits::stretch(x, lo, hi);
        }
        return x;
    }
};
RasterScale raster_scale(const cv::Mat& raw);

// A decoded raster image (any depth, 1 to 4 channels) as a WorkingImage:
// each sample to float and scaled as raster_scale says; grey fills all
// three channels, a grey or colour alpha is dropped.
WorkingImage working_from_decoded(const cv::Mat& raw);
// The same for a decoded image the caller no longer needs: the pages it
// fills are given back to the system as they are converted, so that the two
// images do not have to be held whole side by side.
WorkingImage working_from_decoded(cv::Mat&& raw);
// The same with raster_scale(raw) already at hand, so that it is not surveyed twice.
WorkingImage working_from_decoded(cv::Mat&& raw, const RasterScale& scale);

// The samples as 8-bit (CV_8UC3) or 16-bit (CV_16UC3) integers.
cv::Mat to_u8(const WorkingImage& img);
cv::Mat to_u16(const WorkingImage& img);
// The same integers written over img's own memory, for a caller that no
// longer needs the float samples: img must be continuous, and nothing else
// may reference its memory. The result is a header over that memory, valid
// while img holds it.
cv::Mat to_u8_over(WorkingImage& img);
cv::Mat to_u16_over(WorkingImage& img);

// The three planes red, green, blue, each top row first, as big-endian
// 32-bit floats: the data of a FITS file's three-plane primary array.
// out holds 3 x rows x cols words.
void to_big_endian_planes(const WorkingImage& img, std::uint32_t* out);
// Rows [r0, r1) of one of those planes (0 red, 1 green, 2 blue): (r1 - r0) x
// cols words, for writing the file through a small buffer.
void to_big_endian_plane_rows(const WorkingImage& img, int plane, int r0, int r1, std::uint32_t* out);

}  // namespace skyloom
