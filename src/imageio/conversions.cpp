#include "conversions.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/clones.hpp"
#include "../processing/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace skyloom {

namespace {

// Calls body(r0, r1) for stripes of rows of about 64 K pixels, on all threads.
template <class Body>
void by_stripes(const cv::Mat& img, Body body) {
    const int rows_per_task = std::max(1, 65536 / img.cols);
    const int tasks = (img.rows + rows_per_task - 1) / rows_per_task;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        body(range.start * rows_per_task, std::min(img.rows, range.end * rows_per_task));
    });
}

// Gives the whole pages inside [p, p + bytes) back to the system. Their
// contents are no longer needed; the pages around them, which may hold the
// allocator's own records, are left alone.
void discard(const void* p, std::size_t bytes) {
#if defined(__linux__)
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
    (void)p, (void)bytes;
#endif
}

template <class T, int Channels>
void decoded_rows(const cv::Mat& raw, WorkingImage& img, const RasterScale& scale, bool consume) {
    by_stripes(raw, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const T* s = raw.ptr<T>(r);
            float* p = img.ptr<float>(r);
            for (int c = 0; c < raw.cols; ++c, s += Channels, p += 3) {
                if constexpr (Channels < 3) {
                    p[0] = p[1] = p[2] = scale(static_cast<float>(s[0]));
                } else {
                    p[0] = scale(static_cast<float>(s[0]));
                    p[1] = scale(static_cast<float>(s[1]));
                    p[2] = scale(static_cast<float>(s[2]));
                }
            }
        }
        if (consume) discard(raw.ptr(r0), raw.step[0] * static_cast<std::size_t>(r1 - r0));
    });
}

template <class T>
void decoded_rows(const cv::Mat& raw, WorkingImage& img, const RasterScale& scale, bool consume = false) {
    switch (raw.channels()) {
    case 1: decoded_rows<T, 1>(raw, img, scale, consume); break;
    case 2: decoded_rows<T, 2>(raw, img, scale, consume); break;
    case 3: decoded_rows<T, 3>(raw, img, scale, consume); break;
    default: decoded_rows<T, 4>(raw, img, scale, consume); break;
    }
}

WorkingImage from_decoded(const cv::Mat& raw, const RasterScale& scale, bool consume) {
    CV_Assert(raw.channels() >= 1 && raw.channels() <= 4);
    WorkingImage img = pool::make(raw.rows, raw.cols, CV_32FC3);
    switch (raw.depth()) {
    case CV_8U: decoded_rows<std::uint8_t>(raw, img, scale, consume); break;
    case CV_16U: decoded_rows<std::uint16_t>(raw, img, scale, consume); break;
    case CV_16S: decoded_rows<std::int16_t>(raw, img, scale, consume); break;
    case CV_32S: decoded_rows<std::int32_t>(raw, img, scale, consume); break;
    case CV_32F: decoded_rows<float>(raw, img, scale, consume); break;
    default: {  // rare depths take OpenCV's conversion to float first
        cv::Mat f;
        raw.convertTo(f, CV_32F);
        decoded_rows<float>(f, img, scale);
    }
    }
    return img;
}

// One plain function per type, so that each loop inlines its conversion and
// vectorises (multiversioned functions cannot be templates for every compiler).
SKYLOOM_CLONES void u8_rows(const float* p, std::uint8_t* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = sample_to_u8(p[i]);
}

SKYLOOM_CLONES void u16_rows(const float* p, std::uint16_t* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = sample_to_u16(p[i]);
}

template <class T>
cv::Mat to_integers(const WorkingImage& img, int type, void (*rows)(const float*, T*, int)) {
    require_working_image(img, "to_integers");
    cv::Mat out = pool::make(img.rows, img.cols, type);
    const int n = img.cols * 3;
    by_stripes(img, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) rows(img.ptr<float>(r), out.ptr<T>(r), n);
    });
    return out;
}

// Calls body(a, b) for parts of about 64 K pixels of [from, to), on all threads.
template <class Body>
void by_parts(std::size_t from, std::size_t to, Body body) {
    constexpr std::size_t part = 3 * 65536;
    const std::size_t parts = (to - from + part - 1) / part;
    cv::parallel_for_(cv::Range(0, static_cast<int>(parts)), [&](const cv::Range& range) {
        body(from + static_cast<std::size_t>(range.start) * part, std::min(to, from + static_cast<std::size_t>(range.end) * part));
    });
}

