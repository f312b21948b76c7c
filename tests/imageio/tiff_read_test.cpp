// The straight TIFF reader against OpenCV's decoder, byte for byte, over the
// layouts it takes and a few it leaves to the decoder, whole and damaged.

#include <imageio/load.hpp>
#include <imageio/tiff_read.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <opencv2/core/utility.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace skyloom {
namespace {

using test::TempDir;

// Describes how one test file is written. Anything not set keeps these defaults: uncompressed, no
// predictor, one little-endian strip, interleaved samples and the top row first.
struct Layout {
    const char* name;
    int samples, bits, photometric;
    int compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    int rows_per_strip = 0;  // 0: one strip
    bool big_endian = false;
    bool straight = true;  // whether the straight reader takes it
    int planar = PLANARCONFIG_CONTIG;
    int orientation = ORIENTATION_TOPLEFT;
    bool tiled = false;
};

// Every test image is 300 columns by 700 rows.
constexpr int cols = 300, rows = 700;

// Samples are produced in host order for TIFFWriteScanline. 32-bit layouts get floats in [-0.25,
// 1.25) led by NaN, +inf, -0 and -inf; other layouts get 16-bit values led by 0 and 65535, of
// which an 8-bit layout keeps only the first n bytes.
std::vector<unsigned char> samples_of(const Layout& l, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(cols) * rows * l.samples;
    std::vector<unsigned char> out(n * (l.bits / 8));
    std::mt19937 rng(seed);
    if (l.bits == 32) {
        std::uniform_real_distribution<float> u(-0.25f, 1.25f);
        std::vector<float> f(n);
        for (float& x : f) x = u(rng);
        f[0] = std::numeric_limits<float>::quiet_NaN();
        f[1] = std::numeric_limits<float>::infinity();
        f[2] = -0.0f;
        f[3] = -std::numeric_limits<float>::infinity();
        std::memcpy(out.data(), f.data(), out.size());
    } else {
        std::vector<std::uint16_t> v(n);
        for (auto& x : v) x = static_cast<std::uint16_t>(rng());
        v[0] = 0, v[1] = 65535;
        std::memcpy(out.data(), v.data(), out.size());
    }
    return out;
}

void write(const std::string& path, const Layout& l, const std::vector<unsigned char>& data) {
    // libtiff mode letters: "w" to write, with "b" for a big-endian file and "l" for a
    // little-endian one.
    TIFF* t = TIFFOpen(path.c_str(), l.big_endian ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(cols));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(l.samples));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(l.bits));
    // 32 bits means IEEE float samples; anything else means unsigned integers.
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(l.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(l.photometric));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(l.planar));
    TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(l.orientation));
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(l.compression));
    if (l.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<std::uint16_t>(l.predictor));
    // A fourth sample is declared as unassociated alpha.
    if (l.samples == 4) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    const std::size_t line = static_cast<std::size_t>(cols) * l.samples * (l.bits / 8);
    std::vector<unsigned char> row(line);
    // 64 x 64 tiles: 300 columns and 700 rows give five tiles across and eleven down, with the
    // last ones partly outside the image.
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 64u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 64u);
        std::vector<unsigned char> tile(TIFFTileSize(t));
        const std::size_t pixel = static_cast<std::size_t>(l.samples) * (l.bits / 8);
        for (int y = 0; y < rows; y += 64)
            for (int x = 0; x < cols; x += 64) {
                // Cleared for every tile so that the parts of an edge tile outside the image hold
                // zeros rather than the previous tile's samples.
                std::fill(tile.begin(), tile.end(), 0);
                for (int r = 0; r < 64 && y + r < rows; ++r)
                    for (int c = 0; c < 64 && x + c < cols; ++c)
                        std::memcpy(&tile[(r * 64 + c) * pixel], &data[(y + r) * line + (x + c) * pixel], pixel);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), x, y, 0, 0), 0);
            }
    } else {
        // A rows_per_strip of 0 puts all 700 rows in one strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(l.rows_per_strip ? l.rows_per_strip : rows));
        for (int r = 0; r < rows; ++r) {
            // libtiff's predictors work on the row in place.
            std::memcpy(row.data(), &data[r * line], line);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(r), 0), 1) << l.name;
        }
    }
    // Closing flushes the last strip and writes the directory.
    TIFFClose(t);
}

// Eleven layouts the straight reader takes, and four it leaves to the decoder: 8-bit samples,
// tiles, bottom-up rows and two samples per pixel.
const std::vector<Layout>& layouts() {
    static const std::vector<Layout> table = {
        {"grey 16, one strip", 1, 16, PHOTOMETRIC_MINISBLACK},
        {"RGB 16, strips of 7 rows", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 7},
        {"RGB 16, big-endian", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 64, true},
        {"RGBA 16, LZW with the horizontal predictor", 4, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 9},
        {"RGB 16, deflate, big-endian", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 5, true},
        {"RGB 16, PackBits, one strip", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS},
        {"WhiteIsZero 16, LZW", 1, 16, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, PREDICTOR_NONE, 16},
        {"RGB float", 3, 32, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 33},
        {"RGB float, big-endian, deflate with the float predictor", 3, 32, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_FLOATINGPOINT, 8, true},
        {"grey float, LZW, one strip", 1, 32, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW},
        {"RGBA float", 4, 32, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 100},
        // Left to the decoder.
        {"RGB 8", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 0, false, false},
        {"RGB 16, tiles", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 0, false, false,
         PLANARCONFIG_CONTIG, ORIENTATION_TOPLEFT, true},
        {"RGB 16, bottom row first", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 0, false, false,
         PLANARCONFIG_CONTIG, ORIENTATION_BOTLEFT},
        {"grey and alpha 16", 2, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, PREDICTOR_NONE, 0, false, false},
    };
    return table;
}

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const std::string& path, const std::vector<unsigned char>& b) {
    // Truncates first, so the damaged copy replaces the file whole.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                  static_cast<std::streamsize>(b.size()));
}

