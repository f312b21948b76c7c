/*
 * Opens a TIFF held in memory through libtiff's client interface and decodes one narrow layout
 * from it. The callbacks take the TiffMemory itself as libtiff's handle: reads copy from its
 * buffer and advance its own cursor, seeks move that cursor, and mapping lends libtiff the buffer.
 * The check and the decoder each open their own TiffMemory and test the same fields; the decoder
 * then reads the rows in order.
 */
#include "tiff_memory.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace skyloom {

namespace {

TiffMemory* self(thandle_t h) { return static_cast<TiffMemory*>(h); }

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
    TiffMemory* m = self(h);
    // Tested first so that size - at below cannot wrap after a seek past the end; k is then the
    // smaller of request and remainder: 100 bytes with at = 90 and a request of 16 copies 10.
    if (n <= 0 || m->at >= m->size) return 0;
    const std::size_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->size - m->at);
    std::memcpy(out, m->data + m->at, k);
    m->at += k;
    return static_cast<tmsize_t>(k);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    TiffMemory* m = self(h);
    std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    m->at = base + off;
    return m->at;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t h) { return self(h)->size; }

int map_proc(thandle_t h, void** base, toff_t* size) {
    *base = const_cast<unsigned char*>(self(h)->data);
    *size = self(h)->size;
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// Nonzero for every error and warning tells libtiff the message is handled, so the default
// handlers never print it.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffMemory::TiffMemory(const unsigned char* d, std::size_t n) : data(d), size(n) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    // this is the handle every callback receives, so the object must stay where it is while open,
    // which deleting copies ensures; tiff_ stays null when the open fails.
    tiff_ = TIFFClientOpenExt("tiff", "r", this, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                              unmap_proc, options);
    TIFFOpenOptionsFree(options);
}

TiffMemory::~TiffMemory() {
    if (tiff_) TIFFClose(tiff_);
}

}  // namespace skyloom

namespace skyloom {

namespace {

bool unassociated_rgba_readable(TIFF* t) {
    if (!t || TIFFIsTiled(t)) return false;
    std::uint16_t bits = 0, samples = 0, planar = 0, orientation = 0, photometric = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    // Photometric has no default, so a file without the tag is refused rather than guessed.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
    return bits == 8 && samples == 4 && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT &&
           photometric == PHOTOMETRIC_RGB;
}

}  // namespace

bool tiff_unassociated_rgba_readable(const unsigned char* data, std::size_t size) {
    const TiffMemory tiff(data, size);
    return unassociated_rgba_readable(tiff.get());
}

cv::Mat decode_tiff_unassociated_rgba(const unsigned char* data, std::size_t size) {
    const TiffMemory tiff(data, size);
    TIFF* t = tiff.get();
    if (!unassociated_rgba_readable(t)) return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // Four one-byte samples make a scanline of exactly 4 * w bytes, e.g. 400 for w = 100; any
    // other size means the rows are not laid out as the copy loop assumes.
    if (w == 0 || h == 0 || static_cast<tmsize_t>(w) * 4 != TIFFScanlineSize(t)) return {};
    cv::Mat img(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 4);
    // Rows go from 0 upward, the order in which TIFFReadScanline can read compressed strips.
    for (std::uint32_t r = 0; r < h; ++r) {
        if (TIFFReadScanline(t, row.data(), r, 0) < 0) return {};
        unsigned char* o = img.ptr<unsigned char>(static_cast<int>(r));
        for (std::uint32_t c = 0; c < w; ++c) {
            // Each source pixel is red, green, blue, alpha: pixel 2 is row[8..11], so o[6] =
            // row[10], o[7] = row[9], o[8] = row[8], and alpha is dropped without touching the
            // colours.
            o[3 * c] = row[4 * c + 2];
            o[3 * c + 1] = row[4 * c + 1];
            o[3 * c + 2] = row[4 * c];
        }
    }
    return img;
}

}  // namespace skyloom
