#pragma once

#include <cstdint>
#include <string>

namespace skyloom {

// A file opened for reading only once it has been seen to be a regular file
// (a link to one counts), checked again on the opened descriptor, so that a
// load never blocks on a FIFO, a device or a socket. Libraries that take a
// name are given name(), which refers to this very file whatever the length of
// its path, and cannot be swapped for another between the check and the open.
class InputFile {
public:
    enum class State {
        open,
        unreadable,   // missing, no permission, a directory: nothing a decoder could read
        not_regular,  // a FIFO, device or socket: never opened for reading
    };

    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    State state() const { return state_; }
    // Why the file is not open ("no such file", "is a FIFO", ...); empty when it is.
    const std::string& problem() const { return problem_; }

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    // Up to n bytes from the start of the file.
    std::string head(std::size_t n) const;

private:
    std::string path_;
    std::string name_;
    std::string problem_;
    State state_ = State::unreadable;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Throws LoadError when the file is not open; for the FITS route, where every
// failure is reported.
void require_open(const InputFile& in);

// Throws LoadError for content that CFITSIO would decompress before any of the
// loader's checks could see the header (gzip, compress, pack, zip, bzip2).
void refuse_compressed_fits(const InputFile& in);

// Throws LoadError for content that imread would hand to a decoder that
// crashes or returns heap memory on malformed files (DICOM, through GDCM).
void refuse_unsafe_decoders(const InputFile& in);

}  // namespace skyloom
