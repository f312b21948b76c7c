#include "fuzz_support.hpp"

#include <cstring>

// Bytes 0-10 give the settings (within the controls' ranges) and the size,
// 1 x 1 up to 16 x 16; the rest are float bit patterns, so samples may be NaN,
// infinite, negative, subnormal or above 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skyloom;
    if (size < 11) return 0;
    ProcessingSettings s;
    s.star_protect = data[0] & 1;
    s.desat_stars = data[0] & 2;
    s.enable_color = data[0] & 4;
    s.enable_curve = data[0] & 8;
    s.enable_sat = data[0] & 16;
    s.enable_bg = data[0] & 32;
    s.color_mode = data[1] % 5;
    s.curve_mode = data[2] % 5;
    s.r = (data[3] % 101 - 50) / 100.0;
    s.g = (data[4] % 101 - 50) / 100.0;
    s.b = (data[5] % 101 - 50) / 100.0;
    s.gamma = (50 + data[6] % 101) / 100.0;
    s.sat = (data[7] % 201) / 100.0;
    s.strength = (data[8] % 101) / 100.0;
    const int rows = 1 + data[9] % 16, cols = 1 + data[10] % 16;

    WorkingImage img(rows, cols, CV_32FC3, cv::Scalar::all(0));
    const std::uint8_t* samples = data + 11;
    const std::size_t avail = size - 11;
    float* p = img.ptr<float>(0);  // continuous
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3;
    for (std::size_t i = 0; i < n && (i + 1) * 4 <= avail; ++i) std::memcpy(&p[i], samples + 4 * i, 4);
    const WorkingImage before = img.clone();

    fuzz::Quiet quiet;
    const WorkingImage out = process(img, s, quiet);
    if (std::memcmp(before.data, img.data, n * sizeof(float)) != 0) __builtin_trap();  // input untouched
    if (out.size() != img.size() || out.data == img.data) __builtin_trap();
    fuzz::require_working(out);
    fuzz::require_unit_range(out);
    // The fused pipeline gives the staged one's bytes.
    const WorkingImage staged = staged::process(before, s, quiet);
    if (std::memcmp(out.data, staged.data, n * sizeof(float)) != 0) __builtin_trap();
    return 0;
}
