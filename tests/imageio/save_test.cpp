/*
 * Tests how working float images are saved as TIFF, PNG, JPEG, BMP and FITS files. Raster saves
 * turn samples into 8- or 16-bit codes, and FITS saves keep 32-bit floats in big-endian planes;
 * each file is read back through OpenCV, read_image_file, read_fits, raw bytes or fitsverify. The
 * tests also check failures: unknown extensions, sizes the decoder cannot read, short writes and
 * folders that do not exist. The last tests check that replacing a file keeps its mode, owner,
 * group and any symlink to it. Each test works in its own TempDir, and the tests that change the
 * thread count or umask set it back afterwards.
 */
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <processing/convert.hpp>

#include <support/fixtures.hpp>

#include <fitsio.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace skyloom {
namespace {

using test::dir_entries;
using test::identical;
using test::TempDir;

namespace fs = std::filesystem;

// Planted in sample images: raster saves must write it as code 0, and FITS saves must keep it as
// NaN.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// IMREAD_UNCHANGED keeps the file's depth and channel count, so a 16-bit TIFF comes back as
// CV_16UC3 rather than being reduced to 8 bits.
cv::Mat read_back(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 0777 keeps only the permission bits and drops the file-type bits. If stat
    // fails, the test records a failure and this returns 0 from the zeroed struct.
    return st.st_mode & 0777;
}

// Every 16-bit code (and every 8-bit code) survives loading's division and
// saving's multiplication, both in float. In double, about half of the 16-bit
// codes would come back one lower.
TEST(SaveConversion, LoadedCodesComeBackExactly) {
    // Each code v is divided as the loader does, v / 65535 in float, and must map back to exactly
    // v.
    for (int v = 0; v <= 65535; ++v)
        ASSERT_EQ(sample_to_u16(static_cast<float>(v) / 65535.0f), v) << v;
    for (int v = 0; v <= 255; ++v) ASSERT_EQ(sample_to_u8(static_cast<float>(v) / 255.0f), v) << v;
}

TEST(RasterSave, SixteenBitTiffAndEightBitPngRoundTripUnchanged) {
    TempDir dir;
    // 256 x 256 pixels carry every 16-bit code in each channel, in a different order per channel.
    cv::Mat u16(256, 256, CV_16UC3);
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c) {
            // v runs over 0 to 65535 with each value once. Channel 1 reverses that order. Channel
            // 2 multiplies by an odd number modulo 65536, which is also a permutation, so every
            // channel holds every code exactly once.
            const int v = r * 256 + c;
            u16.at<cv::Vec3w>(r, c) = {static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(65535 - v),
                                       static_cast<std::uint16_t>((v * 7919) & 0xffff)};
        }
    cv::Mat u8(16, 16, CV_8UC3);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int v = r * 16 + c;
            // The same pattern for 8 bits: 16 x 16 pixels hold every code 0 to 255, and
            // multiplying by the odd number 31 modulo 256 shuffles them without repeats.
            u8.at<cv::Vec3b>(r, c) = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                                      static_cast<std::uint8_t>((v * 31) & 0xff)};
        }
    struct Case {
        const char* in;
        const char* out;
        const cv::Mat& data;
    };
    // The output extension alone picks the depth: .tif and .TIFF give 16 bits, .png gives 8 bits.
    // "out.TIFF" checks that the extension is matched without regard to case.
    for (const Case& c : {Case{"in.tif", "out.tif", u16}, Case{"in.tiff", "out.TIFF", u16}, Case{"in.png", "out.png", u8}}) {
        SCOPED_TRACE(c.out);
        ASSERT_TRUE(cv::imwrite(dir.file(c.in), c.data));
        const auto loaded = read_image_file(dir.file(c.in));
        ASSERT_TRUE(loaded);
        const SaveOutcome done = write_image_file(dir.file(c.out), *loaded);
        EXPECT_TRUE(done.written) << done.problem;
        EXPECT_TRUE(identical(read_back(dir.file(c.out)), c.data));
    }
}

