/*
 * Tests what the loader makes of each input format: FITS through read_fits and the staged reader,
 * rasters through read_image_file, JPEG through decode_jpeg, and routing by extension. Each test
 * writes its file with the support helpers, cfitsio, libtiff, libjpeg or OpenCV, loads it, and
 * compares the result with values worked out by hand. Expected pixels are given in OpenCV's blue,
 * green, red order. FITS data and signed integer rasters are stretched by one global minimum and
 * maximum, unsigned 8 and 16-bit rasters are divided by 255 or 65535, and float rasters are kept
 * as stored. grey_values flattens a grey result and checks that its channels agree.
 */
#include <imageio/load.hpp>
#include <imageio/jpeg_read.hpp>
#include <imageio/route.hpp>
#include <imageio/staged_io.hpp>

#include <support/crafted.hpp>
#include <support/fixtures.hpp>

#include <fitsio.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

namespace skyloom {
namespace {

using test::FitsKeys;
using test::TempDir;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Loaded grey FITS: the value of each pixel (all channels must agree).
std::vector<float> grey_values(const WorkingImage& img) {
    std::vector<float> v;
    for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c) {
            const cv::Vec3f p = img.at<cv::Vec3f>(r, c);
            // A NaN pixel must be NaN in all three channels and any other pixel must have three
            // equal channels; only channel 0 is returned.
            EXPECT_TRUE((std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2])) || (p[0] == p[1] && p[1] == p[2]));
            v.push_back(p[0]);
        }
    return v;
}

// One parameter set: the BITPIX, the header keys, the stored samples, and the values they must
// stand for once the keys are applied.
struct FitsCase {
    const char* name;
    int bitpix;
    FitsKeys keys;
    std::vector<double> raw;
    std::vector<double> physical;  // NaN marks a BLANK sample
};

class FitsSampleTypes : public ::testing::TestWithParam<FitsCase> {};

