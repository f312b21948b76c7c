#include "load.hpp"

#include <unistd.h>

#include <limits>

namespace skyloom {

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

namespace {

std::size_t default_limit() {
    const std::uint64_t bytes = physical_memory();
    if (bytes == 0) return std::size_t{1} << 27;
    return static_cast<std::size_t>(bytes / (16 * 12));
}

std::size_t& limit() {
    static std::size_t value = default_limit();
    return value;
}

}  // namespace

std::size_t image_pixel_limit() { return limit(); }

void set_image_pixel_limit(std::size_t pixels) { limit() = pixels ? pixels : default_limit(); }

void check_pixel_limit(const std::string& path, std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t max = image_pixel_limit();
    if (rows == 0 || cols == 0) return;
    if (rows > max / cols)
        throw LoadError(path + ": image too large for memory: " + std::to_string(cols) + " x " + std::to_string(rows) +
                        " pixels, at most " + std::to_string(max) + " can be held");
}

}  // namespace skyloom
