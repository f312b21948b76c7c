#include "save.hpp"
#include "fits_file.hpp"
#include "staged_file.hpp"
#include "staged_io.hpp"
#include "conversions.hpp"

#include <fitsio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace skyloom {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& cause) { throw SaveError(path + ": " + cause); }

// CFITSIO takes names of at most FLEN_FILENAME - 1 bytes; a longer path is
// reached through a descriptor of its folder, whose /proc name is short.
class ShortName {
public:
    explicit ShortName(const std::string& path) : name_(path) {
        if (path.size() < FLEN_FILENAME - 1) return;
        const std::filesystem::path p(path);
        fd_ = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) name_ = "/proc/self/fd/" + std::to_string(fd_) + "/" + p.filename().string();
    }
    ~ShortName() {
        if (fd_ >= 0) ::close(fd_);
    }
    ShortName(const ShortName&) = delete;
    ShortName& operator=(const ShortName&) = delete;
    const char* c_str() const { return name_.c_str(); }

private:
    std::string name_;
    int fd_ = -1;
};

// Lines of at most 72 characters, broken at spaces where there are any.
std::vector<std::string> wrapped(const std::string& text) {
    constexpr std::size_t width = 72;
    const std::string indent = "  ";  // of the lines after the first
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size() || lines.empty()) {
        const std::size_t room = lines.empty() ? width : width - indent.size();
        std::size_t end = std::min(text.size(), at + room);
        if (end < text.size()) {
            const std::size_t space = text.rfind(' ', end);
            if (space != std::string::npos && space > at) end = space;
        }
        lines.push_back((lines.empty() ? "" : indent) + text.substr(at, end - at));
        at = end;
        while (at < text.size() && text[at] == ' ') ++at;
    }
    return lines;
}

// Printable ASCII only, and a value CFITSIO can parse where the card has one:
// anything else would make the new file fail verification.
bool writable(const std::string& card) {
    for (const char c : card)
        if (c < 32 || c > 126) return false;
    if (card.size() < 10 || card.compare(8, 2, "= ") != 0) return true;
    // A string must close (CFITSIO's parser lets a missing quote pass).
    const std::size_t open = card.find_first_not_of(' ', 10);
    if (open != std::string::npos && card[open] == '\'') {
        std::size_t at = open + 1;
        for (;; at += 2) {
            at = card.find('\'', at);
            if (at == std::string::npos) return false;
            if (at + 1 >= card.size() || card[at + 1] != '\'') break;  // '' is a quote inside
        }
    }
    char text[FLEN_CARD] = {}, value[FLEN_VALUE], comment[FLEN_COMMENT];
    card.copy(text, FLEN_CARD - 1);
    int status = 0;
    fits_parse_value(text, value, comment, &status);
    fits_clear_errmsg();
    return status == 0;
}

void write_header(fitsfile* f, const std::string& path, const FitsHeader& header) {
    int status = 0;
    bool refused = false;
    for (const std::string& card : header.cards) {
        // A continuation shares the fate of the card it continues.
        if (card.compare(0, 8, "CONTINUE") == 0 && refused) continue;
        refused = !writable(card) || fits_write_record(f, card.c_str(), &status) != 0;
        if (status) status = 0, fits_clear_errmsg();
    }
    for (const std::string& text : header.history)
        for (const std::string& line : wrapped(text))
            if (fits_write_history(f, line.c_str(), &status)) fail(path, "cannot write the FITS header: " + fits_message(status));
    // The data start where the header now ends.
    if (fits_set_hdustruc(f, &status)) fail(path, "cannot write the FITS header: " + fits_message(status));
}

}  // namespace

