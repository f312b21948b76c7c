#include "preview.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/convert.hpp"

#include <QImage>

#include <new>
#include <utility>

namespace skyloom {

namespace {

struct PooledBlock {
    void* data;
    std::size_t bytes;
};

void give_back(void* info) {
    auto* block = static_cast<PooledBlock*>(info);
    pool::give(block->data, block->bytes);
    delete block;
}

}  // namespace

QImage preview_image(const WorkingImage& img, const StretchCoefficients* stretch) {
    require_working_image(img, "preview_image");
    const std::size_t stride = 4 * static_cast<std::size_t>(img.cols);
    auto* block = new PooledBlock{nullptr, stride * static_cast<std::size_t>(img.rows)};
    try {
        block->data = pool::take(block->bytes);
    } catch (...) {
        delete block;
        throw;
    }
    QImage rgb(static_cast<uchar*>(block->data), img.cols, img.rows, static_cast<qsizetype>(stride), QImage::Format_RGB32,
               give_back, block);
    if (rgb.isNull()) {
        give_back(block);
        throw std::bad_alloc();
    }
    if (stretch) to_rgb32_stretched(img, static_cast<std::uint32_t*>(block->data), stride, *stretch);
    else to_rgb32(img, static_cast<std::uint32_t*>(block->data), stride);
    return rgb;
}

QPixmap preview_pixmap(const WorkingImage& img, const QSize& box, const StretchCoefficients* stretch) {
    // Handed over, not copied: the pixmap keeps this image as it is when the
    // format is its own, and gives the memory back when it goes.
    const QPixmap pixmap = QPixmap::fromImage(preview_image(img, stretch));
    return pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage preview_region(const WorkingImage& img, const cv::Rect& part, const StretchCoefficients* stretch) {
    require_working_image(img, "preview_region");
    // Ordinary memory: a pooled block of another size than the image's would
    // make the pool drop the image-sized ones that the next run reuses.
    QImage rgb(part.width, part.height, QImage::Format_RGB32);
    if (rgb.isNull()) throw std::bad_alloc();
    auto* bits = reinterpret_cast<std::uint32_t*>(rgb.bits());
    const auto stride = static_cast<std::size_t>(rgb.bytesPerLine());
    if (stretch) to_rgb32_stretched(img(part), bits, stride, *stretch);
    else to_rgb32(img(part), bits, stride);
    return rgb;
}

QPixmap preview_pixmap_staged(const WorkingImage& img, const QSize& box) {
    require_working_image(img, "preview_pixmap_staged");
    QImage rgb(img.cols, img.rows, QImage::Format_RGB888);
    if (rgb.isNull()) throw std::bad_alloc();
    to_rgb8(img, rgb.bits(), static_cast<std::size_t>(rgb.bytesPerLine()));
    const QPixmap pixmap = QPixmap::fromImage(rgb);
    return pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace skyloom
