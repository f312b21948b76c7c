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

struct Mount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
};

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup on a unified
// system, /sys/fs/cgroup/unified on a hybrid one, elsewhere in a container.
std::optional<Mount> cgroup2_mount() {
    std::istringstream in(file_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, dev;
        Mount m;
        if (fields >> id >> parent >> dev >> m.root >> m.point) return m;
    }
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
    const std::optional<std::string> group = own_cgroup();
    const std::optional<Mount> mount = cgroup2_mount();
    if (group && mount) {
        namespace fs = std::filesystem;
        // The process's cgroup as a path below the mount, then each parent up to the mount.
        const fs::path point = mount->point;
        const fs::path below = fs::path(*group).lexically_relative(mount->root);
        fs::path p = below.empty() || *below.begin() == ".." ? point : (point / below).lexically_normal();
        for (;; p = p.parent_path()) {
            if (const std::optional<int> limit = cpu_max_limit(file_text(p / "cpu.max"))) n = std::min(n, *limit);
            if (p == point || !p.has_relative_path() || p == p.parent_path()) break;
        }
    }
    return std::max(n, 1);
}

}  // namespace skyloom::cli
