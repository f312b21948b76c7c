#include "raster_header.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace skyloom {

namespace {

class Reader {
public:
    explicit Reader(const std::string& path) : in_(path, std::ios::binary) {}
    bool ok() const { return static_cast<bool>(in_); }

    // Reads n bytes at offset; false when the file ends first.
    bool read_at(std::uint64_t offset, void* dst, std::size_t n) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
        return in_.gcount() == static_cast<std::streamsize>(n);
    }

    // From offset at, skips to the next marker: any bytes, then 0xFF (repeated),
    // then a byte other than 0 and 0xFF. Returns the marker and leaves at just
    // behind it; -1 at the end of the file.
    int next_marker(std::uint64_t& at) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        int c = in_.get();
        for (;;) {
            while (c != EOF && c != 0xFF) c = in_.get();
            while (c == 0xFF) c = in_.get();
            if (c == EOF) return -1;
            if (c != 0) break;
            c = in_.get();
        }
        at = static_cast<std::uint64_t>(in_.tellg());
        return c;
    }

private:
    std::ifstream in_;
};

std::uint64_t be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

std::optional<RasterSize> png_size(Reader& r) {
    unsigned char h[24];
    if (!r.read_at(0, h, sizeof h) || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    return RasterSize{be(h + 16, 4), be(h + 20, 4)};
}

// Walks the markers up to the first start-of-frame, skipping stray bytes
// between segments the way the decoder does, so that it finds the same frame.
std::optional<RasterSize> jpeg_size(Reader& r) {
    std::uint64_t at = 2;
    for (int markers = 0; markers < 4096; ++markers) {
        int m = r.next_marker(at);
        if (m < 0) return std::nullopt;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length field
        if (m == 0xD8 || m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame before the image data
        unsigned char seg[7];
        if (!r.read_at(at, seg, 2)) return std::nullopt;
        const std::uint64_t len = be(seg, 2);
        if (len < 2) return std::nullopt;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (len < 7 || !r.read_at(at, seg, 7)) return std::nullopt;
            return RasterSize{be(seg + 5, 2), be(seg + 3, 2)};
        }
        at += len;
    }
    return std::nullopt;
}

// The first directory's ImageWidth and ImageLength, classic or BigTIFF.
std::optional<RasterSize> tiff_size(Reader& r, bool little, bool big) {
    auto num = [&](const unsigned char* p, int n) { return little ? le(p, n) : be(p, n); };
    unsigned char h[16];
    if (!r.read_at(0, h, big ? 16 : 8)) return std::nullopt;
    const std::uint64_t ifd = big ? num(h + 8, 8) : num(h + 4, 4);
    const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, value_at = big ? 12 : 8;
    unsigned char c[8];
    if (!r.read_at(ifd, c, static_cast<std::size_t>(count_bytes))) return std::nullopt;
    const std::uint64_t entries = num(c, count_bytes);
    if (entries > 4096) return std::nullopt;
    std::vector<unsigned char> dir(static_cast<std::size_t>(entries) * static_cast<std::size_t>(entry_bytes));
    if (!r.read_at(ifd + static_cast<std::uint64_t>(count_bytes), dir.data(), dir.size())) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    std::uint64_t bits = 1, samples = 1, planar = 1;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const unsigned char* p = dir.data() + e * static_cast<std::uint64_t>(entry_bytes);
        const std::uint64_t tag = num(p, 2), type = num(p + 2, 2);
        if (tag == 258 || tag == 277 || tag == 284) {
            // BitsPerSample (its first value), SamplesPerPixel, PlanarConfiguration.
            const int size = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
            if (size == 0) continue;
            const std::uint64_t count = num(p + 4, big ? 8 : 4);
            unsigned char w[4];
            if (count * static_cast<std::uint64_t>(size) <= (big ? 8u : 4u)) std::memcpy(w, p + value_at, 4);
            else if (!r.read_at(num(p + value_at, big ? 8 : 4), w, static_cast<std::size_t>(size))) continue;
            (tag == 258 ? bits : tag == 277 ? samples : planar) = num(w, size);
            continue;
        }
        if (tag != 256 && tag != 257) continue;
        // Every integer type the TIFF library accepts for these two tags.
        std::uint64_t v;
        if (type == 1 || type == 6) {
            v = p[value_at];
        } else if (type == 3 || type == 8) {
            v = num(p + value_at, 2);
        } else if (type == 4 || type == 9 || type == 13) {
            v = num(p + value_at, 4);
        } else if (type == 16 || type == 17 || type == 18) {
            unsigned char w[8];
            if (big) std::memcpy(w, p + value_at, 8);
            else if (!r.read_at(num(p + value_at, 4), w, 8)) return std::nullopt;
            v = num(w, 8);
        } else {
            return std::nullopt;
        }
        // With duplicates, the larger value bounds whichever the decoder uses.
        auto& slot = tag == 256 ? width : height;
        slot = slot ? std::max(*slot, v) : v;
    }
    if (!width || !height) return std::nullopt;
    return RasterSize{*width, *height, planar == 2 && samples > 1 && bits > 8};
}

}  // namespace

std::optional<RasterSize> peek_raster_size(const std::string& path) {
    Reader r(path);
    if (!r.ok()) return std::nullopt;
    unsigned char sig[8];
    if (!r.read_at(0, sig, sizeof sig)) return std::nullopt;
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(sig, png, 8) == 0) return png_size(r);
    if (sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) return jpeg_size(r);
    if (std::memcmp(sig, "II*\0", 4) == 0) return tiff_size(r, true, false);
    if (std::memcmp(sig, "MM\0*", 4) == 0) return tiff_size(r, false, false);
    if (std::memcmp(sig, "II+\0", 4) == 0) return tiff_size(r, true, true);
    if (std::memcmp(sig, "MM\0+", 4) == 0) return tiff_size(r, false, true);
    return std::nullopt;
}

}  // namespace skyloom