TEST_P(FitsSampleTypes, ReadsPhysicalValuesAndNormalises) {
    const FitsCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.fits");
    // The samples are written as a single row of raw.size() columns, so the loaded order matches
    // the vectors.
    test::write_fits(path, c.bitpix, {static_cast<long>(c.raw.size()), 1}, c.raw, c.keys);
    const std::vector<float> got = grey_values(read_fits(path));

    // The expected value is the physical one stretched over the extremes that are not NaN: in u8,
    // 17 becomes 17 / 255. Every case here has hi > lo.
    double lo = INFINITY, hi = -INFINITY;
    for (double p : c.physical)
        if (!std::isnan(p)) lo = std::min(lo, p), hi = std::max(hi, p);
    ASSERT_EQ(got.size(), c.physical.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(c.physical[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_NEAR(got[i], (c.physical[i] - lo) / (hi - lo), 1e-6) << i;
        }
    }
}

// 2^63, exact as a double.
const double two63 = 9223372036854775808.0;
// The expected values show that the first key is added and the second multiplies: in
// i16_scaled_blank, raw 10 gives 100 + 0.5 × 10 = 105. With a third value of true, raw samples
// equal to the fourth become NaN, raw -1 there. The conventions move the stored values into the
// other signedness: s8_convention maps raw 0 to -128, and u64_convention maps -2^63 to 0.
INSTANTIATE_TEST_SUITE_P(
    Bitpix, FitsSampleTypes,
    ::testing::Values(
        FitsCase{"u8", 8, {}, {0, 17, 255}, {0, 17, 255}},
        FitsCase{"u8_blank", 8, {0, 1, true, 9}, {9, 10, 200}, {NAN, 10, 200}},
        FitsCase{"s8_convention", 8, {-128, 1}, {0, 128, 255}, {-128, 0, 127}},
        FitsCase{"i16", 16, {}, {-32768, 0, 32767}, {-32768, 0, 32767}},
        FitsCase{"u16_convention", 16, {32768, 1}, {-32768, 0, 32767}, {0, 32768, 65535}},
        FitsCase{"i16_scaled_blank", 16, {100, 0.5, true, -1}, {-1, 0, 10, 2000}, {NAN, 100, 105, 1100}},
        FitsCase{"i32_blank", 32, {0, 1, true, -2147483647 - 1}, {-2147483647.0 - 1, -5, 7, 2147483647},
                 {NAN, -5, 7, 2147483647}},
        FitsCase{"u32_convention", 32, {2147483648.0, 1}, {-2147483648.0, 0, 2147483647},
                 {0, 2147483648.0, 4294967295.0}},
        FitsCase{"i64", 64, {}, {-1e12, 0, 3e12}, {-1e12, 0, 3e12}},
        FitsCase{"u64_convention", 64, {two63, 1}, {-two63, 0, 1e15}, {0, two63, two63 + 1e15}},
        FitsCase{"f32", -32, {}, {-2.5, 0.25, 7.75}, {-2.5, 0.25, 7.75}},
        FitsCase{"f64_scaled", -64, {10, 2}, {-1, 0, 3}, {8, 10, 16}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitsLoad, UnsignedSixteenBitIsReadExactly) {
    TempDir dir;
    const std::string path = dir.file("u16.fits");
    std::vector<double> raw;
    // Every fifth value of the unsigned range is stored with 32768 subtracted; with keys {32768,
    // 1} the physical values run from 0 to 65535, so the stretch divides by exactly 65535.
    for (int v = 0; v <= 65535; v += 5) raw.push_back(v - 32768.0);
    raw.push_back(32767);
    test::write_fits(path, 16, {static_cast<long>(raw.size()), 1}, raw, {32768, 1});
    const std::vector<float> got = grey_values(read_fits(path));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The comparison is exact, so the loader must produce the same float as (raw + 32768) /
        // 65535: raw -32768 gives 0 and raw 32767 gives 1.
        const float expected = static_cast<float>(raw[i] + 32768.0) / 65535.0f;
        ASSERT_EQ(got[i], expected) << raw[i];
    }
}

TEST(FitsLoad, ColourCubePlanesAreRedGreenBlueAndRowsKeepTheirOrder) {
    TempDir dir;
    const std::string path = dir.file("cube.fits");
    // 2 columns x 2 rows x 3 planes; red bright, green and blue dark; row 0 brighter.
    std::vector<double> raw = {100, 100, 50, 50, 10, 10, 0, 0, 10, 10, 0, 0};
    // The axes are columns, rows and planes; the planes go red, green, blue, and the global range
    // is 0 to 100.
    test::write_fits(path, 16, {2, 2, 3}, raw);
    const WorkingImage img = read_fits(path);
    ASSERT_EQ(img.size(), cv::Size(2, 2));
    // Red 100 stretches to 1 and green and blue at 10 to 0.1, stored blue first. Pixel (1,1) has
    // red 50, so 0.5, and row 0 holding the first row's brighter values shows that no flip took
    // place.
    EXPECT_EQ(img.at<cv::Vec3f>(0, 0), cv::Vec3f(0.1f, 0.1f, 1.0f));
    EXPECT_EQ(img.at<cv::Vec3f>(1, 1), cv::Vec3f(0.0f, 0.0f, 0.5f));
}

TEST(FitsLoad, NormalisationIsGlobalAcrossChannels) {
    TempDir dir;
    const std::string path = dir.file("cube.fits");
    // One column and two rows: red 20, 40; green 10, 30; blue 0, 80. A single range of 0 to 80
    // spans all the planes.
    test::write_fits(path, -32, {1, 2, 3}, {20, 40, 10, 30, 0, 80});
    const WorkingImage img = read_fits(path);
    // Row 0 is blue 0 / 80, green 10 / 80 and red 20 / 80, and row 1 is 80 / 80, 30 / 80 and 40 /
    // 80; a stretch per channel would give other numbers, such as red 0 and 1.
    EXPECT_EQ(img.at<cv::Vec3f>(0, 0), cv::Vec3f(0.0f, 0.125f, 0.25f));
    EXPECT_EQ(img.at<cv::Vec3f>(1, 0), cv::Vec3f(1.0f, 0.375f, 0.5f));
}

TEST(FitsLoad, InterleavedColourAndAFourthValueThatOnlyTakesPartInTheStretch) {
    TempDir dir;
    // NAXIS1 = 4 values per position, NAXIS2 = 2 columns, NAXIS3 = 1 row.
    const std::string path = dir.file("rgba.fits");
    // The fourth value of 100 sets the maximum, so the first pixel's 10, 20, 30 become 0.1, 0.2,
    // 0.3, and the fourth value shows in no channel.
    test::write_fits(path, -32, {4, 2, 1}, {10, 20, 30, 100, 0, 50, 40, 0});
    const WorkingImage img = read_fits(path);
    ASSERT_EQ(img.size(), cv::Size(2, 1));
    EXPECT_EQ(img.at<cv::Vec3f>(0, 0), cv::Vec3f(0.3f, 0.2f, 0.1f));
    EXPECT_EQ(img.at<cv::Vec3f>(0, 1), cv::Vec3f(0.4f, 0.5f, 0.0f));

    const std::string rgb = dir.file("rgb.fits");
    // Three values per position, 1 column and 2 rows: row 0 holds only blue and row 1 only red.
    test::write_fits(rgb, 8, {3, 1, 2}, {0, 0, 255, 255, 0, 0});
    const WorkingImage two_rows = read_fits(rgb);
    ASSERT_EQ(two_rows.size(), cv::Size(1, 2));
    EXPECT_EQ(two_rows.at<cv::Vec3f>(0, 0), cv::Vec3f(1, 0, 0));  // blue first in memory
    EXPECT_EQ(two_rows.at<cv::Vec3f>(1, 0), cv::Vec3f(0, 0, 1));
}

TEST(FitsLoad, UnsupportedShapesFailAtTheLoad) {
    TempDir dir;
    struct Case {
        std::vector<long> axes;
    };
    // The shapes are one axis; three axes with neither 3 or 4 values first nor 3 planes last;
    // three axes with 2 planes; and four axes. Each must throw LoadError.
    for (const Case& c : {Case{{6}}, Case{{5, 5, 5}}, Case{{2, 2, 2}}, Case{{3, 2, 2, 1}}}) {
        long n = 1;
        for (long a : c.axes) n *= a;
        const std::string path = dir.file("shape.fits");
        test::write_fits(path, 8, c.axes, std::vector<double>(static_cast<std::size_t>(n), 1.0));
        EXPECT_THROW(read_fits(path), LoadError) << c.axes.size();
    }
}

TEST(FitsLoad, NotANumberSamplesAreSkippedByTheStretchAndKept) {
    TempDir dir;
    const std::string some = dir.file("some.fits");
    // The NaN is left out of the range of 2 to 6, so 4 lands at 0.5, and it stays NaN in the
    // output.
    test::write_fits(some, -32, {4, 1}, {NAN, 2, 4, 6});
    const std::vector<float> v = grey_values(read_fits(some));
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.5f);
    EXPECT_EQ(v[3], 1.0f);

    const std::string all = dir.file("all.fits");
    // With no finite sample there is no range, yet the load must succeed and keep every sample
    // NaN.
    test::write_fits(all, -64, {2, 2}, {NAN, NAN, NAN, NAN});
    for (float x : grey_values(read_fits(all))) EXPECT_TRUE(std::isnan(x));
}

TEST(FitsLoad, InfiniteSamplesAreTreatedAsNotANumber) {
    TempDir dir;
    const std::string f32 = dir.file("inf.fits");
    // Both infinities are left out of the range like NaN, which gives 2 to 6 again.
    test::write_fits(f32, -32, {5, 1}, {INFINITY, 2, -INFINITY, 4, 6});
    const std::vector<float> v = grey_values(read_fits(f32));
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[3], 0.5f);
    EXPECT_EQ(v[4], 1.0f);

    // Finite doubles beyond float's range would turn infinite on conversion:
    // such a file is refused by both readers, with one line.
    const std::string f64 = dir.file("big.fits");
    test::write_fits(f64, -64, {3, 1}, {1, 1e300, 3});
    using Reader = WorkingImage (*)(const std::string&);
    // The same file goes through both FITS readers, and each must throw exactly this one-line
    // text, which starts with the path and shows the sample.
    for (Reader read : {static_cast<Reader>(&read_fits), static_cast<Reader>(&staged::read_fits)}) {
        try {
            read(f64);
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(std::string(e.what()), f64 + ": a sample (1e+300) lies beyond the range of 32-bit float");
        }
    }
    // Infinite doubles have no value, as infinite floats.
    test::write_fits(f64, -64, {3, 1}, {INFINITY, 1, 3});
    const std::vector<float> w = grey_values(read_fits(f64));
    EXPECT_TRUE(std::isnan(w[0]));
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_EQ(w[2], 1.0f);

    // Finite extremes whose difference overflows float still stretch to 0-1.
    const std::string wide = dir.file("wide.fits");
    // The difference of 6e38 exceeds float's largest value of about 3.4e38, so the stretch must
    // not compute it in float, and 0 must still land at 0.5.
    test::write_fits(wide, -32, {3, 1}, {-3e38, 0, 3e38});
    EXPECT_EQ(grey_values(read_fits(wide)), (std::vector<float>{0.0f, 0.5f, 1.0f}));
}

