#include "pipeline.hpp"

#include "buffer_pool.hpp"
#include "constants.hpp"
#include "core_blur.hpp"
#include "fit.hpp"
#include "hsv.hpp"
#include "kernels.hpp"
#include "luma.hpp"
#include "pixel_ops.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

// The fused pipeline. The staged pipeline (staged.cpp) makes a whole-image
// pass per step, each into a fresh image. Here one pass over the input makes
// its luminance, row by row, and gathers the few brightest values with their
// places; the percentile is selected among those, and the cores are the
// gathered pixels above it. A second pass over strips of rows blurs the cores,
// splits, runs every stage and recombines, chunk by chunk in cache, on one
// plane per channel. Background neutralisation needs the means of its whole
// input first, so with it the second pass leaves the star-free layer in the
// result and a third one finishes the strips.
//
// Why the bytes are those of the staged pipeline:
// - every per-pixel formula is the one of pixel_ops.hpp, applied to the same
//   values in the same order; where a stage is skipped (colour balance at
//   zero, pixels outside the band), it is because it would leave the samples
//   exactly as they are;
// - luminance() is cvtColor, which may round the last pixels of a row unlike
//   the rest. The input's luminance comes from cvtColor on whole rows; the
//   layers' luminance from the model of luma.hpp, which takes each pixel's
//   formula by its column, or, where no model fits, from cvtColor on whole
//   rows of the layer;
// - the saturation stage's HSV conversions come from the model of hsv.hpp,
//   by column like the luminance, or, for rows it does not speak for, from
//   cvtColor on that row;
// - the blur is the model of core_blur.hpp, taken from GaussianBlur itself,
//   or, where no model fits, GaussianBlur on each strip as a part of a taller
//   core image, so that it sees the same neighbours and borders as the
//   whole-image call;
// - the background sums are added in the fixed order of px::RowSums.

