#include "tiff_read.hpp"

#include "../processing/buffer_pool.hpp"
#include "conversions.hpp"
#include "tiff_memory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace skyloom::tiff {

namespace {

std::atomic<bool> through_opencv{false};

struct Layout {
    std::uint32_t cols = 0, rows = 0, rows_per_strip = 0, strips = 0;
    int samples = 0;  // 1, 3 or 4
    bool is_float = false;  // 32-bit float samples; else 16-bit unsigned
    bool white_is_zero = false;
    bool swapped = false;  // the file's byte order is not this machine's
    std::size_t scanline = 0;
    // Uncompressed, in the machine's bit order, every strip whole inside the
    // file: rows are taken from the file's bytes, at these offsets.
    bool raw_rows = false;
    std::vector<std::uint64_t> offsets;

    std::uint32_t rows_in(std::uint32_t strip) const {
        return std::min(rows_per_strip, rows - strip * rows_per_strip);
    }
};

template <class T>
T field(TIFF* t, ttag_t tag) {
    T v{};
    TIFFGetFieldDefaulted(t, tag, &v);
    return v;
}

// What the decoder's route gives for these layouts and nothing else: OpenCV
// reads these strips with TIFFReadEncodedStrip and only reorders the colour
// samples; every other layout (8 bits, tiles, separate planes, a rotated
// orientation, grey with alpha) it treats in ways of its own.
std::optional<Layout> layout_of(TIFF* t, std::size_t file_size) {
    if (!t || TIFFIsTiled(t)) return std::nullopt;
    Layout l;
    std::uint16_t photometric = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.cols) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.rows) ||
        !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        return std::nullopt;
    const auto bits = field<std::uint16_t>(t, TIFFTAG_BITSPERSAMPLE);
    const auto format = field<std::uint16_t>(t, TIFFTAG_SAMPLEFORMAT);
    l.samples = field<std::uint16_t>(t, TIFFTAG_SAMPLESPERPIXEL);
    if (bits == 16 && format == SAMPLEFORMAT_UINT) {
        l.is_float = false;
    } else if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) {
        l.is_float = true;
    } else {
        return std::nullopt;
    }
    const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || (photometric == PHOTOMETRIC_MINISWHITE && !l.is_float)) &&
                      l.samples == 1;
    const bool colour = photometric == PHOTOMETRIC_RGB && (l.samples == 3 || l.samples == 4);
    if (!grey && !colour) return std::nullopt;
    if (l.samples > 1 && field<std::uint16_t>(t, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG) return std::nullopt;
    if (field<std::uint16_t>(t, TIFFTAG_ORIENTATION) != ORIENTATION_TOPLEFT) return std::nullopt;
    // Within what a matrix can index; the loader's limits are far below.
    if (l.cols == 0 || l.rows == 0 || l.cols > std::numeric_limits<int>::max() / 4 ||
        l.rows > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    l.white_is_zero = photometric == PHOTOMETRIC_MINISWHITE;
    l.scanline = static_cast<std::size_t>(l.cols) * static_cast<std::size_t>(l.samples) * (bits / 8);
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != l.scanline) return std::nullopt;
    l.rows_per_strip = std::min(field<std::uint32_t>(t, TIFFTAG_ROWSPERSTRIP), l.rows);
    if (l.rows_per_strip == 0) return std::nullopt;
    l.strips = (l.rows - 1) / l.rows_per_strip + 1;
    if (TIFFNumberOfStrips(t) != l.strips) return std::nullopt;
    l.swapped = TIFFIsByteSwapped(t) != 0;

    if (field<std::uint16_t>(t, TIFFTAG_COMPRESSION) == COMPRESSION_NONE &&
        field<std::uint16_t>(t, TIFFTAG_FILLORDER) == FILLORDER_MSB2LSB) {
        l.raw_rows = true;
        l.offsets.resize(l.strips);
        for (std::uint32_t s = 0; s < l.strips && l.raw_rows; ++s) {
            int err = 0;
            const std::uint64_t at = TIFFGetStrileOffsetWithErr(t, s, &err);
            const std::uint64_t count = TIFFGetStrileByteCountWithErr(t, s, &err);
            const std::uint64_t need = static_cast<std::uint64_t>(l.rows_in(s)) * l.scanline;
            l.raw_rows = err == 0 && count >= need && at <= file_size && need <= file_size - at;
            l.offsets[s] = at;
        }
        // Otherwise libtiff decides what such strips hold.
        if (!l.raw_rows) l.offsets.clear();
    }
    return l;
}

template <class Word>
Word load(const unsigned char* p, bool swapped) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if (!swapped) return w;
    if constexpr (sizeof(Word) == 2) return static_cast<Word>(__builtin_bswap16(w));
    else return static_cast<Word>(__builtin_bswap32(w));
}

