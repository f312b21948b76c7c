#include "fit.hpp"

#include "core_blur.hpp"
#include "hsv.hpp"
#include "luma.hpp"

#include <array>
#include <atomic>
#include <future>
#include <iostream>

namespace skyloom::fit {

std::span<const RowShape> shapes() {
    static const auto all = [] {
        std::array<RowShape, 14> s{};
        int i = 0;
        for (const int lanes : {1, 2, 4, 8, 16, 32, max_lanes})
            for (const Ending e : {Ending::scalar_tail, Ending::last_vector_redone}) s[i++] = {lanes, e};
        return s;
    }();
    return all;
}

std::vector<int> probe_lengths(const Probes& p) {
    std::vector<int> out;
    auto add = [&](int n, int copies) { out.insert(out.end(), static_cast<std::size_t>(copies), n); };
    for (int n = p.shortest; n <= p.longest; ++n) add(n, n == 1 ? p.ones : n < 20 ? p.shorts : p.longs);
    if (p.wide)
        for (const int n : {1001, 4099, 6000}) add(n, p.longs);
    return out;
}

std::string fallback_line(std::span<const Fallback> models) {
    std::string names;
    for (const Fallback& m : models)
        if (m.fell_back) names += (names.empty() ? "" : ", ") + std::string(m.what);
    if (names.empty()) return {};
    return "skyloom: no model of " + names + " here; using OpenCV itself (slower)";
}

void say_once(std::span<const Fallback> models) {
    static std::atomic<bool> said{false};
    const std::string line = fallback_line(models);
    if (!line.empty() && !said.exchange(true)) std::cerr << line + '\n' << std::flush;
}

const std::shared_future<void>& prepare_all() {
    // The HSV fit, the longest and often not needed yet, and the blur's run on
    // the other core while this one fits the luminance, which every run needs
    // first. Leaving the program waits for them.
    static const std::shared_future<void> background = std::async(std::launch::async, [] {
        core_blur::usable();
        hsv::model();
        const Fallback models[] = {{luma::name, !luma::model().usable},
                                   {hsv::name, !hsv::model().usable},
                                   {core_blur::name, !core_blur::usable()}};
        say_once(models);
    }).share();
    luma::model();
    return background;
}

void start_preparing() {
    // Leaving the program waits for it, as for the fits it starts.
    static const std::future<void> started = std::async(std::launch::async, [] { prepare_all(); });
}

}  // namespace skyloom::fit
