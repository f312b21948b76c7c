#pragma once

#include "../processing/image.hpp"
#include "origin.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace skyloom {

// A file that was found but cannot become a WorkingImage (FITS that cannot be
// parsed, an unsupported shape, ...). The message names the file and the cause.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a FITS or raster file into a WorkingImage. Returns nothing for a raster
// file the decoder cannot read (that ending is silent); throws LoadError for
// every other failure, apart from memory running out (std::bad_alloc or
// cv::Exception), which the caller's guard reports alike.
std::optional<WorkingImage> read_image_file(const std::string& path);
// The same, and what the file was (origin is replaced whenever an image is returned).
std::optional<WorkingImage> read_image_file(const std::string& path, ImageOrigin& origin);

// Bytes of physical memory; 0 when the system does not say.
std::uint64_t physical_memory();

// The memory this process may use: the least of physical memory, the memory
// limit of its cgroup (and of the cgroup's ancestors), and the room left
// under RLIMIT_AS and RLIMIT_DATA; `what` names that limit and its size.
struct MemoryLimit {
    bool known = false;
    std::uint64_t bytes = 0;
    std::string what;
};
MemoryLimit usable_memory();
// The least memory limit of the process's cgroups (v2 memory.max, v1
// memory.limit_in_bytes), read from /proc/self/cgroup, /proc/self/mountinfo
// and the cgroup files below root, which stands for "/"; nothing if none.
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root);
// The texts of v2_file in the process's cgroup v2 and each of its ancestors,
// and (where v1_controller is given) of v1_file in its cgroup v1 of that
// controller and their ancestors, read as cgroup_memory_limit reads them.
std::vector<std::string> cgroup_file_texts(const std::filesystem::path& root, const char* v2_file,
                                           const char* v1_controller = nullptr, const char* v1_file = nullptr);

// The most pixels an image may have. Both routes refuse a larger one with a
// LoadError before allocating image memory for it: the window holds three
// copies and every refresh makes several more, so an image is accepted only
// if its working form (12 bytes a pixel) fits 16 times in usable_memory().
std::size_t image_pixel_limit();
// Replaces that limit (0 restores the default); for tests and fuzzing.
void set_image_pixel_limit(std::size_t pixels);
// Throws LoadError when rows x cols exceeds image_pixel_limit().
void check_pixel_limit(const std::string& path, std::uint64_t rows, std::uint64_t cols);

// The two routes, for callers that already chose one.
WorkingImage read_fits(const std::string& path);
// The same, and the stretch it made and the primary header's cards.
WorkingImage read_fits(const std::string& path, ImageOrigin& origin);
std::optional<WorkingImage> read_raster(const std::string& path);

}  // namespace skyloom
