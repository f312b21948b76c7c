#include "fits_samples.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/clones.hpp"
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

// A float sample as CFITSIO's checked read gives it: NaN and infinity have no
// value (NaN), and a zero exponent (both zeros and the subnormals) reads as +0.
inline std::uint32_t checked(std::uint32_t u) {
    const std::uint32_t e = u & 0x7f800000u;
    return e == 0x7f800000u ? 0x7fc00000u : e == 0 ? 0u : u;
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

// ---- Straight from the data unit's bytes

// Physical samples of the data unit, big-endian at d, by index in file order;
// each gives what the CFITSIO route gives for the same sample.
struct FloatSamples {
    const unsigned char* d;
    float operator()(LONGLONG i) const {
        std::uint32_t u;
        std::memcpy(&u, d + 4 * i, sizeof u);
        u = checked(__builtin_bswap32(u));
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
    float operator()(LONGLONG i) const {
        const Int r = raw(i);
        const float v = static_cast<float>(static_cast<double>(r) * scale + zero);
        return blank_on && r == blank ? nan_f : v;
    }
};

constexpr LONGLONG part = 1 << 16;

// What one part of the samples adds to the survey: its range, and the index
// of its first zero (-1: none).
struct PartSurvey {
    Range range;
    LONGLONG first_zero = -1;
};

template <class S>
[[gnu::always_inline]] inline void survey_part(const S& s, LONGLONG k0, LONGLONG k1, PartSurvey& out) {
    std::uint32_t lo = 0xffffffffu, top = 0, zeros = 0;
    for (LONGLONG k = k0; k < k1; ++k) {
        const float v = s(k);
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        const std::uint32_t key = order_key(u);
        const bool number = is_number(u);
        lo = std::min(lo, number ? key : 0xffffffffu);
        top = std::max(top, number ? key : 0u);
        zeros |= (u << 1) == 0;
    }
    out.range.lo = lo, out.range.top = top;
    if (zeros)
        for (LONGLONG k = k0; k < k1; ++k)
            if (s(k) == 0.0f) {
                out.first_zero = k;
                break;
            }
}

// The stretch each sample meets: none when no sample has a value.
struct Stretch {
    enum { none, narrow, wide } kind = none;
    float lo = 0.0f, hi = 0.0f;
    double range = 0.0;
};

// Output positions [p0, p1) of the image (rows times columns, in order),
// each channel the stretched sample the layout puts there.
template <class S, class F>
[[gnu::always_inline]] inline void write_positions(const S& s, const Array& a, float* out, LONGLONG p0, LONGLONG p1,
                                                   F f) {
    const LONGLONG plane = static_cast<LONGLONG>(a.rows) * a.cols;
    if (a.layout == 0) {
        for (LONGLONG k = p0; k < p1; ++k) {
            const float v = f(s(k));
            out[3 * k] = v, out[3 * k + 1] = v, out[3 * k + 2] = v;
        }
    } else if (a.layout == 1) {
        for (LONGLONG k = p0; k < p1; ++k) {
            out[3 * k] = f(s(2 * plane + k));
            out[3 * k + 1] = f(s(plane + k));
            out[3 * k + 2] = f(s(k));
        }
    } else {
        const LONGLONG step = a.naxis1;
        for (LONGLONG k = p0; k < p1; ++k) {
            out[3 * k] = f(s(step * k + 2));
            out[3 * k + 1] = f(s(step * k + 1));
            out[3 * k + 2] = f(s(step * k));
        }
    }
}

template <class S>
[[gnu::always_inline]] inline void write_part(const S& s, const Array& a, float* out, LONGLONG p0, LONGLONG p1,
                                              const Stretch& st) {
    switch (st.kind) {
    case Stretch::none: write_positions(s, a, out, p0, p1, [](float x) { return x; }); break;
    case Stretch::narrow: {
        const float lo = st.lo, hi = st.hi;
        write_positions(s, a, out, p0, p1, [lo, hi](float x) { return stretch(x, lo, hi); });
        break;
    }
    case Stretch::wide: {
        const float lo = st.lo;
        const double range = st.range;
        write_positions(s, a, out, p0, p1, [lo, range](float x) { return stretch_wide(x, lo, range); });
        break;
    }
    }
}

// One copy of each pass per sample type, each cloned for the wider vector
// units.
#define SKYLOOM_DIRECT_PASSES(NAME, TYPE)                                                                          \
    SKYLOOM_CLONES void survey_##NAME(const TYPE& s, LONGLONG k0, LONGLONG k1, PartSurvey& out) {                \
        survey_part(s, k0, k1, out);                                                                             \
    }                                                                                                            \
    SKYLOOM_CLONES void write_##NAME(const TYPE& s, const Array& a, float* out, LONGLONG p0, LONGLONG p1,        \
                                     const Stretch& st) {                                                        \
        write_part(s, a, out, p0, p1, st);                                                                       \
    }
