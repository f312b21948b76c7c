/*
 * Keeps every thread's scratch in a registry so it can be freed between runs, and computes the
 * luminance of planar BGR. It uses the fitted luma model row by row, or, without one, interleaves
 * the planes and calls cvtColor.
 */
#include "fused.hpp"

#include "luma.hpp"

#include <opencv2/imgproc.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace skyloom::fused {

namespace {

// Every thread's scratch, so that forget_scratch can reach those of threads
// that are idle (a small image's run uses one thread).
struct Registry {
    std::mutex mutex;
    std::vector<Scratch*> all;
};

// Never destroyed: threads may end after static destruction.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

struct Registered {
    Scratch s;
    Registered() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().all.push_back(&s);
    }
    ~Registered() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        auto& all = registry().all;
        // Each thread's scratch is registered once, so find locates it; erasing under the lock
        // keeps forget_scratch from resetting an exited thread's scratch.
        all.erase(std::find(all.begin(), all.end(), &s));
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
};

}  // namespace

Scratch& scratch() {
    thread_local Registered r;
    return r.s;
}

std::shared_mutex& scratch_users() {
    static std::shared_mutex* m = new std::shared_mutex;
    return *m;
}

void forget_scratch() {
    // The exclusive lock waits until no run holds scratch_users shared, so no buffer is reset
    // mid-run.
    const std::unique_lock<std::shared_mutex> users(scratch_users());
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Move-assigning an empty Scratch releases every buffer and sets mask_cols back to 0.
    for (Scratch* s : registry().all) *s = Scratch{};
#if defined(__GLIBC__)
    // The threads' heaps keep what was freed in them otherwise.
    malloc_trim(0);
#endif
}

const float* zero_row(Scratch& sc, int cols) {
    // It only grows, and assign refills the whole buffer, so a shorter request reuses zeros
    // already there.
    if (sc.zeros.size() < static_cast<std::size_t>(cols)) sc.zeros.assign(static_cast<std::size_t>(cols), 0.0f);
    return sc.zeros.data();
}

Planes planes(Floats& v, std::size_t n) {
    // Rounding to 16 floats (64 bytes) starts each plane on a cache line of the aligned buffer;
    // n=100 gives stride 112.
    const std::size_t stride = (n + 15) / 16 * 16;
    float* p = grow(v, 3 * stride);
    return {{p, p + stride, p + 2 * stride}};
}

// Each pixel by its column's formula: the model's body up to the row's last
// whole vector, its tail after.
void luminance_of_span(const luma::Model& m, const Planes& p, kernels::LumaKind kind, float* out, int x0, int n,
                       int cols) {
    // If body_end is 96, x0 is 90 and n is 10, then body is 6 and 4 pixels take the tail; the
    // clamp covers spans wholly before or past body_end.
    const int body = std::clamp(m.body_end(cols) - x0, 0, n);
    kernels::luma_run(m.body, kind, p.c[0], p.c[1], p.c[2], out, body);
    const Planes t = p.offset(static_cast<std::size_t>(body));
    kernels::luma_run(m.tail, kind, t.c[0], t.c[1], t.c[2], out + body, n - body);
}

void luminance_of(const Planes& p, kernels::LumaKind kind, float* out, int rows, int cols, Scratch& sc) {
    const luma::Model& m = luma::model();
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // cvtColor writes straight into out, and the weight is then made in place.
    if (!m.usable) {
        float* bgr = grow(sc.bgr, 3 * n);
        kernels::interleave(p.c[0], p.c[1], p.c[2], bgr, static_cast<int>(n));
        cv::Mat dst(rows, cols, CV_32F, out);
        cv::cvtColor(cv::Mat(rows, cols, CV_32FC3, bgr), dst, cv::COLOR_BGR2GRAY);
        switch (kind.of) {
        case kernels::LumaKind::Of::plain: break;
        case kernels::LumaKind::Of::darkness: kernels::darkness_weights(out, out, static_cast<int>(n)); break;
        case kernels::LumaKind::Of::band: kernels::band_weights(kind.band, out, out, static_cast<int>(n)); break;
        }
        return;
    }
    // Each row starts at column 0, because the body/tail split depends on a pixel's place in a row
    // of cols pixels.
    for (int r = 0; r < rows; ++r)
        luminance_of_span(m, p.offset(static_cast<std::size_t>(r) * static_cast<std::size_t>(cols)), kind,
                          out + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols), 0, cols, cols);
}

}  // namespace skyloom::fused