namespace skyloom {

namespace {

// Rows per strip: the unit of parallel work and of one blur call.
constexpr int strip_rows = 64;
// Rows a strip's blur must see beyond its own on either side.
constexpr int halo = star_blur_half_width;
constexpr double blur_sigma = star_blur_sigma;
// Pixels per chunk within a strip; the stages run chunk by chunk so that the
// star-free layer and its masks stay in cache.
constexpr int chunk_pixels = 4096;

int strip_count(int rows) { return (rows + strip_rows - 1) / strip_rows; }
int chunk_rows(int cols) { return std::clamp(chunk_pixels / cols, 1, strip_rows); }

// Scratch that starts on a cache line, so that the vector loops over it load
// whole lines (the heap gives 16 bytes).
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <class U>
    bool operator==(const LineAligned<U>&) const { return true; }
};
using Floats = std::vector<float, LineAligned<float>>;

// Per-thread scratch, kept from run to run.
struct Scratch {
    Floats core, mask, zeros, planes, stars, y, w, aux, bgr, hsv;
    std::vector<std::uint8_t> active;
    std::vector<core_blur::Written> mask_written;  // what of `mask` is not zero
    int mask_cols = 0;                              // the row length `mask_written` counts in
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

template <class V>
auto* grow(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

const float* zero_row(Scratch& sc, int cols) {
    if (sc.zeros.size() < static_cast<std::size_t>(cols)) sc.zeros.assign(static_cast<std::size_t>(cols), 0.0f);
    return sc.zeros.data();
}

// Runs body(slot, first_row, end_row) for groups of whole strips in parallel.
template <class F>
void for_slots(int rows, int slots, F&& body) {
    const int strips = strip_count(rows);
    cv::parallel_for_(
        cv::Range(0, slots),
        [&](const cv::Range& r) {
            for (int g = r.start; g < r.end; ++g) {
                const int s0 = static_cast<int>(static_cast<long long>(strips) * g / slots);
                const int s1 = static_cast<int>(static_cast<long long>(strips) * (g + 1) / slots);
                body(g, s0 * strip_rows, std::min(rows, s1 * strip_rows));
            }
        },
        slots);
}

template <class F>
void for_strips(int rows, F&& body) {
    const int strips = strip_count(rows);
    cv::parallel_for_(
        cv::Range(0, strips),
        [&](const cv::Range& r) {
            for (int s = r.start; s < r.end; ++s) body(s * strip_rows, std::min(rows, (s + 1) * strip_rows));
        },
        strips);
}

// Three planes of n pixels: blue, green, red.
struct Planes {
    float* c[3];
    Planes offset(std::size_t at) const { return {{c[0] + at, c[1] + at, c[2] + at}}; }
};

// Each plane on a line of its own.
Planes planes(Floats& v, std::size_t n) {
    const std::size_t stride = (n + 15) / 16 * 16;
    float* p = grow(v, 3 * stride);
    return {{p, p + stride, p + 2 * stride}};
}

// The same as luminance_of for the n pixels of one row of cols pixels from
// column x0 on, held as planes, by model m: each pixel by its column's formula.
void luminance_of_span(const luma::Model& m, const Planes& p, int kind, float* out, int x0, int n, int cols) {
    const int body = std::clamp(m.body_end(cols) - x0, 0, n);
    kernels::luma_run(m.body, kind, p.c[0], p.c[1], p.c[2], out, body);
    const Planes t = p.offset(static_cast<std::size_t>(body));
    kernels::luma_run(m.tail, kind, t.c[0], t.c[1], t.c[2], out + body, n - body);
}

// The luminance of rows x cols pixels held as planes, as cvtColor gives it,
// or (kind, a kernels::LumaKind or band id) a weight made of it.
void luminance_of(const Planes& p, int kind, float* out, int rows, int cols, Scratch& sc) {
    const luma::Model& m = luma::model();
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (!m.usable) {
        float* bgr = grow(sc.bgr, 3 * n);
        kernels::interleave(p.c[0], p.c[1], p.c[2], bgr, static_cast<int>(n));
        cv::Mat dst(rows, cols, CV_32F, out);
        cv::cvtColor(cv::Mat(rows, cols, CV_32FC3, bgr), dst, cv::COLOR_BGR2GRAY);
        if (kind == kernels::luma_darkness) kernels::darkness_weights(out, out, static_cast<int>(n));
        else if (kind != kernels::luma_plain) kernels::band_weights(kind, out, out, static_cast<int>(n));
        return;
    }
    for (int r = 0; r < rows; ++r)
        luminance_of_span(m, p.offset(static_cast<std::size_t>(r) * static_cast<std::size_t>(cols)), kind,
                          out + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols), 0, cols, cols);
}

// ---- the percentile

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

// The threshold, and the cores: the pixels whose luminance (in double) is above it.
struct StarCores {
    double t = std::numeric_limits<double>::quiet_NaN();
    std::vector<core_blur::Core> cores;  // by row, then column
};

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

// The luminance of img (as cvtColor gives it on whole rows) and its cores, in
// one pass over the image; the luminance is not kept.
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

// ---- the star mask

// Rows [r0, r1) of the blurred cores into dst (step floats apart), which
// holds zeros except for the runs listed in `written`; on return, `written`
// lists the runs that are not zero now.
void blur_strip(const StarCores& sc, const core_blur::Model* model, int rows, int cols, int r0, int r1, float* dst,
                std::size_t step, std::vector<core_blur::Written>& written) {
    for (const core_blur::Written& w : written)
        std::fill(dst + static_cast<std::size_t>(w.row) * step + w.x0, dst + static_cast<std::size_t>(w.row) * step + w.x1,
                  0.0f);
    written.clear();
    const core_blur::Core* first = sc.cores.data();
    const core_blur::Core* last = first + sc.cores.size();
    if (model) {
        core_blur::blur(*model, first, last, rows, cols, r0, r1, dst, step, written);
        return;
    }
    for (int r = r0; r < r1; ++r) written.push_back({r - r0, 0, cols});
    cv::Mat out(r1 - r0, cols, CV_32F, dst, step * sizeof(float));
    const int c0 = std::max(0, r0 - halo), c1 = std::min(rows, r1 + halo);
    const core_blur::Core* lo = std::lower_bound(first, last, c0, [](const core_blur::Core& c, int row) { return c.row < row; });
    const core_blur::Core* hi = std::lower_bound(lo, last, c1, [](const core_blur::Core& c, int row) { return c.row < row; });
    if (lo == hi) {
        // The blur of zeros: every sum of zero products is +0.
        out.setTo(0.0f);
        return;
    }
    Scratch& s = scratch();
    const std::size_t n = static_cast<std::size_t>(c1 - c0) * static_cast<std::size_t>(cols);
    float* core = grow(s.core, n);
    std::fill(core, core + n, 0.0f);
    for (const core_blur::Core* c = lo; c != hi; ++c)
        core[static_cast<std::size_t>(c->row - c0) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c->col)] = 1.0f;
    const cv::Mat all(c1 - c0, cols, CV_32F, core);
    // A strip is part of a taller core image, so GaussianBlur would not take
    // the shortcut for a single column that the whole-image call takes.
    const cv::Size ksize(cols == 1 ? 1 : 0, rows == 1 ? 1 : 0);
    cv::GaussianBlur(all.rowRange(r0 - c0, r1 - c0), out, ksize, blur_sigma, 0.0, cv::BORDER_REFLECT_101);
}

// ---- the stages

struct Plan {
    bool color = false, curve = false, sat = false, bg = false;
    int color_band = band_mid, curve_band = band_mid, sat_band = band_mid;
    int curve_mode = curve_master;
    px::ColorScalars color_k{0.0f, 0.0f, 0.0f};
    px::CurveScalars curve_k{0.0f, 1.0f};
    float sat_factor = 1.0f;
    float strength = 0.0f;
};

// Checks the settings and reports the factors in the order, and with the
// failures, of the staged stages, before any of them runs.
Plan plan_stages(const ProcessingSettings& s, StageReporter& reporter) {
    Plan p;
    if (s.enable_color) {
        p.color = true;
        p.color_band = px::resolve_band(s.color_mode);
        p.color_k = px::color_scalars(s);
    }
    if (s.enable_curve) {
        reporter.report(Stage::curve, s.gamma);
        if (s.curve_mode < curve_master || s.curve_mode > curve_b)
            throw std::invalid_argument("apply_curve: unknown curve target");
        p.curve = true;
        p.curve_mode = s.curve_mode;
        p.curve_band = px::resolve_band(s.color_mode);
        p.curve_k = px::curve_scalars(s.gamma);
    }
    if (s.enable_sat) {
        reporter.report(Stage::saturation, s.sat);
        p.sat = true;
        p.sat_band = px::resolve_band(s.color_mode);
        p.sat_factor = static_cast<float>(s.sat);
    }
    if (s.enable_bg) {
        reporter.report(Stage::background, s.strength);
        p.bg = true;
        p.strength = static_cast<float>(s.strength);
    }
    return p;
}

// Colour balance, curve and saturation on nrows whole rows of the star-free
// layer, held as planes.
void run_stages(const Plan& p, const Planes& sl, int nrows, int cols, Scratch& sc) {
    const int n = nrows * cols;
    const std::size_t un = static_cast<std::size_t>(n);
    float* y = grow(sc.y, un);
    float* w = grow(sc.w, un);
    float* b = sl.c[0];
    float* g = sl.c[1];
    float* r = sl.c[2];

    std::uint8_t* active = grow(sc.active, un / kernels::block + 1);
    // With all three factors zero, colour balance keeps every sample in [+0, 1]
    // whatever the weight (w x 0 is +0), so such a chunk needs no luminance.
    const bool no_shift = p.color_k.b == 0.0f && p.color_k.g == 0.0f && p.color_k.r == 0.0f;
    if (p.color && !(no_shift && kernels::all_unit(b, g, r, n))) {
        luminance_of(sl, p.color_band, w, nrows, cols, sc);
        kernels::shift_planes(b, g, r, w, n, p.color_k);
    }
    if (p.curve) {
        if (p.curve_mode == curve_lum) {
            luminance_of(sl, kernels::luma_plain, y, nrows, cols, sc);
            kernels::band_weights(p.curve_band, y, w, n);
        } else {
            luminance_of(sl, p.curve_band, w, nrows, cols, sc);
        }
        kernels::active_blocks(w, b, g, r, n, active);
        if (p.curve_mode == curve_master) {
            kernels::curve_master_planes(b, g, r, w, active, n, p.curve_k.contrast);
        } else if (p.curve_mode == curve_lum) {
            float* ratio = grow(sc.aux, un);
            kernels::lum_ratios(y, ratio, active, n, p.curve_k.inv_gamma);
            kernels::curve_lum_planes(b, g, r, ratio, w, active, n);
        } else {
            const int target = px::curve_channel(p.curve_mode);
            float* curved = grow(sc.aux, un);
            kernels::gamma_plane(sl.c[target], curved, active, n, p.curve_k.inv_gamma);
            for (int c = 0; c < 3; ++c) {
                if (c == target) kernels::curve_target_plane(sl.c[c], curved, w, active, n);
                else kernels::curve_other_plane(sl.c[c], w, active, n);
            }
        }
    }
    if (p.sat) {
        luminance_of(sl, p.sat_band, w, nrows, cols, sc);
        const hsv::Model& m = hsv::model();
        const int body = m.body_end(cols);
        for (int row = 0; row < nrows; ++row) {
            const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols);
            const Planes q = sl.offset(at);
            if (m.usable && kernels::in_hsv_range(q.c[0], q.c[1], q.c[2], cols)) {
                kernels::saturate_planes(m.fwd_body, m.inv_body, q.c[0], q.c[1], q.c[2], w + at, body, p.sat_factor);
                const Planes t = q.offset(static_cast<std::size_t>(body));
                kernels::saturate_planes(m.fwd_tail, m.inv_tail, t.c[0], t.c[1], t.c[2], w + at + body, cols - body,
                                         p.sat_factor);
                continue;
            }
            // Each row on its own is what cvtColor converts of the whole image.
            float* bgr = grow(sc.bgr, 3 * static_cast<std::size_t>(cols));
            float* hsv = grow(sc.hsv, 3 * static_cast<std::size_t>(cols));
            cv::Mat bm(1, cols, CV_32FC3, bgr), hm(1, cols, CV_32FC3, hsv);
            kernels::interleave(q.c[0], q.c[1], q.c[2], bgr, cols);
            cv::cvtColor(bm, hm, cv::COLOR_BGR2HSV);
            kernels::scale_saturations(hsv, w + at, cols, p.sat_factor);
            cv::cvtColor(hm, bm, cv::COLOR_HSV2BGR);
            kernels::deinterleave(bgr, q.c[0], q.c[1], q.c[2], cols);
        }
    }
}