// The row-by-row writer is the reference the other is held to.
void write_fits_as(const std::string& path, const WorkingImage& img, const FitsHeader* header, bool reference) {
    require_working_image(img, "write_fits");

    StagedFile staged(path);
    fitsfile* raw = nullptr;
    staged.create([&](const std::string& name) {
        // Created by us first, so that a failure names the system's cause
        // (CFITSIO says only that it could not create the file); the
        // disk-file call never overwrites, so the probe is removed again.
        if (!StagedFile::create_exclusive(name)) return false;
        ::unlink(name.c_str());
        std::error_code ec;
        // The disk-file call takes the name literally.
        int status = 0;
        if (fits_create_diskfile(&raw, ShortName(name).c_str(), &status) == 0) return true;
        if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) return false;  // lost a race for the name
        fail(path, "cannot create the FITS file: " + fits_message(status));
    });
    FitsFile f(raw);  // closed before the staged temporary can be removed

    int status = 0;
    long naxes[3] = {img.cols, img.rows, 3};
    if (fits_create_img(f.get(), FLOAT_IMG, 3, naxes, &status))
        fail(path, "cannot write the FITS header: " + fits_message(status));
    if (header) write_header(f.get(), path, *header);

    // Plane by plane, red first (the reverse of the blue-green-red storage),
    // each top row first. Float samples are written as held, NaN included.
    const LONGLONG cols = img.cols;
    const LONGLONG plane = cols * img.rows;
    if (!reference) {
        // The samples as the file holds them, through buffers of a quarter
        // of a megabyte, so that saving needs no second image's memory (with
        // buffers of 4 MB the batch tool's peak rose by 30 MB, in CFITSIO).
        // A thread of its own makes the next piece while CFITSIO writes the
        // last: the writes (a copy into the page cache) cost about as much
        // as the conversion, and one after the other they took twice as long.
        const int rows_per_chunk = std::max(1, (1 << 16) / img.cols);
        struct Piece {
            int plane, r0, r1;
        };
        std::vector<Piece> pieces;
        for (int k = 0; k < 3; ++k)
            for (int r0 = 0; r0 < img.rows; r0 += rows_per_chunk) pieces.push_back({k, r0, std::min(img.rows, r0 + rows_per_chunk)});
        const std::size_t chunk_size = static_cast<std::size_t>(std::min(rows_per_chunk, img.rows)) * static_cast<std::size_t>(cols);
        std::vector<std::uint32_t> chunks[2] = {std::vector<std::uint32_t>(chunk_size), std::vector<std::uint32_t>(chunk_size)};
        std::counting_semaphore<4> free_chunks(2);
        std::binary_semaphore made[2] = {std::binary_semaphore(0), std::binary_semaphore(0)};
        std::atomic<bool> stop{false};
        std::thread maker([&] {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                free_chunks.acquire();
                if (stop.load()) return;
                const Piece& p = pieces[i];
                to_big_endian_plane_rows(img, p.plane, p.r0, p.r1, chunks[i % 2].data());
                made[i % 2].release();
            }
        });
        // A failed write stops the maker before the buffers go.
        struct Join {
            std::thread& t;
            std::atomic<bool>& stop;
            std::counting_semaphore<4>& free_chunks;
            ~Join() {
                stop.store(true);
                free_chunks.release(2);
                t.join();
            }
        } join{maker, stop, free_chunks};
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            made[i % 2].acquire();
            const Piece& p = pieces[i];
            const LONGLONG at = (p.plane * plane + p.r0 * cols) * static_cast<LONGLONG>(sizeof(std::uint32_t));
            const LONGLONG n = (p.r1 - p.r0) * cols * static_cast<LONGLONG>(sizeof(std::uint32_t));
            if (ffpextn(f.get(), at, n, chunks[i % 2].data(), &status))
                fail(path, "cannot write the image data: " + fits_message(status));
            free_chunks.release();
        }
    }
    std::vector<float> row(reference ? static_cast<std::size_t>(img.cols) : 0);
    for (int k = 0; reference && k < 3; ++k) {
        const int channel = 2 - k;
        for (int r = 0; r < img.rows; ++r) {
            const float* p = img.ptr<float>(r);
            for (int c = 0; c < img.cols; ++c) row[static_cast<std::size_t>(c)] = p[3 * c + channel];
            if (fits_write_img(f.get(), TFLOAT, 1 + k * plane + r * cols, cols, row.data(), &status))
                fail(path, "cannot write the image data: " + fits_message(status));
        }
    }

    if (fits_close_file(f.release(), &status)) fail(path, "cannot complete the FITS file: " + fits_message(status));
    staged.commit();
}

void write_fits(const std::string& path, const WorkingImage& img, const FitsHeader* header) {
    write_fits_as(path, img, header, false);
}

void staged::write_fits(const std::string& path, const WorkingImage& img, const FitsHeader* header) {
    write_fits_as(path, img, header, true);
}

}  // namespace skyloom