SKYLOOM_DIRECT_PASSES(f32, FloatSamples)
SKYLOOM_DIRECT_PASSES(u8, IntegerSamples<std::uint8_t>)
SKYLOOM_DIRECT_PASSES(i16, IntegerSamples<std::int16_t>)
SKYLOOM_DIRECT_PASSES(i32, IntegerSamples<std::int32_t>)
#undef SKYLOOM_DIRECT_PASSES

inline void survey_of(const FloatSamples& s, LONGLONG k0, LONGLONG k1, PartSurvey& o) { survey_f32(s, k0, k1, o); }
inline void survey_of(const IntegerSamples<std::uint8_t>& s, LONGLONG k0, LONGLONG k1, PartSurvey& o) {
    survey_u8(s, k0, k1, o);
}
inline void survey_of(const IntegerSamples<std::int16_t>& s, LONGLONG k0, LONGLONG k1, PartSurvey& o) {
    survey_i16(s, k0, k1, o);
}
inline void survey_of(const IntegerSamples<std::int32_t>& s, LONGLONG k0, LONGLONG k1, PartSurvey& o) {
    survey_i32(s, k0, k1, o);
}
inline void write_of(const FloatSamples& s, const Array& a, float* o, LONGLONG p0, LONGLONG p1, const Stretch& st) {
    write_f32(s, a, o, p0, p1, st);
}
inline void write_of(const IntegerSamples<std::uint8_t>& s, const Array& a, float* o, LONGLONG p0, LONGLONG p1,
                     const Stretch& st) {
    write_u8(s, a, o, p0, p1, st);
}
inline void write_of(const IntegerSamples<std::int16_t>& s, const Array& a, float* o, LONGLONG p0, LONGLONG p1,
                     const Stretch& st) {
    write_i16(s, a, o, p0, p1, st);
}
inline void write_of(const IntegerSamples<std::int32_t>& s, const Array& a, float* o, LONGLONG p0, LONGLONG p1,
                     const Stretch& st) {
    write_i32(s, a, o, p0, p1, st);
}

// The stretch of the samples surveyed, as the CFITSIO route makes it.
Stretch stretch_of(const Survey& survey, double& min, double& max) {
    min = 0.0, max = 1.0;
    Stretch st;
    if (!survey.range.any()) return st;
    float lo = survey.range.low();
    if (lo == 0.0f) lo = survey.first_zero;
    const float top = survey.range.high();
    min = lo, max = top;
    st.lo = lo;
    const double wide = static_cast<double>(top) - static_cast<double>(lo);
    if (wide > std::numeric_limits<float>::max()) {
        st.kind = Stretch::wide;
        st.range = wide;
        return st;
    }
    // Subtracting lo keeps the order of the samples, so the largest
    // difference is that of the largest sample.
    st.kind = Stretch::narrow;
    st.hi = top - lo;
    return st;
}

// Both passes over the data unit's bytes; the pages of the parts done leave
// memory in each (the second takes them again from the page cache), so that
// the file is never resident beside the whole image.
template <class S>
void read_direct(const S& s, const Array& a, WorkingImage& img, double& min, double& max, FileBytes& bytes,
                 std::size_t start, std::size_t bytes_per_sample) {
    const std::size_t end = start + static_cast<std::size_t>(a.total) * bytes_per_sample;
    auto forget = [&](LONGLONG k0, LONGLONG k1) {
        bytes.forget(start + static_cast<std::size_t>(k0) * bytes_per_sample,
                     start + static_cast<std::size_t>(k1) * bytes_per_sample);
    };
    const int parts = static_cast<int>((a.total + part - 1) / part);
    std::vector<PartSurvey> surveys(static_cast<std::size_t>(parts));
    cv::parallel_for_(cv::Range(0, parts), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p) {
            const LONGLONG k0 = p * part, k1 = std::min(a.total, k0 + part);
            survey_of(s, k0, k1, surveys[static_cast<std::size_t>(p)]);
            forget(k0, k1);
        }
    });
    bytes.forget(start, end);
    // In part order, so that the first zero is the first in file order.
    Survey survey;
    for (const PartSurvey& ps : surveys) {
        survey.range.lo = std::min(survey.range.lo, ps.range.lo);
        survey.range.top = std::max(survey.range.top, ps.range.top);
        if (!survey.zero_seen && ps.first_zero >= 0) {
            survey.zero_seen = true;
            survey.first_zero = s(ps.first_zero);
        }
    }
    const Stretch st = stretch_of(survey, min, max);

    float* out = img.ptr<float>();
    const LONGLONG positions = static_cast<LONGLONG>(a.rows) * a.cols;
    const LONGLONG plane = positions;
    const int tasks = static_cast<int>((positions + part - 1) / part);
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        for (int t = range.start; t < range.end; ++t) {
            const LONGLONG p0 = t * part, p1 = std::min(positions, p0 + part);
            write_of(s, a, out, p0, p1, st);
            if (a.layout == 0) {
                forget(p0, p1);
            } else if (a.layout == 1) {
                for (int c = 0; c < 3; ++c) forget(c * plane + p0, c * plane + p1);
            } else {
                forget(a.naxis1 * p0, a.naxis1 * p1);
            }
        }
    });
    bytes.forget(start, end);
}