TEST(FitsLoad, ConstantImageBecomesBlack) {
    TempDir dir;
    const std::string path = dir.file("flat.fits");
    // With the minimum equal to the maximum the stretch has no width, and every pixel must come
    // out 0.
    test::write_fits(path, 16, {3, 2}, std::vector<double>(6, 1234));
    for (float x : grey_values(read_fits(path))) EXPECT_EQ(x, 0.0f);
}

TEST(FitsLoad, EmptyOrTruncatedDataFailsBeforeAllocating) {
    TempDir dir;
    const std::string zero = dir.file("zero.fits");
    // A first axis of 0 means no samples at all, and the file is refused.
    test::write_raw_fits(zero, {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                                "NAXIS1  =                    0", "NAXIS2  =                    5"});
    EXPECT_THROW(read_fits(zero), LoadError);

    // 100000 x 100000 x 3 floats promised, 2880 bytes present: must not try 120 GB.
    const std::string huge = dir.file("huge.fits");
    // 100000 × 100000 × 3 floats make 1.2e11 bytes against a single 2880-byte block, so LoadError
    // must come before any allocation.
    test::write_raw_fits(huge,
                         {"SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    3",
                          "NAXIS1  =               100000", "NAXIS2  =               100000", "NAXIS3  =                    3"},
                         std::string(2880, '\0'));
    EXPECT_THROW(read_fits(huge), LoadError);

    const std::string cut = dir.file("cut.fits");
    test::write_fits(cut, -32, {100, 100}, std::vector<double>(10000, 1.0));
    std::string bytes = test::read_bytes(cut);
    // One byte short: 2880 header bytes plus 100 × 100 × 4 data bytes, less one, is 42879.
    test::write_bytes(cut, bytes.substr(0, 2880 + 100 * 100 * 4 - 1));
    EXPECT_THROW(read_fits(cut), LoadError);
}

