// A program whose codecs module cannot be found (this test is built without
// the RUNPATH that finds it): each raster action fails with a line that says
// so, and FITS files, and JPEG files, which have a decoder of their own,
// still load and save.

#include <imageio/load.hpp>
#include <imageio/save.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

namespace skyloom {
namespace {

using test::TempDir;

const std::string unavailable = ": the image codecs could not be loaded: libskyloom_codecs.so: ";

template <class Error, class Action>
std::string failure(Action action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(CodecsMissing, EveryRasterActionSaysSoAndFitsAndJpegStillWork) {
    TempDir dir;
    const WorkingImage img = test::random_image(5, 7, 3);
    // Made with OpenCV directly, which this program links.
    ASSERT_TRUE(cv::imwrite(dir.file("a.png"), cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(9))));
    ASSERT_TRUE(cv::imwrite(dir.file("a.jpg"), cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(9))));

    EXPECT_EQ(failure<LoadError>([&] { read_image_file(dir.file("a.png")); }).rfind(dir.file("a.png") + unavailable, 0), 0u);
    for (const char* out : {"b.png", "b.tif", "b.bmp"}) {
        const std::string path = dir.file(out);
        EXPECT_EQ(failure<SaveError>([&] { write_image_file(path, img); }).rfind(path + unavailable, 0), 0u) << out;
        EXPECT_EQ(failure<SaveError>([&] { write_image_file_consuming(path, img.clone()); }).rfind(path + unavailable, 0), 0u)
            << out;
        EXPECT_EQ(failure<SaveError>([&] { require_known_extension(path); }).rfind(path + unavailable, 0), 0u) << out;
    }
    EXPECT_EQ(test::dir_entries(dir.path()).size(), 2u);

    EXPECT_TRUE(read_image_file(dir.file("a.jpg")).has_value());
    ASSERT_TRUE(write_image_file(dir.file("c.fits"), img).written);
    const std::optional<WorkingImage> back = read_image_file(dir.file("c.fits"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), img.size());
}

}  // namespace
}  // namespace skyloom
