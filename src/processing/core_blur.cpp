#include "core_blur.hpp"

#include "clones.hpp"
#include "constants.hpp"
#include "fit.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace skyloom::core_blur {

namespace {

constexpr int taps = star_blur_taps;
constexpr int half = star_blur_half_width;
constexpr double sigma = star_blur_sigma;

// How the vertical pass combines the eleven rows at a column.
enum Variant : std::uint8_t {
    pairs_fused,     // s = k5 R0, then s = fma(k[5+i], R[+i] + R[-i], s)
    pairs_separate,  // the same with a rounded product and a sum
    taps_fused,      // s = k0 R[-5], then s = fma(k[i], R[i-5], s)
    taps_separate,
    variants
};

// Reflect-101 for an index at most one kernel half-width outside 0 .. n-1, n > 5.
inline int reflect(int i, int n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; }

}  // namespace

class Model {
public:
    float k[taps];
    // Runs of columns: run i ends at run_end[i] and takes run_variant[i].
    std::vector<int> run_end;
    std::vector<std::uint8_t> run_variant;
};

namespace {

// The kernel, from GaussianBlur of one core in a single row (where the
// vertical pass is the identity).
bool find_kernel(float* k) {
    cv::Mat impulse = cv::Mat::zeros(1, 2 * taps - 1, CV_32F);
    impulse.at<float>(0, taps - 1) = 1.0f;
    cv::Mat r;
    cv::GaussianBlur(impulse, r, cv::Size(0, 0), sigma, 0.0, cv::BORDER_REFLECT_101);
    for (int j = 0; j < taps; ++j) k[j] = r.at<float>(0, taps - 1 + half - j);
    for (int j = 0; j < taps; ++j)
        if (!(k[j] > 0.0f) || k[j] != k[taps - 1 - j]) return false;
    for (int x = 0; x < 2 * taps - 1; ++x)
        if ((x < half + 0 || x > taps - 1 + half) && r.at<float>(0, x) != 0.0f) return false;
    return true;
}

// The horizontal pass of one row of cores at columns [x0, x1): taps added in
// order, as GaussianBlur adds them (checked when the model is made).
void horizontal(const float* k, const std::uint8_t* bits, int cols, int x0, int x1, float* out) {
    for (int x = x0; x < x1; ++x) {
        float s = 0.0f;
        if (x >= half && x + half < cols) {
            for (int j = 0; j < taps; ++j) s = s + k[j] * static_cast<float>(bits[x + j - half]);
        } else {
            for (int j = 0; j < taps; ++j) s = s + k[j] * static_cast<float>(bits[reflect(x + j - half, cols)]);
        }
        out[x] = s;
    }
}

[[gnu::always_inline]] inline void vertical_run(Variant v, const float* k, const float* const* p, float* out, int x0, int x1) {
    const float* m5 = p[0];
    const float* m4 = p[1];
    const float* m3 = p[2];
    const float* m2 = p[3];
    const float* m1 = p[4];
    const float* c = p[5];
    const float* p1 = p[6];
    const float* p2 = p[7];
    const float* p3 = p[8];
    const float* p4 = p[9];
    const float* p5 = p[10];
    switch (v) {
    case pairs_fused:
        for (int x = x0; x < x1; ++x) {
            float s = k[5] * c[x];
            s = std::fma(k[6], p1[x] + m1[x], s);
            s = std::fma(k[7], p2[x] + m2[x], s);
            s = std::fma(k[8], p3[x] + m3[x], s);
            s = std::fma(k[9], p4[x] + m4[x], s);
            s = std::fma(k[10], p5[x] + m5[x], s);
            out[x] = s;
        }
        return;
    case pairs_separate:
        for (int x = x0; x < x1; ++x) {
            float s = k[5] * c[x];
            s = s + k[6] * (p1[x] + m1[x]);
            s = s + k[7] * (p2[x] + m2[x]);
            s = s + k[8] * (p3[x] + m3[x]);
            s = s + k[9] * (p4[x] + m4[x]);
            s = s + k[10] * (p5[x] + m5[x]);
            out[x] = s;
        }
        return;
    case taps_fused:
        for (int x = x0; x < x1; ++x) {
            float s = k[0] * m5[x];
            s = std::fma(k[1], m4[x], s);
            s = std::fma(k[2], m3[x], s);
            s = std::fma(k[3], m2[x], s);
            s = std::fma(k[4], m1[x], s);
            s = std::fma(k[5], c[x], s);
            s = std::fma(k[6], p1[x], s);
            s = std::fma(k[7], p2[x], s);
            s = std::fma(k[8], p3[x], s);
            s = std::fma(k[9], p4[x], s);
            s = std::fma(k[10], p5[x], s);
            out[x] = s;
        }
        return;
    default:
        for (int x = x0; x < x1; ++x) {
            float s = k[0] * m5[x];
            s = s + k[1] * m4[x];
            s = s + k[2] * m3[x];
            s = s + k[3] * m2[x];
            s = s + k[4] * m1[x];
            s = s + k[5] * c[x];
            s = s + k[6] * p1[x];
            s = s + k[7] * p2[x];
            s = s + k[8] * p3[x];
            s = s + k[9] * p4[x];
            s = s + k[10] * p5[x];
            out[x] = s;
        }
        return;
    }
}

struct Span {
    int x0, x1;
};

// The vertical pass of one row over the given columns; p are its eleven source rows.
SKYLOOM_CLONES void vertical_row(const Model& m, const float* const* p, float* out, const Span* spans, std::size_t count) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (int x = spans[i].x0; x < spans[i].x1;) {
            while (m.run_end[run] <= x) ++run;
            const int e = std::min(spans[i].x1, m.run_end[run]);
            vertical_run(static_cast<Variant>(m.run_variant[run]), m.k, p, out, x, e);
            x = e;
        }
}

