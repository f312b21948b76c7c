#include "hsv.hpp"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <vector>

namespace skyloom::hsv {

namespace {

bool same(const float* a, const float* b) { return std::memcmp(a, b, 3 * sizeof(float)) == 0; }

struct Probe {
    cv::Mat bgr, hsv;     // a row and what cvtColor makes of it
    cv::Mat scaled, back; // that HSV with its saturations scaled, and cvtColor's BGR of it
};

// Rows of random samples in and around 0-1 with awkward ones among them:
// signed zeros, tiny and subnormal values, the range's ends, ties between
// channels and grey pixels.
std::vector<Probe> probes(const std::vector<int>& lengths) {
    cv::RNG rng(0x45a7);
    const float awkward[] = {0.0f,   -0.0f,       1.0f,        0.5f,     1e-30f,     -1e-30f,    1e-40f,
                             -1e-40f, 65535.0f,   -65535.0f,   1.0000001f, 0.99999994f, 0.25f,     -0.3f};
    constexpr int n_awkward = sizeof awkward / sizeof awkward[0];
    // One allocation for all: thousands of small ones cost more than the fit.
    int total = 0;
    for (const int n : lengths) total += n;
    cv::Mat store(4, total, CV_32FC3);
    std::vector<Probe> out;
    int k = 0, at = 0;
    for (const int n : lengths) {
        auto part = [&](int i) { return store.row(i).colRange(at, at + n); };
        Probe p{part(0), part(1), part(2), part(3)};
        at += n;
        rng.fill(p.bgr, cv::RNG::UNIFORM, -0.3, 1.3);
        float* v = p.bgr.ptr<float>();
        for (int i = 0; i < n; ++i) {
            float* px = v + 3 * i;
            switch (rng.uniform(0, 8)) {
            case 0: px[rng.uniform(0, 3)] = awkward[(k++) % n_awkward]; break;
            case 1: px[rng.uniform(0, 3)] = px[rng.uniform(0, 3)]; break;  // a tie
            case 2: px[0] = px[1] = px[2]; break;                         // grey
            case 3:
                for (int c = 0; c < 3; ++c) px[c] = awkward[(k++) % n_awkward];
                break;
            default: break;
            }
        }
        cv::cvtColor(p.bgr, p.hsv, cv::COLOR_BGR2HSV);
        p.hsv.copyTo(p.scaled);
        float* s = p.scaled.ptr<float>();
        for (int i = 0; i < n; ++i) s[3 * i + 1] *= static_cast<float>(rng.uniform(0.0, 2.5));
        cv::cvtColor(p.scaled, p.back, cv::COLOR_HSV2BGR);
        out.push_back(std::move(p));
    }
    return out;
}

bool forward_fits(const Forward& f, const float* in, const float* want) {
    float got[3];
    with_forward(f, [&]<bool A, bool B>() { to_hsv<A, B>(in[0], in[1], in[2], got[0], got[1], got[2]); });
    return same(got, want);
}

bool inverse_fits(const Inverse& f, const float* in, const float* want) {
    float got[3];
    with_inverse(f, [&]<bool A, bool B>() { to_bgr<A, B>(in[0], in[1], in[2], got[0], got[1], got[2]); });
    return same(got, want);
}

// Both ways at once: one row shape serves the saturation stage's one loop.
struct Both {
    Forward fwd;
    Inverse inv;
};

Model find() {
    const std::vector<int> lengths = fit::probe_lengths({.ones = 300, .shorts = 12, .longs = 3});
    const std::vector<Probe> ps = probes(lengths);
    std::vector<Both> all;
    for (const Forward f : {Forward{true, false}, Forward{true, true}, Forward{false, false}, Forward{false, true}})
        for (const Inverse i : {Inverse{false, false}, Inverse{true, false}, Inverse{false, true}, Inverse{true, true}})
            all.push_back({f, i});
    const auto found = fit::search(all, lengths, [&](const Both& f, int k, int x) {
        const Probe& p = ps[static_cast<std::size_t>(k)];
        return forward_fits(f.fwd, p.bgr.ptr<float>() + 3 * x, p.hsv.ptr<float>() + 3 * x) &&
               inverse_fits(f.inv, p.scaled.ptr<float>() + 3 * x, p.back.ptr<float>() + 3 * x);
    });
    return {found.usable, found.shape, found.body.fwd, found.tail.fwd, found.body.inv, found.tail.inv};
}

std::atomic<bool> off{false};

}  // namespace

const Model& model() {
    static const Model m = find();
    static const Model none{};
    return off.load(std::memory_order_relaxed) ? none : m;
}

void set_disabled(bool d) { off.store(d, std::memory_order_relaxed); }

}  // namespace skyloom::hsv
