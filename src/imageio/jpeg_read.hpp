#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace skyloom {

struct JpegHeader {
    std::uint64_t cols = 0, rows = 0;
    int components = 0;
    bool arithmetic = false;  // arithmetic rather than Huffman coding
};

// Huffman coding gives every 8 x 8 block of the first component at least one
// bit (its DC difference), so a file whose data cannot hold that is cut
// short: the decoder would allocate the whole claimed image and fill it with
// grey. Arithmetic coding can spend less than a bit on a block.
bool jpeg_too_short(const JpegHeader& h, std::size_t file_bytes);

// The frame header as libjpeg-turbo reads it; nothing when it cannot.
std::optional<JpegHeader> read_jpeg_header(const unsigned char* data, std::size_t size);

// The most scans a JPEG file may have. Each scan costs a pass over the whole
// image's blocks (about 70 ms for 100 megapixels), so a small file of many
// repeated refinement scans could keep the decoder busy for a minute.
// Encoders write 1 scan (baseline), 6 or 10 (libjpeg's progressions for grey
// and colour), rarely more than about 20 (optimised progressions); 50 is far
// above any real file and bounds a 100-megapixel image to a few seconds.
// libjpeg-turbo's own tools offer such a limit (-maxscans) for this reason.
constexpr int jpeg_scan_limit = 50;

// Decodes as OpenCV's imread(path, IMREAD_UNCHANGED) does, with the same
// library and settings, so the samples are the same: grey as CV_8UC1, any
// other component count as CV_8UC3 in blue-green-red order (CMYK converted
// as OpenCV converts it). Empty when libjpeg-turbo cannot decode the file;
// throws LoadError naming path for a file of more than jpeg_scan_limit scans.
cv::Mat decode_jpeg(const std::string& path, const unsigned char* data, std::size_t size);

}  // namespace skyloom
