#pragma once

// Files that no library here writes, built byte by byte: shared by the
// hostile-file tests and the fuzzers' seed corpus (header-only, since the
// seed writer links no test code).

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace skyloom::test {

// DICOM, explicit VR little endian, 8-bit grey, whose header states rows x
// cols and whose pixel data holds pixel_bytes (rounded up to even).
inline std::string dicom_bytes(std::uint16_t rows, std::uint16_t cols, std::size_t pixel_bytes) {
    std::string d(128, '\0');
    d += "DICM";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i, v >>= 8) d += static_cast<char>(v & 0xFF);
    };
    auto element = [&](std::uint16_t group, std::uint16_t elem, const char* vr, const std::string& value) {
        le(group, 2), le(elem, 2);
        d += vr;
        if (std::strcmp(vr, "OB") == 0) le(0, 2), le(static_cast<std::uint32_t>(value.size()), 4);
        else le(static_cast<std::uint32_t>(value.size()), 2);
        d += value;
    };
    auto us = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1") + '\0');
    element(0x0028, 0x0002, "US", us(1));
    element(0x0028, 0x0004, "CS", "MONOCHROME2 ");
    element(0x0028, 0x0010, "US", us(rows));
    element(0x0028, 0x0011, "US", us(cols));
    element(0x0028, 0x0100, "US", us(8));
    element(0x0028, 0x0101, "US", us(8));
    element(0x0028, 0x0102, "US", us(7));
    element(0x0028, 0x0103, "US", us(0));
    element(0x7FE0, 0x0010, "OB", std::string(pixel_bytes + (pixel_bytes & 1), '\x55'));
    return d;
}

// An uncompressed little-endian RGB TIFF of 8 or 16 bits a sample, its
// samples interleaved (planar 1) or in three planes of one strip each
// (planar 2). Pixel i holds (i + 1) * (7, 11, 13) * scale, scale 1 or 300.
inline std::string rgb_tiff_bytes(int bits, int planar, std::uint32_t cols, std::uint32_t rows) {
    const std::uint32_t n = cols * rows, bytes = static_cast<std::uint32_t>(bits / 8), scale = bits == 16 ? 300 : 1;
    std::vector<std::string> planes(planar == 2 ? 3 : 1);
    auto put = [&](std::string& s, std::uint32_t v) {
        for (std::uint32_t b = 0; b < bytes; ++b, v >>= 8) s += static_cast<char>(v & 0xFF);
    };
    static const std::uint32_t factor[3] = {7, 11, 13};
    for (std::uint32_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) put(planes[planar == 2 ? c : 0], (i + 1) * factor[c] * scale);

    std::string t = "II*";
    t += '\0';
    auto u16 = [&](std::uint32_t v) { t += char(v & 0xFF), t += char(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    // Header, then the planes, the three BitsPerSample values, the strip
    // offsets and counts, and last the directory.
    std::uint32_t at = 8;
    std::vector<std::uint32_t> offsets;
    for (const std::string& p : planes) offsets.push_back(at), at += static_cast<std::uint32_t>(p.size());
    const std::uint32_t bits_at = at, strips_at = bits_at + 6, counts_at = strips_at + 12,
                        ifd = counts_at + 12;
    u32(ifd);
    for (const std::string& p : planes) t += p;
    for (int c = 0; c < 3; ++c) u16(static_cast<std::uint32_t>(bits));
    for (int k = 0; k < 3; ++k) u32(offsets[static_cast<std::size_t>(k) % offsets.size()]);
    for (int k = 0; k < 3; ++k) u32(static_cast<std::uint32_t>(planes[static_cast<std::size_t>(k) % planes.size()].size()));
    const bool one = planes.size() == 1;
    struct Tag {
        std::uint32_t tag, type, count, value;
    };
    const Tag tags[] = {{256, 4, 1, cols},
                        {257, 4, 1, rows},
                        {258, 3, 3, bits_at},
                        {259, 3, 1, 1},
                        {262, 3, 1, 2},
                        {273, 4, one ? 1u : 3u, one ? offsets[0] : strips_at},
                        {277, 3, 1, 3},
                        {278, 4, 1, rows},
                        {279, 4, one ? 1u : 3u, one ? static_cast<std::uint32_t>(planes[0].size()) : counts_at},
                        {284, 3, 1, static_cast<std::uint32_t>(planar)}};
    u16(static_cast<std::uint32_t>(std::size(tags)));
    for (const Tag& g : tags) {
        u16(g.tag), u16(g.type), u32(g.count);
        g.type == 3 && g.count == 1 ? (u16(g.value), u16(0)) : u32(g.value);
    }
    u32(0);
    return t;
}

}  // namespace skyloom::test
