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

// Samples [first, first + n) of the file, in file order, into their places in
// the blue-green-red image.
void place(const float* s, LONGLONG first, LONGLONG n, const Array& a, WorkingImage& img) {
    float* out = img.ptr<float>();
    const LONGLONG plane = static_cast<LONGLONG>(a.rows) * a.cols;
    const LONGLONG step = a.layout == 2 ? a.naxis1 : 1;
    constexpr LONGLONG part = 1 << 16;
    cv::parallel_for_(cv::Range(0, static_cast<int>((n + part - 1) / part)), [&](const cv::Range& range) {
        for (LONGLONG k0 = range.start * part; k0 < std::min(n, range.end * part); k0 += part) {
            const LONGLONG k1 = std::min(n, k0 + part);
            if (a.layout == 0) {
                for (LONGLONG k = k0; k < k1; ++k) {
                    float* p = out + 3 * (first + k);
                    p[0] = p[1] = p[2] = s[k];
                }
            } else if (a.layout == 1) {
                // Red, green, blue planes; a part may cross from one to the next.
                for (LONGLONG k = k0; k < k1;) {
                    const LONGLONG at = first + k, in_plane = at % plane;
                    const LONGLONG run = std::min(k1 - k, plane - in_plane);
                    float* p = out + 3 * in_plane + (2 - at / plane);
                    for (LONGLONG j = 0; j < run; ++j) p[3 * j] = s[k + j];
                    k += run;
                }
            } else {
                // Red, green, blue (and a fourth value, not kept) per position.
                for (LONGLONG k = k0; k < k1; ++k) {
                    const LONGLONG at = first + k, value = at % step;
                    if (value < 3) out[3 * (at / step) + 2 - value] = s[k];
                }
            }
        }
    });
}

// What the stretch needs of all samples: their range, and the first zero in
// file order (of +0 and -0 it decides the sign of every zero after the
// subtraction when the smallest sample is a zero).
struct Survey {
    Range range;
    bool zero_seen = false;
    float first_zero = 0.0f;

    void add(float* p, std::size_t n, bool check) {
        Range r;
        add_to_range(p, n, check, r);
        range.lo = std::min(range.lo, r.lo);
        range.top = std::max(range.top, r.top);
        if (zero_seen || !r.any() || r.low() > 0.0f || r.high() < 0.0f) return;
        const float* z = std::find(p, p + n, 0.0f);
        if (z == p + n) return;
        zero_seen = true;
        first_zero = *z;
    }
};

// Reads the physical samples slice by slice into img and surveys them.
Survey read_into(fitsfile* f, const std::string& path, const Array& a, WorkingImage& img,
                 const std::function<void(LONGLONG)>& taken) {
    Survey survey;
    const bool raw_floats = a.bitpix == FLOAT_IMG && a.bscale == 1.0 && a.bzero == 0.0;
    const bool as_float = raw_floats || integers_as_float(a.bitpix, a.bscale, a.bzero);
    const std::size_t most = static_cast<std::size_t>(std::min(a.total, slice));
    std::vector<float> samples(most);
    std::vector<char> nulls(as_float && !raw_floats ? most : 0);
    SampleReader through_doubles(f, path, a.bitpix, a.bscale, a.bzero);
    for (LONGLONG done = 0; done < a.total; done += slice) {
        const LONGLONG n = std::min(slice, a.total - done);
        float* o = samples.data();
        int status = 0, anynul = 0;
        if (!as_float) {
            through_doubles.read(done, n, o);
        } else if (raw_floats) {
            // Unchecked: the samples arrive as stored, and are checked here
            // while the slice is still in cache.
            float no_check = 0.0f;
            fits_read_img(f, TFLOAT, done + 1, n, &no_check, o, &anynul, &status);
        } else {
            fits_read_imgnull(f, TFLOAT, done + 1, n, o, nulls.data(), &anynul, &status);
        }
        if (status) fail(path, "cannot read the image data: " + fits_message(status));
        if (anynul && as_float && !raw_floats)
            for (LONGLONG k = 0; k < n; ++k)
                if (nulls[static_cast<std::size_t>(k)]) o[k] = nan_f;
        survey.add(o, static_cast<std::size_t>(n), raw_floats);
        place(o, done, n, a, img);
        if (taken) taken(done + n);
    }
    return survey;
}

// Replaces every sample of img by f of it, rows in parallel.
template <class F>
void stretch_all(WorkingImage& img, F f) {
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        for (int r = range.start * rows_per_task; r < std::min(img.rows, range.end * rows_per_task); ++r) {
            float* p = img.ptr<float>(r);
            for (int c = 0; c < 3 * img.cols; ++c) p[c] = f(p[c]);
        }
    });
}

}  // namespace

WorkingImage read_image(FitsFile& f, const std::string& path, const Array& a, double& min, double& max,
                        const std::function<void(LONGLONG)>& taken) {
    WorkingImage img = pool::make(static_cast<int>(a.rows), static_cast<int>(a.cols), CV_32FC3);
    const Survey survey = read_into(f.get(), path, a, img, taken);
    f.reset();
    min = 0.0, max = 1.0;
    if (!survey.range.any()) return img;

    float lo = survey.range.low();
    if (lo == 0.0f) lo = survey.first_zero;
    const float top = survey.range.high();
    min = lo, max = top;

    const double wide = static_cast<double>(top) - static_cast<double>(lo);
    if (wide > std::numeric_limits<float>::max()) {
        stretch_all(img, [lo, wide](float x) { return stretch_wide(x, lo, wide); });
        return img;
    }
    // Subtracting lo keeps the order of the samples, so the largest
    // difference is that of the largest sample.
    const float hi = top - lo;
    stretch_all(img, [lo, hi](float x) { return stretch(x, lo, hi); });
    return img;
}

}  // namespace skyloom::fits
