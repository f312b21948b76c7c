// Peak resident memory of one processing run while the window's three images
// of a 24 MP star field are held: original, committed (base) and the last
// result, which the run's result replaces. And of opening a file of that
// field in the window, twice: the file is written by a run of its own.
//
//   skyloom_peak_memory fused|staged default|all
//   skyloom_peak_memory write FILE.fits
//   skyloom_peak_memory open FILE

#include "proc_status.hpp"

#include <tools/synthetic.hpp>

#include <imageio/save.hpp>
#include <processing/pipeline.hpp>
#include <ui/sklm.hpp>

#include <QApplication>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using skyloom::bench::status_kib;

// Sets the peak back to what is resident now.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Silent final : skyloom::StageReporter {
    void report(skyloom::Stage, double) override {}
};

}  // namespace

// Opens path in the window as Load Image does after its dialog, twice, and
// gives each opening's peak above the window as it was before.
int open_in_window(int argc, char** argv, const char* path) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    skyloom::SKLM w;
    w.resize(1400, 720);
    w.show();
    QApplication::processEvents();
    for (const char* which : {"first", "second"}) {
        const long before_kib = status_kib("VmRSS");
        reset_peak();
        w.load_from_path(QString::fromLocal8Bit(path));
        const long peak_kib = status_kib("VmHWM");
        if (w.original_image.empty()) {
            std::fprintf(stderr, "%s: not loaded\n", path);
            return 1;
        }
        const double image_kib = static_cast<double>(w.original_image.total() * w.original_image.elemSize()) / 1024.0;
        std::printf("peak memory, %s opening of %s in the window: %.0f MiB above the window before it = %.2f x the "
                    "image; held after it: %.2f x\n",
                    which, path, static_cast<double>(peak_kib - before_kib) / 1024.0,
                    static_cast<double>(peak_kib - before_kib) / image_kib,
                    static_cast<double>(status_kib("VmRSS") - before_kib) / image_kib);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        skyloom::write_image_file(argv[2], skyloom::synthetic::night_sky(4000, 6000));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "open") == 0) return open_in_window(argc, argv, argv[2]);
    if (argc != 3 || (std::strcmp(argv[1], "fused") && std::strcmp(argv[1], "staged")) ||
        (std::strcmp(argv[2], "default") && std::strcmp(argv[2], "all"))) {
        std::fprintf(stderr, "usage: %s fused|staged default|all | write FILE.fits | open FILE\n", argv[0]);
        return 2;
    }
    const bool fused = std::strcmp(argv[1], "fused") == 0;
    skyloom::ProcessingSettings s;
    if (std::strcmp(argv[2], "all") == 0) {
        s.desat_stars = s.enable_sat = s.enable_bg = true;
        s.r = 0.05, s.g = -0.03, s.b = 0.02, s.gamma = 1.2, s.sat = 1.3, s.strength = 0.6;
    }

    const long base_kib = status_kib("VmRSS");
    skyloom::WorkingImage original = skyloom::synthetic::night_sky(4000, 6000);
    skyloom::WorkingImage base_image = original.clone();
    skyloom::WorkingImage processed = base_image.clone();
    const double image_kib = static_cast<double>(original.total() * original.elemSize()) / 1024.0;
    reset_peak();
    const long held_kib = status_kib("VmRSS");

    Silent quiet;
    processed = fused ? skyloom::process(base_image, s, quiet) : skyloom::staged::process(base_image, s, quiet);
    const long peak_kib = status_kib("VmHWM");

    // Above the program itself (libraries, thread stacks), measured before any image existed.
    const double above = static_cast<double>(peak_kib - base_kib);
    std::printf("peak memory, %s, %s settings: %.0f MiB above the bare program = %.2f x the image (%.0f MiB); "
                "three images held: %.2f x\n",
                argv[1], argv[2], above / 1024.0, above / image_kib, image_kib / 1024.0,
                static_cast<double>(held_kib - base_kib) / image_kib);
    return 0;
}
