#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    skyloom::fuzz::limit_pixels();
    return 0;
}

// The first byte picks the file name's extension; the decoder itself goes by content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skyloom;
    if (size < 1) return 0;
    static const char* const ext[] = {".png", ".tif", ".jpg"};
    const std::string path = fuzz::write_input(ext[data[0] % 3], data + 1, size - 1);
    std::optional<WorkingImage> img;
    try {
        img = read_image_file(path);
    } catch (const LoadError&) {
        return 0;
    }
    if (!img) return 0;
    fuzz::require_working(*img);
    fuzz::run_like_the_window(*img);
    return 0;
}
