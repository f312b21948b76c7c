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

struct Probes {
    std::vector<cv::Mat> rows, y;  // 1 x n CV_32FC3, and what cvtColor gives
};

// Rows of random samples in and around 0-1, with awkward ones among them.
Probes probes(const std::vector<int>& lengths) {
    cv::RNG rng(0x5eed);
    const float awkward[] = {0.0f, -0.0f, 1.0f, 0.5f, 1e-30f, -1e-30f, 3e38f, -3e38f, 1.0000001f, 0.99999994f,
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    // One allocation for all: thousands of small ones cost more than the fit.
    int total = 0;
    for (const int n : lengths) total += n;
    cv::Mat store(1, total, CV_32FC3), luminance(1, total, CV_32F);
    Probes out;
    int k = 0, at = 0;
    for (const int n : lengths) {
        cv::Mat row = store.colRange(at, at + n), y = luminance.colRange(at, at + n);
        at += n;
        rng.fill(row, cv::RNG::UNIFORM, -0.3, 1.3);
        auto* v = row.ptr<float>();
        for (int i = 0; i < 3 * n; i += 29) v[i] = awkward[(k++) % (sizeof awkward / sizeof awkward[0])];
        cv::cvtColor(row, y, cv::COLOR_BGR2GRAY);
        out.rows.push_back(row);
        out.y.push_back(y);
    }
    return out;
}

Model find() {
    const std::vector<int> lengths = fit::probe_lengths({.ones = 200, .shorts = 8, .longs = 2});
    const Probes ps = probes(lengths);
    return fit::search(candidates(), lengths, [&](const Formula& f, int k, int x) {
        const auto i = static_cast<std::size_t>(k);
        return same(of_pixel(f, ps.rows[i].ptr<float>() + 3 * x), ps.y[i].ptr<float>()[x]);
    });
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
