#include "luma.hpp"

#include "image.hpp"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace skyloom::luma {

namespace {

// Equal bits, or both not a number: which NaN comes out never reaches a
// result (the pipeline ends every NaN as the same quiet NaN).
bool same(float a, float b) { return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<Formula> candidates() {
    std::vector<Formula> all;
    const std::uint8_t orders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    for (const auto& o : orders)
        for (const bool f2 : {true, false})
            for (const bool f3 : {true, false}) all.push_back({o[0], o[1], o[2], f2, f3});
    return all;
}

struct Probe {
    cv::Mat row;  // 1 x n, CV_32FC3
    cv::Mat y;    // what cvtColor gives
};

std::vector<Probe> probes() {
    cv::RNG rng(0x5eed);
    std::vector<int> lengths;
    for (int n = 1; n <= 300; ++n) lengths.push_back(n);
    for (const int n : {1001, 4099, 6000})
        lengths.push_back(n);
    const float awkward[] = {0.0f, -0.0f, 1.0f, 0.5f, 1e-30f, -1e-30f, 3e38f, -3e38f, 1.0000001f, 0.99999994f,
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    std::vector<Probe> out;
    int k = 0;
    for (const int n : lengths) {
        for (int copy = 0; copy < (n == 1 ? 200 : n < 20 ? 8 : 2); ++copy) {
            Probe p;
            p.row.create(1, n, CV_32FC3);
            rng.fill(p.row, cv::RNG::UNIFORM, -0.3, 1.3);
            auto* v = p.row.ptr<float>();
            for (int i = 0; i < 3 * n; i += 29) v[i] = awkward[(k++) % (sizeof awkward / sizeof awkward[0])];
            cv::cvtColor(p.row, p.y, cv::COLOR_BGR2GRAY);
            out.push_back(std::move(p));
        }
    }
    return out;
}

bool fits_all(const Formula& f, const std::vector<Probe>& ps, bool body_part, int margin) {
    for (const Probe& p : ps) {
        const int n = p.row.cols;
        const int from = body_part ? 0 : n - 1, to = body_part ? n - margin : n;
        if (!body_part && n != 1) continue;
        const float* v = p.row.ptr<float>();
        const float* y = p.y.ptr<float>();
        for (int i = std::max(0, from); i < to; ++i)
            if (!same(of_pixel(f, v + 3 * i), y[i])) return false;
    }
    return true;
}

bool predicts(const Model& m, const std::vector<Probe>& ps) {
    for (const Probe& p : ps) {
        const int n = p.row.cols, body_end = n - n % m.lanes;
        const float* v = p.row.ptr<float>();
        const float* y = p.y.ptr<float>();
        for (int i = 0; i < n; ++i)
            if (!same(of_pixel(i < body_end ? m.body : m.tail, v + 3 * i), y[i])) return false;
    }
    return true;
}

Model find() {
    const std::vector<Probe> ps = probes();
    const std::vector<Formula> all = candidates();
    // Far from the end of a long row every pixel is in a block, whatever the
    // block size; a row of one pixel is all tail unless blocks are one pixel.
    constexpr int max_lanes = 64;
    for (const Formula& body : all) {
        if (!fits_all(body, ps, true, max_lanes)) continue;
        for (const Formula& tail : all) {
            if (!fits_all(tail, ps, false, 0)) continue;
            for (const int lanes : {1, 2, 4, 8, 16, 32, 64}) {
                Model m{true, lanes, body, tail};
                if (predicts(m, ps)) return m;
            }
        }
    }
    return Model{};
}

std::atomic<bool> off{false};

}  // namespace

const Model& model() {
    static const Model m = find();
    static const Model none{};
    return off.load(std::memory_order_relaxed) ? none : m;
}

void set_disabled(bool d) { off.store(d, std::memory_order_relaxed); }

}  // namespace skyloom::luma
