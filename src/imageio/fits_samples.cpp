#include "fits_samples.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/clones.hpp"
#include "load.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace skyloom::fits {

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr LONGLONG slice = 1 << 20;

[[noreturn]] void fail(const std::string& path, const std::string& cause) { throw LoadError(path + ": " + cause); }

// Keys that order the samples as < does (-0 before +0), with the NaNs left out
// of both ends. (GCC 12 does not vectorise the search on them either.)
inline std::uint32_t order_key(std::uint32_t u) {
    return u ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u);
}
inline float from_order_key(std::uint32_t k) {
    const std::uint32_t u = (k & 0x80000000u) ? (k ^ 0x80000000u) : ~k;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}
inline bool is_number(std::uint32_t u) { return (u & 0x7fffffffu) <= 0x7f800000u; }

// Smallest and largest sample that is a number, by value (of +0 and -0 the
// smallest is -0 here).
struct Range {
    std::uint32_t lo = 0xffffffffu, top = 0;
    bool any() const { return lo <= top; }
    float low() const { return from_order_key(lo); }
    float high() const { return from_order_key(top); }
};

// Adds n samples to r. With check, float samples first become what CFITSIO's
// checked read gives: NaN and infinity have no value (NaN), and a zero
// exponent (both zeros and the subnormals) reads as +0.
SKYLOOM_CLONES void add_to_range(float* p, std::size_t n, bool check, Range& r) {
    std::uint32_t lo = r.lo, top = r.top;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t u;
        std::memcpy(&u, p + k, sizeof u);
        if (check) {
            const std::uint32_t e = u & 0x7f800000u;
            u = e == 0x7f800000u ? 0x7fc00000u : e == 0 ? 0u : u;
            std::memcpy(p + k, &u, sizeof u);
        }
        const std::uint32_t key = order_key(u);
        const bool number = is_number(u);
        lo = std::min(lo, number ? key : 0xffffffffu);
        top = std::max(top, number ? key : 0u);
    }
    r.lo = lo, r.top = top;
}

// Integer samples read straight as float round once from the exact product
// in double, as through doubles, as long as no product can come near the
// float range (where doubles would give NaN and float its largest value).
bool integers_as_float(int bitpix, double bscale, double bzero) {
    double bound = 0.0;
    switch (bitpix) {
    case BYTE_IMG: bound = 255.0; break;
    case SHORT_IMG: bound = 32768.0; break;
    case LONG_IMG: bound = 2147483648.0; break;
    default: return false;
    }
    return std::fabs(bscale) * bound + std::fabs(bzero) <= static_cast<double>(std::numeric_limits<float>::max()) / 2;
}

// Fills out with the physical samples in file order and returns their range.
Range read_all(fitsfile* f, const std::string& path, const Array& a, float* out) {
    Range range;
    const bool raw_floats = a.bitpix == FLOAT_IMG && a.bscale == 1.0 && a.bzero == 0.0;
    if (!raw_floats && !integers_as_float(a.bitpix, a.bscale, a.bzero)) {
        read_samples(f, path, a.bitpix, a.bscale, a.bzero, out, a.total);
        add_to_range(out, static_cast<std::size_t>(a.total), false, range);
        return range;
    }
    std::vector<char> nulls(raw_floats ? 0 : static_cast<std::size_t>(std::min(a.total, slice)));
    for (LONGLONG done = 0; done < a.total; done += slice) {
        const LONGLONG n = std::min(slice, a.total - done);
        float* o = out + done;
        int status = 0, anynul = 0;
        if (raw_floats) {
            // Unchecked: the samples arrive as stored, and are checked here
            // while the slice is still in cache.
            float no_check = 0.0f;
            fits_read_img(f, TFLOAT, done + 1, n, &no_check, o, &anynul, &status);
        } else {
            fits_read_imgnull(f, TFLOAT, done + 1, n, o, nulls.data(), &anynul, &status);
        }
        if (status) fail(path, "cannot read the image data: " + fits_message(status));
        if (anynul && !raw_floats)
            for (LONGLONG k = 0; k < n; ++k)
                if (nulls[static_cast<std::size_t>(k)]) o[k] = nan_f;
        add_to_range(o, static_cast<std::size_t>(n), raw_floats, range);
    }
    return range;
}

// Writes f of every sample into the blue-green-red image, rows in parallel.
template <class F>
void interleave(const float* data, const Array& a, WorkingImage& img, F f) {
    const std::size_t cols = static_cast<std::size_t>(a.cols);
    const std::size_t plane = cols * static_cast<std::size_t>(a.rows);
    const std::size_t step = static_cast<std::size_t>(a.naxis1);
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        for (int r = range.start * rows_per_task; r < std::min(img.rows, range.end * rows_per_task); ++r) {
            float* p = img.ptr<float>(r);
            const std::size_t at = static_cast<std::size_t>(r) * cols;
            if (a.layout == 0) {
                const float* grey = data + at;
                for (std::size_t c = 0; c < cols; ++c) p[3 * c] = p[3 * c + 1] = p[3 * c + 2] = f(grey[c]);
            } else if (a.layout == 1) {
                const float* red = data + at;
                const float* green = red + plane;
                const float* blue = green + plane;
                for (std::size_t c = 0; c < cols; ++c) {
                    p[3 * c] = f(blue[c]);
                    p[3 * c + 1] = f(green[c]);
                    p[3 * c + 2] = f(red[c]);
                }
            } else {
                const float* q = data + at * step;
                for (std::size_t c = 0; c < cols; ++c) {
                    p[3 * c] = f(q[c * step + 2]);
                    p[3 * c + 1] = f(q[c * step + 1]);
                    p[3 * c + 2] = f(q[c * step]);
                }
            }
        }
    });
}

}  // namespace

WorkingImage read_image(FitsFile& f, const std::string& path, const Array& a) {
    const std::size_t n = static_cast<std::size_t>(a.total);
    pool::Block block(n * sizeof(float));
    float* data = block.as<float>();
    Range range = read_all(f.get(), path, a, data);
    f.reset();

    WorkingImage img = pool::make(static_cast<int>(a.rows), static_cast<int>(a.cols), CV_32FC3);
    if (!range.any()) {
        interleave(data, a, img, [](float x) { return x; });
        return img;
    }
    // The smallest sample is the first of its value in file order; of +0 and
    // -0 that decides the sign of every zero after the subtraction.
    float lo = range.low();
    if (lo == 0.0f) lo = *std::find(data, data + n, 0.0f);
    const float top = range.high();

    const double wide = static_cast<double>(top) - static_cast<double>(lo);
    if (wide > std::numeric_limits<float>::max()) {
        interleave(data, a, img, [lo, wide](float x) { return stretch_wide(x, lo, wide); });
        return img;
    }
    // Subtracting lo keeps the order of the samples, so the largest
    // difference is that of the largest sample.
    const float hi = top - lo;
    interleave(data, a, img, [lo, hi](float x) { return stretch(x, lo, hi); });
    return img;
}

}  // namespace skyloom::fits
