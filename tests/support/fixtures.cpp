/*
 * Test support helpers: a temporary directory that is removed on destruction, FITS writers
 * (through CFITSIO or card by card), a TIFF writer through libtiff, capture of file descriptor 2,
 * a child-process runner, image comparisons and rlimit-based caps. StderrCapture and run_program
 * both send output into files inside a TempDir and read them back with read_bytes.
 * cap_address_space and FileSizeLimit change state for the whole process: FileSizeLimit restores
 * the soft limit and the SIGXFSZ handler when it dies, while the address-space cap is never
 * lifted.
 */
#include "fixtures.hpp"

#include <fitsio.h>
#include <tiffio.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// The process environment, handed unchanged to posix_spawn.
extern char** environ;

namespace skyloom::test {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // create_directory returns false when the name already exists, so a collision just tries
        // another random name. After 100 collisions the constructor gives up.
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
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void write_fits(const std::string& path, int bitpix, const std::vector<long>& naxes, const std::vector<double>& raw,
                const FitsKeys& keys) {
    // CFITSIO calls do nothing once status is nonzero, so a single check after closing reports the
    // first failure.
    int status = 0;
    fitsfile* f = nullptr;
    // Any existing file is removed first, since creating a FITS file over an existing one fails.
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

void write_tiff(const std::string& path, int cols, int rows, int samples, int bits, int sample_format, int photometric,
                const void* data, int extra_sample) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) throw std::runtime_error("cannot create " + path);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(cols));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(samples));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(sample_format));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(photometric));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows));
    if (extra_sample >= 0) {
        const std::uint16_t kind = static_cast<std::uint16_t>(extra_sample);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // The single strip holds the whole image: cols * rows * samples * bits / 8 bytes, and the
    // write succeeds only if every byte is written.
    const tmsize_t bytes = static_cast<tmsize_t>(cols) * rows * samples * (bits / 8);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<void*>(data), bytes) == bytes;
    // The file is closed before any throw, so the handle never leaks.
    TIFFClose(t);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void write_raw_fits(const std::string& path, const std::vector<std::string>& cards, const std::string& data,
                    bool end_card) {
    std::string header;
    auto add = [&](std::string card) {
        // resize pads short cards with spaces and truncates anything beyond 80 characters.
        card.resize(80, ' ');
        header += card;
    };
    for (const auto& c : cards) add(c);
    if (end_card) add("END");
    // Rounds the header up to whole 2880-byte blocks: 5 cards of 400 bytes become 2880. The data
    // is appended without padding.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    write_bytes(path, header + data);
}

std::string fits_card(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= ";
    // A value of 1 to 19 characters is right-aligned so that it ends in column 30; for example "T"
    // gets 19 leading spaces.
    if (value.size() < 20) card += std::string(20 - value.size(), ' ');
    return card + value;
}

std::vector<std::string> fits_header(int bitpix, const std::vector<long long>& naxes) {
    std::vector<std::string> cards = {fits_card("SIMPLE", "T"), fits_card("BITPIX", std::to_string(bitpix)),
                                      fits_card("NAXIS", std::to_string(naxes.size()))};
    for (std::size_t k = 0; k < naxes.size(); ++k)
        cards.push_back(fits_card("NAXIS" + std::to_string(k + 1), std::to_string(naxes[k])));
    return cards;
}

StderrCapture::StderrCapture() {
    // Both the C++ and C buffers are flushed so that earlier output still reaches the real stderr
    // and not the capture file.
    std::cerr.flush();
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard error");
    dup2(fd, 2);
    close(fd);
}

// Calling text() here restores file descriptor 2 even when a test never reads the capture.
StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    // Only the first call restores descriptor 2 and reads the file; later calls return the cached
    // text_.
    if (saved_ >= 0) {
        std::cerr.flush();
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        text_ = read_bytes(dir_.file("stderr"));
    }
    return text_;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

bool cap_address_space(std::uint64_t extra) {
    std::ifstream status("/proc/self/status");
    std::uint64_t in_use = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) in_use = std::stoull(line.substr(7)) * 1024;
    if (in_use == 0) return false;
    // Only the soft limit is set; the hard limit stays unlimited.
    const rlimit cap{in_use + extra, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &cap) == 0;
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
    // A seeded cv::RNG makes the image repeatable for the same seed.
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
            // Written as !(d <= worst) so that a NaN difference, where only one side is NaN, also
            // replaces worst.
            if (!(d <= worst)) worst = d;
        }
    }
    return worst;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    // Rows are compared one by one over cols * elemSize bytes, so any padding between the rows of
    // a submatrix is ignored.
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), row_bytes) != 0) return false;
    return true;
}

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorting gives a fixed order, since directory_iterator lists entries in no particular order.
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

    // argv needs mutable char*, so the arguments are copied into strings, which must outlive the
    // posix_spawn call.
    std::vector<std::string> strings{exe};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(spawned));
    int wstatus = 0;
    // An interrupted waitpid is retried; any other failure throws.
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + exe);

    ProgramRun run;
    // A child killed by a signal reports -1. The capture files are read before the TempDir removes
    // them on return.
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
    // Restores the saved soft limit and keeps the hard limit current at this point, then puts back
    // the previous SIGXFSZ handler.
    lim.rlim_cur = old_soft_;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
}

}  // namespace skyloom::test
