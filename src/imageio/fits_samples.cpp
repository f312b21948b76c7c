#include "fits_samples.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/clones.hpp"
#include "../processing/kernels.hpp"
#include "load.hpp"

#include <algorithm>
#include <atomic>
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

// The range's keys order the samples as < does (-0 before +0), with the NaNs
// left out of both ends by no_number's mask (GCC 12 vectorises the search on
// them only so).
using kernels::from_order_key;
using kernels::order_key_of_bits;
// All ones for a NaN, else 0: a mask, which the compiler vectorises where it
// does not vectorise a select that feeds a minimum.
inline std::uint32_t no_number(std::uint32_t u) {
    return 0u - static_cast<std::uint32_t>((u & 0x7fffffffu) > 0x7f800000u);
}

// A float sample as CFITSIO's checked read gives it: NaN and infinity have no
// value (NaN), and a zero exponent (both zeros and the subnormals) reads as +0.
// (In masks, for the same reason.)
inline std::uint32_t checked(std::uint32_t u) {
    const std::uint32_t e = u & 0x7f800000u;
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(e != 0);
    const std::uint32_t none = 0u - static_cast<std::uint32_t>(e == 0x7f800000u);
    return (u & keep & ~none) | (0x7fc00000u & none);
}

// Smallest and largest sample that is a number, by value (of +0 and -0 the
// smallest is -0 here).
struct Range {
    std::uint32_t lo = 0xffffffffu, top = 0;
    bool any() const { return lo <= top; }
    float low() const { return from_order_key(lo); }
    float high() const { return from_order_key(top); }
};