TEST(RasterSave, ProductsAreTruncatedClippedAndNotANumberIsZero) {
    TempDir dir;
    struct Case {
        float value;
        int u8;
        int u16;
    };
    // Codes are truncated, not rounded. For example 0.5 gives 127.5 -> 127 and 32767.5 -> 32767,
    // and 0.9999 gives 254.97 -> 254 and 65528.3 -> 65528. Values below 0, -0.0 and NaN give 0,
    // while values above 1 and infinity are clipped to the maximum code.
    const Case cases[] = {{0.5f, 127, 32767},  {1.0f, 255, 65535},     {0.0f, 0, 0},     {0.9999f, 254, 65528},
                          {nan_f, 0, 0},       {-0.25f, 0, 0},         {1.5f, 255, 65535}, {-0.0f, 0, 0},
                          {std::numeric_limits<float>::infinity(), 255, 65535}};
    const int n = static_cast<int>(std::size(cases));
    // One row with one case per column; all three channels of a pixel carry the same value.
    WorkingImage img(1, n, CV_32FC3);
    for (int i = 0; i < n; ++i) img.at<cv::Vec3f>(0, i) = cv::Vec3f::all(cases[i].value);

    ASSERT_TRUE(write_image_file(dir.file("a.tif"), img).written);
    ASSERT_TRUE(write_image_file(dir.file("a.png"), img).written);
    const cv::Mat tif = read_back(dir.file("a.tif"));
    const cv::Mat png = read_back(dir.file("a.png"));
    ASSERT_EQ(tif.type(), CV_16UC3);
    ASSERT_EQ(png.type(), CV_8UC3);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(tif.at<cv::Vec3w>(0, i), cv::Vec3w::all(static_cast<std::uint16_t>(cases[i].u16))) << cases[i].value;
        EXPECT_EQ(png.at<cv::Vec3b>(0, i), cv::Vec3b::all(static_cast<std::uint8_t>(cases[i].u8))) << cases[i].value;
    }
}

TEST(RasterSave, ChannelsStayInPlaceAndJpegIsEightBit) {
    TempDir dir;
    // Channel 0 comes first in OpenCV's BGR order, so the saved file must still have the high
    // value in channel 0. JPEG is lossy, so the checks use the margins 240 and 15.
    WorkingImage img(8, 8, CV_32FC3, cv::Scalar(1.0, 0.0, 0.0));  // pure blue
    ASSERT_TRUE(write_image_file(dir.file("b.jpg"), img).written);
    const cv::Mat jpg = read_back(dir.file("b.jpg"));
    ASSERT_EQ(jpg.type(), CV_8UC3);
    const cv::Vec3b p = jpg.at<cv::Vec3b>(4, 4);
    EXPECT_GT(p[0], 240);
    EXPECT_LT(p[2], 15);
    // Another extension an encoder knows is written 8-bit.
    ASSERT_TRUE(write_image_file(dir.file("b.bmp"), img).written);
    // BMP is lossless, so the value must be exactly 255 in channel 0 and 0 in the others.
    EXPECT_EQ(read_back(dir.file("b.bmp")).at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
}

// The batch tool's save, which writes the integers over the float samples
// it no longer needs, writes the window's file byte for byte; an image whose
// memory another matrix still holds is copied and left as it was.
TEST(RasterSave, SavingOverTheImageWritesTheCopyingSavesFile) {
    TempDir dir;
    // The global thread count is saved here and set back at the end. Running with 1 and 4 threads
    // checks that the output bytes do not depend on how the work is split.
    const int threads = cv::getNumThreads();
    for (const int n : {1, 4}) {
        cv::setNumThreads(n);
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 3), cv::Size(641, 419)}) {
            // The bounds -0.1 and 1.1 push samples past both clip points.
            WorkingImage img = test::random_image(size.height, size.width, 41, -0.1f, 1.1f);
            // Every 97th pixel index gets a NaN in channel i % 3. For 641 x 419, i = 97 lands on
            // row 0, column 97, channel 1. For 1 x 1 and 7 x 3, only pixel 0, channel 0 gets one.
            for (int i = 0; i < static_cast<int>(img.total()); i += 97) img.at<cv::Vec3f>(i / size.width, i % size.width)[i % 3] = nan_f;
            for (const char* ext : {".tif", ".png", ".jpg"}) {
                const std::string what = std::string(ext) + " " + std::to_string(size.width) + " x " +
                                         std::to_string(size.height) + ", " + std::to_string(n) + " threads";
                ASSERT_TRUE(write_image_file(dir.file(std::string("copied") + ext), img).written) << what;
                // A clone is taken so that img stays intact for the later cases. The consuming
                // save must leave its argument empty.
                WorkingImage taken = img.clone();
                ASSERT_TRUE(write_image_file_consuming(dir.file(std::string("over") + ext), std::move(taken)).written) << what;
                EXPECT_TRUE(taken.empty()) << what;
                const std::string copied = test::read_bytes(dir.file(std::string("copied") + ext));
                // The bytes must be equal even for JPEG, which shows that both save paths hand the
                // encoder the same integers.
                EXPECT_EQ(test::read_bytes(dir.file(std::string("over") + ext)), copied) << what;

                WorkingImage shared = img.clone();
                // Copying a cv::Mat shares its buffer. The consuming save therefore sees memory
                // still held by holder, must not write the integers over it, and must still
                // produce the same file.
                const WorkingImage holder = shared;
                ASSERT_TRUE(write_image_file_consuming(dir.file(std::string("shared") + ext), std::move(shared)).written);
                EXPECT_TRUE(identical(holder, img)) << what;
                EXPECT_EQ(test::read_bytes(dir.file(std::string("shared") + ext)), copied) << what;
            }
        }
    }
    cv::setNumThreads(threads);
}