struct Read {
    // Empty when the read was refused.
    std::optional<WorkingImage> img;
    std::string refused;
};

Read read(const std::string& path) {
    Read r;
    try {
        r.img = read_image_file(path);
    } catch (const LoadError& e) {
        r.refused = e.what();
    }
    return r;
}

// The straight route, on one thread and on all, gives what OpenCV's does.
void expect_same(const std::string& path, const std::string& what) {
    // The switch is global: it is on for the reference read only, so the reads below take the
    // straight route.
    tiff::read_through_opencv(true);
    const Read want = read(path);
    tiff::read_through_opencv(false);
    const int threads = cv::getNumThreads();
    for (int n : {1, threads}) {
        cv::setNumThreads(n);
        const Read got = read(path);
        EXPECT_EQ(got.refused, want.refused) << what;
        // Stops here if only one route produced an image, before the image is dereferenced.
        ASSERT_EQ(got.img.has_value(), want.img.has_value()) << what;
        if (got.img) {
            EXPECT_TRUE(test::identical(*got.img, *want.img)) << what << ", threads " << n;
        }
    }
    // Restores the thread count for later calls.
    cv::setNumThreads(threads);
}

TEST(StraightTiffReader, GivesTheDecodersBytesOnOneThreadAndOnAll) {
    TempDir dir;
    unsigned seed = 1;
    for (const Layout& l : layouts()) {
        const std::string path = dir.file("layout.tif");
        write(path, l, samples_of(l, seed++));
        const std::vector<unsigned char> bytes = file_bytes(path);
        // Whether the straight reader takes the file must match the layout's straight flag.
        EXPECT_EQ(tiff::read_straight(bytes.data(), bytes.size()).has_value(), l.straight) << l.name;
        expect_same(path, l.name);
    }
}

// Reads four bytes at the offset, in host order.
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// A little-endian file's last strip moved to start ten bytes before the end.
void last_strip_past_the_end(std::vector<unsigned char>& b) {
    // Bytes 4 to 7 of a TIFF header hold the first directory's offset. The directory starts with a
    // 16-bit entry count, followed by 12-byte entries of tag, type, count and value or offset.
    const std::uint32_t ifd = u32_at(b, 4);
    std::uint16_t entries;
    std::memcpy(&entries, &b[ifd], 2);
    for (std::uint16_t e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + 12 * std::size_t{e};
        std::uint16_t tag, type;
        std::memcpy(&tag, &b[at], 2);
        std::memcpy(&type, &b[at + 2], 2);
        if (tag != TIFFTAG_STRIPOFFSETS) continue;
        ASSERT_EQ(type, TIFF_LONG);
        // With more than one strip, the value field is the offset of the offsets array. Strips of
        // 10 rows give 70 strips, so the last offset sits at array + 276.
        const std::uint32_t count = u32_at(b, at + 4), array = u32_at(b, at + 8);
        // The last strip now starts ten bytes before the end of the file, so its data runs past
        // the end.
        const std::uint32_t past = static_cast<std::uint32_t>(b.size() - 10);
        std::memcpy(&b[array + 4 * (count - 1)], &past, 4);
        return;
    }
    // Reached only when the directory has no strip offsets tag.
    FAIL() << "no strip offsets";
}

TEST(StraightTiffReader, DamagedStripsEndAsTheDecoderEnds) {
    TempDir dir;
    const std::vector<Layout> damaged = {
        {"uncompressed", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PREDICTOR_NONE, 10},
        {"LZW", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 10},
        {"deflate float", 3, 32, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 10},
    };
    for (const Layout& l : damaged) {
        const std::string path = dir.file("damaged.tif");
        write(path, l, samples_of(l, 7));
        const std::vector<unsigned char> bytes = file_bytes(path);
        // libtiff writes the directory after the strips.
        const std::size_t data_end = u32_at(bytes, 4);
        std::vector<unsigned char> scribbled = bytes;
        // 4096 bytes, starting a third of the way into the strip data, get the pattern k x 37,
        // kept to its low byte.
        for (std::size_t k = data_end / 3; k < data_end / 3 + 4096; ++k) scribbled[k] = static_cast<unsigned char>(k * 37);
        put_bytes(path, scribbled);
        expect_same(path, std::string(l.name) + ", scribbled");
        // Each kind of damage starts from a fresh copy of the intact bytes.
        std::vector<unsigned char> zeroed = bytes;
        // Zeros run from halfway through the strip data up to the directory, which stays intact.
        std::fill(zeroed.begin() + static_cast<long>(data_end / 2), zeroed.begin() + static_cast<long>(data_end), 0);
        put_bytes(path, zeroed);
        expect_same(path, std::string(l.name) + ", second half zero");
        std::vector<unsigned char> past = bytes;
        last_strip_past_the_end(past);
        put_bytes(path, past);
        expect_same(path, std::string(l.name) + ", last strip past the end");
    }
}

}  // namespace
}  // namespace skyloom
