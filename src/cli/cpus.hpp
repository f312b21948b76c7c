#pragma once

#include <optional>
#include <string>

namespace skyloom::cli {

// The CPUs this process may use: those of its affinity mask, no more than
// its cgroup's cpu.max quota allows (quota over period, rounded up, the
// tightest of its cgroup and their parents), at least 1.
int usable_cpus();

// The CPUs a cgroup v2 cpu.max text ("max 100000", "150000 100000") allows;
// nothing when it sets no limit or cannot be read.
std::optional<int> cpu_max_limit(const std::string& text);

}  // namespace skyloom::cli
