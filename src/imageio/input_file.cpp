#include "input_file.hpp"

#include "load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skyloom {

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
    return "is not a regular file";
}

std::string cause_of(int err) {
    if (err == ENOENT) return "no such file";
    return std::string("cannot open: ") + std::strerror(err);
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path), name_(path) {
    // Looked at before opening, so that a device is never opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        problem_ = cause_of(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        problem_ = kind_of(st.st_mode);
        state_ = S_ISDIR(st.st_mode) ? State::unreadable : State::not_regular;
        return;
    }
    // Non-blocking, in case the name was replaced by a FIFO since the look.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        problem_ = cause_of(errno);
        return;
    }
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem_ = kind_of(st.st_mode);
        state_ = State::not_regular;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    state_ = State::open;
    size_ = static_cast<std::uint64_t>(st.st_size);

    // Where /proc is mounted, the descriptor's own name opens the same file;
    // CFITSIO limits names to about 1 KB, and this one is short.
    const std::string own = "/proc/self/fd/" + std::to_string(fd_);
    struct stat via {};
    if (::stat(own.c_str(), &via) == 0 && via.st_dev == st.st_dev && via.st_ino == st.st_ino) name_ = own;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string InputFile::head(std::size_t n) const {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (fd_ >= 0 && got < n) {
        const ssize_t r = ::pread(fd_, bytes.data() + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void require_open(const InputFile& in) {
    if (in.state() != InputFile::State::open) throw LoadError(in.path() + ": " + in.problem());
}

void refuse_compressed_fits(const InputFile& in) {
    // A FITS file starts with "SIMPLE", so none of these can be one as stored.
    const std::string h = in.head(3);
    const char* what = nullptr;
    if (!h.empty() && h[0] == '\x1F') what = "gzip, compress or pack";
    else if (h.rfind("PK", 0) == 0) what = "zip";
    else if (h.rfind("BZh", 0) == 0) what = "bzip2";
    if (what)
        throw LoadError(in.path() + ": compressed FITS (" + what + ") is not read; decompress the file first");
}

void refuse_unsafe_decoders(const InputFile& in) {
    // OpenCV picks GDCM by the "DICM" tag behind the 128-byte preamble.
    const std::string h = in.head(132);
    if (h.size() == 132 && h.compare(128, 4, "DICM") == 0)
        throw LoadError(in.path() + ": DICOM files are not read");
}

}  // namespace skyloom
