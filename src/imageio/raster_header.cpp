/*
 * Reads the size and layout of an in-memory raster file by asking libpng, libjpeg or libtiff for
 * its header, so these match what the same library will later decode, and gives each format's read
 * limits. The format comes first from the leading bytes, and only the matching library parses the
 * header. PNG errors return by longjmp to a setjmp guard in png_size, with no C++ objects between
 * them. The limits can be chosen by format or by file extension, so a writer can check them before
 * it writes.
 */
#include "raster_header.hpp"

#include "jpeg_read.hpp"
#include "route.hpp"
#include "tiff_memory.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace skyloom {

namespace {

// libpng reads through this; a read past the end is an error (longjmp).
struct PngSource {
    const unsigned char* data;
    std::size_t size, at;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // The cursor never passes size, so the subtraction cannot wrap; a short read goes through
    // png_error to png_fail and ends the parse.
    if (n > src->size - src->at) png_error(png, "end of file");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

void png_quiet(png_structp, png_const_charp) {}

// Jumps back to the setjmp in png_size, which then returns false instead of libpng aborting.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Kept apart from any C++ object, since libpng leaves it by longjmp.
bool png_size(const unsigned char* data, std::size_t size, png_uint_32& cols, png_uint_32& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    PngSource src{data, size, 0};
    bool ok = false;
    // A nonzero setjmp return means a libpng error, so ok stays false; a missing info struct skips
    // reading altogether.
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &src, png_read_memory);
        png_read_info(png, info);
        cols = png_get_image_width(png, info);
        rows = png_get_image_height(png, info);
        ok = true;
    }
    // Runs on both the success and the error path, so the read struct never leaks.
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return ok;
}

std::optional<RasterHeader> tiff_header(const unsigned char* data, std::size_t size) {
    const TiffMemory tiff(data, size);
    TIFF* t = tiff.get();
    if (!t) return std::nullopt;
    RasterHeader h;
    h.format = RasterFormat::tiff;
    std::uint32_t w = 0, l = 0;
    // Width and length have no defaults, so a directory without them yields no header.
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l)) return std::nullopt;
    std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    // -1 marks an absent photometric tag, which no real tag value equals.
    h.photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) ? photometric : -1;
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    // Only the first extra sample decides whether the alpha is unassociated.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 && kinds)
        h.unassociated_alpha = kinds[0] == EXTRASAMPLE_UNASSALPHA;
    std::uint32_t tw = 0, tl = 0;
    // Strip images leave the tile size at 0.
    if (TIFFIsTiled(t) && TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) && TIFFGetField(t, TIFFTAG_TILELENGTH, &tl))
        h.tile_cols = tw, h.tile_rows = tl;
    h.cols = w, h.rows = l;
    h.bits = bits, h.samples = samples, h.sample_format = format, h.planar = planar;
    return h;
}

}  // namespace

RasterFormat raster_format(const unsigned char* d, std::size_t n) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Each check first makes sure the buffer is long enough to compare; a short buffer falls
    // through to other.
    if (n >= 8 && std::memcmp(d, png, 8) == 0) return RasterFormat::png;
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return RasterFormat::jpeg;
    if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0 ||
                   std::memcmp(d, "II+\0", 4) == 0 || std::memcmp(d, "MM\0+", 4) == 0))
        return RasterFormat::tiff;
    return RasterFormat::other;
}

std::optional<RasterHeader> read_raster_header(const unsigned char* data, std::size_t size) {
    RasterHeader h;
    h.format = raster_format(data, size);
    switch (h.format) {
    case RasterFormat::png: {
        png_uint_32 cols = 0, rows = 0;
        if (!png_size(data, size, cols, rows)) return std::nullopt;
        h.cols = cols, h.rows = rows;
        return h;
    }
    case RasterFormat::jpeg: {
        const std::optional<JpegHeader> j = read_jpeg_header(data, size);
        if (!j) return std::nullopt;
        h.cols = j->cols, h.rows = j->rows;
        // Set when the file's bytes cannot hold what the frame header claims.
        h.cut_short = jpeg_too_short(*j, size);
        return h;
    }
    case RasterFormat::tiff: return tiff_header(data, size);
    // Other formats get no size here, so the caller skips its header checks for them.
    case RasterFormat::other: return h;
    }
    // Reached only by an enum value outside the four listed.
    return std::nullopt;
}

// OpenCV's imread and imdecode refuse an image wider or taller than 2^20
// pixels or of more than 2^30; libjpeg reads at most 65500 a side, libpng
// (by default) 1000000, libwebp 16383.
RasterLimits raster_read_limits(RasterFormat format) {
    RasterLimits l{std::uint64_t{1} << 20, std::uint64_t{1} << 20, std::uint64_t{1} << 30};
    // The pixel cap still applies: 65500 x 65500 is 4290250000 pixels, above 2^30 = 1073741824.
    if (format == RasterFormat::jpeg) l.cols = l.rows = 65500;
    if (format == RasterFormat::png) l.cols = l.rows = 1000000;
    return l;
}

// Goes by the extension, not the contents; TIFF names and unknown names get the default limits.
RasterLimits raster_read_limits(const std::string& path) {
    if (ends_with_nocase(path, ".jpg") || ends_with_nocase(path, ".jpeg") || ends_with_nocase(path, ".jpe"))
        return raster_read_limits(RasterFormat::jpeg);
    if (ends_with_nocase(path, ".png")) return raster_read_limits(RasterFormat::png);
    RasterLimits l = raster_read_limits(RasterFormat::other);
    if (ends_with_nocase(path, ".webp")) l.cols = l.rows = 16383;
    return l;
}

}  // namespace skyloom