// One row of the file's samples into the working form: blue, green, red
// (the decoder's order), grey in all three, a fourth sample dropped.
template <bool Float, int Samples, bool Swapped>
void working_row(const unsigned char* s, float* p, std::uint32_t cols, bool white_is_zero, const RasterScale& scale) {
    constexpr std::size_t bytes = Float ? 4 : 2;
    const auto sample = [&](int k) {
        if constexpr (Float) {
            return scale(std::bit_cast<float>(load<std::uint32_t>(s + k * bytes, Swapped)));
        } else {
            std::uint16_t v = load<std::uint16_t>(s + k * bytes, Swapped);
            if (white_is_zero) v = static_cast<std::uint16_t>(65535 - v);
            return scale(static_cast<float>(v));
        }
    };
    for (std::uint32_t c = 0; c < cols; ++c, s += Samples * bytes, p += 3) {
        if constexpr (Samples == 1) {
            p[0] = p[1] = p[2] = sample(0);
        } else {
            p[0] = sample(2);
            p[1] = sample(1);
            p[2] = sample(0);
        }
    }
}

using RowFn = void (*)(const unsigned char*, float*, std::uint32_t, bool, const RasterScale&);

template <bool Float, bool Swapped>
RowFn row_fn_of(int samples) {
    return samples == 1 ? working_row<Float, 1, Swapped> : samples == 3 ? working_row<Float, 3, Swapped>
                                                                        : working_row<Float, 4, Swapped>;
}

// libtiff hands over decoded strips in this machine's byte order; the
// file's own bytes are in the file's.
RowFn row_fn_of(const Layout& l, bool swapped) {
    if (l.is_float) return swapped ? row_fn_of<true, true>(l.samples) : row_fn_of<true, false>(l.samples);
    return swapped ? row_fn_of<false, true>(l.samples) : row_fn_of<false, false>(l.samples);
}

// The scale of the decoder's route for these samples, found as it finds it.
RasterScale scale_of(const Layout& l) { return raster_scale(cv::Mat(1, 1, l.is_float ? CV_32FC1 : CV_16UC1)); }

}  // namespace

void read_through_opencv(bool on) { through_opencv.store(on, std::memory_order_relaxed); }

std::optional<WorkingImage> read_straight(const unsigned char* data, std::size_t size) {
    if (through_opencv.load(std::memory_order_relaxed)) return std::nullopt;
    std::optional<Layout> found;
    {
        const TiffMemory tiff(data, size);
        found = layout_of(tiff.get(), size);
    }
    if (!found) return std::nullopt;
    const Layout& l = *found;
    const RasterScale scale = scale_of(l);
    WorkingImage img = pool::make(static_cast<int>(l.rows), static_cast<int>(l.cols), CV_32FC3);

    if (l.raw_rows) {
        const RowFn row = row_fn_of(l, l.swapped);
        const std::uint32_t per_task = std::max<std::uint32_t>(1, 65536 / l.cols);
        const int tasks = static_cast<int>((l.rows - 1) / per_task + 1);
        cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
            const std::uint32_t end = std::min(l.rows, static_cast<std::uint32_t>(range.end) * per_task);
            for (std::uint32_t r = static_cast<std::uint32_t>(range.start) * per_task; r < end; ++r) {
                const std::uint32_t strip = r / l.rows_per_strip;
                const unsigned char* s = data + l.offsets[strip] + (r - strip * l.rows_per_strip) * l.scanline;
                row(s, img.ptr<float>(static_cast<int>(r)), l.cols, l.white_is_zero, scale);
            }
        });
        return img;
    }

    // libtiff's handle is not shared between threads: each run of strips
    // opens its own on the same bytes.
    const RowFn row = row_fn_of(l, false);
    std::atomic<bool> failed{false};
    const auto threads = static_cast<std::uint32_t>(cv::getNumThreads());
    const int runs = static_cast<int>(std::min<std::uint32_t>(l.strips, 4 * threads));
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(l.strips)),
        [&](const cv::Range& range) {
            const TiffMemory tiff(data, size);
            TIFF* t = tiff.get();
            if (!t) {
                failed = true;
                return;
            }
            // Not zeroed: libtiff fills what is read, and a single strip can be the whole image.
            const std::size_t strip_bytes = static_cast<std::size_t>(l.rows_per_strip) * l.scanline;
            const auto strip = std::make_unique_for_overwrite<unsigned char[]>(strip_bytes);
            for (int s = range.start; s < range.end && !failed.load(std::memory_order_relaxed); ++s) {
                const std::uint32_t first = static_cast<std::uint32_t>(s) * l.rows_per_strip, n = l.rows_in(s);
                const auto want = static_cast<tmsize_t>(static_cast<std::size_t>(n) * l.scanline);
                if (TIFFReadEncodedStrip(t, static_cast<std::uint32_t>(s), strip.get(), want) != want) {
                    failed = true;
                    return;
                }
                for (std::uint32_t k = 0; k < n; ++k)
                    row(strip.get() + k * l.scanline, img.ptr<float>(static_cast<int>(first + k)), l.cols, l.white_is_zero,
                        scale);
            }
        },
        runs);
    if (failed) return std::nullopt;
    return img;
}

}  // namespace skyloom::tiff
