#pragma once

// A field of /proc/self/status in KiB (VmRSS, VmHWM, ...), for the memory
// figures of the benchmarks; -1 when the field is not there.

#include <fstream>
#include <string>

namespace skyloom::bench {

inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace skyloom::bench
