#pragma once

#include <cstdint>
#include <string>

namespace skyloom {

// The whole content of an InputFile, mapped (a regular file of known size) or
// read through the descriptor; released when the object dies.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(FileBytes&& o) noexcept;
    FileBytes& operator=(FileBytes&& o) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Bytes readable at data(): size(), or more (zeros) when padding was asked for.
    std::size_t readable() const { return readable_; }
    // Whether the bytes are the file's pages mapped (not a copy).
    bool mapped() const { return mapped_; }
    // Gives the memory back now.
    void release();
    // The whole pages of a mapping below byte `end` leave the process's
    // resident memory (they stay in the page cache, and come back if read
    // again): a reader that has taken them in need not hold the file twice.
    void forget_below(std::size_t end);

private:
    friend class InputFile;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t readable_ = 0;
    std::size_t mapped_bytes_ = 0;
    bool mapped_ = false;
    std::string read_;
};

// A file opened for reading only once it has been seen to be a regular file
// (a link to one counts), checked again on the opened descriptor, so that a
// load never blocks on a FIFO, a device or a socket. Every reader takes the
// file's bytes from this one descriptor (contents()): a name opened again
// could block where the descriptor does not, or be another file by then.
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
    std::uint64_t size() const { return size_; }
    // Up to n bytes from the start of the file.
    std::string head(std::size_t n) const;
    // The whole file, followed by zeros up to a multiple of block when block is
    // not 0. Throws LoadError (one line, naming path()) when it is not open,
    // when its reads would block, or when reading fails.
    FileBytes contents(std::size_t block = 0) const;
    // Bytes [offset, offset + n) of the file into out, from any thread; false
    // when the file holds fewer. A copy from the page cache into memory the
    // reader already has costs less here than the first touch of each page
    // of a mapping.
    bool read_at(std::uint64_t offset, void* out, std::size_t n) const;

private:
    std::string path_;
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
