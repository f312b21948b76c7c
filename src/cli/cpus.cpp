/*
 * Counts the CPUs this process may use: the affinity mask gives the count, and every readable
 * cpu.max text of its cgroups can only lower it.
 */
#include "cpus.hpp"

#include "../imageio/load.hpp"

#include <sched.h>

#include <algorithm>
#include <sstream>

namespace skyloom::cli {

std::optional<int> cpu_max_limit(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    // "max" sets no limit, and a period of zero or less is refused because it divides below.
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    long long q = 0;
    try {
        std::size_t used = 0;
        q = std::stoll(quota, &used);
        // Trailing text, as in "15x", refuses the whole text.
        if (used != quota.size() || q <= 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Rounded up: "150000 100000" gives (150000 + 99999) / 100000 = 2.
    return static_cast<int>(std::clamp<long long>((q + period - 1) / period, 1, 1 << 20));
}

int usable_cpus() {
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = 1;
    // The process's cgroup and its parents, found as the memory limit finds them.
    for (const std::string& text : cgroup_file_texts("/", "cpu.max"))
        if (const std::optional<int> limit = cpu_max_limit(text)) n = std::min(n, *limit);
    return std::max(n, 1);
}

}  // namespace skyloom::cli