// Adds n samples to r. With check, float samples first become what CFITSIO's
// checked read gives (checked()).
SKYLOOM_CLONES void add_to_range(float* p, std::size_t n, bool check, Range& r) {
    std::uint32_t lo = r.lo, top = r.top;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t u;
        std::memcpy(&u, p + k, sizeof u);
        if (check) {
            u = checked(u);
            std::memcpy(p + k, &u, sizeof u);
        }
        const std::uint32_t key = order_key_of_bits(u), none = no_number(u);
        lo = std::min(lo, key | none);
        top = std::max(top, key & ~none);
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

constexpr LONGLONG part = 1 << 16;

// Samples [k0, k1) of the file, in file order, into their places in the
// blue-green-red image; sample(k) is sample first + k.
template <class Sample>
[[gnu::always_inline]] inline void place_part(const Sample& sample, LONGLONG first, LONGLONG k0, LONGLONG k1,
                                              const Array& a, float* out) {
    if (a.layout == 0) {
        for (LONGLONG k = k0; k < k1; ++k) {
            float* p = out + 3 * (first + k);
            p[0] = p[1] = p[2] = sample(k);
        }
    } else if (a.layout == 1) {
        // Red, green, blue planes; a part may cross from one to the next.
        const LONGLONG plane = static_cast<LONGLONG>(a.rows) * a.cols;
        for (LONGLONG k = k0; k < k1;) {
            const LONGLONG at = first + k, in_plane = at % plane;
            const LONGLONG run = std::min(k1 - k, plane - in_plane);
            float* p = out + 3 * in_plane + (2 - at / plane);
            for (LONGLONG j = 0; j < run; ++j) p[3 * j] = sample(k + j);
            k += run;
        }
    } else {
        // Red, green, blue (and a fourth value, not kept) per position.
        const LONGLONG step = a.naxis1;
        for (LONGLONG k = k0; k < k1; ++k) {
            const LONGLONG at = first + k, value = at % step;
            if (value < 3) out[3 * (at / step) + 2 - value] = sample(k);
        }
    }
}

// Samples [first, first + n) of the file, read into s, into their places.
void place(const float* s, LONGLONG first, LONGLONG n, const Array& a, WorkingImage& img) {
    float* out = img.ptr<float>();
    const auto sample = [s](LONGLONG k) { return s[k]; };
    cv::parallel_for_(cv::Range(0, static_cast<int>((n + part - 1) / part)), [&](const cv::Range& range) {
        for (LONGLONG k0 = range.start * part; k0 < std::min(n, range.end * part); k0 += part)
            place_part(sample, first, k0, std::min(n, k0 + part), a, out);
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

// ---- Straight from the data unit's bytes

// Physical samples of the data unit, big-endian at d, by index in file order;
// each gives what the CFITSIO route gives for the same sample.
struct FloatSamples {
    const unsigned char* d;
    std::uint32_t bits(LONGLONG i) const {
        std::uint32_t u;
        std::memcpy(&u, d + 4 * i, sizeof u);
        return checked(__builtin_bswap32(u));
    }
    float operator()(LONGLONG i) const {
        const std::uint32_t u = bits(i);
        float v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
};

// Integers as CFITSIO converts them: the product in double, rounded once
// (integers_as_float holds), NaN for BLANK.
template <class Int>
struct IntegerSamples {
    const unsigned char* d;
    double scale, zero;
    bool blank_on;
    Int blank;
    Int raw(LONGLONG i) const {
        if constexpr (sizeof(Int) == 1) {
            return static_cast<Int>(d[i]);
        } else if constexpr (sizeof(Int) == 2) {
            std::uint16_t u;
            std::memcpy(&u, d + 2 * i, sizeof u);
            return static_cast<Int>(__builtin_bswap16(u));
        } else {
            std::uint32_t u;
            std::memcpy(&u, d + 4 * i, sizeof u);
            return static_cast<Int>(__builtin_bswap32(u));
        }
    }
    std::uint32_t bits(LONGLONG i) const {
        const Int r = raw(i);
        const float v = static_cast<float>(static_cast<double>(r) * scale + zero);
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        const std::uint32_t none = 0u - static_cast<std::uint32_t>(blank_on && r == blank);
        return (u & ~none) | (0x7fc00000u & none);
    }
    float operator()(LONGLONG i) const {
        const std::uint32_t u = bits(i);
        float v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
};

// Unscaled doubles as CFITSIO's checked read gives them (NaN and infinity
// have no value, a zero exponent reads as +0), then as float (to_sample); a
// finite value beyond float refuses the file.
struct DoubleSamples {
    static constexpr bool may_refuse = true;
    const unsigned char* d;
    double value(LONGLONG i) const {
        std::uint64_t u;
        std::memcpy(&u, d + 8 * i, sizeof u);
        u = __builtin_bswap64(u);
        const std::uint64_t e = u & 0x7ff0000000000000u;
        const std::uint64_t keep = 0u - static_cast<std::uint64_t>(e != 0);
        const std::uint64_t none = 0u - static_cast<std::uint64_t>(e == 0x7ff0000000000000u);
        u = (u & keep & ~none) | (0x7ff8000000000000u & none);
        double v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    std::uint32_t bits(LONGLONG i) const {
        const float v = to_sample(value(i));
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    }
    float operator()(LONGLONG i) const { return to_sample(value(i)); }
};

// What one part of the samples adds to the survey: its range, and its first
// zero (index -1: none).
struct PartSurvey {
    Range range;
    LONGLONG first_zero = -1;
    float zero = 0.0f;
    bool unread = false;
    // The first sample beyond float (index -1: none).
    LONGLONG beyond = -1;
    double beyond_value = 0.0;
};

// Where the straight reads take the data unit's bytes: from the file into
// each thread's own buffer when the bytes are a mapping (its pages, never
// touched, stay out of the process), else from the copy in memory.
struct Source {
    const InputFile& in;
    const FileBytes& bytes;
    std::size_t start, width;
    bool read(LONGLONG k0, LONGLONG n, unsigned char* out) const {
        const std::size_t at = start + static_cast<std::size_t>(k0) * width, length = static_cast<std::size_t>(n) * width;
        if (bytes.mapped()) return in.read_at(at, out, length);
        std::memcpy(out, bytes.data() + at, length);
        return true;
    }
};

constexpr std::size_t buffer_bytes = 1 << 16;

// Reads samples [k0, k1) in pieces of a buffer, and surveys and places each
// piece while it is in cache.
template <class S>
[[gnu::always_inline]] inline void take_part(S s, const Source& src, const Array& a, float* out, LONGLONG k0,
                                             LONGLONG k1, PartSurvey& ps) {
    alignas(64) unsigned char buffer[buffer_bytes];
    const LONGLONG most = static_cast<LONGLONG>(buffer_bytes / src.width);
    std::uint32_t lo = 0xffffffffu, top = 0;
    for (LONGLONG c = k0; c < k1; c += most) {
        const LONGLONG n = std::min(most, k1 - c);
        if (!src.read(c, n, buffer)) {
            ps.unread = true;
            return;
        }
        s.d = buffer;
        std::uint32_t zeros = 0;
        for (LONGLONG k = 0; k < n; ++k) {
            const std::uint32_t u = s.bits(k);
            const std::uint32_t key = order_key_of_bits(u), none = no_number(u);
            lo = std::min(lo, key | none);
            top = std::max(top, key & ~none);
            zeros |= static_cast<std::uint32_t>((u << 1) == 0);
        }
        if (zeros && ps.first_zero < 0)
            for (LONGLONG k = 0; k < n; ++k)
                if (s(k) == 0.0f) {
                    ps.first_zero = c + k;
                    ps.zero = s(k);
                    break;
                }
        if constexpr (requires { S::may_refuse; })
            for (LONGLONG k = 0; k < n && ps.beyond < 0; ++k)
                if (std::isfinite(s.value(k)) && std::fabs(s.value(k)) > std::numeric_limits<float>::max()) {
                    ps.beyond = c + k;
                    ps.beyond_value = s.value(k);
                }
        place_part(s, c, 0, n, a, out);
    }
    ps.range.lo = lo, ps.range.top = top;
}

// One copy per sample type, each cloned for the wider vector units.
#define SKYLOOM_TAKE_PART(TYPE)                                                                               \
    SKYLOOM_CLONES void take(const TYPE& s, const Source& src, const Array& a, float* out, LONGLONG k0,      \
                             LONGLONG k1, PartSurvey& ps) {                                                  \
        take_part(s, src, a, out, k0, k1, ps);                                                               \
    }
SKYLOOM_TAKE_PART(FloatSamples)
SKYLOOM_TAKE_PART(IntegerSamples<std::uint8_t>)
SKYLOOM_TAKE_PART(IntegerSamples<std::int16_t>)
SKYLOOM_TAKE_PART(IntegerSamples<std::int32_t>)
SKYLOOM_TAKE_PART(DoubleSamples)
#undef SKYLOOM_TAKE_PART

// All samples into img, in parts on all threads, surveyed.
template <class S>
Survey read_direct(const S& s, const std::string& path, const Array& a, WorkingImage& img, const Source& src) {
    const int parts = static_cast<int>((a.total + part - 1) / part);
    std::vector<PartSurvey> surveys(static_cast<std::size_t>(parts));
    float* out = img.ptr<float>();
    cv::parallel_for_(cv::Range(0, parts), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p)
            take(s, src, a, out, p * part, std::min(a.total, (p + 1) * part), surveys[static_cast<std::size_t>(p)]);
    });
    // In part order, so that the first zero is the first in file order, and
    // the sample refused the first beyond float.
    Survey survey;
    for (const PartSurvey& ps : surveys) {
        if (ps.unread) fail(path, "cannot read the image data: the file is shorter than it was");
        if (ps.beyond >= 0) refuse_beyond_float(path, ps.beyond_value);
        survey.range.lo = std::min(survey.range.lo, ps.range.lo);
        survey.range.top = std::max(survey.range.top, ps.range.top);
        if (!survey.zero_seen && ps.first_zero >= 0) {
            survey.zero_seen = true;
            survey.first_zero = ps.zero;
        }
    }
    return survey;
}

std::atomic<bool> through_cfitsio{false};

// Reads straight from the file when the sample type allows; false when not.
bool try_direct(const std::string& path, const Array& a, WorkingImage& img, Survey& survey, const InputFile& in,
                const FileBytes& bytes, std::size_t start) {
    if (through_cfitsio.load(std::memory_order_relaxed) || !a.scaling_once) return false;
    const Source src{in, bytes, start, static_cast<std::size_t>(std::abs(a.bitpix)) / 8};
    if (a.bitpix == FLOAT_IMG) {
        if (a.bscale != 1.0 || a.bzero != 0.0) return false;
        survey = read_direct(FloatSamples{nullptr}, path, a, img, src);
        return true;
    }
    if (a.bitpix == DOUBLE_IMG) {
        if (a.bscale != 1.0 || a.bzero != 0.0) return false;
        survey = read_direct(DoubleSamples{nullptr}, path, a, img, src);
        return true;
    }
    if (!integers_as_float(a.bitpix, a.bscale, a.bzero)) return false;
    // CFITSIO compares each sample with BLANK in the sample's own type.
    auto blank_fits = [&](LONGLONG lo, LONGLONG hi) {
        return !a.blank_card || (a.blank_known && a.blank >= lo && a.blank <= hi);
    };
    auto integers = [&](auto type) {
        using Int = decltype(type);
        return IntegerSamples<Int>{nullptr, a.bscale, a.bzero, a.blank_card, static_cast<Int>(a.blank)};
    };
    switch (a.bitpix) {
    case BYTE_IMG:
        if (!blank_fits(0, 255)) return false;
        survey = read_direct(integers(std::uint8_t{}), path, a, img, src);
        return true;
    case SHORT_IMG:
        if (!blank_fits(-32768, 32767)) return false;
        survey = read_direct(integers(std::int16_t{}), path, a, img, src);
        return true;
    case LONG_IMG:
        if (!blank_fits(-2147483648LL, 2147483647LL)) return false;
        survey = read_direct(integers(std::int32_t{}), path, a, img, src);
        return true;
    default: return false;
    }
}

}  // namespace

void read_through_cfitsio(bool on) { through_cfitsio.store(on, std::memory_order_relaxed); }

WorkingImage read_image(FitsFile& f, const std::string& path, const Array& a, double& min, double& max,
                        const InputFile& in, FileBytes& bytes, std::size_t start) {
    WorkingImage img = pool::make(static_cast<int>(a.rows), static_cast<int>(a.cols), CV_32FC3);
    Survey survey;
    if (!try_direct(path, a, img, survey, in, bytes, start)) {
        const std::size_t bytes_per_sample = static_cast<std::size_t>(std::abs(a.bitpix)) / 8;
        // The file's pages go as their samples arrive, so that opening holds
        // one image's memory, not the image and the file.
        const auto taken = [&](LONGLONG n) {
            bytes.forget_below(start + static_cast<std::size_t>(n) * bytes_per_sample);
        };
        survey = read_into(f.get(), path, a, img, taken);
    }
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