// The star layer of one strip's plain rows where the mask is not +0: the runs
// (rows counted from the strip's first) and, run after run, the star samples
// (three a pixel), or the desaturated stars' luminance (one a pixel).
struct StripStars {
    std::vector<core_blur::Written> runs;
    std::vector<float> values;
};

// Kept from run to run, one set for each run in progress.
class StarStash {
public:
    StarStash() {
        std::lock_guard<std::mutex> lock(mutex());
        auto& all = free_sets();
        if (!all.empty()) {
            set_ = std::move(all.back());
            all.pop_back();
        }
    }
    ~StarStash() {
        std::lock_guard<std::mutex> lock(mutex());
        free_sets().push_back(std::move(set_));
    }
    StarStash(const StarStash&) = delete;
    StarStash& operator=(const StarStash&) = delete;
    std::vector<StripStars>& strips(int n) {
        if (set_.size() < static_cast<std::size_t>(n)) set_.resize(static_cast<std::size_t>(n));
        return set_;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<StripStars>>& free_sets() {
        static auto* sets = new std::vector<std::vector<StripStars>>;
        return *sets;
    }
    std::vector<StripStars> set_;
};

struct Run {
    const WorkingImage& img;
    const Plan& plan;
    bool protect;
    bool desat;
    const StarCores& cores;
    const core_blur::Model* model;
    WorkingImage& out;
    std::vector<px::RowSums>& sums;
    // Rows whose samples are all plain (finite, sign clear): there the star
    // layer is +0 wherever the mask is +0, so the last pass needs it only
    // near the cores.
    std::vector<char>& plain;
    // With background neutralisation, the star layer near the cores of the
    // plain rows, kept by the strip pass for the last one (per strip).
    std::vector<StripStars>* stars;
};

// The star-free layer of the n pixels from row a on, held in the result's
// rows as planes between the two passes of background neutralisation.
Planes held_layer(const Run& run, int a, std::size_t n) {
    float* p = run.out.ptr<float>(a);
    return {{p, p + n, p + 2 * n}};
}

// Star mask rows [r0, r1): blurred here (again in the last pass for a strip
// whose stars were not all kept, which is cheaper than keeping the mask), or
// zeros without protection. Returns the first row; rows are `step` floats
// apart (0 for the zero row).
const float* strip_mask(const Run& run, int r0, int r1, Scratch& sc, std::size_t& step) {
    const int cols = run.img.cols;
    if (!run.protect) {
        step = 0;
        return zero_row(sc, cols);
    }
    // Rows padded to whole lines, as the planes are.
    step = (static_cast<std::size_t>(cols) + 15) / 16 * 16;
    const std::size_t n = static_cast<std::size_t>(strip_rows) * step;
    if (sc.mask.size() < n || sc.mask_cols != cols) {
        sc.mask.assign(std::max(n, sc.mask.size()), 0.0f);
        sc.mask_written.clear();
        sc.mask_cols = cols;
    }
    float* m = sc.mask.data();
    blur_strip(run.cores, run.model, run.img.rows, cols, r0, r1, m, step, sc.mask_written);
    return m;
}

// The stars of rows [a, b) recombined with the star-free planes into the result.
void finish_rows(const Run& run, const Planes& sl, int a, int b, const float* mask, std::size_t mstep, int r0,
                 Scratch& sc) {
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    if (run.desat) {
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        const Planes st = planes(sc.stars, n);
        for (int r = a; r < b; ++r) {
            const Planes q = st.offset(static_cast<std::size_t>(r - a) * ucols);
            kernels::star_planes(run.img.ptr<float>(r), mask + static_cast<std::size_t>(r - r0) * mstep, q.c[0], q.c[1],
                                 q.c[2], cols);
        }
        float* ys = grow(sc.aux, n);
        luminance_of(st, kernels::luma_plain, ys, b - a, cols, sc);
        for (int r = a; r < b; ++r) {
            const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
            kernels::recombine_grey(q.c[0], q.c[1], q.c[2], ys + static_cast<std::size_t>(r - a) * ucols,
                                    run.out.ptr<float>(r), cols);
        }
        return;
    }
    for (int r = a; r < b; ++r) {
        const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
        kernels::recombine_stars(q.c[0], q.c[1], q.c[2], run.img.ptr<float>(r), mask + static_cast<std::size_t>(r - r0) * mstep,
                                 run.out.ptr<float>(r), cols);
    }
}

// Keeps the star layer of the chunk's plain rows (up to row b) where the
// strip's mask (rows from r0) is not +0, while those pixels are in cache.
void keep_stars(const Run& run, int b, const float* mask, std::size_t mstep, int r0,
                std::span<const core_blur::Written>& written, StripStars& kept, Scratch& sc) {
    const int cols = run.img.cols;
    for (; !written.empty() && written.front().row < b - r0; written = written.subspan(1)) {
        const core_blur::Written w = written.front();
        if (!run.plain[static_cast<std::size_t>(r0 + w.row)]) continue;
        const int len = w.x1 - w.x0;
        const float* x = run.img.ptr<float>(r0 + w.row) + 3 * w.x0;
        const float* m = mask + static_cast<std::size_t>(w.row) * mstep + w.x0;
        const std::size_t at = kept.values.size();
        kept.runs.push_back(w);
        if (!run.desat) {
            kept.values.resize(at + 3 * static_cast<std::size_t>(len));
            kernels::star_samples(x, m, kept.values.data() + at, len);
            continue;
        }
        const Planes st = planes(sc.stars, static_cast<std::size_t>(len));
        kernels::star_planes(x, m, st.c[0], st.c[1], st.c[2], len);
        kept.values.resize(at + static_cast<std::size_t>(len));
        luminance_of_span(luma::model(), st, kernels::luma_plain, kept.values.data() + at, w.x0, len, cols);
    }
}

void stage_strip(const Run& run, int r0, int r1) {
    Scratch& sc = scratch();
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    std::size_t mstep = 0;
    const float* mask = strip_mask(run, r0, r1, sc, mstep);
    StripStars* stash = nullptr;
    std::span<const core_blur::Written> written;
    if (run.stars) {
        stash = &(*run.stars)[static_cast<std::size_t>(r0 / strip_rows)];
        stash->runs.clear();
        stash->values.clear();
        if (run.protect) written = sc.mask_written;
    }

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        // With background neutralisation the layer is worked on where it
        // waits for the means.
        const Planes sl = run.plan.bg ? held_layer(run, a, n) : planes(sc.planes, n);
        for (int r = a; r < b; ++r) {
            const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
            const float* x = run.img.ptr<float>(r);
            const float* m = mask + static_cast<std::size_t>(r - r0) * mstep;
            if (run.plan.bg) run.plain[static_cast<std::size_t>(r)] = kernels::starless_planes_plain(x, m, q.c[0], q.c[1], q.c[2], cols);
            else kernels::starless_planes(x, m, q.c[0], q.c[1], q.c[2], cols);
        }
        run_stages(run.plan, sl, b - a, cols, sc);

        if (!run.plan.bg) {
            finish_rows(run, sl, a, b, mask, mstep, r0, sc);
            continue;
        }
        if (stash) keep_stars(run, b, mask, mstep, r0, written, *stash, sc);
        float* dark = grow(sc.w, n);
        luminance_of(sl, kernels::luma_darkness, dark, b - a, cols, sc);
        for (int r = a; r < b; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - a) * ucols;
            const Planes q = sl.offset(at);
            run.sums[static_cast<std::size_t>(r)] = kernels::row_sums(q.c[0], q.c[1], q.c[2], dark + at, cols);
        }
    }
}

