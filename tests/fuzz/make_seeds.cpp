// Writes the fuzzers' seed corpus: small valid files of each kind the loader
// reads, and a few processing inputs. Usage: fuzz_seeds DIR

#include "../support/crafted.hpp"

#include <fitsio.h>
#include <tiffio.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The bytes become the whole file, replacing any earlier one of that name.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// With gzip, CFITSIO compresses the file as it closes it (its ".gz" name
// syntax); the seed is then renamed to a plain FITS name.
bool fits_seed(const fs::path& path, int bitpix, std::vector<long> axes, double bzero, bool blank, bool gzip = false) {
    const std::string name = gzip ? path.string() + ".gz" : path.string();
    // Both names are removed first, since CFITSIO refuses to create a file that already exists.
    fs::remove(path);
    fs::remove(name);
    int status = 0;
    fitsfile* f = nullptr;
    if (gzip) fits_create_file(&f, name.c_str(), &status);
    else fits_create_diskfile(&f, name.c_str(), &status);
    fits_create_img(f, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    // n is the product of the axes: {4, 3} gives 12 samples, {3, 2, 3} gives 18.
    long n = 1;
    for (long a : axes) n *= a;
    if (bzero != 0.0) {
        double one = 1.0;
        fits_write_key(f, TDOUBLE, "BSCALE", &one, nullptr, &status);
        fits_write_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &status);
        // After the keywords are written, the handle's scaling is set to identity, so the doubles
        // below are stored as given and a reader applying BZERO sees them shifted up.
        fits_set_bscale(f, 1.0, 0.0, &status);
    }
    // BLANK exists only for integer images. In the 12-sample grey seed the last sample, (11 * 37)
    // % 101 = 3, is stored as 3 and so reads as blank.
    if (blank && bitpix > 0) {
        long long b = 3;
        fits_write_key(f, TLONGLONG, "BLANK", &b, nullptr, &status);
    }
    std::vector<double> v(static_cast<std::size_t>(n));
    // Samples step by 37 modulo 101, so they stay within 0 to 100 and fit every BITPIX, 8
    // included.
    for (long i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<double>((i * 37) % 101);
    // Float images get a NaN and an infinity as their second and third samples.
    if (bitpix < 0 && n > 2) v[1] = NAN, v[2] = INFINITY;
    fits_write_img(f, TDOUBLE, 1, n, v.data(), &status);
    fits_close_file(f, &status);
    // Only a successful write is renamed, so the gzip bytes then sit under a plain .fits name.
    if (gzip && status == 0) fs::rename(name, path);
    return status == 0;
}

cv::Mat pattern(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    // The random fill spans 0 to 65535 for 16-bit depth and 0 to 255 for every other depth, float
    // included.
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255));
    return m;
}

void raster_seed(const fs::path& path, int ext_byte, const char* ext, const cv::Mat& img, std::vector<int> params = {}) {
    std::vector<uchar> buf;
    try {
        // An encoder that returns false is skipped without a note; one that throws prints a note
        // and is skipped.
        if (!cv::imencode(ext, img, buf, params)) return;
    } catch (const cv::Exception&) {
        std::fprintf(stderr, "fuzz_seeds: no %s seed: the encoder refused\n", ext);
        return;
    }
    // The first byte is ext_byte, which the raster fuzzer takes modulo 3 to pick .png, .tif or
    // .jpg; the encoded image follows.
    put(path, std::string(1, static_cast<char>(ext_byte)) + std::string(buf.begin(), buf.end()));
}

