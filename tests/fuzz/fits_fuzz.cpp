/*
 * libFuzzer target for the FITS loader. Each input is written to a .fits file and loaded. Unless
 * the loader throws LoadError, it is checked as three float channels in 0-1 or NaN and run once
 * through default processing.
 */
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    skyloom::fuzz::limit_pixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skyloom;
    const std::string path = fuzz::write_input(".fits", data, size);
    std::optional<WorkingImage> img;
    try {
        img = read_image_file(path);
    } catch (const LoadError&) {
        return 0;
    }
    if (!img) __builtin_trap();  // the FITS route never ends silently
    fuzz::require_working(*img);
    fuzz::require_unit_range(*img);
    fuzz::run_like_the_window(*img);
    return 0;
}
