#include "fixtures.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace skyloom::test {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("skyloom-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            dir_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void write_fits(const std::string& path, int bitpix, const std::vector<long>& naxes, const std::vector<double>& raw,
                const FitsKeys& keys) {
    int status = 0;
    fitsfile* f = nullptr;
    std::filesystem::remove(path);
    fits_create_diskfile(&f, path.c_str(), &status);
    std::vector<long> axes = naxes;
    fits_create_img(f, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    if (keys.bzero != 0.0 || keys.bscale != 1.0) {
        double z = keys.bzero, s = keys.bscale;
        fits_write_key(f, TDOUBLE, "BSCALE", &s, nullptr, &status);
        fits_write_key(f, TDOUBLE, "BZERO", &z, nullptr, &status);
    }
    if (keys.has_blank) {
        LONGLONG b = keys.blank;
        fits_write_key(f, TLONGLONG, "BLANK", &b, nullptr, &status);
    }
    // Store the raw values exactly as given.
    fits_set_bscale(f, 1.0, 0.0, &status);
    std::vector<double> data = raw;
    if (bitpix == LONGLONG_IMG) {
        std::vector<LONGLONG> ll(raw.begin(), raw.end());
        fits_write_img(f, TLONGLONG, 1, static_cast<LONGLONG>(ll.size()), ll.data(), &status);
    } else {
        fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
    }
    fits_close_file(f, &status);
    if (status) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        throw std::runtime_error(std::string("write_fits: ") + text);
    }
}

void write_raw_fits(const std::string& path, const std::vector<std::string>& cards, const std::string& data,
                    bool end_card) {
    std::string header;
    auto add = [&](std::string card) {
        card.resize(80, ' ');
        header += card;
    };
    for (const auto& c : cards) add(c);
    if (end_card) add("END");
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    write_bytes(path, header + data);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

WorkingImage random_image(int rows, int cols, unsigned seed, float lo, float hi) {
    WorkingImage img(rows, cols, CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, lo, hi);
    return img;
}

double max_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return INFINITY;
    double worst = 0.0;
    for (int r = 0; r < a.rows; ++r) {
        const float* pa = a.ptr<float>(r);
        const float* pb = b.ptr<float>(r);
        for (int i = 0; i < a.cols * a.channels(); ++i) {
            if (std::isnan(pa[i]) && std::isnan(pb[i])) continue;
            const double d = std::fabs(static_cast<double>(pa[i]) - pb[i]);
            if (!(d <= worst)) worst = d;
        }
    }
    return worst;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), row_bytes) != 0) return false;
    return true;
}

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ProgramRun run_program(const std::string& exe, const std::vector<std::string>& args) {
    // The streams go to files, so that a chatty child can never block on a full pipe.
    TempDir capture;
    const std::string out_path = capture.file("out"), err_path = capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> strings{exe};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(spawned));
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + exe);

    ProgramRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = read_bytes(out_path);
    run.err = read_bytes(err_path);
    return run;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    old_soft_ = lim.rlim_cur;
    lim.rlim_cur = bytes;
    // Without this, exceeding the limit kills the process instead of failing the write.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("cannot limit the file size");
}

FileSizeLimit::~FileSizeLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = old_soft_;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
}

}  // namespace skyloom::test
