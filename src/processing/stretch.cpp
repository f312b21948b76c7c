#include "stretch.hpp"

#include "buffer_pool.hpp"
#include "clones.hpp"
#include "convert.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace skyloom {

namespace {

constexpr std::size_t bins = 1 << 16;

inline std::uint32_t bits_of(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
inline float float_of(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
inline bool finite_bits(std::uint32_t u) { return (u & 0x7f800000u) != 0x7f800000u; }

// Runs body(row0, row1, local) over stripes of rows on all threads, each
// stripe into a Local made fresh by start(local), then merge(local) one
// stripe at a time. Counts, minima and maxima merge to the same result in any
// order, so nothing here depends on the number of threads. Each thread keeps
// its Local from call to call: a fresh megabyte of histogram per stripe and
// pass cost more in page faults than the counting itself.
template <class Local>
Local& thread_slot() {
    thread_local Local local;
    return local;
}

template <class Local, class Start, class Body, class Merge>
void over_rows(const WorkingImage& img, Start start, Body body, Merge merge) {
    std::mutex lock;
    const int stripes = std::max(1, std::min(img.rows, 4 * cv::getNumThreads()));
    cv::parallel_for_(
        cv::Range(0, img.rows),
        [&](const cv::Range& r) {
            Local& local = thread_slot<Local>();
            start(local);
            body(r.start, r.end, local);
            const std::lock_guard<std::mutex> hold(lock);
            merge(local);
        },
        stripes);
}

// The bin holding the element of index k, and k's rank within that bin.
std::pair<std::uint32_t, std::uint64_t> select_bin(const std::vector<std::uint64_t>& hist, std::uint64_t k) {
    for (std::uint32_t b = 0; b < hist.size(); ++b) {
        if (k < hist[b]) return {b, k};
        k -= hist[b];
    }
    return {0, 0};  // not reached while k < the total
}

struct Counts {
    std::vector<std::uint32_t> h;
    // Per low bin of the second pass: whether a sample's key was rounded.
    std::vector<std::uint8_t> rounded;
};

void clear(Counts& c) {
    c.h.assign(3 * bins, 0);
    c.rounded.assign(3 * bins, 0);
}

void add_counts(std::vector<std::uint64_t> (&total)[3], std::vector<std::uint8_t>& rounded, const Counts& c) {
    for (int ch = 0; ch < 3; ++ch)
        for (std::size_t b = 0; b < bins; ++b) total[ch][b] += c.h[ch * bins + b];
    for (std::size_t b = 0; b < 3 * bins; ++b) rounded[b] |= c.rounded[b];
}

// What select_keys finds per channel: the key of the element of index
// floor(n / 2), n the samples that count (zero where none does), and whether
// any sample of that key had its key rounded from its value.
struct Selection {
    std::array<std::uint32_t, 3> key{};
    std::array<std::uint64_t, 3> count{};
    std::array<bool, 3> rounded{};
};

// One pass of select_keys: count(c, ch, k, inexact) for each sample that
// counts, the stripes' counts then added into total (and rounded) in order.
template <class Key, class Count>
void count_keys(const WorkingImage& img, Key key, Count count, std::vector<std::uint64_t> (&total)[3],
                std::vector<std::uint8_t>& rounded) {
    for (auto& t : total) t.assign(bins, 0);
    over_rows<Counts>(
        img, clear,
        [&](int r0, int r1, Counts& c) {
            for (int r = r0; r < r1; ++r) {
                const float* p = img.ptr<float>(r);
                for (int i = 0; i < img.cols; ++i)
                    for (int ch = 0; ch < 3; ++ch) {
                        std::uint32_t k;
                        bool inexact = false;
                        if (key(p[3 * i + ch], ch, k, inexact)) count(c, ch, k, inexact);
                    }
            }
        },
        [&](const Counts& c) { add_counts(total, rounded, c); });
}

// Order statistics of one quantity per channel, exactly, by a 32-bit key:
// the high 16 bits over all samples, then the low 16 bits of those in the
// chosen high bin. key(x, ch, k, rounded) gives false for a sample that does
// not count.
template <class Key>
Selection select_keys(const WorkingImage& img, Key key) {
    Selection out;
    std::vector<std::uint64_t> total[3];
    std::vector<std::uint8_t> rounded(3 * bins, 0);
    count_keys(
        img, key, [](Counts& c, int ch, std::uint32_t k, bool) { ++c.h[ch * bins + (k >> 16)]; }, total, rounded);
    std::array<std::uint32_t, 3> high{};
    std::array<std::uint64_t, 3> rank{};
    for (int ch = 0; ch < 3; ++ch) {
        for (std::uint64_t n : total[ch]) out.count[ch] += n;
        if (out.count[ch] == 0) return out;
        std::tie(high[ch], rank[ch]) = select_bin(total[ch], out.count[ch] / 2);
    }

    count_keys(
        img, key,
        [&high](Counts& c, int ch, std::uint32_t k, bool inexact) {
            if ((k >> 16) != high[ch]) return;
            ++c.h[ch * bins + (k & 0xffffu)];
            c.rounded[ch * bins + (k & 0xffffu)] |= inexact;
        },
        total, rounded);
    for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t low = select_bin(total[ch], rank[ch]).first;
        out.key[ch] = (high[ch] << 16) | low;
        out.rounded[ch] = rounded[ch * bins + low] != 0;
    }
    return out;
}

// A deviation's key: its value rounded to float (beyond the float range,
// infinity), whose bits order as the values do since it is not negative.
inline std::uint32_t deviation_key(double d) {
    return d <= static_cast<double>(std::numeric_limits<float>::max()) ? bits_of(static_cast<float>(d)) : 0x7f800000u;
}

SKYLOOM_CLONES void stretched_rgb32_row(const float* p, std::uint32_t* out, int n, StretchCoefficients k) {
    for (int i = 0; i < n; ++i)
        out[i] = 0xFF000000u | (std::uint32_t{sample_to_u8(stretch_sample(p[3 * i + 2], k))} << 16) |
                 (std::uint32_t{sample_to_u8(stretch_sample(p[3 * i + 1], k))} << 8) |
                 std::uint32_t{sample_to_u8(stretch_sample(p[3 * i], k))};
}

SKYLOOM_CLONES void stretch_row(const float* in, float* out, int n, StretchCoefficients k) {
    for (int i = 0; i < n; ++i) out[i] = stretch_sample(in[i], k);
}

}  // namespace

double midtones_transfer(double x, double m) { return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m); }

