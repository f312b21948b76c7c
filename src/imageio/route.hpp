#pragma once

#include <string>

namespace skyloom {

// The extension alone decides the FITS route (.fit, .fits, .fts, any letter case).
bool is_fits_path(const std::string& path);

// True when the path ends, letter case ignored, in the given lower-case suffix.
bool ends_with_nocase(const std::string& path, const std::string& lower_suffix);

}  // namespace skyloom