// A TIFF written by libtiff, for the layouts OpenCV's encoder never writes.
void tiff_seed(const fs::path& path, int samples, int bits, int format, int photometric, int extra) {
    // libtiff writes to a path, so the image goes through a temporary file. Its bytes are then
    // read back, given the leading byte 1, and the file is removed.
    const std::string name = path.string() + ".tmp";
    TIFF* t = TIFFOpen(name.c_str(), "w");
    if (!t) return;
    const int cols = 4, rows = 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // A negative extra leaves out the ExtraSamples tag.
    if (extra >= 0) {
        const std::uint16_t kind = static_cast<std::uint16_t>(extra);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // The size is 4 * 3 * samples * bits / 8: the four-sample 8-bit seed takes 48 bytes and the
    // three-sample 32-bit ones 144.
    std::vector<unsigned char> data(static_cast<std::size_t>(cols * rows * samples * bits / 8));
    // Integer layouts get each byte as i * 53 + 7 cut to 8 bits.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 53 + 7);
    // Float samples are overwritten with i / size, so they lie from 0 to just under 1.
    if (format == SAMPLEFORMAT_IEEEFP)
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            const float f = static_cast<float>(i) / static_cast<float>(data.size());
            std::memcpy(&data[i], &f, 4);
        }
    // A single strip holds all three rows, matching ROWSPERSTRIP above.
    TIFFWriteEncodedStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size()));
    TIFFClose(t);
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(name);
    put(path, std::string(1, '\1') + bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);  // OpenCV reads and writes EXR only when asked
    for (const char* d : {"fits", "raster", "process"}) fs::create_directories(root / d);

    int k = 0;
    // ok collects only the FITS results; raster and TIFF seeds are best effort and never change
    // the exit code.
    bool ok = true;
    // Every BITPIX gets a 4 x 3 frame, a frame with three planes and one with two, so each sample
    // type is seeded with two and three axes.
    for (int bitpix : {8, 16, 32, 64, -32, -64}) {
        const std::string b = std::to_string(bitpix);
        ok &= fits_seed(root / "fits" / ("grey" + b + ".fits"), bitpix, {4, 3}, 0.0, bitpix > 0);
        ok &= fits_seed(root / "fits" / ("cube" + b + ".fits"), bitpix, {3, 2, 3}, 0.0, false);
        ok &= fits_seed(root / "fits" / ("rgba" + b + ".fits"), bitpix, {4, 2, 2}, 0.0, false);
        ++k;
    }
    // 16- and 32-bit integers with BZERO set to the usual offset for unsigned data.
    ok &= fits_seed(root / "fits" / "u16.fits", 16, {5, 2}, 32768.0, false);
    ok &= fits_seed(root / "fits" / "u32.fits", 32, {5, 2}, 2147483648.0, false);
    // Two seeds are written gzip-compressed, one integer and one float.
    ok &= fits_seed(root / "fits" / "gzip16.fits", 16, {4, 3}, 0.0, false, true);
    ok &= fits_seed(root / "fits" / "gzip_cube.fits", -32, {3, 2, 3}, 0.0, false, true);

    // PNG seeds start with byte 0, TIFF with 1 and JPEG with 2, so each gets its own extension in
    // the raster fuzzer.
    raster_seed(root / "raster" / "rgb8.png", 0, ".png", pattern(5, 4, CV_8UC3));
    raster_seed(root / "raster" / "grey16.png", 0, ".png", pattern(5, 4, CV_16UC1));
    raster_seed(root / "raster" / "rgba8.png", 0, ".png", pattern(3, 6, CV_8UC4));
    raster_seed(root / "raster" / "rgb8.tif", 1, ".tif", pattern(5, 4, CV_8UC3));
    raster_seed(root / "raster" / "rgb16.tif", 1, ".tif", pattern(4, 3, CV_16UC3));
    raster_seed(root / "raster" / "f32.tif", 1, ".tif", pattern(3, 3, CV_32FC1));
    raster_seed(root / "raster" / "raw.tif", 1, ".tif", pattern(4, 4, CV_8UC1), {cv::IMWRITE_TIFF_COMPRESSION, 1});
    raster_seed(root / "raster" / "rgb.jpg", 2, ".jpg", pattern(16, 16, CV_8UC3));
    raster_seed(root / "raster" / "grey.jpg", 2, ".jpg", pattern(9, 7, CV_8UC1));
    raster_seed(root / "raster" / "prog.jpg", 2, ".jpg", pattern(16, 8, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // Formats that the decoder recognises by content under any name.
    raster_seed(root / "raster" / "rgb.bmp", 0, ".bmp", pattern(5, 3, CV_8UC3));
    raster_seed(root / "raster" / "rgb.ppm", 1, ".ppm", pattern(4, 5, CV_8UC3));
    raster_seed(root / "raster" / "grey16.pgm", 2, ".pgm", pattern(4, 5, CV_16UC1));
    raster_seed(root / "raster" / "grey.pam", 0, ".pam", pattern(3, 4, CV_8UC1));
    raster_seed(root / "raster" / "rgb.pfm", 1, ".pfm", pattern(3, 4, CV_32FC3));
    raster_seed(root / "raster" / "rgb.sr", 2, ".sr", pattern(4, 3, CV_8UC3));
    raster_seed(root / "raster" / "rgb.webp", 0, ".webp", pattern(8, 8, CV_8UC3));
    raster_seed(root / "raster" / "rgb.jp2", 1, ".jp2", pattern(32, 32, CV_8UC3));
    raster_seed(root / "raster" / "rgb.exr", 2, ".exr", pattern(4, 4, CV_32FC3));
    raster_seed(root / "raster" / "rgb.hdr", 0, ".hdr", pattern(4, 4, CV_32FC3));
    // OpenCV has no DICOM encoder, and its TIFF encoder never writes separate planes.
    put(root / "raster" / "grey.dcm", std::string(1, '\1') + skyloom::test::dicom_bytes(3, 4, 12));
    put(root / "raster" / "planar8.tif", std::string(1, '\1') + skyloom::test::rgb_tiff_bytes(8, 2, 3, 2));
    put(root / "raster" / "planar16.tif", std::string(1, '\1') + skyloom::test::rgb_tiff_bytes(16, 2, 3, 2));

    // libtiff layouts: unassociated alpha, white-is-zero, signed integer and float samples.
    tiff_seed(root / "raster" / "rgba8_unassociated.tif", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA);
    tiff_seed(root / "raster" / "white_is_zero16.tif", 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, -1);
    tiff_seed(root / "raster" / "signed16.tif", 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, -1);
    tiff_seed(root / "raster" / "signed32_rgb.tif", 3, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_RGB, -1);
    tiff_seed(root / "raster" / "float32_rgb.tif", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, -1);

    // Settings bytes, size bytes, then float samples.
    auto process_seed = [&](const char* name, std::vector<std::uint8_t> head, const std::vector<float>& samples) {
        // The head bytes come first, then each float's four bytes in host order.
        std::string bytes(head.begin(), head.end());
        for (float f : samples) bytes.append(reinterpret_cast<const char*>(&f), 4);
        put(root / "process" / name, bytes);
    };
    std::vector<float> unit;
    for (int i = 0; i < 4 * 4 * 3; ++i) unit.push_back(static_cast<float>((i * 7) % 48) / 47.0f);
    // The head bytes map as in the process fuzzer. Byte 0 holds the switch bits, so 1 | 4 | 8
    // turns on star protection, color and curve. Bytes 3-5 are sliders where 50 is zero, byte 6 is
    // gamma where 50 gives 1.00, and byte 7 is saturation where 100 gives 1.00. Bytes 9-10 give 1
    // + 3 = 4 rows and columns, matching the 48 samples.
    process_seed("defaults", {1 | 4 | 8, 2, 0, 50, 50, 50, 50, 100, 0, 3, 3}, unit);
    // 63 sets all six switch bits.
    process_seed("all_on", {63, 0, 1, 60, 40, 55, 20, 150, 80, 3, 3}, unit);
    std::vector<float> odd = unit;
    // NaN, both infinities, a negative value, a value above 1 and a subnormal are put in the first
    // six samples.
    odd[0] = NAN, odd[1] = INFINITY, odd[2] = -INFINITY, odd[3] = -0.5f, odd[4] = 7.0f, odd[5] = 1e-40f;
    process_seed("odd_samples", {63, 4, 4, 100, 0, 100, 0, 200, 100, 3, 3}, odd);
    // Size bytes of 0 give one pixel, so exactly three samples are read.
    process_seed("one_pixel", {63, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {0.5f, NAN, 2.0f});
    // Exit status 1 means at least one FITS seed failed.
    return ok ? 0 : 1;
}
