#include "input_file.hpp"
#include "load.hpp"
#include "conversions.hpp"
#include "raster_header.hpp"
#include "route.hpp"
#include "staged_io.hpp"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <utility>

namespace skyloom {

std::optional<WorkingImage> read_raster(const std::string& path) {
    const InputFile in(path);
    if (in.state() == InputFile::State::not_regular) require_open(in);
    if (in.state() != InputFile::State::open) return std::nullopt;  // as the decoder would end
    refuse_unsafe_decoders(in);
    // The decoder allocates the whole image as its header states before it
    // reads a row, so a few hundred bytes could claim gigabytes.
    if (const auto size = peek_raster_size(in.name())) {
        check_pixel_limit(path, size->rows, size->cols);
        if (size->wide_separate_planes)
            throw LoadError(path + ": TIFF with separate colour planes of more than 8 bits is not read");
    }

    cv::Mat raw;
    try {
        raw = cv::imread(in.name(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        throw LoadError(path + ": the decoder failed: " + e.err);
    }
    if (raw.empty()) return std::nullopt;
    // Formats not peeked above are held to the same limit before any float copy.
    check_pixel_limit(path, static_cast<std::uint64_t>(raw.rows), static_cast<std::uint64_t>(raw.cols));

    if (raw.channels() > 4) throw LoadError(path + ": unsupported channel count " + std::to_string(raw.channels()));
    return working_from_decoded(std::move(raw));
}

WorkingImage staged::decoded_to_working(const cv::Mat& raw) {
    cv::Mat f;
    raw.convertTo(f, CV_32F);
    // A true float division, so that saving multiplies back to the same code.
    const float scale = raw.depth() == CV_16U ? 65535.0f : 255.0f;
    const int n = f.cols * f.channels();
    for (int r = 0; r < f.rows; ++r) {
        float* p = f.ptr<float>(r);
        for (int i = 0; i < n; ++i) p[i] /= scale;
    }

    WorkingImage img;
    switch (f.channels()) {
    case 1: cv::merge(std::vector<cv::Mat>{f, f, f}, img); break;
    case 2: {  // grey with alpha: the alpha is dropped
        cv::Mat grey;
        cv::extractChannel(f, grey, 0);
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, img);
        break;
    }
    case 3: img = f; break;
    case 4: {  // the alpha channel is dropped; the pipeline works on colour only
        std::vector<cv::Mat> ch;
        cv::split(f, ch);
        ch.pop_back();
        cv::merge(ch, img);
        break;
    }
    default: throw std::invalid_argument("unsupported channel count " + std::to_string(f.channels()));
    }
    return img;
}

std::optional<WorkingImage> read_image_file(const std::string& path) {
    ImageOrigin ignored;
    return read_image_file(path, ignored);
}

std::optional<WorkingImage> read_image_file(const std::string& path, ImageOrigin& origin) {
    if (is_fits_path(path)) return read_fits(path, origin);
    std::optional<WorkingImage> img = read_raster(path);
    if (img) origin = ImageOrigin{};
    return img;
}

}  // namespace skyloom
