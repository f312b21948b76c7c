#pragma once

#include <processing/image.hpp>
#include <tools/synthetic.hpp>

#include <cstdint>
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

// One fixed-format header card: the keyword in columns 1-8, "= ", and the
// value right-aligned to column 30 (strings and long values left as given).
std::string fits_card(const std::string& key, const std::string& value);
// SIMPLE, BITPIX, NAXIS and NAXISn cards of a primary header.
std::vector<std::string> fits_header(int bitpix, const std::vector<long long>& naxes);

// A TIFF written by libtiff itself (not OpenCV's encoder), uncompressed, one
// strip: samples interleaved, `bits` wide, of the given SampleFormat
// (1 unsigned, 2 signed, 3 floating point) and Photometric; extra_sample is
// the ExtraSamples kind of a last sample (-1 for none). data holds rows x cols
// x samples values, native byte order.
void write_tiff(const std::string& path, int cols, int rows, int samples, int bits, int sample_format, int photometric,
                const void* data, int extra_sample = -1);

// Writes bytes to a file as they are.
void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Everything written to file descriptor 2 (std::cerr, stderr and libraries
// alike) while the object lives, readable with text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Stops capturing (once) and returns what was written.
    std::string text();

private:
    TempDir dir_;
    int saved_ = -1;
    std::string text_;
};

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

// Every line of text, empty ones and an unterminated last one included.
inline std::vector<std::string> lines(const std::string& text) { return lines_starting(text, ""); }

// True in builds with the address sanitizer, which reserves terabytes of
// address space and so cannot run under an address-space cap.
constexpr bool address_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Caps this process's address space at what it uses now plus extra bytes.
// Meant for a child process (a death test); false when the cap cannot be set.
bool cap_address_space(std::uint64_t extra);

// Files a user might open by mistake or receive damaged, and what loading
// each must do: give an image, end silently (a raster the decoder cannot read)
// or fail with a LoadError whose one-line message contains `cause`.
enum class Outcome { loads, silent, fails };
struct HostileFile {
    std::string name;
    std::string path;
    Outcome outcome;
    std::string cause;  // for failures; empty when any message will do
};
// Writes the table into dir. The pixel limit must be at most
// hostile_pixel_limit for the "too large" cases to be refused.
std::vector<HostileFile> write_hostile_files(const TempDir& dir);
constexpr std::size_t hostile_pixel_limit = std::size_t{1} << 26;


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
