// The preview written straight into the pixmap's layout shows the same pixels
// as the plain 24-bit way.

#include "window_support.hpp"

#include <ui/preview.hpp>

#include <QImage>

#include <gtest/gtest.h>

#include <limits>

namespace skyloom {
namespace {

bool same_pixels(const QPixmap& a, const QPixmap& b) {
    // Both pixmaps are converted to QImage so that size, format and row bytes can be compared
    // directly.
    const QImage x = a.toImage(), y = b.toImage();
    if (x.size() != y.size() || x.format() != y.format()) return false;
    for (int r = 0; r < x.height(); ++r)
        if (std::memcmp(x.constScanLine(r), y.constScanLine(r), static_cast<std::size_t>(x.bytesPerLine())) != 0) return false;
    return true;
}

TEST(Preview, ShowsWhatThePlainConversionShows) {
    WorkingImage awkward = test::random_image(97, 131, 4, -0.2f, 1.3f);
    // Values outside [0, 1], one NaN green sample and one fixed pixel test the edge cases of the
    // fast conversion.
    awkward.at<cv::Vec3f>(5, 7)[1] = std::numeric_limits<float>::quiet_NaN();
    awkward.at<cv::Vec3f>(50, 70) = cv::Vec3f(1.0f, 0.003921568f, 0.5f);
    // Besides a star field, the set includes 1x1, single-row and single-column images.
    const WorkingImage images[] = {test::star_field(120, 180), awkward, test::random_image(1, 1, 1),
                                   test::random_image(1, 257, 2), test::random_image(300, 1, 3)};
    for (const WorkingImage& img : images)
        for (const QSize box : {QSize(1000, 700), QSize(37, 91), QSize(img.cols, img.rows), QSize(3 * img.cols, 2 * img.rows)}) {
            SCOPED_TRACE(testing::Message() << img.rows << "x" << img.cols << " into " << box.width() << "x" << box.height());
            const QPixmap fast = preview_pixmap(img, box), plain = preview_pixmap_staged(img, box);
            EXPECT_FALSE(fast.isNull());
            EXPECT_TRUE(same_pixels(fast, plain));
        }
}

TEST(Preview, WindowShowsThePlainConversionOfTheResult) {
    test::PngFixture f(90, 140);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(f.path));
    ASSERT_TRUE(test::has_pixmap(*w));
    // The window's own label pixmap must match the staged conversion of its processed image at the
    // label's size.
    EXPECT_TRUE(same_pixels(w->label->pixmap(), preview_pixmap_staged(w->processed, w->label->size())));
}

}  // namespace
}  // namespace skyloom