TEST(FitsLoad, NamesAreTakenLiterally) {
    TempDir dir;
    // With extended file-name syntax these would select an extension, a
    // filter or another device; here each is just the file of that name.
    for (const char* name : {"m42.fits[1]", "x.fits(t)", "m42.fits[1:2,1:2]"}) {
        const std::string path = dir.file(name);
        test::write_fits(path, 8, {2, 1}, {0, 255});
        EXPECT_EQ(grey_values(read_fits(path)), (std::vector<float>{0.0f, 1.0f})) << name;
    }
    // A missing FITS file throws, where the raster route yields nothing.
    EXPECT_THROW(read_fits(dir.file("missing.fits")), LoadError);

    // Relative names that look like a device, a URL or standard input.
    const auto cwd = std::filesystem::current_path();
    // Working inside the temporary folder lets each odd name be passed as written, as a relative
    // name; the previous folder is restored afterwards.
    std::filesystem::current_path(dir.path());
    for (const char* name : {"-", "-x.fits", "mem:x.fits", "ftp:x.fits", "http:x.fits", "stdin"}) {
        // Written as 255 and 0, so each read must give 1 and 0.
        test::write_fits(name, 8, {2, 1}, {255, 0});
        EXPECT_EQ(grey_values(read_fits(name)), (std::vector<float>{1.0f, 0.0f})) << name;
    }
    std::filesystem::current_path(cwd);
}

