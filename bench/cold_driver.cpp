// One action of a user, in a process of its own, so that it meets what a user
// meets: an empty buffer pool, no page of any image touched yet, OpenCV's
// models not yet fitted. Prints one line:
//
//   ACTION ms=<time> peak_mib=<VmHWM> above_mib=<VmHWM above the process
//   before the action> image_mib=<the image's float bytes> fresh=<blocks the
//   pool took fresh from the system during the action> rss_mib=<VmRSS after>
//
//   skyloom_cold make FILE [ROWSxCOLS]       a synthetic star field (24 MP)
//   skyloom_cold open FILE                   the window's first opening, until drawn, a
//                                            second after the window was shown (the dialog)
//   skyloom_cold apply FILE                  its first Apply after the opening
//   skyloom_cold slider FILE                 its first slider move after the opening
//   skyloom_cold save FILE OUT               its first save after the opening
//   skyloom_cold reopen LARGE SMALL          LARGE opened and applied, then SMALL opened
//   skyloom_cold batch IN OUT                skyloom-batch's job, all stages
//   skyloom_cold copy FILE                   floor: one copy into an allocated buffer
//   skyloom_cold fresh ROWSxCOLS             floor: an opening's fresh blocks alone
//   skyloom_cold fresh1 ROWSxCOLS            floor: a first Apply's fresh block, beside those
//   skyloom_cold imread FILE                 floor: OpenCV's decoder alone
//   skyloom_cold imwrite FILE OUT            floor: the 16-bit encoder alone
//   skyloom_cold write_sync FILE OUT         floor: one write and fsync of the FITS bytes

#include "proc_status.hpp"

#include <tools/synthetic.hpp>

#include <cli/batch.hpp>
#include <imageio/conversions.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <processing/buffer_pool.hpp>
#include <ui/sklm.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSlider>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace skyloom;

using skyloom::bench::status_kib;

struct Measure {
    long rss_before_kib = status_kib("VmRSS");
    std::size_t fresh_before = pool::fresh_blocks();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

void report(const char* action, const Measure& m, double image_bytes) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - m.start;
    const long peak = status_kib("VmHWM");
    std::printf("%s ms=%.1f peak_mib=%.1f above_mib=%.1f image_mib=%.1f fresh=%zu rss_mib=%.1f\n", action, took.count(),
                peak / 1024.0, (peak - m.rss_before_kib) / 1024.0, image_bytes / 1048576.0,
                pool::fresh_blocks() - m.fresh_before, status_kib("VmRSS") / 1024.0);
}

double bytes_of(const cv::Mat& m) { return static_cast<double>(m.total() * m.elemSize()); }

WorkingImage must_read(const char* path) {
    std::optional<WorkingImage> img = read_image_file(path);
    if (!img) {
        std::fprintf(stderr, "%s: not an image\n", path);
        std::exit(1);
    }
    return std::move(*img);
}

// The window as a user starts it, shown; then the action, timed from its start.
int in_window(int argc, char** argv, const char* action, const char* path, const char* out) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SKLM w;
    w.resize(1400, 720);
    w.show();
    // A second for the Open dialog, in which no user has chosen a file yet.
    QElapsedTimer dialog;
    dialog.start();
    while (dialog.elapsed() < 1000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString file = QString::fromLocal8Bit(path);
    const auto drawn = [&] {
        w.repaint();
        QApplication::processEvents();
    };
    const std::string a = action;
    if (a == "reopen") {
        // A large image, an Apply, then the small one: what stays resident.
        w.load_from_path(file);
        w.apply_btn->click();
        drawn();
        const Measure m;
        w.load_from_path(QString::fromLocal8Bit(out));
        drawn();
        report("reopen", m, bytes_of(w.base_image));
    } else if (a == "open") {
        const Measure m;
        w.load_from_path(file);
        drawn();
        report("open", m, bytes_of(w.base_image));
    } else {
        w.load_from_path(file);
        drawn();
        const Measure m;
        if (a == "apply") w.apply_btn->click();
        if (a == "slider") w.r_slider->setValue(10);
        if (a == "save" && !w.save_to_path(QString::fromLocal8Bit(out))) return 1;
        drawn();
        report(action, m, bytes_of(w.base_image));
    }
    return w.base_image.empty() ? 1 : 0;
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s make|open|apply|slider|save|reopen|batch|copy|fresh|fresh1|imread|imwrite|write_sync FILE|ROWSxCOLS [OUT]\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage(argv[0]);
    const std::string a = argv[1];
    const char* path = argv[2];
    const char* out = argc > 3 ? argv[3] : nullptr;
    if (a == "make") {
        int rows = 4000, cols = 6000;
        if (out && std::sscanf(out, "%dx%d", &rows, &cols) != 2) return usage(argv[0]);
        return write_image_file(path, synthetic::night_sky(rows, cols)).written ? 0 : 1;
    }
    if (a == "open" || a == "apply" || a == "slider") return in_window(argc, argv, argv[1], path, nullptr);
    if (!out && a != "copy" && a != "fresh" && a != "fresh1" && a != "imread") return usage(argv[0]);
    if (a == "save" || a == "reopen") return in_window(argc, argv, argv[1], path, out);
    if (a == "batch") {
        cli::Job job;
        job.input = path;
        job.output = out;
        ProcessingSettings s;
        s.desat_stars = s.enable_sat = s.enable_bg = true;
        const Measure m;
        const std::string problem = cli::run_job(job, s);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        report("batch", m, 0);
        return 0;
    }
    if (a == "copy") {
        // The floor every figure is held to: both buffers already touched.
        const WorkingImage img = must_read(path);
        cv::Mat to(img.size(), img.type(), cv::Scalar::all(0));
        const Measure m;
        img.copyTo(to);
        report("copy", m, bytes_of(img));
        return 0;
    }
    if (a == "fresh" || a == "fresh1") {
        // What an opening takes fresh from the system, alone, in a process
        // that holds nothing else yet: two float blocks of the image (the
        // decoded image, the first result) and the preview's 8-bit one, each
        // touched as the pool touches its blocks. fresh1: the one float
        // block of a first Apply, taken beside those three, as the Apply's
        // is (the host prices memory beyond what was lately in use higher).
        int rows = 0, cols = 0;
        if (std::sscanf(path, "%dx%d", &rows, &cols) != 2) return usage(argv[0]);
        std::optional<Measure> m;
        if (a == "fresh") m.emplace();
        const cv::Mat first = pool::make(rows, cols, CV_32FC3);
        const cv::Mat second = pool::make(rows, cols, CV_32FC3);
        const cv::Mat preview = pool::make(rows, cols, CV_8UC4);
        if (a == "fresh1") m.emplace();
        const cv::Mat apply = a == "fresh1" ? pool::make(rows, cols, CV_32FC3) : cv::Mat();
        report(a.c_str(), *m, bytes_of(first));
        return 0;
    }
    if (a == "imread") {
        const Measure m;
        const cv::Mat raw = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (raw.empty()) return 1;
        report("imread", m, 0);
        return 0;
    }
    if (a == "imwrite") {
        const cv::Mat u16 = to_u16(must_read(path));
        const Measure m;
        if (!cv::imwrite(out, u16)) return 1;
        report("imwrite", m, 0);
        return 0;
    }
    if (a == "write_sync") {
        const WorkingImage img = must_read(path);
        // The FITS file's bytes: a header block and the samples.
        std::vector<char> bytes(2880 + static_cast<std::size_t>(bytes_of(img)), 1);
        const Measure m;
        const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return 1;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return 1;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        report("write_sync", m, bytes_of(img));
        return 0;
    }
    return usage(argv[0]);
}