// The stars of plain row r recombined with its star-free planes q: +0 but
// for the kept runs of the strip (rows from r0), taken from the front, with
// their values, as rows go by.
void finish_plain_row(const Run& run, const Planes& q, int r, int r0, std::span<const core_blur::Written>& runs,
                      const float*& values) {
    float* out = run.out.ptr<float>(r);
    kernels::recombine_zero(q.c[0], q.c[1], q.c[2], out, run.img.cols);
    for (; !runs.empty() && runs.front().row == r - r0; runs = runs.subspan(1)) {
        const int x0 = runs.front().x0, len = runs.front().x1 - x0;
        const Planes p = q.offset(static_cast<std::size_t>(x0));
        if (run.desat) {
            kernels::recombine_grey(p.c[0], p.c[1], p.c[2], values, out + 3 * x0, len);
            values += len;
        } else {
            kernels::recombine_samples(p.c[0], p.c[1], p.c[2], values, out + 3 * x0, len);
            values += 3 * len;
        }
    }
}

// Background neutralisation of the layer waiting in the result, then the stars.
void neutralise_strip(const Run& run, const px::BackgroundOffsets& off, int r0, int r1) {
    Scratch& sc = scratch();
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    // The mask only for rows whose stars were not kept.
    const float* mask = nullptr;
    std::size_t mstep = 0;
    std::span<const core_blur::Written> runs;
    const float* values = nullptr;
    if (run.stars) {
        const StripStars& kept = (*run.stars)[static_cast<std::size_t>(r0 / strip_rows)];
        runs = kept.runs;
        values = kept.values.data();
    }

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        // The layer leaves the result for scratch as it is neutralised, so
        // that the result's rows can take the interleaved pixels.
        const Planes layer = held_layer(run, a, n);
        float* dark = grow(sc.w, n);
        luminance_of(layer, kernels::luma_darkness, dark, b - a, cols, sc);
        const Planes sl = planes(sc.planes, n);
        kernels::neutralise_planes(layer.c[0], layer.c[1], layer.c[2], dark, sl.c[0], sl.c[1], sl.c[2],
                                   static_cast<int>(n), off, run.plan.strength);
        for (int r = a; r < b; ++r) {
            const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
            if (run.stars && run.plain[static_cast<std::size_t>(r)]) {
                finish_plain_row(run, q, r, r0, runs, values);
                continue;
            }
            if (!mask) mask = strip_mask(run, r0, r1, sc, mstep);
            finish_rows(run, q, r, r + 1, mask, mstep, r0, sc);
        }
    }
}

}  // namespace

