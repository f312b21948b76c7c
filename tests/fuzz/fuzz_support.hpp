#pragma once

// Shared by the libFuzzer targets: inputs go to a real file, because the
// loader is reached through a path exactly as the window reaches it.

#include <imageio/load.hpp>
#include <processing/convert.hpp>
#include <processing/pipeline.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace skyloom::fuzz {

inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path shm = "/dev/shm";
        const auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
        auto d = base / ("skyloom-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return d;
    }();
    return dir;
}

inline std::string write_input(const char* ext, const std::uint8_t* data, std::size_t size) {
    const std::string path = (scratch_dir() / (std::string("input") + ext)).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

// Small enough that each run stays quick; anything larger takes the refusal path.
inline void limit_pixels() { set_image_pixel_limit(std::size_t{1} << 16); }

struct Quiet final : StageReporter {
    int calls = 0;
    void report(Stage, double) override { ++calls; }
};

// A loaded image the window would accept, in any case three float channels.
inline void require_working(const WorkingImage& img) {
    if (img.empty() || img.type() != CV_32FC3) __builtin_trap();
}

// Samples clipped to 0-1, or NaN.
inline void require_unit_range(const WorkingImage& img) {
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        for (int i = 0; i < img.cols * img.channels(); ++i)
            if (!std::isnan(p[i]) && !(p[i] >= 0.0f && p[i] <= 1.0f)) __builtin_trap();
    }
}

// What the window does with a loaded image: one processing run and the preview bytes.
inline void run_like_the_window(const WorkingImage& img) {
    Quiet quiet;
    const WorkingImage out = process(img, ProcessingSettings{}, quiet);
    if (out.size() != img.size()) __builtin_trap();
    require_working(out);
    require_unit_range(out);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols) * 3);
    to_rgb8(out, rgb.data(), static_cast<std::size_t>(out.cols) * 3);
}

}  // namespace skyloom::fuzz