StretchParams stretch_params(const WorkingImage& img) {
    require_working_image(img, "stretch_params");
    StretchParams p;

    // The finite samples of each channel; the median is the element of index
    // floor(n / 2) in their sorted order.
    const Selection medians = select_keys(img, [](float x, int, std::uint32_t& k, bool&) {
        k = kernels::order_key(x);
        return finite_bits(bits_of(x));
    });
    const std::array<std::uint64_t, 3>& count = medians.count;
    if (count[0] == 0 || count[1] == 0 || count[2] == 0) return p;
    const std::array<std::uint64_t, 3> half{count[0] / 2, count[1] / 2, count[2] / 2};
    std::array<double, 3> med{};
    for (int ch = 0; ch < 3; ++ch) med[ch] = kernels::from_order_key(medians.key[ch]);

    // The deviations |x - med| are formed in double, and their median is
    // selected like the samples': the element of index floor(n / 2). The
    // selection runs on the deviations rounded to float, whose order is the
    // doubles' order made coarser; where a deviation is not a float, the
    // doubles that round to the selected float are then ranked themselves.
    auto deviation = [&](float x, int ch, std::uint32_t& k, bool& rounded) {
        if (!finite_bits(bits_of(x))) return false;
        const double d = std::fabs(static_cast<double>(x) - med[ch]);
        k = deviation_key(d);
        rounded = static_cast<double>(float_of(k)) != d;
        return true;
    };
    const Selection mads = select_keys(img, deviation);
    const std::array<std::uint32_t, 3>& mad_keys = mads.key;
    const std::array<bool, 3>& inexact = mads.rounded;
    for (int ch = 0; ch < 3; ++ch) p.mad[ch] = float_of(mad_keys[ch]);  // exact unless rounded (below)

    if (inexact[0] || inexact[1] || inexact[2]) {
        // The rank among the deviations that round to the selected float is
        // the index minus the count below it.
        std::array<std::uint64_t, 3> below{};
        std::array<std::vector<double>, 3> tied;
        using Tied = std::pair<std::array<std::uint64_t, 3>, std::array<std::vector<double>, 3>>;
        over_rows<Tied>(
            img,
            [](Tied& local) {
                local.first = {};
                for (auto& v : local.second) std::vector<double>().swap(v);
            },
            [&](int r0, int r1, Tied& local) {
                for (int r = r0; r < r1; ++r) {
                    const float* s = img.ptr<float>(r);
                    for (int i = 0; i < img.cols; ++i)
                        for (int ch = 0; ch < 3; ++ch) {
                            if (!inexact[ch] || !finite_bits(bits_of(s[3 * i + ch]))) continue;
                            const double d = std::fabs(static_cast<double>(s[3 * i + ch]) - med[ch]);
                            const std::uint32_t k = deviation_key(d);
                            if (k < mad_keys[ch]) ++local.first[ch];
                            else if (k == mad_keys[ch]) local.second[ch].push_back(d);
                        }
                }
            },
            [&](Tied& local) {
                for (int ch = 0; ch < 3; ++ch) {
                    below[ch] += local.first[ch];
                    tied[ch].insert(tied[ch].end(), local.second[ch].begin(), local.second[ch].end());
                }
            });
        for (int ch = 0; ch < 3; ++ch) {
            if (!inexact[ch]) continue;
            auto nth = tied[ch].begin() + static_cast<std::ptrdiff_t>(half[ch] - below[ch]);
            std::nth_element(tied[ch].begin(), nth, tied[ch].end());
            p.mad[ch] = *nth;
        }
    }

    double shadows = 0.0, centre = 0.0;
    for (int ch = 0; ch < 3; ++ch) {
        p.median[ch] = med[ch];
        const double mad = p.mad[ch] == 0.0 ? 0.001 : p.mad[ch];
        const double sigma = 1.4826 * mad;
        shadows += med[ch] - 2.8 * sigma;
        centre += med[ch];
    }
    p.c0 = std::max(0.0, shadows / 3.0);
    p.m = midtones_transfer(centre / 3.0 - p.c0, 0.25);
    // c0 at or above 1 would leave no range to stretch (or divide by zero).
    p.valid = p.m > 0.0 && p.m < 1.0 && p.c0 < 1.0;
    return p;
}

