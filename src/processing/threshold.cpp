// The star threshold of both the fused pipeline and star_threshold(): an
// exact selection of the percentile, cheap because almost every sample is
// only counted. See threshold.hpp.

#include "threshold.hpp"

#include "buffer_pool.hpp"
#include "constants.hpp"
#include "fused.hpp"
#include "kernels.hpp"
#include "luma.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace skyloom {

namespace fused {

namespace {

// The percentile from all the samples' order: the sorted sample at rank i
// and the next one, by linear interpolation.
struct Ranks {
    std::uint64_t n = 0;  // samples that are numbers
    double p = 0.0;
    std::uint64_t i = 0;
    bool last = false;
};

Ranks ranks(std::uint64_t n) {
    Ranks k;
    k.n = n;
    k.p = star_quantile * static_cast<double>(n - 1);
    k.i = static_cast<std::uint64_t>(std::floor(k.p));
    k.last = k.i == n - 1;
    return k;
}

double interpolate(const Ranks& k, double si, double si1) {
    if (k.last) return si;
    return si + (k.p - static_cast<double>(k.i)) * (si1 - si);
}

constexpr std::size_t buckets = std::size_t{1} << 16;

// The percentile of the samples of y and of `below` more that all lie below
// them: a histogram of the high halves of the samples' order keys finds the
// buckets of the two order statistics, a second one of the low halves inside
// those buckets finds the statistics themselves.
double percentile_by_histograms(const Mask& y, std::uint64_t below = 0) {
    const int rows = y.rows, cols = y.cols;
    const int slots = std::min(8, strip_count(rows));
    std::vector<std::uint32_t> high(static_cast<std::size_t>(slots) * buckets, 0);
    std::vector<std::uint64_t> counted(static_cast<std::size_t>(slots), 0);
    for_slots(rows, slots, [&](int g, int r0, int r1) {
        std::uint32_t* h = high.data() + static_cast<std::size_t>(g) * buckets;
        for (int r = r0; r < r1; ++r) counted[static_cast<std::size_t>(g)] += kernels::histogram_high(y.ptr<float>(r), cols, h);
    });
    std::uint64_t n = below;
    for (const std::uint64_t c : counted) n += c;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint64_t> total(buckets, 0);
    for (int g = 0; g < slots; ++g)
        for (std::size_t b = 0; b < buckets; ++b) total[b] += high[static_cast<std::size_t>(g) * buckets + b];

    struct Place {
        std::uint32_t bucket;
        std::uint64_t within;
    };
    auto locate = [&](std::uint64_t rank) {
        std::uint64_t below = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            if (below + total[b] > rank) return Place{static_cast<std::uint32_t>(b), rank - below};
            below += total[b];
        }
        throw std::logic_error("star threshold: rank beyond the histogram");
    };
    const Ranks k = ranks(n);
    const Place at_i = locate(k.i - below);
    const Place at_i1 = k.last ? at_i : locate(k.i + 1 - below);

    std::vector<std::uint32_t> low(static_cast<std::size_t>(slots) * 2 * buckets, 0);
    for_slots(rows, slots, [&](int g, int r0, int r1) {
        std::uint32_t* low0 = low.data() + static_cast<std::size_t>(g) * 2 * buckets;
        for (int r = r0; r < r1; ++r)
            kernels::histogram_low(y.ptr<float>(r), cols, at_i.bucket, at_i1.bucket, low0, low0 + buckets);
    });
    auto value = [&](const Place& at) {
        const std::size_t which = at.bucket == at_i.bucket ? 0 : 1;
        std::uint64_t below = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            std::uint64_t c = 0;
            for (int g = 0; g < slots; ++g) c += low[(static_cast<std::size_t>(g) * 2 + which) * buckets + b];
            if (below + c > at.within) return static_cast<double>(kernels::from_order_key((at.bucket << 16) | static_cast<std::uint32_t>(b)));
            below += c;
        }
        throw std::logic_error("star threshold: rank beyond the bucket");
    };
    return interpolate(k, value(at_i), value(at_i1));
}

