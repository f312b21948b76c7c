#pragma once

#include <processing/image.hpp>
#include <tools/synthetic.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace skyloom::test {

// A fresh directory below the system temp dir, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct FitsKeys {
    double bzero = 0.0;
    double bscale = 1.0;
    bool has_blank = false;
    long long blank = 0;
};

// Writes a primary image with the given axes (NAXIS1 first) whose stored,
// unscaled samples are `raw`, in file order.
void write_fits(const std::string& path, int bitpix, const std::vector<long>& naxes, const std::vector<double>& raw,
                const FitsKeys& keys = {});

// A FITS file written card by card, for headers CFITSIO would refuse to write.
// Each card is padded to 80 bytes; END is appended unless omitted; the header is
// padded to 2880 bytes and followed by `data` as given.
void write_raw_fits(const std::string& path, const std::vector<std::string>& cards, const std::string& data = {},
                    bool end_card = true);

// Writes bytes to a file as they are.
void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// A dark star field with a colour cast, a faint nebula and a few bright stars
// (shared with the tools, hence defined there).
using synthetic::star_field;

// Uniform random samples in [lo, hi).
WorkingImage random_image(int rows, int cols, unsigned seed, float lo = 0.0f, float hi = 1.0f);

// Largest absolute difference between two float images; NaN where both are NaN counts as equal.
double max_abs_diff(const cv::Mat& a, const cv::Mat& b);

// True when both images have the same shape, type and bytes.
bool identical(const cv::Mat& a, const cv::Mat& b);

// The names in a directory, sorted; hidden files included.
std::vector<std::string> dir_entries(const std::filesystem::path& dir);

// The end of a program run: its exit status (-1 when it did not exit
// normally) and everything it wrote to standard output and standard error.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs exe with the arguments (no shell), with this process's environment and
// resource limits, and waits for it.
ProgramRun run_program(const std::string& exe, const std::vector<std::string>& args);

// While alive, writes that would make a file larger than `bytes` fail (EFBIG)
// in this process, also for root; a way to make a save fail half-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long old_soft_;
    void (*old_handler_)(int);
};

}  // namespace skyloom::test
