#include "crafted.hpp"
#include "fixtures.hpp"

#include <fitsio.h>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>

namespace skyloom::test {

namespace {

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be(std::string& s, std::size_t at, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
}

std::string encoded(const char* ext, const cv::Mat& img) {
    std::vector<uchar> buf;
    if (!cv::imencode(ext, img, buf)) throw std::runtime_error(std::string("cannot encode ") + ext);
    return std::string(buf.begin(), buf.end());
}

cv::Mat gradient(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(r * 4), uchar(c * 4), uchar(r + c));
    return m;
}

// A PNG whose header states cols x rows, with a valid checksum, so that only
// the size can make the decoder give up.
std::string png_claiming(std::uint32_t cols, std::uint32_t rows) {
    std::string png = encoded(".png", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(7)));
    put_be(png, 16, cols, 4);
    put_be(png, 20, rows, 4);
    put_be(png, 29, crc32(png.substr(12, 17)), 4);
    return png;
}

std::string jpeg_claiming(std::uint16_t cols, std::uint16_t rows) {
    std::string jpg = encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)));
    for (std::size_t i = 2; i + 9 < jpg.size(); ++i)
        if (static_cast<unsigned char>(jpg[i]) == 0xFF && static_cast<unsigned char>(jpg[i + 1]) == 0xC0) {
            put_be(jpg, i + 5, rows, 2);
            put_be(jpg, i + 7, cols, 2);
            return jpg;
        }
    throw std::runtime_error("no baseline frame in the encoded JPEG");
}