// A value that, almost always, a few times more samples than the percentile
// leaves above it are at or above: a high quantile of a sparse sample. Only
// the speed depends on it; a bad guess is detected and costs the exact way.
float candidate_floor(std::vector<float>& sample) {
    if (sample.size() < 1000) return -std::numeric_limits<float>::infinity();
    const std::size_t at = static_cast<std::size_t>(0.996 * static_cast<double>(sample.size() - 1));
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(at), sample.end());
    return sample[at];
}

// Small images gather every sample.
bool worth_sampling(std::size_t n) { return n > (std::size_t{1} << 16); }
int sample_row_step(int rows) { return std::max(1, rows / 128); }
int sample_col_step(int cols) { return std::max(1, cols / 512); }

void sample_row(const float* y, int cols, std::vector<float>& sample) {
    for (int c = 0; c < cols; c += sample_col_step(cols))
        if (y[c] == y[c]) sample.push_back(y[c]);
}

// What the threshold search keeps from run to run.
struct Gathered {
    std::vector<std::vector<kernels::Placed>> found;  // per slot, in row order
    std::vector<float> all, sample;
};

Gathered& gathered_scratch() {
    thread_local Gathered g;
    return g;
}

// Gathers the samples at or above floor with their places, row by row:
// count_row(r, out, cap, full) appends those of row r to out as
// kernels::gather_at_least does and returns how many of its samples are
// numbers. Sets n to the number of samples that are numbers; false when too
// many were at or above the floor to be worth it.
template <class CountRow>
bool gather(int nrows, int cols, float floor, CountRow&& count_row, Gathered& gs, std::uint64_t& n) {
    const int slots = std::min(16, strip_count(nrows));
    gs.found.resize(static_cast<std::size_t>(slots));
    for (auto& f : gs.found) f.clear();
    std::vector<std::uint64_t> counted(static_cast<std::size_t>(slots), 0);
    // Without a floor everything is gathered. With one, gathering more than a
    // sixteenth of the image shows the floor was a bad guess.
    const std::size_t total = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(cols);
    const std::size_t cap = std::isinf(floor) ? total : total / 16 + 4096;
    std::atomic<std::size_t> gathered{0};
    std::atomic<bool> overflow{false};
    for_slots(nrows, slots, [&](int g, int r0, int r1) {
        auto& out = gs.found[static_cast<std::size_t>(g)];
        for (int r = r0; r < r1; ++r) {
            bool full = overflow.load(std::memory_order_relaxed);
            const std::size_t before = out.size();
            counted[static_cast<std::size_t>(g)] += count_row(r, out, full ? 0 : cap, &full);
            const std::size_t added = out.size() - before;
            if (full || gathered.fetch_add(added, std::memory_order_relaxed) + added > cap)
                overflow.store(true, std::memory_order_relaxed);
        }
    });
    n = 0;
    for (const std::uint64_t c : counted) n += c;
    return !overflow.load();
}

// The percentile from the gathered samples, when the two order statistics
// are among them: exactly n - gathered samples lie below the floor.
bool select_gathered(Gathered& gs, std::uint64_t n, double& t) {
    if (n == 0) {
        t = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::uint64_t gathered = 0;
    for (const auto& f : gs.found) gathered += f.size();
    const Ranks k = ranks(n);
    if (n - gathered > k.i) return false;
    std::vector<float>& v = gs.all;
    v.clear();
    for (const auto& f : gs.found)
        for (const kernels::Placed& p : f) v.push_back(p.v);
    // Over many samples, two histograms take a fraction of the time of
    // nth_element, and the same whatever their order.
    if (v.size() > (std::size_t{1} << 16)) {
        t = percentile_by_histograms(Mask(1, static_cast<int>(v.size()), CV_32F, v.data()), n - gathered);
        return true;
    }
    const std::size_t at = static_cast<std::size_t>(k.i - (n - gathered));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    const double si = v[at];
    const double si1 = k.last ? si : *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(at) + 1, v.end());
    t = interpolate(k, si, si1);
    return true;
}

void cores_of_gathered(const Gathered& gs, StarCores& sc) {
    for (const auto& f : gs.found)
        for (const kernels::Placed& p : f)
            if (static_cast<double>(p.v) > sc.t) sc.cores.push_back({p.row, p.col});
}