// Sample i lands at byte i * sizeof(T), below the byte 4i it is read from, so
// every write falls where the samples were already read. The first part goes
// one stretch at a time through a small buffer (its writes overlap its own
// reads); after it, with the samples below e done, those of [e, 2e) are read
// from [4e, 8e) and written to [e, 2e) x sizeof(T) bytes, at most 4e: one
// round of disjoint parts, on all threads, doubling e each time.
template <class T>
cv::Mat integers_over(WorkingImage& img, int type, void (*rows)(const float*, T*, int)) {
    require_working_image(img, "integers_over");
    CV_Assert(img.isContinuous());
    static_assert(sizeof(T) <= sizeof(float) / 2);
    const std::size_t n = img.total() * 3;
    const float* const from = img.ptr<float>();
    unsigned char* const bytes = img.data;
    constexpr std::size_t stretch = 4096;
    std::size_t e = std::min(n, std::size_t{3 * 65536});
    for (std::size_t a = 0; a < e; a += stretch) {
        T buf[stretch];
        const std::size_t k = std::min(stretch, e - a);
        rows(from + a, buf, static_cast<int>(k));
        std::memcpy(bytes + a * sizeof(T), buf, k * sizeof(T));
    }
    for (; e < n; e *= 2) {
        by_parts(e, std::min(n, 2 * e), [&](std::size_t a, std::size_t b) {
            rows(from + a, reinterpret_cast<T*>(bytes) + a, static_cast<int>(b - a));
        });
    }
    return cv::Mat(img.rows, img.cols, type, img.data);
}

}  // namespace

RasterScale raster_scale(const cv::Mat& raw) {
    RasterScale s;
    const int depth = raw.depth();
    if (depth == CV_32F || depth == CV_64F) {
        s.kind = RasterScale::Kind::as_stored;
        return s;
    }
    if (depth == CV_16S || depth == CV_32S) {
        // The smallest and largest colour sample, as floats, as FITS data
        // are surveyed; the stretch is then the FITS one.
        s.kind = RasterScale::Kind::stretch;
        const int n = raw.channels(), colours = n < 3 ? 1 : 3;
        bool any = false;
        float lo = 0.0f, top = 0.0f;
        for (int r = 0; r < raw.rows; ++r)
            for (int c = 0; c < raw.cols; ++c)
                for (int k = 0; k < colours; ++k) {
                    const float x = depth == CV_16S ? static_cast<float>(raw.ptr<std::int16_t>(r)[c * n + k])
                                                    : static_cast<float>(raw.ptr<std::int32_t>(r)[c * n + k]);
                    lo = any ? std::min(lo, x) : x;
                    top = any ? std::max(top, x) : x;
                    any = true;
                }
        s.lo = lo, s.hi = top - lo;
        return s;
    }
    // A true float division, so that saving multiplies back to the same code.
    s.divisor = depth == CV_16U ? 65535.0f : 255.0f;
    return s;
}

WorkingImage working_from_decoded(const cv::Mat& raw) { return from_decoded(raw, raster_scale(raw), false); }

WorkingImage working_from_decoded(cv::Mat&& raw) {
    const RasterScale scale = raster_scale(raw);
    return working_from_decoded(std::move(raw), scale);
}

WorkingImage working_from_decoded(cv::Mat&& raw, const RasterScale& scale) {
    // Only memory that nothing else can still read is given back.
    const bool sole = held_alone(raw);
    WorkingImage img = from_decoded(raw, scale, sole && raw.isContinuous());
    raw.release();
    return img;
}

cv::Mat to_u8(const WorkingImage& img) { return to_integers<std::uint8_t>(img, CV_8UC3, u8_rows); }

cv::Mat to_u16(const WorkingImage& img) { return to_integers<std::uint16_t>(img, CV_16UC3, u16_rows); }

cv::Mat to_u8_over(WorkingImage& img) { return integers_over<std::uint8_t>(img, CV_8UC3, u8_rows); }

cv::Mat to_u16_over(WorkingImage& img) { return integers_over<std::uint16_t>(img, CV_16UC3, u16_rows); }

void to_big_endian_planes(const WorkingImage& img, std::uint32_t* out) {
    require_working_image(img, "to_big_endian_planes");
    const std::size_t plane = static_cast<std::size_t>(img.cols) * static_cast<std::size_t>(img.rows);
    for (int k = 0; k < 3; ++k) to_big_endian_plane_rows(img, k, 0, img.rows, out + k * plane);
}

void to_big_endian_plane_rows(const WorkingImage& img, int plane, int r0, int r1, std::uint32_t* out) {
    require_working_image(img, "to_big_endian_plane_rows");
    CV_Assert(plane >= 0 && plane < 3 && 0 <= r0 && r0 <= r1 && r1 <= img.rows);
    const int channel = 2 - plane;  // red is stored last
    const std::size_t cols = static_cast<std::size_t>(img.cols);
    if (r0 == r1) return;  // an empty row range is a Mat of no columns
    const cv::Mat rows = img.rowRange(r0, r1);
    by_stripes(rows, [&](int a, int b) {
        for (int r = a; r < b; ++r) {
            const float* p = rows.ptr<float>(r) + channel;
            std::uint32_t* o = out + static_cast<std::size_t>(r) * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                std::uint32_t u;
                std::memcpy(&u, p + 3 * c, sizeof u);
                if constexpr (std::endian::native == std::endian::big) o[c] = u;
                else o[c] = __builtin_bswap32(u);
            }
        }
    });
}

}  // namespace skyloom