TEST(RasterLoad, EightAndSixteenBitSamplesScaleToUnitRange) {
    TempDir dir;
    // Scalar order is blue, green, red, so blue 0 gives 0 and red 255 gives 1 at index 2.
    cv::Mat u8(1, 3, CV_8UC3, cv::Scalar(0, 128, 255));
    cv::Mat u16(1, 3, CV_16UC3);
    u16.at<cv::Vec3w>(0, 0) = {0, 1, 65535};
    u16.at<cv::Vec3w>(0, 1) = {32768, 12345, 65534};
    u16.at<cv::Vec3w>(0, 2) = {2, 3, 4};
    for (const char* ext : {".png", ".tif"}) {
        SCOPED_TRACE(ext);
        ASSERT_TRUE(cv::imwrite(dir.file(std::string("a8") + ext), u8));
        ASSERT_TRUE(cv::imwrite(dir.file(std::string("a16") + ext), u16));
        const auto a = read_image_file(dir.file(std::string("a8") + ext));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->at<cv::Vec3f>(0, 0), cv::Vec3f(0.0f, 128.0f / 255.0f, 1.0f));
        const auto b = read_image_file(dir.file(std::string("a16") + ext));
        ASSERT_TRUE(b);
        // Each 16-bit sample is divided by 65535, so 65534 must not round to 1 and 1 must stay
        // apart from 0.
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(b->at<cv::Vec3f>(0, c)[k], static_cast<float>(u16.at<cv::Vec3w>(0, c)[k]) / 65535.0f);
    }
}

TEST(RasterLoad, GreyBecomesThreeEqualChannelsAndAlphaIsDropped) {
    TempDir dir;
    cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(200));
    // Only the equality of the three channels is checked, not the grey level itself.
    ASSERT_TRUE(cv::imwrite(dir.file("g.jpg"), grey));
    const auto g = read_image_file(dir.file("g.jpg"));
    ASSERT_TRUE(g);
    ASSERT_EQ(g->type(), CV_32FC3);
    const cv::Vec3f p = g->at<cv::Vec3f>(1, 1);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);

    // Alpha 0 makes the pixel fully transparent, yet its colour must come through unchanged as 10,
    // 20, 30 over 255.
    cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    ASSERT_TRUE(cv::imwrite(dir.file("a.png"), bgra));
    const auto a = read_image_file(dir.file("a.png"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->type(), CV_32FC3);
    EXPECT_EQ(a->at<cv::Vec3f>(0, 0), cv::Vec3f(10 / 255.0f, 20 / 255.0f, 30 / 255.0f));
}

TEST(RasterLoad, UndecodableFilesYieldNothing) {
    TempDir dir;
    test::write_bytes(dir.file("junk.png"), "not an image at all");
    // Bytes that no decoder reads and a missing file both give an empty optional rather than an
    // exception.
    EXPECT_FALSE(read_image_file(dir.file("junk.png")));
    EXPECT_FALSE(read_image_file(dir.file("missing.tif")));
}

// Separate planes of 8 bits come through as the same pixels as interleaved
// samples; wider ones are refused (see the hostile files) rather than scrambled.
TEST(RasterLoad, EightBitSeparatePlanesReadLikeInterleavedSamples) {
    TempDir dir;
    // The two files differ in the second argument, planar in one and interleaved in the other, and
    // the loads must match sample for sample.
    test::write_bytes(dir.file("planar.tif"), test::rgb_tiff_bytes(8, 2, 5, 3));
    test::write_bytes(dir.file("chunky.tif"), test::rgb_tiff_bytes(8, 1, 5, 3));
    const auto planar = read_image_file(dir.file("planar.tif"));
    const auto chunky = read_image_file(dir.file("chunky.tif"));
    ASSERT_TRUE(planar && chunky);
    EXPECT_TRUE(test::identical(*planar, *chunky));
    // Pixel 6 is (7, 11, 13) x 7 as red, green, blue.
    EXPECT_EQ(chunky->at<cv::Vec3f>(1, 1), cv::Vec3f(91 / 255.0f, 77 / 255.0f, 49 / 255.0f));
}