// A small image with distinct samples, 0 and 1 among them, and one NaN.
WorkingImage fits_sample() {
    // Sample values are (r*12 + c*3 + k) / 35 with indices 0 to 35, so pixel (0,0) channel 0 is 0
    // and pixel (2,3) channel 2 is 1. One NaN is placed at (1,2) channel 1.
    WorkingImage img(3, 4, CV_32FC3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 3; ++k) img.at<cv::Vec3f>(r, c)[k] = static_cast<float>(r * 12 + c * 3 + k) / 35.0f;
    img.at<cv::Vec3f>(1, 2)[1] = nan_f;
    return img;
}

std::string big_endian(float v) {
    // memcpy reads the float's bits without breaking aliasing rules. The loop then emits the most
    // significant byte first, shifting by 24, 16, 8 and 0.
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((u >> (24 - 8 * i)) & 0xff);
    return s;
}

TEST(FitsSave, HeaderCardsInOrderWithoutScaling) {
    TempDir dir;
    const std::string path = dir.file("h.fits");
    write_image_file(path, fits_sample());

    int status = 0;
    fitsfile* f = nullptr;
    ASSERT_EQ(fits_open_diskfile(&f, path.c_str(), READONLY, &status), 0);
    // BITPIX -32 marks 32-bit IEEE floats. NAXIS1 is the 4 columns, NAXIS2 the 3 rows and NAXIS3
    // the 3 channels. fits_read_keyn numbers cards from 1.
    const std::pair<std::string, std::string> expected[] = {{"SIMPLE", "T"},  {"BITPIX", "-32"}, {"NAXIS", "3"},
                                                            {"NAXIS1", "4"},  {"NAXIS2", "3"},   {"NAXIS3", "3"},
                                                            {"EXTEND", "T"}};
    for (int i = 0; i < 7; ++i) {
        char key[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
        fits_read_keyn(f, i + 1, key, value, comment, &status);
        EXPECT_EQ(key, expected[i].first);
        EXPECT_EQ(value, expected[i].second) << key;
    }
    // No scaling or blank keywords may be present, since the floats are written raw. A separate
    // status s is used so that KEY_NO_EXIST does not spoil status, and the error messages the
    // misses leave behind are cleared afterwards.
    for (const char* key : {"BSCALE", "BZERO", "BLANK"}) {
        char card[FLEN_CARD] = {};
        int s = 0;
        EXPECT_EQ(fits_read_card(f, key, card, &s), KEY_NO_EXIST) << key;
    }
    fits_clear_errmsg();
    int hdus = 0;
    fits_get_num_hdus(f, &hdus, &status);
    // Exactly one HDU: the primary image, with no extensions.
    EXPECT_EQ(hdus, 1);
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0);
}