std::atomic<bool> through_cfitsio{false};

// Reads straight from the bytes when the sample type allows; false when not.
bool try_direct(const Array& a, WorkingImage& img, double& min, double& max, FileBytes& bytes, std::size_t start) {
    if (through_cfitsio.load(std::memory_order_relaxed)) return false;
    const unsigned char* d = bytes.data() + start;
    if (a.bitpix == FLOAT_IMG) {
        if (a.bscale != 1.0 || a.bzero != 0.0) return false;
        read_direct(FloatSamples{d}, a, img, min, max, bytes, start, 4);
        return true;
    }
    if (!integers_as_float(a.bitpix, a.bscale, a.bzero)) return false;
    // CFITSIO compares each sample with BLANK in the sample's own type.
    auto blank_fits = [&](LONGLONG lo, LONGLONG hi) {
        return !a.blank_card || (a.blank_known && a.blank >= lo && a.blank <= hi);
    };
    switch (a.bitpix) {
    case BYTE_IMG:
        if (!blank_fits(0, 255)) return false;
        read_direct(IntegerSamples<std::uint8_t>{d, a.bscale, a.bzero, a.blank_card, static_cast<std::uint8_t>(a.blank)},
                    a, img, min, max, bytes, start, 1);
        return true;
    case SHORT_IMG:
        if (!blank_fits(-32768, 32767)) return false;
        read_direct(IntegerSamples<std::int16_t>{d, a.bscale, a.bzero, a.blank_card, static_cast<std::int16_t>(a.blank)},
                    a, img, min, max, bytes, start, 2);
        return true;
    case LONG_IMG:
        if (!blank_fits(-2147483648LL, 2147483647LL)) return false;
        read_direct(IntegerSamples<std::int32_t>{d, a.bscale, a.bzero, a.blank_card, static_cast<std::int32_t>(a.blank)},
                    a, img, min, max, bytes, start, 4);
        return true;
    default: return false;
    }
}

}  // namespace

void read_through_cfitsio(bool on) { through_cfitsio.store(on, std::memory_order_relaxed); }

WorkingImage read_image(FitsFile& f, const std::string& path, const Array& a, double& min, double& max,
                        FileBytes& bytes, std::size_t start) {
    WorkingImage img = pool::make(static_cast<int>(a.rows), static_cast<int>(a.cols), CV_32FC3);
    if (try_direct(a, img, min, max, bytes, start)) {
        f.reset();
        return img;
    }
    const std::size_t bytes_per_sample = static_cast<std::size_t>(std::abs(a.bitpix)) / 8;
    // The file's pages go as their samples arrive, so that opening holds
    // one image's memory, not the image and the file.
    const auto taken = [&](LONGLONG n) { bytes.forget_below(start + static_cast<std::size_t>(n) * bytes_per_sample); };
    const Survey survey = read_into(f.get(), path, a, img, taken);
    f.reset();
    const Stretch st = stretch_of(survey, min, max);
    if (st.kind == Stretch::wide) {
        stretch_all(img, [lo = st.lo, range = st.range](float x) { return stretch_wide(x, lo, range); });
    } else if (st.kind == Stretch::narrow) {
        stretch_all(img, [lo = st.lo, hi = st.hi](float x) { return stretch(x, lo, hi); });
    }
    return img;
}

}  // namespace skyloom::fits
