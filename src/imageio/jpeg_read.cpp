#include "jpeg_read.hpp"

#include "load.hpp"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <vector>

namespace skyloom {

namespace {

// libjpeg leaves on an error by longjmp, so the functions that call it hold
// no C++ object that needs destroying.
struct Session {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    std::jmp_buf on_error;
    bool too_many_scans = false;
    bool rows_read = false;
};

[[noreturn]] void error_exit(j_common_ptr c) {
    Session* s = static_cast<Session*>(c->client_data);
    std::longjmp(s->on_error, 1);
}

void no_message(j_common_ptr) {}

void count_scans(j_common_ptr c) {
    Session* s = static_cast<Session*>(c->client_data);
    if (s->cinfo.input_scan_number > jpeg_scan_limit) {
        s->too_many_scans = true;
        std::longjmp(s->on_error, 1);
    }
}

void open_session(Session& s, const unsigned char* data, std::size_t size) {
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = error_exit;
    jpeg_create_decompress(&s.cinfo);
    s.cinfo.client_data = &s;
    s.progress.progress_monitor = count_scans;
    s.cinfo.progress = &s.progress;
    // Like the file source OpenCV's imread uses, a premature end is a
    // warning, and the rest of the image is decoded as if it were empty.
    jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
}

bool read_header(Session& s) {
    if (setjmp(s.on_error)) return false;
    return jpeg_read_header(&s.cinfo, TRUE) == JPEG_HEADER_OK;
}

// OpenCV's CMYK to BGR (icvCvt_CMYK2BGR_8u_C4C3R).
void cmyk_to_bgr(const unsigned char* cmyk, unsigned char* bgr, int cols) {
    for (int i = 0; i < cols; ++i, bgr += 3, cmyk += 4) {
        const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        bgr[2] = static_cast<unsigned char>(k - ((255 - c) * k >> 8));
        bgr[1] = static_cast<unsigned char>(k - ((255 - m) * k >> 8));
        bgr[0] = static_cast<unsigned char>(k - ((255 - y) * k >> 8));
    }
}

// As in OpenCV's decoder, an error after the last row (junk or a stray scan
// before the end) still gives the image.
bool read_pixels(Session& s, unsigned char* out, std::size_t step, unsigned char* cmyk_row) {
    if (setjmp(s.on_error)) return s.rows_read;
    jpeg_start_decompress(&s.cinfo);
    const JDIMENSION cols = s.cinfo.output_width;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        unsigned char* row = out + step * s.cinfo.output_scanline;
        JSAMPROW target = cmyk_row ? cmyk_row : row;
        if (jpeg_read_scanlines(&s.cinfo, &target, 1) != 1) return false;
        if (cmyk_row) cmyk_to_bgr(cmyk_row, row, static_cast<int>(cols));
    }
    s.rows_read = true;
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

struct Closer {
    Session& s;
    ~Closer() { jpeg_destroy_decompress(&s.cinfo); }
};

}  // namespace

std::optional<JpegHeader> read_jpeg_header(const unsigned char* data, std::size_t size) {
    Session s{};
    open_session(s, data, size);
    s.err.output_message = no_message;  // the decoder will say it, as OpenCV's did
    const Closer closer{s};
    if (!read_header(s)) return std::nullopt;
    return JpegHeader{s.cinfo.image_width, s.cinfo.image_height, s.cinfo.num_components, s.cinfo.arith_code != 0};
}

bool jpeg_too_short(const JpegHeader& h, std::size_t file_bytes) {
    if (h.arithmetic) return false;
    const std::uint64_t blocks = ((h.cols + 7) / 8) * ((h.rows + 7) / 8);
    return blocks / 8 > file_bytes;
}

cv::Mat decode_jpeg(const std::string& path, const unsigned char* data, std::size_t size) {
    Session s{};
    open_session(s, data, size);
    const Closer closer{s};
    if (!read_header(s) || s.cinfo.image_width == 0 || s.cinfo.image_height == 0) return {};
    const bool grey = s.cinfo.num_components == 1;
    const bool cmyk = s.cinfo.num_components == 4;
    s.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
    s.cinfo.out_color_components = grey ? 1 : cmyk ? 4 : 3;

    cv::Mat img(static_cast<int>(s.cinfo.image_height), static_cast<int>(s.cinfo.image_width), grey ? CV_8UC1 : CV_8UC3);
    std::vector<unsigned char> cmyk_row(cmyk ? static_cast<std::size_t>(img.cols) * 4 : 0);
    if (!read_pixels(s, img.data, img.step[0], cmyk ? cmyk_row.data() : nullptr)) {
        if (s.too_many_scans)
            throw LoadError(path + ": a JPEG of more than " + std::to_string(jpeg_scan_limit) + " scans is not read");
        return {};
    }
    return img;
}

}  // namespace skyloom
