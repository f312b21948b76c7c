/*
 * Chooses the load and save route from the path's extension, ignoring letter case.
 */
#include "route.hpp"

#include <algorithm>
#include <cctype>

namespace skyloom {

bool ends_with_nocase(const std::string& path, const std::string& lower_suffix) {
    if (path.size() < lower_suffix.size()) return false;
    // Only the path's characters are lowered, so the suffix must already be lower case.
    return std::equal(lower_suffix.begin(), lower_suffix.end(), path.end() - static_cast<std::ptrdiff_t>(lower_suffix.size()),
                      [](char s, char p) { return s == std::tolower(static_cast<unsigned char>(p)); });
}

bool is_fits_path(const std::string& path) {
    return ends_with_nocase(path, ".fit") || ends_with_nocase(path, ".fits") || ends_with_nocase(path, ".fts");
}

}  // namespace skyloom
