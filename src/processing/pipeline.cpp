#include "pipeline.hpp"

#include "buffer_pool.hpp"
#include "kernels.hpp"
#include "pixel_ops.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

// The fused pipeline. The staged pipeline (staged.cpp) makes a whole-image pass
// per step; here the luminance of the input is made once with a histogram of
// it, the percentile is selected from the histogram, and then one pass over
// strips of rows blurs the cores, splits, runs every stage and recombines,
// chunk by chunk in cache. Background neutralisation needs the means of its
// whole input first, so with it the pass stops before that stage and a second
// one finishes the strips.
//
// Why the bytes are the same as the staged pipeline's:
// - every per-pixel formula is the one of pixel_ops.hpp;
// - OpenCV's cvtColor treats each row of an image on its own, but the last
//   pixels of a row may take another code path than the rest, with other
//   rounding. It is therefore only ever called on whole rows of the image's
//   width, which puts every pixel at the position it has in the staged call;
// - the blur of a strip is GaussianBlur on the strip as a part of the core
//   image with all the rows the kernel reaches, so it sees the same neighbours
//   and borders as the whole-image call;
// - the background sums are added in the fixed order of px::RowSums.

namespace skyloom {

namespace {

// Rows per strip: the unit of parallel work and of one blur call.
constexpr int strip_rows = 64;
// Half the width of the blur kernel: GaussianBlur derives 11 taps from sigma 1.2 on float data.
constexpr int halo = 5;
constexpr double blur_sigma = 1.2;
// Pixels per chunk within a strip; the stages run chunk by chunk so that the
// star-free layer and its masks stay in cache.
constexpr int chunk_pixels = 8192;
// Histogram slots: groups of strips, each counted into a table of its own.
constexpr int max_slots = 16;
constexpr std::size_t buckets = std::size_t{1} << 16;

int strip_count(int rows) { return (rows + strip_rows - 1) / strip_rows; }
int chunk_rows(int cols) { return std::clamp(chunk_pixels / cols, 1, strip_rows); }

// Per-thread scratch, kept from run to run.
struct Scratch {
    std::vector<float> core, mask, zeros, sl, st, hsv, y, w, aux;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

float* grow(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

const float* zero_row(Scratch& sc, int cols) {
    if (sc.zeros.size() < static_cast<std::size_t>(cols)) sc.zeros.assign(static_cast<std::size_t>(cols), 0.0f);
    return sc.zeros.data();
}

// Runs body(slot, first_strip, end_strip) for groups of strips in parallel.
template <class F>
void for_slots(int strips, int slots, F&& body) {
    cv::parallel_for_(
        cv::Range(0, slots),
        [&](const cv::Range& r) {
            for (int g = r.start; g < r.end; ++g) {
                const int s0 = static_cast<int>(static_cast<long long>(strips) * g / slots);
                const int s1 = static_cast<int>(static_cast<long long>(strips) * (g + 1) / slots);
                body(g, s0, s1);
            }
        },
        slots);
}

template <class F>
void for_strips(int strips, F&& body) {
    cv::parallel_for_(
        cv::Range(0, strips),
        [&](const cv::Range& r) {
            for (int s = r.start; s < r.end; ++s) body(s);
        },
        strips);
}

// ---- the percentile

struct Level1 {
    std::vector<std::uint32_t> counts;  // slots x buckets
    std::vector<std::size_t> counted;   // per slot
    int slots = 0;
};

// Rank `rank` of the sorted samples: the bucket holding it and its rank among
// the bucket's samples.
struct Place {
    std::uint32_t bucket;
    std::uint64_t within;
};

Place locate(const std::vector<std::uint64_t>& total, std::uint64_t rank) {
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        if (below + total[b] > rank) return {static_cast<std::uint32_t>(b), rank - below};
        below += total[b];
    }
    throw std::logic_error("star_threshold: rank beyond the histogram");
}

std::uint32_t low_half(const std::vector<std::uint32_t>& counts, int slots, std::size_t which, std::uint64_t within) {
    std::uint64_t below = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
        std::uint64_t c = 0;
        for (int g = 0; g < slots; ++g) c += counts[(static_cast<std::size_t>(g) * 2 + which) * buckets + k];
        if (below + c > within) return static_cast<std::uint32_t>(k);
        below += c;
    }
    throw std::logic_error("star_threshold: rank beyond the bucket");
}

// The percentile from the histogram of y's high key halves: the two order
// statistics are found exactly by counting the low halves inside their buckets.
double select_threshold(const Mask& y, const Level1& h) {
    std::uint64_t n = 0;
    for (const std::size_t c : h.counted) n += c;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();

    std::vector<std::uint64_t> total(buckets, 0);
    for (int g = 0; g < h.slots; ++g) {
        const std::uint32_t* c = h.counts.data() + static_cast<std::size_t>(g) * buckets;
        for (std::size_t b = 0; b < buckets; ++b) total[b] += c[b];
    }

    const double p = 0.9985 * static_cast<double>(n - 1);
    const std::uint64_t i = static_cast<std::uint64_t>(std::floor(p));
    const bool last = i == n - 1;
    const Place at_i = locate(total, i);
    const Place at_i1 = last ? at_i : locate(total, i + 1);

    const int rows = y.rows, cols = y.cols;
    const int strips = strip_count(rows);
    const int slots = std::min(4, strips);
    std::vector<std::uint32_t> low(static_cast<std::size_t>(slots) * 2 * buckets, 0);
    for_slots(strips, slots, [&](int g, int s0, int s1) {
        std::uint32_t* low0 = low.data() + static_cast<std::size_t>(g) * 2 * buckets;
        std::uint32_t* low1 = low0 + buckets;
        for (int r = s0 * strip_rows; r < std::min(rows, s1 * strip_rows); ++r)
            kernels::histogram_low(y.ptr<float>(r), cols, at_i.bucket, at_i1.bucket, low0, low1);
    });

    auto value = [&](const Place& at) {
        const std::size_t which = at.bucket == at_i.bucket ? 0 : 1;
        const std::uint32_t key = (at.bucket << 16) | low_half(low, slots, which, at.within);
        return static_cast<double>(kernels::from_order_key(key));
    };
    const double si = value(at_i);
    if (last) return si;
    const double si1 = value(at_i1);
    return si + (p - static_cast<double>(i)) * (si1 - si);
}

Level1 level1_for(int rows) {
    Level1 h;
    h.slots = std::min(max_slots, strip_count(rows));
    h.counts.assign(static_cast<std::size_t>(h.slots) * buckets, 0);
    h.counted.assign(static_cast<std::size_t>(h.slots), 0);
    return h;
}

// Writes the luminance of img into y and returns the star threshold.
double threshold_pass(const WorkingImage& img, Mask& y) {
    const int rows = img.rows, cols = img.cols;
    const int strips = strip_count(rows);
    const int step = chunk_rows(cols);
    Level1 h = level1_for(rows);
    for_slots(strips, h.slots, [&](int g, int s0, int s1) {
        std::uint32_t* counts = h.counts.data() + static_cast<std::size_t>(g) * buckets;
        const int end = std::min(rows, s1 * strip_rows);
        for (int a = s0 * strip_rows; a < end; a += step) {
            const int b = std::min(end, a + step);
            cv::Mat dst = y.rowRange(a, b);
            cv::cvtColor(img.rowRange(a, b), dst, cv::COLOR_BGR2GRAY);
            for (int r = a; r < b; ++r) h.counted[static_cast<std::size_t>(g)] += kernels::histogram_high(y.ptr<float>(r), cols, counts);
        }
    });
    return select_threshold(y, h);
}

// ---- the star mask

// The blurred cores of rows [r0, r1) into dst, from the luminance y and the threshold t.
void blur_strip(const Mask& y, double t, int r0, int r1, cv::Mat& dst) {
    Scratch& sc = scratch();
    const int rows = y.rows, cols = y.cols;
    const int c0 = std::max(0, r0 - halo), c1 = std::min(rows, r1 + halo);
    float* core = grow(sc.core, static_cast<std::size_t>(c1 - c0) * static_cast<std::size_t>(cols));
    bool any = false;
    for (int r = c0; r < c1; ++r) any |= kernels::cores(y.ptr<float>(r), cols, t, core + static_cast<std::size_t>(r - c0) * cols);
    if (!any) {
        // The blur of zeros: every sum of zero products is +0.
        dst.setTo(0.0f);
        return;
    }
    const cv::Mat all(c1 - c0, cols, CV_32F, core);
    // A strip is part of a taller core image, so GaussianBlur does not apply
    // its shortcut for a single column, which the whole-image call does.
    const cv::Size ksize(cols == 1 ? 1 : 0, rows == 1 ? 1 : 0);
    cv::GaussianBlur(all.rowRange(r0 - c0, r1 - c0), dst, ksize, blur_sigma, 0.0, cv::BORDER_REFLECT_101);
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
// layer in sl; y and w end up holding scratch.
void run_stages(const Plan& p, float* sl, int nrows, int cols, Scratch& sc) {
    const int n = nrows * cols;
    const std::size_t un = static_cast<std::size_t>(n);
    cv::Mat slm(nrows, cols, CV_32FC3, sl);
    float* y = grow(sc.y, un);
    float* w = grow(sc.w, un);
    cv::Mat ym(nrows, cols, CV_32F, y);

    if (p.color) {
        cv::cvtColor(slm, ym, cv::COLOR_BGR2GRAY);
        kernels::band_weights(p.color_band, y, w, n);
        kernels::shift_colors(sl, w, n, p.color_k);
    }
    if (p.curve) {
        cv::cvtColor(slm, ym, cv::COLOR_BGR2GRAY);
        kernels::band_weights(p.curve_band, y, w, n);
        if (p.curve_mode == curve_master) {
            kernels::curve_master(sl, w, n, p.curve_k.contrast);
        } else if (p.curve_mode == curve_lum) {
            float* ratio = grow(sc.aux, un);
            kernels::lum_ratios(y, ratio, n, p.curve_k.inv_gamma);
            kernels::curve_lum(sl, ratio, w, n);
        } else {
            const int target = px::curve_channel(p.curve_mode);
            float* curved = grow(sc.aux, un);
            kernels::channel_curves(sl, target, curved, n, p.curve_k.inv_gamma);
            kernels::curve_channel(sl, target, curved, w, n);
        }
    }
    if (p.sat) {
        float* hsv = grow(sc.hsv, 3 * un);
        cv::Mat hm(nrows, cols, CV_32FC3, hsv);
        cv::cvtColor(slm, hm, cv::COLOR_BGR2HSV);
        cv::cvtColor(slm, ym, cv::COLOR_BGR2GRAY);
        kernels::band_weights(p.sat_band, y, w, n);
        kernels::scale_saturations(hsv, w, n, p.sat_factor);
        cv::cvtColor(hm, slm, cv::COLOR_HSV2BGR);
    }
}

struct Run {
    const WorkingImage& img;
    const Plan& plan;
    bool protect;
    bool desat;
    const Mask& y;  // luminance of img, when protect
    double t;
    WorkingImage& out;
    Mask& mask;  // the whole star mask, kept for the second pass (bg with protect)
    std::vector<px::RowSums>& sums;
};

// Star mask rows [r0, r1) for strip s: blurred here, or zeros without protection.
// Returns the first row; rows are cols apart, or 0 apart for the zero row.
const float* strip_mask(const Run& run, int r0, int r1, Scratch& sc, std::size_t& step) {
    const int cols = run.img.cols;
    if (!run.protect) {
        step = 0;
        return zero_row(sc, cols);
    }
    step = static_cast<std::size_t>(cols);
    float* m = run.mask.empty() ? grow(sc.mask, static_cast<std::size_t>(r1 - r0) * step) : run.mask.ptr<float>(r0);
    cv::Mat dst(r1 - r0, cols, CV_32F, m);
    blur_strip(run.y, run.t, r0, r1, dst);
    return m;
}

void stage_strip(const Run& run, int s) {
    Scratch& sc = scratch();
    const int rows = run.img.rows, cols = run.img.cols;
    const int r0 = s * strip_rows, r1 = std::min(rows, r0 + strip_rows);
    std::size_t mstep = 0;
    const float* mask = strip_mask(run, r0, r1, sc, mstep);
    const bool keep_stars = run.desat && !run.plan.bg;
    const std::size_t row3 = 3 * static_cast<std::size_t>(cols);

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const int n = (b - a) * cols;
        const std::size_t un = static_cast<std::size_t>(n);
        float* sl = grow(sc.sl, 3 * un);
        float* st = keep_stars ? grow(sc.st, 3 * un) : nullptr;
        for (int r = a; r < b; ++r) {
            const float* x = run.img.ptr<float>(r);
            const float* m = mask + static_cast<std::size_t>(r - r0) * mstep;
            const std::size_t at = static_cast<std::size_t>(r - a) * row3;
            if (st) kernels::split(x, m, sl + at, st + at, cols);
            else kernels::starless(x, m, sl + at, cols);
        }
        run_stages(run.plan, sl, b - a, cols, sc);

        float* y = grow(sc.y, un);
        cv::Mat ym(b - a, cols, CV_32F, y);
        if (run.plan.bg) {
            // The layer waits in the result for the means of the whole image.
            cv::cvtColor(cv::Mat(b - a, cols, CV_32FC3, sl), ym, cv::COLOR_BGR2GRAY);
            float* dark = grow(sc.w, un);
            kernels::darkness_weights(y, dark, n);
            for (int r = a; r < b; ++r) {
                const std::size_t at = static_cast<std::size_t>(r - a) * row3;
                run.sums[static_cast<std::size_t>(r)] = px::background_row_sums(sl + at, dark + at / 3, cols);
                std::memcpy(run.out.ptr<float>(r), sl + at, row3 * sizeof(float));
            }
        } else if (st) {
            cv::cvtColor(cv::Mat(b - a, cols, CV_32FC3, st), ym, cv::COLOR_BGR2GRAY);
            kernels::greys(st, y, n);
            for (int r = a; r < b; ++r) {
                const std::size_t at = static_cast<std::size_t>(r - a) * row3;
                kernels::recombine(sl + at, st + at, run.out.ptr<float>(r), cols);
            }
        } else {
            for (int r = a; r < b; ++r) {
                const std::size_t at = static_cast<std::size_t>(r - a) * row3;
                kernels::recombine_split(sl + at, run.img.ptr<float>(r), mask + static_cast<std::size_t>(r - r0) * mstep,
                                         run.out.ptr<float>(r), cols);
            }
        }
    }
}

// Background neutralisation of the layer held in the result, then the stars.
void finish_strip(const Run& run, const px::BackgroundOffsets& off, int s) {
    Scratch& sc = scratch();
    const int rows = run.img.rows, cols = run.img.cols;
    const int r0 = s * strip_rows, r1 = std::min(rows, r0 + strip_rows);
    const std::size_t mstep = run.protect ? static_cast<std::size_t>(cols) : 0;
    const float* mask = run.protect ? run.mask.ptr<float>(r0) : zero_row(sc, cols);
    const std::size_t row3 = 3 * static_cast<std::size_t>(cols);

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const int n = (b - a) * cols;
        const std::size_t un = static_cast<std::size_t>(n);
        float* o = run.out.ptr<float>(a);
        float* y = grow(sc.y, un);
        float* dark = grow(sc.w, un);
        cv::Mat ym(b - a, cols, CV_32F, y);
        cv::cvtColor(run.out.rowRange(a, b), ym, cv::COLOR_BGR2GRAY);
        kernels::darkness_weights(y, dark, n);
        kernels::neutralise(o, dark, n, off, run.plan.strength);

        if (run.desat) {
            float* st = grow(sc.st, 3 * un);
            for (int r = a; r < b; ++r)
                kernels::stars(run.img.ptr<float>(r), mask + static_cast<std::size_t>(r - r0) * mstep,
                               st + static_cast<std::size_t>(r - a) * row3, cols);
            cv::cvtColor(cv::Mat(b - a, cols, CV_32FC3, st), ym, cv::COLOR_BGR2GRAY);
            kernels::greys(st, y, n);
            kernels::recombine_in_place(o, st, n);
        } else {
            for (int r = a; r < b; ++r)
                kernels::recombine_split_in_place(run.out.ptr<float>(r), run.img.ptr<float>(r),
                                                  mask + static_cast<std::size_t>(r - r0) * mstep, cols);
        }
    }
}

}  // namespace

