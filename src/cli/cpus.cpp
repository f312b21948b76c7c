#include "cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace skyloom::cli {

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The cgroup v2 path of this process ("0::/a/b"), if it has one.
std::optional<std::string> own_cgroup() {
    std::istringstream in(file_text("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 3, "0::") == 0) return line.substr(3);
    return std::nullopt;
}

}  // namespace

std::optional<int> cpu_max_limit(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    long long q = 0;
    try {
        std::size_t used = 0;
        q = std::stoll(quota, &used);
        if (used != quota.size() || q <= 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp<long long>((q + period - 1) / period, 1, 1 << 20));
}

int usable_cpus() {
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = 1;
    if (const std::optional<std::string> group = own_cgroup()) {
        namespace fs = std::filesystem;
        for (fs::path p = fs::path("/sys/fs/cgroup") / fs::path(*group).relative_path();; p = p.parent_path()) {
            if (const std::optional<int> limit = cpu_max_limit(file_text(p / "cpu.max"))) n = std::min(n, *limit);
            if (p == "/sys/fs/cgroup" || !p.has_relative_path() || p == p.parent_path()) break;
        }
    }
    return std::max(n, 1);
}

}  // namespace skyloom::cli
