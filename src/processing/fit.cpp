/*
 * Builds the fit harness's fixed lists: the fourteen row shapes, made once; the probe lengths,
 * each repeated as asked; and the one line naming fallen-back models, printed at most once per
 * process.
 */
#include "fit.hpp"

#include <array>
#include <atomic>
#include <iostream>

namespace skyloom::fit {

std::span<const RowShape> shapes() {
    static const auto all = [] {
        // Seven lane counts times two endings fill the fourteen slots exactly.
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
    // With ones=300, shorts=12, longs=3 and the default range, length 1 appears 300 times, lengths
    // 2 to 19 twelve times each, and 20 to 300 three times each.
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
    // An empty line leaves the flag unset, so a later fallback still prints; exchange lets only
    // one thread print.
    if (!line.empty() && !said.exchange(true)) std::cerr << line + '\n' << std::flush;
}

}  // namespace skyloom::fit