void cores_of_luminance(const Mask& y, StarCores& sc) {
    for (int r = 0; r < y.rows; ++r) {
        const float* p = y.ptr<float>(r);
        for (int c = 0; c < y.cols; ++c)
            if (static_cast<double>(p[c]) > sc.t) sc.cores.push_back({r, c});
    }
}

}  // namespace

StarCores star_cores(const WorkingImage& img) {
    const int rows = img.rows, cols = img.cols;
    const luma::Model& lm = luma::model();
    const int body = lm.body_end(cols);
    Gathered& gs = gathered_scratch();
    float floor = -std::numeric_limits<float>::infinity();
    if (worth_sampling(img.total())) {
        gs.sample.clear();
        cv::Mat row;
        for (int r = sample_row_step(rows) / 2; r < rows; r += sample_row_step(rows)) {
            if (!lm.usable) {
                cv::cvtColor(img.row(r), row, cv::COLOR_BGR2GRAY);
                sample_row(row.ptr<float>(), cols, gs.sample);
                continue;
            }
            // Only the sampled pixels, each by its column's formula, four
            // neighbours at a time so that the sample costs fewer cache misses.
            const float* x = img.ptr<float>(r);
            const int step = 4 * sample_col_step(cols);
            for (int c0 = 0; c0 < cols; c0 += step)
                for (int c = c0; c < std::min(cols, c0 + 4); ++c) {
                    const float y = luma::of_pixel(c < body ? lm.body : lm.tail, x + 3 * c);
                    if (y == y) gs.sample.push_back(y);
                }
        }
        floor = candidate_floor(gs.sample);
    }
    StarCores sc;
    std::uint64_t n = 0;
    const bool ok = gather(rows, cols, floor, [&](int r, std::vector<kernels::Placed>& out, std::size_t cap, bool* full) {
        const float* x = img.ptr<float>(r);
        if (lm.usable)
            return kernels::gather_luma_at_least(lm.body, x, body, r, 0, floor, out, cap, full) +
                   kernels::gather_luma_at_least(lm.tail, x + 3 * body, cols - body, r, body, floor, out, cap, full);
        float* y = grow(scratch().y, static_cast<std::size_t>(cols));
        cv::Mat dst(1, cols, CV_32F, y);
        cv::cvtColor(img.row(r), dst, cv::COLOR_BGR2GRAY);
        return kernels::gather_at_least(y, cols, r, floor, out, cap, full);
    }, gs, n);
    sc.voids = n < img.total();
    if (ok && select_gathered(gs, n, sc.t)) {
        cores_of_gathered(gs, sc);
        return sc;
    }
    // The floor was a bad guess: the exact way, on the whole luminance.
    Mask y = pool::make(rows, cols, CV_32F);
    for_strips(rows, [&](int r0, int r1) {
        cv::Mat dst = y.rowRange(r0, r1);
        cv::cvtColor(img.rowRange(r0, r1), dst, cv::COLOR_BGR2GRAY);
    });
    sc.t = percentile_by_histograms(y);
    cores_of_luminance(y, sc);
    return sc;
}

}  // namespace fused

double star_threshold(const Mask& y) {
    CV_Assert(y.type() == CV_32F);
    if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
    using namespace fused;
    Gathered& gs = gathered_scratch();
    float floor = -std::numeric_limits<float>::infinity();
    if (worth_sampling(y.total())) {
        gs.sample.clear();
        for (int r = sample_row_step(y.rows) / 2; r < y.rows; r += sample_row_step(y.rows)) sample_row(y.ptr<float>(r), y.cols, gs.sample);
        floor = candidate_floor(gs.sample);
    }
    std::uint64_t n = 0;
    double t = 0.0;
    Mask whole = y.isContinuous() ? y : y.clone();
    auto count_row = [&](int r, std::vector<kernels::Placed>& out, std::size_t cap, bool* full) {
        return kernels::gather_at_least(whole.ptr<float>(r), whole.cols, r, floor, out, cap, full);
    };
    if (gather(whole.rows, whole.cols, floor, count_row, gs, n) && select_gathered(gs, n, t))
        return t;
    return percentile_by_histograms(whole);
}

}  // namespace skyloom
