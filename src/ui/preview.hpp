#pragma once

#include "../processing/image.hpp"
#include "../processing/stretch.hpp"

#include <QImage>
#include <QPixmap>
#include <QSize>

namespace skyloom {

// What update_preview shows of img: every sample times 255, truncated to 8
// bits, in red-green-blue order, scaled into box keeping the aspect ratio,
// smoothly. The 8-bit samples are written straight in the pixmap's own 32-bit
// layout, into memory that is recycled from run to run.
// With stretch, each sample is first stretched (stretch_sample), in the same pass.
QPixmap preview_pixmap(const WorkingImage& img, const QSize& box, const StretchCoefficients* stretch = nullptr);

// The 8-bit picture of the whole of img, unscaled, in that recycled memory.
QImage preview_image(const WorkingImage& img, const StretchCoefficients* stretch = nullptr);

// The same conversion of one part of img, for a zoomed view.
QImage preview_region(const WorkingImage& img, const cv::Rect& part, const StretchCoefficients* stretch = nullptr);

// The same picture made the plain way: a 24-bit image that the pixmap
// converts again. Kept to hold the one above to the same pixels.
QPixmap preview_pixmap_staged(const WorkingImage& img, const QSize& box);

}  // namespace skyloom