// An uncompressed 8-bit grey little-endian TIFF of one strip, written by hand
// so that its header may state any size.
std::string tiff_claiming(std::uint32_t cols, std::uint32_t rows, std::size_t pixel_bytes) {
    std::string t = "II*";
    t += '\0';
    auto u16 = [&](std::uint32_t v) { t += char(v & 0xFF), t += char(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(8);
    const std::array<std::array<std::uint32_t, 3>, 8> tags = {{{256, 4, cols},
                                                               {257, 4, rows},
                                                               {258, 3, 8},
                                                               {259, 3, 1},
                                                               {262, 3, 1},
                                                               {273, 4, 8 + 2 + 8 * 12 + 4},
                                                               {278, 4, rows},
                                                               {279, 4, cols * rows}}};
    u16(static_cast<std::uint32_t>(tags.size()));
    for (const auto& [tag, type, value] : tags) {
        u16(tag), u16(type), u32(1);
        type == 3 ? (u16(value), u16(0)) : u32(value);
    }
    u32(0);
    return t + std::string(pixel_bytes, '\x40');
}

// A JPEG whose frame claims cols x rows, with `before` inserted behind SOI.
std::string jpeg_claiming_behind(std::uint16_t cols, std::uint16_t rows, const std::string& before) {
    std::string jpg = jpeg_claiming(cols, rows);
    return jpg.insert(2, before);
}

// A progressive JPEG of a black image whose last scan (a refinement) is
// repeated: each repetition costs a pass over every block.
std::string jpeg_of_repeated_scans(int side, int repeats) {
    std::vector<uchar> buf;
    cv::imencode(".jpg", cv::Mat(side, side, CV_8UC3, cv::Scalar::all(0)), buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::string jpg(buf.begin(), buf.end());
    const std::size_t last = jpg.rfind("\xFF\xDA");
    if (last == std::string::npos || jpg.size() < last + 2) throw std::runtime_error("no scan in the progressive JPEG");
    const std::string scan = jpg.substr(last, jpg.size() - 2 - last);
    std::string out = jpg.substr(0, jpg.size() - 2);
    for (int k = 0; k < repeats; ++k) out += scan;
    return out + "\xFF\xD9";
}

// The 16-bit three-plane TIFF with a second PlanarConfiguration entry,
// saying interleaved, behind the first; libtiff keeps the first.
std::string tiff_with_second_planar_entry() {
    std::string t = rgb_tiff_bytes(16, 2, 5, 3);
    const std::size_t ifd = static_cast<unsigned char>(t[4]) | static_cast<unsigned char>(t[5]) << 8 |
                            static_cast<std::size_t>(static_cast<unsigned char>(t[6])) << 16;
    const std::size_t count = static_cast<unsigned char>(t[ifd]) | static_cast<unsigned char>(t[ifd + 1]) << 8;
    t[ifd] = static_cast<char>(count + 1);
    const std::string entry("\x1C\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00", 12);
    return t.insert(ifd + 2 + count * 12, entry);
}

// A 1 x 1 grey TIFF in one tile of 16384 x 16000 pixels, holding one byte.
std::string tiff_of_huge_tile() {
    std::string t = "II*";
    t += '\0';
    auto u16 = [&](std::uint32_t v) { t += char(v & 0xFF), t += char(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(8);
    const std::array<std::array<std::uint32_t, 3>, 10> tags = {{{256, 3, 1},
                                                                {257, 3, 1},
                                                                {258, 3, 8},
                                                                {259, 3, 1},
                                                                {262, 3, 1},
                                                                {277, 3, 1},
                                                                {322, 4, 16384},
                                                                {323, 4, 16000},
                                                                {324, 4, 8 + 2 + 10 * 12 + 4},
                                                                {325, 4, 1}}};
    u16(static_cast<std::uint32_t>(tags.size()));
    for (const auto& [tag, type, value] : tags) {
        u16(tag), u16(type), u32(1);
        type == 3 ? (u16(value), u16(0)) : u32(value);
    }
    u32(0);
    return t + '\x40';
}

}  // namespace

std::vector<HostileFile> write_hostile_files(const TempDir& dir) {
    std::vector<HostileFile> out;
    auto add = [&](const std::string& name, Outcome o, const std::string& cause = {}) {
        out.push_back({name, dir.file(name), o, cause});
        return out.back().path;
    };
    const Outcome loads = Outcome::loads, silent = Outcome::silent, fails = Outcome::fails;
    std::mt19937 rng(7);
    std::string noise(4000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());

    // FITS route.
    const std::string good = dir.file("good-source.fits");
    write_fits(good, -32, {100, 100}, std::vector<double>(10000, 0.5));
    const std::string good_bytes = read_bytes(good);
    std::filesystem::remove(good);
    write_bytes(add("truncated_data.fits", fails, "more data than the file holds"),
                good_bytes.substr(0, 2880 + 40000 - 1));
    write_bytes(add("truncated_header.fits", fails), good_bytes.substr(0, 1000));
    write_raw_fits(add("no_end_card.fits", fails), fits_header(8, {4, 4}), zeros(2880), false);
    write_raw_fits(add("naxis0.fits", fails, "no image array"), fits_header(8, {}));
    write_raw_fits(add("naxis1.fits", fails, "unsupported shape"), fits_header(8, {6}), zeros(2880));
    write_raw_fits(add("naxis4.fits", fails, "unsupported shape"), fits_header(8, {3, 2, 2, 2}), zeros(2880));
    write_raw_fits(add("naxis999.fits", fails), fits_header(8, std::vector<long long>(999, 1)), zeros(2880));
    {
        // The value right behind "=": CFITSIO reads it, so the guard must too.
        std::vector<std::string> cards = fits_header(8, std::vector<long long>(200, 1));
        cards[2] = "NAXIS   =200";
        write_raw_fits(add("naxis200_no_space.fits", fails, "NAXIS = 200"), cards, zeros(2880));
    }
    write_raw_fits(add("zero_axis.fits", fails), fits_header(16, {0, 5}), zeros(2880));
    write_raw_fits(add("negative_axis.fits", fails), fits_header(16, {-4, 5}), zeros(2880));
    write_raw_fits(add("axes_overflow.fits", fails), fits_header(16, {4294967296LL, 4294967296LL, 3}), zeros(2880));
    write_raw_fits(add("claims_100000x100000x3.fits", fails, "more data than the file holds"),
                   fits_header(-32, {100000, 100000, 3}), zeros(2880));
    write_raw_fits(add("bitpix13.fits", fails), fits_header(13, {2, 2}), zeros(2880));
    auto with = [](std::vector<std::string> cards, const std::string& card) {
        cards.push_back(card);
        return cards;
    };
    write_raw_fits(add("bscale0.fits", loads), with(fits_header(16, {2, 2}), fits_card("BSCALE", "0")), zeros(2880));
    write_raw_fits(add("bzero_text.fits", fails, "BZERO is not a number"), with(fits_header(16, {2, 2}), fits_card("BZERO", "'abc'")),
                   zeros(2880));
    write_raw_fits(add("bzero_nan.fits", fails, "BZERO is not a number"), with(fits_header(16, {2, 2}), fits_card("BZERO", "NAN")),
                   zeros(2880));
    {
        // Finite samples beyond float, stored as doubles or scaled up from
        // integers: as floats they would be infinite and the image NaN. An
        // infinite sample has no value, as NaN, and an image of nothing else
        // loads as NaN.
        std::vector<double> beyond(16);
        for (std::size_t k = 0; k < beyond.size(); ++k) beyond[k] = 1e39 + 1.9e40 * static_cast<double>(k) / 15.0;
        write_fits(add("beyond_float.fits", fails, "beyond the range of 32-bit float"), -64, {4, 4}, beyond);
        std::vector<double> one_beyond(16, 0.25);
        one_beyond[9] = -4e38;
        write_fits(add("one_beyond_float.fits", fails, "beyond the range of 32-bit float"), -64, {4, 4}, one_beyond);
        FitsKeys scaled;
        scaled.bscale = 1e36;
        write_fits(add("scaled_beyond_float.fits", fails, "beyond the range of 32-bit float"), 16, {2, 2}, {1, 2, 3, 400},
                   scaled);
        const double inf = std::numeric_limits<double>::infinity();
        write_fits(add("infinite_samples.fits", loads), -64, {2, 2}, {inf, -inf, 0.5, 3.4e38});
        write_fits(add("only_infinite_samples.fits", loads), -64, {2, 2}, {inf, -inf, inf, inf});
        // A colour cube whose green plane holds no value: red and blue must
        // come through processing (tests/cli/batch_test.cpp).
        std::vector<double> cube(3 * 8 * 6);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t k = 0; k < 48; ++k) cube[k] = static_cast<double>(k) / 47.0, cube[48 + k] = nan, cube[96 + k] = 0.5;
        write_fits(add("nan_green_plane.fits", loads), -32, {8, 6, 3}, cube);
    }
    write_raw_fits(add("non_ascii_comment.fits", loads),
                   with(fits_header(8, {2, 2}), "COMMENT caf\xC3\xA9 \xFF\x80\x01"), zeros(2880));
    write_raw_fits(add("non_ascii_keyword.fits", loads), with(fits_header(8, {2, 2}), fits_card("CAF\xC3\xA9", "1")),
                   zeros(2880));
    // A 4 x 4 image written by CFITSIO: in an extension behind an empty
    // primary HDU, or gzip-compressed (CFITSIO compresses a file whose name
    // ends in .gz as it closes it).
    auto cfitsio_file = [](const std::string& path, bool in_extension) {
        int status = 0;
        fitsfile* f = nullptr;
        if (in_extension) {
            fits_create_diskfile(&f, path.c_str(), &status);
            fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
        } else {
            fits_create_file(&f, path.c_str(), &status);
        }
        long axes[2] = {4, 4};
        fits_create_img(f, BYTE_IMG, 2, axes, &status);
        std::vector<unsigned char> px(16, 9);
        fits_write_img(f, TBYTE, 1, 16, px.data(), &status);
        fits_close_file(f, &status);
        if (status) throw std::runtime_error("cannot write " + path);
    };
    cfitsio_file(add("image_only_in_extension.fits", fails, "no image array"), true);
    write_bytes(add("empty.fits", fails), "");
    std::filesystem::create_directory(add("directory.fits", fails));
    write_bytes(add("random_bytes.fits", fails), noise);
    {
        // Within the file-size rule but beyond the pixel limit; sparse, so it
        // takes no disk space.
        const std::string path = add("too_large_for_memory.fits", fails, "too large for memory");
        write_raw_fits(path, fits_header(8, {100000, 1000}));
        std::filesystem::resize_file(path, 2880 + 100000ull * 1000ull);
    }
    write_bytes(add("png_named.fits", fails), encoded(".png", gradient(8, 8)));
    // CFITSIO would inflate these itself, past every check of the header.
    cfitsio_file(dir.file("gzip-source.fits.gz"), false);
    std::filesystem::rename(dir.file("gzip-source.fits.gz"), add("gzip.fits", fails, "compressed FITS"));
    write_bytes(add("unix_compress.fits", fails, "compressed FITS"), "\x1F\x9D\x90" + noise.substr(0, 200));
    {
        // Beyond CFITSIO's own limit on names (FLEN_FILENAME, 1025 bytes).
        std::string folders = "long";
        for (int k = 0; k < 6; ++k) folders += "/" + std::string(200, 'd');
        std::filesystem::create_directories(dir.path() / folders);
        const std::string source = dir.file("long-source.fits");
        write_fits(source, 8, {3, 2}, {0, 1, 2, 3, 4, 5});
        std::filesystem::rename(source, add(folders + "/long_path.fits", loads));
    }

    // Raster route.
    write_bytes(add("empty.png", silent), "");
    std::filesystem::create_directory(add("directory.png", silent));
    write_bytes(add("random_bytes.png", silent), noise);
    write_bytes(add("fits_named.png", silent), good_bytes);
    const std::string png = encoded(".png", gradient(64, 64));
    write_bytes(add("truncated.png", silent), png.substr(0, png.size() / 2));
    const std::string jpg = encoded(".jpg", gradient(64, 64));
    write_bytes(add("truncated.jpg", loads), jpg.substr(0, jpg.size() / 2));
    const std::string tif = encoded(".tif", gradient(64, 64));
    write_bytes(add("truncated.tif", silent), tif.substr(0, tif.size() / 2));
    write_bytes(add("claims_60000x60000.png", fails, "too large for memory"), png_claiming(60000, 60000));
    write_bytes(add("claims_20000x20000.png", fails, "too large for memory"), png_claiming(20000, 20000));
    write_bytes(add("claims_60000x60000.jpg", fails, "too large for memory"), jpeg_claiming(60000, 60000));
    write_bytes(add("claims_60000x60000.tif", fails, "too large for memory"), tiff_claiming(60000, 60000, 64));
    write_bytes(add("hand_made.tif", loads), tiff_claiming(8, 4, 32));
    // The decoder reads through a segment length below 2 and through any
    // number of restart markers to the frame.
    write_bytes(add("claims_32768x32768_short_segment.jpg", fails, "too large for memory"),
                jpeg_claiming_behind(32768, 32768, std::string("\xFF\xFE\x00\x01", 4)));
    std::string restarts;
    for (int k = 0; k < 5000; ++k) restarts += std::string("\xFF") + static_cast<char>(0xD0 + k % 8);
    write_bytes(add("claims_32768x32768_restarts.jpg", fails, "too large for memory"),
                jpeg_claiming_behind(32768, 32768, restarts));
    // Within the pixel limit, but a kilobyte cannot hold a bit for each of its blocks.
    write_bytes(add("claims_6000x6000_cut_short.jpg", fails, "cut short"), jpeg_claiming(6000, 6000));
    write_bytes(add("repeated_scans.jpg", fails, "scans"), jpeg_of_repeated_scans(1024, 400));
    write_bytes(add("planar16_twice.tif", fails, "separate colour planes"), tiff_with_second_planar_entry());
    write_bytes(add("huge_tile.tif", fails, "TIFF tiles"), tiff_of_huge_tile());
    // Within the default pixel limit on most hosts but not within 1 GiB of
    // address space (tests/cli/batch_test.cpp); no pixel data.
    write_bytes(add("claims_3000x3000.png", silent), png_claiming(3000, 3000));
    // OpenCV's TIFF decoder reads 8-bit planes through libtiff's RGBA
    // interface, but wider ones as if interleaved.
    write_bytes(add("planar8.tif", loads), rgb_tiff_bytes(8, 2, 5, 3));
    write_bytes(add("planar16.tif", fails, "separate colour planes"), rgb_tiff_bytes(16, 2, 5, 3));
    // imread picks the decoder by content; GDCM crashes on a short DICOM file.
    write_bytes(add("dicom_claims_300x300.png", fails, "DICOM"), dicom_bytes(300, 300, 12));
    write_bytes(add("dicom.jpg", fails, "DICOM"), dicom_bytes(3, 4, 12));

    // Both routes, on things that are not regular files: nothing may block.
    for (const char* name : {"fifo.fits", "fifo.png"})
        if (::mkfifo(add(name, fails, "is a FIFO").c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
    std::filesystem::create_symlink("/dev/zero", add("dev_zero_link.fits", fails, "is a device"));
    std::filesystem::create_symlink("/dev/zero", add("dev_zero_link.tif", fails, "is a device"));
    // A regular file whose reads block (a stalled network or FUSE file is
    // the same), where this process may open it.
    const int kmsg = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (kmsg >= 0) {
        ::close(kmsg);
        for (const char* name : {"kmsg_link.fits", "kmsg_link.png"})
            std::filesystem::create_symlink("/proc/kmsg", add(name, fails, "would block"));
    }
    return out;
}

}  // namespace skyloom::test