double star_threshold(const Mask& y) {
    CV_Assert(y.type() == CV_32F);
    if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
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

Mask get_star_mask(const WorkingImage& img) {
    if (img.empty() || img.type() != CV_32FC3) return staged::get_star_mask(img);
    const int rows = img.rows, cols = img.cols;
    const StarCores sc = star_cores(img);
    const std::shared_ptr<const core_blur::Model> model = core_blur::model_for(rows, cols);
    Mask m = pool::make(rows, cols, CV_32F);
    for_strips(rows, [&](int r0, int r1) {
        float* dst = m.ptr<float>(r0);
        std::fill(dst, dst + static_cast<std::size_t>(r1 - r0) * static_cast<std::size_t>(cols), 0.0f);
        std::vector<core_blur::Written> written;
        blur_strip(sc, model.get(), rows, cols, r0, r1, dst, static_cast<std::size_t>(cols), written);
    });
    return m;
}

WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    require_working_image(img, "process");
    const int rows = img.rows, cols = img.cols;
    // Found once, here rather than inside the parallel passes: finding them
    // runs OpenCV's own parallel loops.
    fit::prepare_all();

    StarCores cores;
    std::shared_ptr<const core_blur::Model> model;
    if (settings.star_protect) {
        cores = star_cores(img);
        model = core_blur::model_for(rows, cols);
    }
    const Plan plan = plan_stages(settings, reporter);

    WorkingImage out = pool::make(rows, cols, CV_32FC3);
    std::vector<px::RowSums> sums(plan.bg ? static_cast<std::size_t>(rows) : 0);
    std::vector<char> plain(plan.bg ? static_cast<std::size_t>(rows) : 0);
    // Without a luminance model, desaturated stars come from cvtColor on whole rows.
    StarStash stash;
    std::vector<StripStars>* kept = nullptr;
    if (plan.bg && (!settings.desat_stars || luma::model().usable)) kept = &stash.strips(strip_count(rows));
    const Run run{img, plan, settings.star_protect, settings.desat_stars, cores, model.get(), out, sums, plain, kept};

    for_strips(rows, [&](int r0, int r1) { stage_strip(run, r0, r1); });
    if (plan.bg) {
        px::BackgroundSums total;
        for (const px::RowSums& r : sums) total.add_row(r);
        const px::BackgroundOffsets off = px::background_offsets(total);
        for_strips(rows, [&](int r0, int r1) { neutralise_strip(run, off, r0, r1); });
    }
    return out;
}

}  // namespace skyloom