// Written by libtiff: float rasters as stacking software writes them.
TEST(RasterLoad, FloatingPointSamplesAreTakenAsStored) {
    TempDir dir;
    // Samples include 1.5 and -0.25, outside 0 to 1, and all are compared exactly.
    const std::vector<float> grey = {0.012f, 0.25f, 0.487f, 1.5f, -0.25f, 0.0f};
    test::write_tiff(dir.file("grey32.tif"), 3, 2, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, grey.data());
    const auto g = read_image_file(dir.file("grey32.tif"));
    ASSERT_TRUE(g);
    // Beyond 0-1 the samples are kept, as FITS data are, for the pipeline to clip.
    EXPECT_EQ(grey_values(*g), grey);

    const std::vector<float> rgb = {0.012f, 0.1f, 0.2f, 0.3f, 0.4f, 0.487f};  // red, green, blue per pixel
    // Two pixels given as red, green, blue; the expected vectors reverse them into blue, green,
    // red.
    test::write_tiff(dir.file("rgb32.tif"), 2, 1, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, rgb.data());
    const auto c = read_image_file(dir.file("rgb32.tif"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at<cv::Vec3f>(0, 0), cv::Vec3f(0.2f, 0.1f, 0.012f));
    EXPECT_EQ(c->at<cv::Vec3f>(0, 1), cv::Vec3f(0.487f, 0.4f, 0.3f));

    const std::vector<double> wide = {0.125, 0.3, INFINITY};
    // The doubles are narrowed to float, and the infinite sample becomes NaN.
    test::write_tiff(dir.file("grey64.tif"), 3, 1, 1, 64, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, wide.data());
    const auto d = read_image_file(dir.file("grey64.tif"));
    ASSERT_TRUE(d);
    const std::vector<float> v = grey_values(*d);
    EXPECT_EQ(v[0], 0.125f);
    EXPECT_EQ(v[1], 0.3f);
    EXPECT_TRUE(std::isnan(v[2]));  // as an infinite FITS sample
}

// Signed rasters are stretched as FITS data are: the same image either way.
TEST(RasterLoad, SignedSamplesAreStretchedAsFitsDataAre) {
    TempDir dir;
    const std::vector<std::int16_t> s16 = {-300, 0, 17, 32767, -32768, 5};
    // The same samples written as a signed TIFF and as a FITS file of the same shape must load
    // identically, so both take the same stretch.
    test::write_tiff(dir.file("s16.tif"), 3, 2, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, s16.data());
    test::write_fits(dir.file("s16.fits"), 16, {3, 2}, std::vector<double>(s16.begin(), s16.end()));
    const std::vector<std::int32_t> s32 = {-2000000000, 7, 2147483647, -5, 0, 123456789};
    test::write_tiff(dir.file("s32.tif"), 2, 3, 1, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, s32.data());
    test::write_fits(dir.file("s32.fits"), 32, {2, 3}, std::vector<double>(s32.begin(), s32.end()));
    for (const char* name : {"s16", "s32"}) {
        SCOPED_TRACE(name);
        const auto raster = read_image_file(dir.file(std::string(name) + ".tif"));
        const auto fits = read_image_file(dir.file(std::string(name) + ".fits"));
        ASSERT_TRUE(raster && fits);
        EXPECT_TRUE(test::identical(*raster, *fits));
    }
    // Colour: one stretch over all three channels.
    const std::vector<std::int16_t> rgb = {-100, 0, 100, 300, 200, 100};
    // One range of -100 to 300, a width of 400, covers all channels: the first pixel's red -100,
    // green 0, blue 100 become 0, 0.25, 0.5, and the second pixel's 300, 200, 100 become 1, 0.75,
    // 0.5.
    test::write_tiff(dir.file("rgb16s.tif"), 2, 1, 3, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_RGB, rgb.data());
    const auto c = read_image_file(dir.file("rgb16s.tif"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at<cv::Vec3f>(0, 0), cv::Vec3f(0.5f, 0.25f, 0.0f));
    EXPECT_EQ(c->at<cv::Vec3f>(0, 1), cv::Vec3f(0.5f, 0.75f, 1.0f));
    // What the stretch was travels with the image, as for FITS.
    ImageOrigin origin;
    // This overload fills an ImageOrigin with the extremes of the stretch and marks the file as
    // not FITS.
    ASSERT_TRUE(read_image_file(dir.file("rgb16s.tif"), origin));
    EXPECT_FALSE(origin.fits);
    EXPECT_EQ(origin.min, -100.0);
    EXPECT_EQ(origin.max, 300.0);
}

TEST(RasterLoad, WhiteIsZeroGreyIsInvertedAtEightAndSixteenBits) {
    TempDir dir;
    const std::vector<std::uint8_t> u8 = {0, 1, 255, 128};
    const std::vector<std::uint16_t> u16 = {0, 1, 65535, 32768};
    // In white-is-zero grey each sample is inverted against its full scale: 8-bit 0 gives 255 /
    // 255 = 1, and 16-bit 32768 gives 32767 / 65535.
    test::write_tiff(dir.file("w8.tif"), 4, 1, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, u8.data());
    test::write_tiff(dir.file("w16.tif"), 4, 1, 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, u16.data());
    const auto a = read_image_file(dir.file("w8.tif"));
    const auto b = read_image_file(dir.file("w16.tif"));
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(grey_values(*a)[i], static_cast<float>(255 - u8[i]) / 255.0f) << i;
        EXPECT_EQ(grey_values(*b)[i], static_cast<float>(65535 - u16[i]) / 65535.0f) << i;
    }
    // What cannot be inverted exactly is refused in one line.
    const std::vector<float> f = {0.5f};
    // A float sample has no full scale to invert against, so the load must throw.
    test::write_tiff(dir.file("wf.tif"), 1, 1, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISWHITE, f.data());
    EXPECT_THROW(read_image_file(dir.file("wf.tif")), LoadError);
}

TEST(RasterLoad, UnassociatedAlphaKeepsTheStoredColour) {
    TempDir dir;
    // Red, green, blue, alpha; the second pixel fully transparent.
    const std::vector<std::uint8_t> rgba = {200, 100, 50, 128, 10, 20, 30, 0};
    // With unassociated alpha the stored colours are kept and not multiplied by alpha, so the
    // transparent second pixel still reads 10, 20, 30.
    test::write_tiff(dir.file("ua.tif"), 2, 1, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgba.data(), EXTRASAMPLE_UNASSALPHA);
    const auto img = read_image_file(dir.file("ua.tif"));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at<cv::Vec3f>(0, 0), cv::Vec3f(50 / 255.0f, 100 / 255.0f, 200 / 255.0f));
    EXPECT_EQ(img->at<cv::Vec3f>(0, 1), cv::Vec3f(30 / 255.0f, 20 / 255.0f, 10 / 255.0f));
    // As it would come from the same file with associated alpha.
    test::write_tiff(dir.file("aa.tif"), 2, 1, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgba.data(), EXTRASAMPLE_ASSOCALPHA);
    const auto assoc = read_image_file(dir.file("aa.tif"));
    ASSERT_TRUE(assoc);
    // Associated alpha must give the same image, so either kind of alpha is dropped without
    // changing the colour.
    EXPECT_TRUE(test::identical(*img, *assoc));
}