// Sorts and joins spans that overlap or lie closer than `gap`.
void merge_into(std::vector<Span>& spans, int gap) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
    std::size_t out = 0;
    for (const Span& s : spans) {
        if (out > 0 && s.x0 <= spans[out - 1].x1 + gap) spans[out - 1].x1 = std::max(spans[out - 1].x1, s.x1);
        else spans[out++] = s;
    }
    spans.resize(out);
}

// Scratch of one thread, kept from call to call. `h` and `bits` are all zero
// between calls.
struct Workspace {
    std::vector<float> h;  // horizontal pass of the rows the strip reads
    std::vector<std::uint8_t> bits;
    std::vector<std::vector<Span>> row_spans;
    std::vector<Span> out_spans;
};

Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

void run_blur(const Model& m, const Core* first, const Core* last, int rows, int cols, int r0, int r1, float* dst,
              std::size_t step, std::vector<Written>& written) {
    const int h0 = std::max(0, r0 - half), h1 = std::min(rows, r1 + half);
    const Core* lo = std::lower_bound(first, last, h0, [](const Core& c, int row) { return c.row < row; });
    const Core* hi = std::lower_bound(lo, last, h1, [](const Core& c, int row) { return c.row < row; });
    if (lo == hi) return;

    Workspace& w = workspace();
    const std::size_t ucols = static_cast<std::size_t>(cols);
    const std::size_t need = static_cast<std::size_t>(h1 - h0) * ucols;
    if (w.h.size() < need) w.h.resize(need, 0.0f);
    if (w.bits.size() < ucols) w.bits.resize(ucols, 0);
    if (w.row_spans.size() < static_cast<std::size_t>(h1 - h0)) w.row_spans.resize(static_cast<std::size_t>(h1 - h0));
    for (int y = h0; y < h1; ++y) w.row_spans[static_cast<std::size_t>(y - h0)].clear();

    for (const Core* c = lo; c != hi;) {
        const int y = c->row;
        const Core* end = c;
        while (end != hi && end->row == y) ++end;
        std::vector<Span>& spans = w.row_spans[static_cast<std::size_t>(y - h0)];
        for (const Core* q = c; q != end; ++q) {
            w.bits[static_cast<std::size_t>(q->col)] = 1;
            spans.push_back({std::max(0, q->col - half), std::min(cols, q->col + half + 1)});
        }
        merge_into(spans, 0);
        float* h = w.h.data() + static_cast<std::size_t>(y - h0) * ucols;
        for (const Span& s : spans) horizontal(m.k, w.bits.data(), cols, s.x0, s.x1, h);
        for (const Core* q = c; q != end; ++q) w.bits[static_cast<std::size_t>(q->col)] = 0;
        c = end;
    }

    // Output rows go in blocks that share one set of columns to compute: the
    // columns near a core in any row the block reads. Outside them the blur is
    // +0, which dst already holds.
    constexpr int block = 4;
    const float* p[taps];
    for (int y0 = r0; y0 < r1; y0 += block) {
        const int y1 = std::min(r1, y0 + block);
        w.out_spans.clear();
        for (int yy = std::max(h0, y0 - half); yy < std::min(h1, y1 + half); ++yy) {
            const std::vector<Span>& spans = w.row_spans[static_cast<std::size_t>(yy - h0)];
            w.out_spans.insert(w.out_spans.end(), spans.begin(), spans.end());
        }
        if (w.out_spans.empty()) continue;
        // Close spans are joined: a few pixels more to compute, fewer loops.
        merge_into(w.out_spans, 16);
        for (int y = y0; y < y1; ++y) {
            for (int d = -half; d <= half; ++d)
                p[d + half] = w.h.data() + static_cast<std::size_t>(reflect(y + d, rows) - h0) * ucols;
            vertical_row(m, p, dst + static_cast<std::size_t>(y - r0) * step, w.out_spans.data(), w.out_spans.size());
            for (const Span& sp : w.out_spans) written.push_back({y - r0, sp.x0, sp.x1});
        }
    }

    for (int y = h0; y < h1; ++y) {
        float* h = w.h.data() + static_cast<std::size_t>(y - h0) * ucols;
        for (const Span& s : w.row_spans[static_cast<std::size_t>(y - h0)])
            std::memset(h + s.x0, 0, sizeof(float) * static_cast<std::size_t>(s.x1 - s.x0));
    }
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// 1 where a uniform sample falls in the top `density` of [0, 1), else 0.
cv::Mat random_cores(int rows, int cols, double density, cv::RNG& rng) {
    cv::Mat u(rows, cols, CV_32F), c;
    rng.fill(u, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::threshold(u, c, 1.0 - density, 1.0, cv::THRESH_BINARY);
    return c;
}

std::vector<Core> cores_of(const cv::Mat& c) {
    std::vector<Core> out;
    for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.cols; ++x)
            if (c.at<float>(y, x) != 0.0f) out.push_back({y, x});
    return out;
}

// GaussianBlur's arithmetic, whatever the width: the kernel, and how the
// vertical pass combines its rows in the vector body and at the end of a row.
struct Arithmetic {
    bool usable = false;
    float k[taps];
    fit::Fit<Variant> vertical;
};

// The vertical pass fitted on images of random cores, each output row a
// probe row: of every width from the kernel's to a little more than the
// widest vector, enough for every row shape to show.
Arithmetic fit_arithmetic() {
    Arithmetic a;
    if (!find_kernel(a.k)) return a;
    constexpr int probe_rows = taps;
    cv::RNG rng(7919);
    struct Image {
        cv::Mat h, expected;  // the horizontal pass, and GaussianBlur's result
    };
    std::vector<Image> images;
    std::vector<int> lengths;
    std::vector<std::uint8_t> bits;
    for (const int cols : fit::probe_lengths({.shortest = taps, .longest = fit::max_lanes + 32, .wide = false})) {
        const cv::Mat core = random_cores(probe_rows, cols, images.size() % 2 ? 0.2 : 0.5, rng);
        Image im{cv::Mat(probe_rows, cols, CV_32F), {}};
        cv::GaussianBlur(core, im.expected, cv::Size(0, 0), sigma, 0.0, cv::BORDER_REFLECT_101);
        bits.resize(static_cast<std::size_t>(cols));
        for (int y = 0; y < probe_rows; ++y) {
            for (int x = 0; x < cols; ++x) bits[static_cast<std::size_t>(x)] = core.at<float>(y, x) != 0.0f;
            horizontal(a.k, bits.data(), cols, 0, cols, im.h.ptr<float>(y));
        }
        images.push_back(im);
        lengths.insert(lengths.end(), probe_rows, cols);
    }
    // The search asks pixel after pixel of one row by one variant: the row is
    // computed whole, as the pipeline computes it, when first asked.
    std::vector<float> row;
    int row_k = -1;
    Variant row_v = variants;
    auto fits = [&](Variant v, int k, int x) {
        const Image& im = images[static_cast<std::size_t>(k / probe_rows)];
        const int y = k % probe_rows;
        if (k != row_k || v != row_v) {
            const float* p[taps];
            for (int d = -half; d <= half; ++d) p[d + half] = im.h.ptr<float>(reflect(y + d, probe_rows));
            row.resize(static_cast<std::size_t>(im.h.cols));
            vertical_run(v, a.k, p, row.data(), 0, im.h.cols);
            row_k = k, row_v = v;
        }
        return same(row[static_cast<std::size_t>(x)], im.expected.at<float>(y, x));
    };
    a.vertical = fit::search(std::vector<Variant>{pairs_fused, pairs_separate, taps_fused, taps_separate}, lengths, fits);
    a.usable = a.vertical.usable;
    return a;
}

const Arithmetic& arithmetic() {
    static const Arithmetic a = fit_arithmetic();
    return a;
}

// The model for one width, checked against GaussianBlur on an image of that
// width: on random cores, and on lone cores at every border and corner.
std::shared_ptr<const Model> model_of_width(int cols) {
    const Arithmetic& a = arithmetic();
    if (!a.usable) return nullptr;
    auto m = std::make_shared<Model>();
    std::copy(std::begin(a.k), std::end(a.k), m->k);
    const int body_end = a.vertical.body_end(cols);
    for (const auto& [end, v] : {std::pair{body_end, a.vertical.body}, std::pair{cols, a.vertical.tail}}) {
        if (end == (m->run_end.empty() ? 0 : m->run_end.back())) continue;
        if (!m->run_variant.empty() && m->run_variant.back() == v) m->run_end.back() = end;
        else m->run_end.push_back(end), m->run_variant.push_back(v);
    }

    constexpr int probe_rows = 24;
    cv::RNG rng(static_cast<std::uint64_t>(cols) * 7919u + 17u);
    cv::Mat lone = cv::Mat::zeros(probe_rows, cols, CV_32F);
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(cols - 1, 0), cv::Point(0, probe_rows - 1),
                               cv::Point(cols - 1, probe_rows - 1), cv::Point(cols / 2, 1), cv::Point(1, probe_rows / 2),
                               cv::Point(cols - 2, probe_rows / 2), cv::Point(cols / 3, probe_rows - 2)})
        lone.at<float>(at) = 1.0f;
    for (const cv::Mat& core : {random_cores(probe_rows, cols, 0.2, rng), lone}) {
        cv::Mat expected;
        cv::GaussianBlur(core, expected, cv::Size(0, 0), sigma, 0.0, cv::BORDER_REFLECT_101);
        const std::vector<Core> list = cores_of(core);
        cv::Mat got = cv::Mat::zeros(probe_rows, cols, CV_32F);
        std::vector<Written> written;
        for (int r0 = 0; r0 < probe_rows; r0 += 7)
            run_blur(*m, list.data(), list.data() + list.size(), probe_rows, cols, r0, std::min(probe_rows, r0 + 7),
                     got.ptr<float>(r0), static_cast<std::size_t>(cols), written);
        for (int y = 0; y < probe_rows; ++y)
            if (std::memcmp(got.ptr(y), expected.ptr(y), sizeof(float) * static_cast<std::size_t>(cols)) != 0) {
                const fit::Fallback blur[] = {{name, true}};
                fit::say_once(blur);
                return nullptr;
            }
    }
    return m;
}

std::atomic<bool> off{false};

}  // namespace

std::shared_ptr<const Model> model_for(int rows, int cols) {
    if (off.load(std::memory_order_relaxed) || rows < taps || cols < taps) return nullptr;
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<const Model>> by_width;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = by_width.find(cols);
    if (it == by_width.end()) it = by_width.emplace(cols, model_of_width(cols)).first;
    return it->second;
}

void blur(const Model& model, const Core* first, const Core* last, int rows, int cols, int r0, int r1, float* dst,
          std::size_t step, std::vector<Written>& written) {
    run_blur(model, first, last, rows, cols, r0, r1, dst, step, written);
}

bool usable() { return !off.load(std::memory_order_relaxed) && arithmetic().usable; }

void set_disabled(bool disabled) { off.store(disabled, std::memory_order_relaxed); }

}  // namespace skyloom::core_blur
