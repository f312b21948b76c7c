#include "input_file.hpp"

#include "load.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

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

InputFile::InputFile(const std::string& path) : path_(path) {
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

bool InputFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (fd_ >= 0 && n > 0) {
        const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, offset += static_cast<std::uint64_t>(r), n -= static_cast<std::size_t>(r);
    }
    return n == 0;
}

FileBytes::~FileBytes() { release(); }

FileBytes::FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
    if (this == &o) return *this;
    release();
    mapped_ = o.mapped_;
    size_ = o.size_;
    readable_ = o.readable_;
    mapped_bytes_ = o.mapped_bytes_;
    read_ = std::move(o.read_);
    data_ = mapped_ ? o.data_ : reinterpret_cast<const unsigned char*>(read_.data());
    o.data_ = nullptr, o.size_ = 0, o.readable_ = 0, o.mapped_bytes_ = 0, o.mapped_ = false;
    o.read_.clear();
    return *this;
}

void FileBytes::release() {
    if (mapped_ && data_) ::munmap(const_cast<unsigned char*>(data_), mapped_bytes_);
    data_ = nullptr, size_ = 0, readable_ = 0, mapped_bytes_ = 0, mapped_ = false;
    std::string().swap(read_);
}

void FileBytes::forget_below(std::size_t end) {
    if (!mapped_ || !data_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t whole = std::min(end, mapped_bytes_) / page * page;
    if (whole > 0) ::madvise(const_cast<unsigned char*>(data_), whole, MADV_DONTNEED);
}

FileBytes InputFile::contents(std::size_t block) const {
    require_open(*this);
    FileBytes out;
    auto padded = [block](std::size_t n) { return block ? (n + block - 1) / block * block : n; };
    // Mapped, the file costs no copy and only the pages a decoder touches.
    // The padding is a zero-filled anonymous mapping under the file's, since
    // reading a mapping beyond the file's last page would raise SIGBUS.
    if (size_ > 0 && size_ <= std::numeric_limits<std::size_t>::max() / 2) {
        const std::size_t n = static_cast<std::size_t>(size_);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t span = (padded(n) + page - 1) / page * page;
        void* area = span > n ? ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : nullptr;
        if (area != MAP_FAILED) {
            void* p = ::mmap(area, n, PROT_READ, MAP_PRIVATE | (area ? MAP_FIXED : 0), fd_, 0);
            if (p != MAP_FAILED) {
                out.data_ = static_cast<const unsigned char*>(p);
                out.size_ = n;
                out.readable_ = padded(n);
                out.mapped_bytes_ = area ? span : n;
                out.mapped_ = true;
                return out;
            }
            if (area) ::munmap(area, span);
        }
    }
    // Files that cannot be mapped (those of /proc, say, whose size is 0) are
    // read; the descriptor does not block, so a file with nothing to give yet
    // fails here instead of hanging the load.
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t r = ::read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw LoadError(path_ + ": reading would block (a file that has no data to give now)");
        if (r < 0) throw LoadError(path_ + ": cannot read: " + std::strerror(errno));
        if (r == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(r));
    }
    out.size_ = bytes.size();
    out.readable_ = padded(bytes.size());
    bytes.resize(out.readable_, '\0');
    out.read_ = std::move(bytes);
    out.data_ = reinterpret_cast<const unsigned char*>(out.read_.data());
    return out;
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