TEST(FitsSave, BigEndianPlanesRedGreenBlueTopRowFirst) {
    TempDir dir;
    const WorkingImage img = fits_sample();
    const std::string path = dir.file("p.fits");
    write_image_file(path, img);

    std::string data;
    // Planes go in the order channel 2, 1, 0, so red (the last BGR channel) comes first, and each
    // plane starts at row 0.
    for (int channel : {2, 1, 0})
        for (int r = 0; r < img.rows; ++r)
            for (int c = 0; c < img.cols; ++c) data += big_endian(img.at<cv::Vec3f>(r, c)[channel]);
    const std::string bytes = test::read_bytes(path);
    // FITS files are made of 2880-byte blocks. The header fills one block, and the 3*4*3 floats,
    // 144 bytes, start the second block.
    ASSERT_EQ(bytes.size() % 2880, 0u);
    ASSERT_EQ(bytes.size(), 2u * 2880);
    EXPECT_EQ(bytes.substr(2880, data.size()), data);
    // The rest of the data block must be zero bytes.
    EXPECT_EQ(bytes.substr(2880 + data.size()), std::string(2880 - data.size(), '\0'));
}

TEST(FitsSave, LoadsBackAsWrittenOrStretched) {
    TempDir dir;
    const WorkingImage img = fits_sample();  // spans 0-1: loading changes nothing
    write_image_file(dir.file("a.fits"), img);
    const WorkingImage back = read_fits(dir.file("a.fits"));
    EXPECT_EQ(test::max_abs_diff(back, img), 0.0);
    // The NaN sample must still be NaN after loading.
    EXPECT_TRUE(std::isnan(back.at<cv::Vec3f>(1, 2)[1]));

    // Samples within 0.25-0.75 come back stretched to the full range.
    WorkingImage narrow = test::random_image(20, 30, 7, 0.25f, 0.75f);
    // Pinning the minimum at 0.25 and the maximum at 0.75 makes the expected stretch exactly (p -
    // 0.25) / 0.5, so 0.25 maps to 0 and 0.75 maps to 1.
    narrow.at<cv::Vec3f>(0, 0) = cv::Vec3f::all(0.25f);
    narrow.at<cv::Vec3f>(19, 29) = cv::Vec3f::all(0.75f);
    write_image_file(dir.file("n.fit"), narrow);
    const WorkingImage stretched = read_fits(dir.file("n.fit"));
    WorkingImage expected = narrow.clone();
    for (int r = 0; r < expected.rows; ++r) {
        float* p = expected.ptr<float>(r);
        for (int i = 0; i < expected.cols * 3; ++i) p[i] = (p[i] - 0.25f) / 0.5f;
    }
    EXPECT_EQ(test::max_abs_diff(stretched, expected), 0.0);
}

TEST(FitsSave, RouteTakesCapitalExtensions) {
    TempDir dir;
    // .FIT, .Fits and .FTS all take the FITS route.
    for (const char* name : {"a.FIT", "b.Fits", "c.FTS"}) {
        ASSERT_TRUE(write_image_file(dir.file(name), fits_sample()).written);
        // The first 30 characters are the SIMPLE keyword padded to 8, then "= ", then T at the end
        // of the value field, which is what a FITS route writes.
        EXPECT_EQ(test::read_bytes(dir.file(name)).substr(0, 30), "SIMPLE  =                    T") << name;
    }
}

// Runs fitsverify on a file and gives its report and exit status.
std::pair<std::string, int> fitsverify(const std::string& path) {
    // The single quotes keep a path with spaces, such as "star field.fits", as one argument. 2>&1
    // also captures the tool's error output.
    const std::string cmd = "fitsverify '" + path + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"cannot run fitsverify", -1};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the wait status, which is 0 only when fitsverify exited with 0.
    return {out, ::pclose(p)};
}

TEST(FitsSave, FitsverifyFindsNoErrorOrWarning) {
    TempDir dir;
    WorkingImage img = test::star_field(64, 80);
    // A whole NaN pixel checks that fitsverify accepts NaN floats in the data.
    img.at<cv::Vec3f>(3, 3) = cv::Vec3f::all(nan_f);
    const std::string path = dir.file("star field.fits");
    write_image_file(path, img);
    const auto [out, status] = fitsverify(path);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("**** Verification found 0 warning(s) and 0 error(s). ****"), std::string::npos) << out;
}

