// The automatic stretch on 24 MP of linear data: its statistics (held to a
// memory copy of the image, as the rows of bench_main.cpp are), and a refresh
// in the window with the stretched view on against one with it off.

#include <tools/synthetic.hpp>

#include <processing/stretch.hpp>
#include <ui/preview_view.hpp>
#include <ui/sklm.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>

namespace skyloom::bench {

namespace {

// The night sky as a linear frame shows it: most samples a few hundredths.
const WorkingImage& linear_sky() {
    static const WorkingImage img = [] {
        WorkingImage sky = synthetic::night_sky(4000, 6000);
        cv::Mat squared;
        cv::multiply(sky, sky, squared);
        cv::multiply(squared, squared, sky);
        return sky;
    }();
    return img;
}

template <class Make>
void add(const char* name, Make make) {
    auto* b = benchmark::RegisterBenchmark(name, [make](benchmark::State& state) {
        auto body = make();
        body();  // warm: the first run finds no memory to reuse
        for (auto _ : state) body();
    });
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->MinTime(0.3);
}

}  // namespace

void add_stretch_rows() {
    add("stretch_stats/24MP", [] {
        return [] { benchmark::DoNotOptimize(stretch_params(linear_sky())); };
    });
    for (const bool on : {false, true})
        add(on ? "refresh_stretched/24MP/fit" : "refresh_linear/24MP/fit", [on] {
            auto w = std::make_shared<SKLM>();
            w->show();
            QApplication::processEvents();
            w->set_loaded_image(linear_sky());
            w->preview->set_stretch(on);
            return [w] { w->update_preview(); };
        });
}

}  // namespace skyloom::bench
