#include "input_file.hpp"
#include "load.hpp"
#include "codecs.hpp"
#include "conversions.hpp"
#include "jpeg_read.hpp"
#include "one_line.hpp"
#include "raster_header.hpp"
#include "tiff_memory.hpp"
#include "tiff_read.hpp"
#include "route.hpp"
#include "staged_io.hpp"

#include <opencv2/imgcodecs.hpp>

#include <limits>
#include <stdexcept>
#include <utility>

namespace skyloom {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& cause) { throw LoadError(path + ": " + cause); }

const char* format_name(RasterFormat f) {
    return f == RasterFormat::png ? "PNG" : f == RasterFormat::jpeg ? "JPEG" : f == RasterFormat::tiff ? "TIFF" : "image";
}

// The checks made on the header before decoding: what the decoder would
// allocate, and TIFF layouts it would decode wrongly.
void check_header(const std::string& path, const RasterHeader& h) {
    check_pixel_limit(path, h.rows, h.cols);
    const RasterLimits l = raster_read_limits(h.format);
    if (h.cols > l.cols || h.rows > l.rows || h.cols * h.rows > l.pixels)
        refuse(path, std::to_string(h.cols) + " x " + std::to_string(h.rows) + " pixels is beyond what the " +
                         format_name(h.format) + " decoder reads");
    if (h.cut_short)
        refuse(path, "a JPEG of " + std::to_string(h.cols) + " x " + std::to_string(h.rows) +
                         " pixels cannot fit in this file: its data is cut short");
    if (h.format != RasterFormat::tiff) return;
    // OpenCV allocates a whole tile (up to 1 GB) before reading one; real
    // tiles are at most about a megapixel, or not much larger than the image.
    const std::uint64_t tile = h.tile_cols * h.tile_rows;
    if (tile > (std::uint64_t{1} << 20) && tile > 2 * h.cols * h.rows)
        refuse(path, "TIFF tiles of " + std::to_string(h.tile_cols) + " x " + std::to_string(h.tile_rows) +
                         " pixels for a smaller image are not read");
    // OpenCV 4.6 reads separate planes wider than 8 bits as if interleaved.
    if (h.planar == PLANARCONFIG_SEPARATE && h.samples > 1 && h.bits > 8)
        refuse(path, "TIFF with separate colour planes of more than 8 bits is not read");
    if (h.photometric == PHOTOMETRIC_MINISWHITE && (h.sample_format != SAMPLEFORMAT_UINT || h.bits > 16))
        refuse(path, "WhiteIsZero TIFF of other than unsigned samples of up to 16 bits is not read");
}

bool unassociated_rgba(const RasterHeader& h) {
    return h.format == RasterFormat::tiff && h.unassociated_alpha && h.photometric == PHOTOMETRIC_RGB && h.bits == 8;
}

// Up to 8 bits, OpenCV reads WhiteIsZero through libtiff's RGBA interface,
// which inverts the grey; wider samples it gives as stored.
void invert_white_is_zero(cv::Mat& raw) {
    CV_Assert(raw.depth() == CV_16U);
    const int n = raw.channels();
    for (int r = 0; r < raw.rows; ++r) {
        std::uint16_t* p = raw.ptr<std::uint16_t>(r);
        for (int c = 0; c < raw.cols; ++c) p[c * n] = static_cast<std::uint16_t>(65535 - p[c * n]);
    }
}

}  // namespace

namespace {

// The raster route; origin, when given, gets the stretch of a signed raster.
std::optional<WorkingImage> read_raster_into(const std::string& path, ImageOrigin* origin) {
    FileBytes bytes;
    {
        const InputFile in(path);
        if (in.state() == InputFile::State::not_regular) require_open(in);
        if (in.state() != InputFile::State::open) return std::nullopt;  // as the decoder would end
        refuse_unsafe_decoders(in);
        bytes = in.contents();
    }
    if (bytes.size() == 0) return std::nullopt;
    // A header its own library cannot read is not decoded: the decoder,
    // being that library, could not read it either.
    const std::optional<RasterHeader> header = read_raster_header(bytes.data(), bytes.size());
    if (!header) return std::nullopt;
    // The decoders allocate the whole image as the header states before they
    // read a row, so a few hundred bytes could claim gigabytes.
    if (header->format != RasterFormat::other) check_header(path, *header);

    if (header->format == RasterFormat::tiff) {
        if (std::optional<WorkingImage> img = tiff::read_straight(bytes.data(), bytes.size())) {
            if (origin) *origin = ImageOrigin{};
            return img;
        }
    }
    cv::Mat raw;
    if (header->format == RasterFormat::jpeg) {
        raw = decode_jpeg(path, bytes.data(), bytes.size());
    } else if (unassociated_rgba(*header)) {
        if (!tiff_unassociated_rgba_readable(bytes.data(), bytes.size()))
            refuse(path, "TIFF with unassociated alpha is read only as 8-bit RGBA in strips, top row first");
        raw = decode_tiff_unassociated_rgba(bytes.data(), bytes.size());
    } else {
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            refuse(path, "a raster file of more than 2 GB is not read");
        try {
            const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<unsigned char*>(bytes.data()));
            raw = codecs::decode(buffer, cv::IMREAD_UNCHANGED);
        } catch (const codecs::Unavailable& e) {
            refuse(path, e.what());
        } catch (const cv::Exception& e) {
            throw LoadError(path + ": the decoder failed: " + one_line(e.err));
        }
    }
    bytes.release();
    if (raw.empty()) return std::nullopt;
    // Formats not checked above are held to the same limit before any float copy.
    check_pixel_limit(path, static_cast<std::uint64_t>(raw.rows), static_cast<std::uint64_t>(raw.cols));

    if (raw.channels() > 4) throw LoadError(path + ": unsupported channel count " + std::to_string(raw.channels()));
    if (header->format == RasterFormat::tiff && header->photometric == PHOTOMETRIC_MINISWHITE && raw.depth() == CV_16U)
        invert_white_is_zero(raw);
    const RasterScale scale = raster_scale(raw);
    if (origin) {
        *origin = ImageOrigin{};
        if (scale.kind == RasterScale::Kind::stretch)
            origin->min = scale.lo, origin->max = static_cast<double>(scale.lo) + scale.hi;
    }
    return working_from_decoded(std::move(raw), scale);
}

}  // namespace

std::optional<WorkingImage> read_raster(const std::string& path) { return read_raster_into(path, nullptr); }

WorkingImage staged::decoded_to_working(const cv::Mat& raw) {
    cv::Mat f;
    raw.convertTo(f, CV_32F);
    const RasterScale scale = raster_scale(raw);
    const int n = f.cols * f.channels();
    for (int r = 0; r < f.rows; ++r) {
        float* p = f.ptr<float>(r);
        for (int i = 0; i < n; ++i) p[i] = scale(p[i]);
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
    ImageOrigin raster;
    std::optional<WorkingImage> img = read_raster_into(path, &raster);
    if (img) origin = std::move(raster);
    return img;
}

}  // namespace skyloom
