// The histogram's cost: a refresh in the window at 24 MP with the histogram
// off and on, the two alternating so that a slow spell of the host weighs on
// both alike. The time reported is that with the histogram on; `on/off` is
// the ratio of the two totals, and the histogram alone (a direct count) is
// given for scale.

#include <tools/synthetic.hpp>

#include <processing/histogram.hpp>
#include <ui/preview_view.hpp>
#include <ui/sklm.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

namespace skyloom::bench {
namespace {

const WorkingImage& field24() {
    static const WorkingImage f = synthetic::night_sky(4000, 6000);
    return f;
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void refresh_with_histogram(benchmark::State& state) {
    SKLM off, on;
    for (SKLM* w : {&off, &on}) {
        w->show();
        QApplication::processEvents();
        w->set_loaded_image(field24());
    }
    // The committed image's outline is made once, here, as in the window.
    on.preview->toggle_histogram();
    on.update_preview();
    double total_off = 0, total_on = 0;
    for (auto _ : state) {
        total_off += seconds([&] { off.update_preview(); });
        const double t = seconds([&] { on.update_preview(); });
        total_on += t;
        state.SetIterationTime(t);
    }
    state.counters["off_ms"] = benchmark::Counter(1e3 * total_off / static_cast<double>(state.iterations()));
    state.counters["on/off"] = benchmark::Counter(total_on / total_off);
}
BENCHMARK(refresh_with_histogram)->Name("refresh_histogram/24MP")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void direct_count(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(histogram_of(field24()));
}
BENCHMARK(direct_count)->Name("histogram_of/24MP")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skyloom::bench
