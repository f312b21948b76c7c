#pragma once

#include "../processing/image.hpp"
#include "origin.hpp"
#include "save.hpp"

#include <string>

namespace skyloom::staged {

// The straightforward readers and writers, one whole-image step after
// another. They are the references the ones in use are held to.

// All samples as doubles, stretched in place, then interleaved.
WorkingImage read_fits(const std::string& path);
WorkingImage read_fits(const std::string& path, ImageOrigin& origin);

// The decoded raster image converted to float, then divided, then its
// channels rearranged, each as a step of its own.
WorkingImage decoded_to_working(const cv::Mat& raw);

// The samples as 8- or 16-bit integers, row by row on one thread.
cv::Mat to_u8(const WorkingImage& img);
cv::Mat to_u16(const WorkingImage& img);

// The FITS file written row by row through CFITSIO's conversion.
void write_fits(const std::string& path, const WorkingImage& img, const FitsHeader* header = nullptr);

}  // namespace skyloom::staged