TEST(SaveFailure, UnknownExtensionOrMissingImageWritesNothing) {
    TempDir dir;
    const WorkingImage img = fits_sample();
    // Encoders that exist but cannot take a 3-channel 8-bit image fail the same way.
    for (const char* name : {"noextension", "a.xyz", "a.", "dir.png/", "a.pgm", "a.pbm", "a.exr"})
        EXPECT_THROW(write_image_file(dir.file(name), img), SaveError) << name;
    EXPECT_THROW(write_image_file(dir.file("a.png"), WorkingImage()), std::exception);
    EXPECT_THROW(write_image_file(dir.file("a.fits"), WorkingImage()), std::exception);
    // None of the refused saves may leave a file or temporary behind.
    EXPECT_TRUE(dir_entries(dir.path()).empty());

    // A FITS file that cannot be created fails loudly, with the system's
    // cause; a raster one quietly.
    try {
        write_image_file(dir.file("missing/a.fits"), img);
        ADD_FAILURE() << "no SaveError";
    } catch (const SaveError& e) {
        // The message is the path, then ": cannot create: ", then the system text for ENOENT,
        // because the folder "missing" does not exist.
        EXPECT_EQ(std::string(e.what()), dir.file("missing/a.fits") + ": cannot create: " + std::strerror(ENOENT));
    }
    // The raster route reports this failure through the outcome instead of throwing.
    const SaveOutcome quiet = write_image_file(dir.file("missing/a.png"), img);
    EXPECT_FALSE(quiet.written);
    EXPECT_FALSE(quiet.problem.empty());
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// What the program writes it must read back: a size beyond the decoder's
// limits for the format is refused before any file is touched.
TEST(SaveFailure, ImageBeyondWhatItsDecoderReadsIsRefusedBeforeWriting) {
    TempDir dir;
    struct Case {
        const char* name;
        int rows, cols;
    };
    // Each size lies just past what the test expects its decoder to read. The JPEG case pairs with
    // the 65500-column image below, which must succeed.
    for (const Case& c : {Case{"wide.tif", 1, 4000000}, Case{"tall.tiff", 1048577, 1}, Case{"wide.png", 1, 1000001},
                          Case{"wide.jpg", 1, 65501}}) {
        SCOPED_TRACE(c.name);
        const WorkingImage img(c.rows, c.cols, CV_32FC3, cv::Scalar::all(0.5));
        try {
            write_image_file(dir.file(c.name), img);
            ADD_FAILURE() << "no SaveError";
        } catch (const SaveError& e) {
            const std::string what = e.what();
            // rfind from position 0 returns 0 only when the message starts with the path followed
            // by ": ".
            EXPECT_EQ(what.rfind(dir.file(c.name) + ": ", 0), 0u) << what;
            EXPECT_NE(what.find("could not be read back"), std::string::npos) << what;
            // The message must be a single line.
            EXPECT_EQ(what.find('\n'), std::string::npos);
        }
        EXPECT_TRUE(dir_entries(dir.path()).empty());
    }
    // At the limits, the file is written and reads back.
    const WorkingImage edge(1, 65500, CV_32FC3, cv::Scalar::all(0.5));
    ASSERT_TRUE(write_image_file(dir.file("edge.jpg"), edge).written);
    const auto back = read_image_file(dir.file("edge.jpg"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), edge.size());
}

TEST(SaveFailure, HalfWrittenFileNeverReplacesTheOldOne) {
    TempDir dir;
    const WorkingImage big = test::random_image(300, 300, 3);  // noise: no encoder packs it into 64 kB
    // BMP and WebP encoders report success after a short write.
    for (const char* name : {"old.tif", "old.png", "old.jpg", "old.bmp", "old.webp", "old.fits"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        test::write_bytes(path, std::string("precious bytes of ") + name);
        const std::string before = test::read_bytes(path);
        {
            // FileSizeLimit caps file size inside this scope, so every write stops partway
            // through.
            test::FileSizeLimit limit(64 * 1024);
            // FITS reports the short write by throwing; the raster route returns an outcome with
            // written false.
            if (std::string(name) == "old.fits") {
                EXPECT_THROW(write_image_file(path, big), SaveError);
            } else {
                const SaveOutcome out = write_image_file(path, big);
                EXPECT_FALSE(out.written);
            }
        }
        // The old contents must survive a failed save byte for byte.
        EXPECT_EQ(test::read_bytes(path), before);
        EXPECT_EQ(dir_entries(dir.path()).size(), 1u);  // no temporary left behind
        fs::remove(path);
    }
    // Nothing appears where no file was.
    {
        test::FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(write_image_file(dir.file("new.png"), big).written);
    }
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// CFITSIO takes names of at most about 1 KB; longer FITS paths save and load
// as raster paths do.
TEST(FitsSave, PathsBeyondTheLibrarysNameLimit) {
    TempDir dir;
    std::string folders = dir.path().string();
    // Six folders of 200 characters each make the path longer than 1200 characters, well past
    // FLEN_FILENAME.
    for (int k = 0; k < 6; ++k) folders += "/" + std::string(200, 'f');
    fs::create_directories(folders);
    const WorkingImage img = fits_sample();
    for (const char* name : {"/new.fits", "/new.png"}) {
        SCOPED_TRACE(name);
        const std::string path = folders + name;
        ASSERT_GT(path.size(), std::size_t{FLEN_FILENAME});
        ASSERT_TRUE(write_image_file(path, img).written);
        // The second save replaces an existing file at the same long path.
        ASSERT_TRUE(write_image_file(path, img).written);  // and replaced
        const auto back = read_image_file(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), img.size());
    }
    EXPECT_EQ(test::max_abs_diff(read_fits(folders + "/new.fits"), img), 0.0);
    // Only the two saved files remain, with no temporaries left over.
    EXPECT_EQ(dir_entries(folders), (std::vector<std::string>{"new.fits", "new.png"}));
}

// Run as root, a save keeps the replaced file's owner and group, so that its
// owner can still read it.
TEST(SaveReplace, KeepsTheOwnerAndGroupWherePermitted) {
    // Only root may chown a file to another user, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    const WorkingImage img = fits_sample();
    for (const char* name : {"owned.tif", "owned.fits"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        test::write_bytes(path, "old");
        // The ids 4321 and 8765 need not belong to any account; root may assign them anyway.
        ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
        ::chmod(path.c_str(), 0640);
        ASSERT_TRUE(write_image_file(path, img).written);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

TEST(SaveReplace, ReplacesTheFileKeepingItsModeAndAnyLinkToIt) {
    TempDir dir;
    const WorkingImage img = fits_sample();
    const std::string png = dir.file("keep.png");
    test::write_bytes(png, "old");
    ::chmod(png.c_str(), 0600);
    ASSERT_TRUE(write_image_file(png, img).written);
    EXPECT_FALSE(read_back(png).empty());
    // The replaced file keeps its 0600 mode instead of taking the default.
    EXPECT_EQ(mode_of(png), 0600u);

    const std::string fits = dir.file("keep.fits");
    test::write_bytes(fits, "old");
    ::chmod(fits.c_str(), 0640);
    write_image_file(fits, img);
    EXPECT_EQ(mode_of(fits), 0640u);
    EXPECT_EQ(test::max_abs_diff(read_fits(fits), img), 0.0);

    // A new file gets the usual permissions under the umask.
    const mode_t old_mask = ::umask(027);
    write_image_file(dir.file("new.tif"), img);
    write_image_file(dir.file("new.fts"), img);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.file("new.tif")), 0640u);
    EXPECT_EQ(mode_of(dir.file("new.fts")), 0640u);

    // Saving through a link replaces the file it points to and keeps the link.
    fs::create_directory(dir.path() / "real");
    const std::string real = dir.file("real/target.png");
    test::write_bytes(real, "old");
    // The link is absolute and points into "real". After the save, the link must remain a link,
    // the target must hold the new image, and no temporary may be left in "real".
    fs::create_symlink(real, dir.path() / "link.png");
    ASSERT_TRUE(write_image_file(dir.file("link.png"), img).written);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.png"));
    EXPECT_FALSE(read_back(real).empty());
    EXPECT_EQ(dir_entries(dir.path() / "real"), std::vector<std::string>{"target.png"});

    // Something that is not a regular file is never replaced.
    fs::create_directory(dir.path() / "folder.png");
    // A folder named like a PNG is not replaced: the raster route returns false.
    EXPECT_FALSE(write_image_file(dir.file("folder.png"), img).written);
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.png"));
    fs::create_directory(dir.path() / "folder.fits");
    // The FITS route throws instead, and the folder must stay empty.
    EXPECT_THROW(write_image_file(dir.file("folder.fits"), img), SaveError);
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder.fits"));

    // The final listing shows that none of the saves above left a temporary file in the folder.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"folder.fits", "folder.png", "keep.fits", "keep.png",
                                                                  "link.png", "new.fts", "new.tif", "real"}));
}

}  // namespace
}  // namespace skyloom