StretchCoefficients stretch_coefficients(const StretchParams& p) {
    return {static_cast<float>(p.c0), static_cast<float>(1.0 - p.c0), static_cast<float>(p.m - 1.0),
            static_cast<float>(2.0 * p.m - 1.0), static_cast<float>(p.m)};
}

WorkingImage apply_stretch(const WorkingImage& img, const StretchParams& p) {
    require_working_image(img, "apply_stretch");
    WorkingImage out = pool::make(img.rows, img.cols, CV_32FC3);
    const StretchCoefficients k = stretch_coefficients(p);
    cv::parallel_for_(cv::Range(0, img.rows), [&](const cv::Range& r) {
        for (int row = r.start; row < r.end; ++row) {
            if (p.valid) stretch_row(img.ptr<float>(row), out.ptr<float>(row), 3 * img.cols, k);
            else std::memcpy(out.ptr<float>(row), img.ptr<float>(row), 3 * sizeof(float) * static_cast<std::size_t>(img.cols));
        }
    });
    return out;
}

void to_rgb32_stretched(const WorkingImage& img, std::uint32_t* dst, std::size_t stride, const StretchCoefficients& k) {
    require_working_image(img, "to_rgb32_stretched");
    for_rgb32_rows(img, dst, stride, [&k](const float* src, std::uint32_t* out, int cols) { stretched_rgb32_row(src, out, cols, k); });
}

std::string stretch_description(const StretchParams& p) {
    char text[160];
    std::snprintf(text, sizeof text, "Skyloom: stretch auto: shadows %.9g, midtones %.9g", p.c0, p.m);
    return text;
}

}  // namespace skyloom