// JPEG files are decoded by libjpeg-turbo directly, as OpenCV's decoder
// does: the samples must be the same.
TEST(JpegDecode, SamplesEqualOpenCVsDecoder) {
    TempDir dir;
    // The random colour is blurred so the encoder sees smooth content, while the grey image stays
    // pure noise.
    cv::Mat colour(61, 83, CV_8UC3), grey(45, 19, CV_8UC1);
    cv::randu(colour, 0, 256);
    cv::GaussianBlur(colour, colour, cv::Size(5, 5), 2);
    cv::randu(grey, 0, 256);
    struct Case {
        const char* name;
        const cv::Mat& img;
        std::vector<int> params;
    };
    // The cases cover baseline and progressive scans, optimised tables at quality 60, restart
    // markers, separate luma and chroma quality, and grey.
    const Case cases[] = {{"baseline", colour, {}},
                          {"progressive", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
                          {"optimised", colour, {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_QUALITY, 60}},
                          {"restarts", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 3}},
                          {"full_chroma", colour, {cv::IMWRITE_JPEG_LUMA_QUALITY, 90, cv::IMWRITE_JPEG_CHROMA_QUALITY, 70}},
                          {"grey", grey, {}},
                          {"grey_progressive", grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uchar> buf;
        ASSERT_TRUE(cv::imencode(".jpg", c.img, buf, c.params));
        // Each case is also cut to two thirds of its bytes; OpenCV still returns an image for the
        // cut file, and ours must match it exactly.
        for (const bool cut : {false, true}) {
            const std::string path = dir.file(std::string(c.name) + (cut ? "_cut.jpg" : ".jpg"));
            test::write_bytes(path, std::string(buf.begin(), buf.begin() + (cut ? buf.size() * 2 / 3 : buf.size())));
            const cv::Mat theirs = cv::imread(path, cv::IMREAD_UNCHANGED);
            const std::string bytes = test::read_bytes(path);
            const cv::Mat ours = decode_jpeg(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            ASSERT_FALSE(theirs.empty());
            EXPECT_TRUE(test::identical(ours, theirs)) << (cut ? "cut" : "whole");
        }
    }

    // A second copy of a baseline file's one scan: libjpeg fails after the
    // last row, and OpenCV's decoder still gives the image.
    std::vector<uchar> buf;
    ASSERT_TRUE(cv::imencode(".jpg", colour, buf));
    // The last two bytes, the end marker, are dropped; then the final scan, from its marker
    // onward, is appended again and the end marker is put back.
    std::string twice(buf.begin(), buf.end() - 2);
    twice += twice.substr(twice.rfind("\xFF\xDA")) + "\xFF\xD9";
    const std::string path = dir.file("twice.jpg");
    test::write_bytes(path, twice);
    const cv::Mat theirs = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(theirs.empty());
    // decode_jpeg must still return the image OpenCV gives, even though libjpeg fails after the
    // last row.
    EXPECT_TRUE(test::identical(decode_jpeg(path, reinterpret_cast<const unsigned char*>(twice.data()), twice.size()), theirs));
}

TEST(JpegDecode, CmykIsConvertedAsOpenCVConvertsIt) {
    TempDir dir;
    const std::string path = dir.file("cmyk.jpg");
    {
        // The file is written with libjpeg's compressor as a 16 by 8 image of four CMYK
        // components.
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        jpeg_stdio_dest(&c, f);
        c.image_width = 16, c.image_height = 8, c.input_components = 4, c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_start_compress(&c, TRUE);
        std::vector<unsigned char> row(16 * 4);
        while (c.next_scanline < c.image_height) {
            // Each row fills 64 bytes, 16 pixels of 4 components, with values that wrap at 256 and
            // shift by 11 from one scanline to the next.
            for (int i = 0; i < 64; ++i) row[i] = static_cast<unsigned char>(i * 37 + c.next_scanline * 11);
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        // Finishing, destroying and closing inside the block leave the file complete before either
        // decoder reads it.
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
    const cv::Mat theirs = cv::imread(path, cv::IMREAD_UNCHANGED);
    const std::string bytes = test::read_bytes(path);
    const cv::Mat ours = decode_jpeg(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // OpenCV turns the CMYK file into three 8-bit channels, and ours must match it byte for byte.
    ASSERT_EQ(theirs.type(), CV_8UC3);
    EXPECT_TRUE(test::identical(ours, theirs));
}

TEST(Route, ExtensionAloneDecides) {
    // Only the last extension counts, in any letter case, for .fits, .fit and .fts alike, whatever
    // the folder is named.
    EXPECT_TRUE(is_fits_path("a.FITS"));
    EXPECT_TRUE(is_fits_path("a.Fit"));
    EXPECT_TRUE(is_fits_path("dir.png/a.fts"));
    EXPECT_FALSE(is_fits_path("a.fits.gz"));
    EXPECT_FALSE(is_fits_path("fits"));

    TempDir dir;
    test::write_fits(dir.file("upper.FITS"), 8, {2, 1}, {0, 255});
    const auto img = read_image_file(dir.file("upper.FITS"));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at<cv::Vec3f>(0, 1), cv::Vec3f(1, 1, 1));

    // A FITS file under a compressed name goes to the raster decoder, which
    // cannot read it: nothing happens.
    test::write_fits(dir.file("x.fits.gz"), 8, {2, 1}, {0, 255});
    // The .gz name sends FITS bytes to the raster decoder, which yields nothing and throws no
    // exception.
    EXPECT_FALSE(read_image_file(dir.file("x.fits.gz")));
    // Content is not examined: a PNG named .fits fails on the FITS route.
    cv::imwrite(dir.file("p.png"), cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(9)));
    std::filesystem::rename(dir.file("p.png"), dir.file("p.fits"));
    // The .fits name sends PNG bytes to the FITS reader, which throws.
    EXPECT_THROW(read_image_file(dir.file("p.fits")), LoadError);
}

}  // namespace
}  // namespace skyloom
