#include "window_support.hpp"

#include <imageio/load.hpp>

#include <QCheckBox>

#include <gtest/gtest.h>

#include <cstdlib>

namespace skyloom {
namespace {

using test::HostileFile;
using test::identical;
using test::Outcome;
using test::PngFixture;
using test::run_like;

class HostileWindow : public ::testing::Test {
protected:
    void SetUp() override { set_image_pixel_limit(test::hostile_pixel_limit); }
    void TearDown() override { set_image_pixel_limit(0); }
};

// Every hostile file, opened while a good image is held: a failure, and a
// raster file the decoder cannot read, leave one line of ours on standard
// error and the images as they were; a load replaces the images. A good file
// loads afterwards.
TEST_F(HostileWindow, EveryHostileFileLeavesTheWindowWorking) {
    PngFixture fx;
    test::TempDir dir;
    auto w = test::shown_window();
    for (const HostileFile& f : test::write_hostile_files(dir)) {
        SCOPED_TRACE(f.name);
        w->load_from_path(QString::fromStdString(fx.path));
        const uchar* original = w->original_image.data;
        const uchar* base = w->base_image.data;
        const uchar* processed = w->processed.data;

        test::StderrCapture err;
        w->load_from_path(QString::fromStdString(f.path));
        const std::vector<std::string> ours = test::lines_starting(err.text(), "skyloom: ");

        if (f.outcome == Outcome::loads) {
            EXPECT_TRUE(ours.empty()) << ours.front();
            // The pool may hand the new image the old one's memory: compare content.
            EXPECT_FALSE(identical(w->original_image, fx.loaded));
            EXPECT_TRUE(identical(w->processed, run_like(*w, w->base_image)));
            continue;
        }
        ASSERT_EQ(ours.size(), 1u) << err.text();
        EXPECT_NE(ours[0].find("load_image: " + f.path), std::string::npos) << ours[0];
        const std::string cause = f.outcome == Outcome::fails ? f.cause : "could not be read as an image";
        EXPECT_NE(ours[0].find(cause), std::string::npos) << ours[0];
        EXPECT_EQ(w->original_image.data, original);
        EXPECT_EQ(w->base_image.data, base);
        EXPECT_EQ(w->processed.data, processed);
    }

    w->load_from_path(QString::fromStdString(fx.path));
    EXPECT_TRUE(identical(w->base_image, fx.loaded));
    w->desat_stars->setChecked(true);
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
    EXPECT_TRUE(test::has_pixmap(*w));
}

// In a child process whose address space is capped: an image that the loader
// reads but the window cannot copy fails with one line, and the window then
// loads and shows a good file.
[[noreturn]] void window_outlives_an_image_beyond_memory(const std::string& big, const PngFixture& fx) {
    auto w = test::shown_window();
    set_image_pixel_limit(std::size_t{1} << 40);
    // The cap leaves room for the file, which the loader maps whole while
    // it reads, and for one copy of the image.
    if (!test::cap_address_space(800u << 20)) std::_Exit(10);
    {
        test::StderrCapture err;
        w->load_from_path(QString::fromStdString(big));
        if (test::lines_starting(err.text(), "skyloom: ").size() != 1) std::_Exit(11);
    }
    if (!w->original_image.empty() && w->original_image.rows != 5000) std::_Exit(12);
    w->load_from_path(QString::fromStdString(fx.path));
    if (!identical(w->base_image, fx.loaded) || !identical(w->original_image, fx.loaded)) std::_Exit(13);
    if (!identical(w->processed, run_like(*w, fx.loaded)) || !test::has_pixmap(*w)) std::_Exit(14);
    std::_Exit(0);
}

TEST(HostileWindowMemory, ImageBeyondMemoryFailsCleanly) {
    if (test::address_sanitized()) GTEST_SKIP() << "the address sanitizer cannot run under an address-space cap";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PngFixture fx;
    // 30 million grey samples: 480 MB to read, 360 MB for each copy the window keeps.
    const std::string big = fx.dir.file("big.fits");
    test::write_raw_fits(big, test::fits_header(8, {6000, 5000}));
    std::filesystem::resize_file(big, 2880 + 6000ull * 5000ull);
    EXPECT_EXIT(window_outlives_an_image_beyond_memory(big, fx), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skyloom
