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

// Rows of every length up to 300 and a few long ones, of random samples in
// and around 0-1 with awkward ones among them: signed zeros, tiny and
// subnormal values, the range's ends, ties between channels and grey pixels.
std::vector<Probe> probes() {
    cv::RNG rng(0x45a7);
    std::vector<int> lengths;
    for (int n = 1; n <= 300; ++n) lengths.push_back(n);
    for (const int n : {1001, 4099, 6000}) lengths.push_back(n);
    const float awkward[] = {0.0f,   -0.0f,       1.0f,        0.5f,     1e-30f,     -1e-30f,    1e-40f,
                             -1e-40f, 65535.0f,   -65535.0f,   1.0000001f, 0.99999994f, 0.25f,     -0.3f};
    constexpr int n_awkward = sizeof awkward / sizeof awkward[0];
    std::vector<Probe> out;
    int k = 0;
    for (const int n : lengths) {
        for (int copy = 0; copy < (n == 1 ? 300 : n < 20 ? 12 : 3); ++copy) {
            Probe p;
            p.bgr.create(1, n, CV_32FC3);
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
            p.scaled = p.hsv.clone();
            float* s = p.scaled.ptr<float>();
            for (int i = 0; i < n; ++i) s[3 * i + 1] *= static_cast<float>(rng.uniform(0.0, 2.5));
            cv::cvtColor(p.scaled, p.back, cv::COLOR_HSV2BGR);
            out.push_back(std::move(p));
        }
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

// The first candidate that fits every pixel that is surely in a block (far
// from the end of a long row) or surely in the tail (a row of one pixel).
template <class Formula, class Fits>
bool find_part(const std::vector<Formula>& all, const std::vector<Probe>& ps, bool body, int margin, Fits fits,
               Formula& found) {
    for (const Formula& f : all) {
        bool ok = true;
        for (const Probe& p : ps) {
            const int n = p.bgr.cols;
            if (!body && n != 1) continue;
            for (int i = 0; ok && i < (body ? n - margin : n); ++i) ok = fits(f, p, i);
            if (!ok) break;
        }
        if (ok) {
            found = f;
            return true;
        }
    }
    return false;
}

bool predicts(const Model& m, const std::vector<Probe>& ps) {
    for (const Probe& p : ps) {
        const int n = p.bgr.cols, body_end = n - n % m.lanes;
        const float* x = p.bgr.ptr<float>();
        const float* h = p.hsv.ptr<float>();
        const float* s = p.scaled.ptr<float>();
        const float* b = p.back.ptr<float>();
        for (int i = 0; i < n; ++i) {
            const bool in_body = i < body_end;
            if (!forward_fits(in_body ? m.fwd_body : m.fwd_tail, x + 3 * i, h + 3 * i)) return false;
            if (!inverse_fits(in_body ? m.inv_body : m.inv_tail, s + 3 * i, b + 3 * i)) return false;
        }
    }
    return true;
}

Model find() {
    const std::vector<Probe> ps = probes();
    const std::vector<Forward> forwards = {{true, false}, {true, true}, {false, false}, {false, true}};
    const std::vector<Inverse> inverses = {{false, false}, {true, false}, {false, true}, {true, true}};
    auto fwd = [](const Forward& f, const Probe& p, int i) {
        return forward_fits(f, p.bgr.ptr<float>() + 3 * i, p.hsv.ptr<float>() + 3 * i);
    };
    auto inv = [](const Inverse& f, const Probe& p, int i) {
        return inverse_fits(f, p.scaled.ptr<float>() + 3 * i, p.back.ptr<float>() + 3 * i);
    };
    constexpr int max_lanes = 64;
    Model m;
    if (!find_part(forwards, ps, true, max_lanes, fwd, m.fwd_body) || !find_part(forwards, ps, false, 0, fwd, m.fwd_tail) ||
        !find_part(inverses, ps, true, max_lanes, inv, m.inv_body) || !find_part(inverses, ps, false, 0, inv, m.inv_tail))
        return Model{};
    for (const int lanes : {1, 2, 4, 8, 16, 32, 64}) {
        m.lanes = lanes;
        m.usable = true;
        if (predicts(m, ps)) return m;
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

}  // namespace skyloom::hsv