double star_threshold(const Mask& y) {
    CV_Assert(y.type() == CV_32F);
    if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
    const int rows = y.rows, cols = y.cols;
    Level1 h = level1_for(rows);
    for_slots(strip_count(rows), h.slots, [&](int g, int s0, int s1) {
        std::uint32_t* counts = h.counts.data() + static_cast<std::size_t>(g) * buckets;
        for (int r = s0 * strip_rows; r < std::min(rows, s1 * strip_rows); ++r)
            h.counted[static_cast<std::size_t>(g)] += kernels::histogram_high(y.ptr<float>(r), cols, counts);
    });
    return select_threshold(y, h);
}

Mask get_star_mask(const WorkingImage& img) {
    if (img.empty() || img.type() != CV_32FC3) return staged::get_star_mask(img);
    const int rows = img.rows, cols = img.cols;
    Mask y = pool::make(rows, cols, CV_32F);
    const double t = threshold_pass(img, y);
    Mask m = pool::make(rows, cols, CV_32F);
    for_strips(strip_count(rows), [&](int s) {
        const int r0 = s * strip_rows, r1 = std::min(rows, r0 + strip_rows);
        cv::Mat dst = m.rowRange(r0, r1);
        blur_strip(y, t, r0, r1, dst);
    });
    return m;
}

WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter) {
    require_working_image(img, "process");
    const int rows = img.rows, cols = img.cols;

    Mask y;
    double t = std::numeric_limits<double>::quiet_NaN();
    if (settings.star_protect) {
        y = pool::make(rows, cols, CV_32F);
        t = threshold_pass(img, y);
    }
    const Plan plan = plan_stages(settings, reporter);

    WorkingImage out = pool::make(rows, cols, CV_32FC3);
    Mask mask;
    if (plan.bg && settings.star_protect) mask = pool::make(rows, cols, CV_32F);
    std::vector<px::RowSums> sums(plan.bg ? static_cast<std::size_t>(rows) : 0);
    const Run run{img, plan, settings.star_protect, settings.desat_stars, y, t, out, mask, sums};

    const int strips = strip_count(rows);
    for_strips(strips, [&](int s) { stage_strip(run, s); });
    if (plan.bg) {
        px::BackgroundSums total;
        for (const px::RowSums& r : sums) total.add_row(r);
        const px::BackgroundOffsets off = px::background_offsets(total);
        for_strips(strips, [&](int s) { finish_strip(run, off, s); });
    }
    return out;
}

}  // namespace skyloom
