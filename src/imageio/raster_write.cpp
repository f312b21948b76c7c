#include "../processing/convert.hpp"
#include "codecs.hpp"
#include "conversions.hpp"
#include "raster_header.hpp"
#include "route.hpp"
#include "save.hpp"
#include "staged_file.hpp"
#include "staged_io.hpp"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <utility>

namespace skyloom {

namespace {

template <class T>
cv::Mat to_integers(const WorkingImage& img, int type, T (*convert)(float)) {
    cv::Mat out(img.rows, img.cols, type);
    const int n = img.cols * 3;
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        T* o = out.ptr<T>(r);
        for (int i = 0; i < n; ++i) o[i] = convert(p[i]);
    }
    return out;
}

// The TIFF, PNG and JPEG encoders fail when a write comes up short. Others
// (BMP, WebP, ...) report success after one, on a full disk for instance, so
// their file must decode back whole before it replaces anything.
bool reports_short_writes(const std::string& path) {
    for (const char* ext : {".tif", ".tiff", ".png", ".jpg", ".jpeg", ".jpe"})
        if (ends_with_nocase(path, ext)) return true;
    return false;
}

bool is_sixteen_bit(const std::string& path) { return ends_with_nocase(path, ".tif") || ends_with_nocase(path, ".tiff"); }

void require_encoder(const std::string& path) {
    // imwrite picks the encoder by the extension; the temporary keeps it.
    const std::string ext = std::filesystem::path(path).extension().string();
    try {
        codecs::load();
    } catch (const codecs::Unavailable& e) {
        throw SaveError(path + ": " + e.what());
    }
    if (!codecs::have_writer("x" + ext)) throw SaveError(path + ": no image encoder for the extension \"" + ext + "\"");
    // Some encoders take only one channel (.pgm, .pbm) or float samples
    // (.pfm, .exr), so one is tried on a small image of the kind this route
    // writes. 64 x 64, since JPEG 2000 refuses images much smaller.
    const bool sixteen = is_sixteen_bit(path);
    const cv::Mat probe(64, 64, sixteen ? CV_16UC3 : CV_8UC3, cv::Scalar::all(0));
    bool takes = false;
    std::vector<uchar> buf;
    try {
        takes = codecs::encode(ext, probe, buf);
    } catch (const cv::Exception&) {
    }
    if (!takes)
        throw SaveError(path + ": the \"" + ext + "\" encoder cannot write a 3-channel " + (sixteen ? "16" : "8") +
                        "-bit image");
}

}  // namespace

void require_known_extension(const std::string& path) {
    if (!is_fits_path(path)) require_encoder(path);
}

// An image the program could write but not read back is refused before
// anything is written: its encoder may take sizes its decoder does not.
void require_readable_back(const std::string& path, const WorkingImage& img) {
    const RasterLimits l = raster_read_limits(path);
    const auto cols = static_cast<std::uint64_t>(img.cols), rows = static_cast<std::uint64_t>(img.rows);
    if (cols > l.cols || rows > l.rows || cols * rows > l.pixels)
        throw SaveError(path + ": a " + std::to_string(cols) + " x " + std::to_string(rows) +
                        " image in this format could not be read back (at most " + std::to_string(l.cols) + " x " +
                        std::to_string(l.rows) + " and " + std::to_string(l.pixels) + " pixels)");
}

namespace {

// The integer samples out to path through a temporary beside it.
SaveOutcome write_samples(const std::string& path, const cv::Mat& out) {
    try {
        StagedFile staged(path);
        staged.create(StagedFile::create_exclusive);
        if (!codecs::write(staged.path(), out)) return {false, path + ": the encoder could not write the file"};
        if (!reports_short_writes(path)) {
            const cv::Mat check = codecs::read(staged.path(), cv::IMREAD_UNCHANGED);
            if (check.rows != out.rows || check.cols != out.cols)
                return {false, path + ": the encoder's file does not read back whole"};
        }
        staged.commit();
    } catch (const SaveError& e) {
        return {false, e.what()};
    }
    return {true, {}};
}

}  // namespace

SaveOutcome write_raster(const std::string& path, const WorkingImage& img) {
    require_working_image(img, "write_raster");
    require_encoder(path);
    require_readable_back(path, img);
    return write_samples(path, is_sixteen_bit(path) ? to_u16(img) : to_u8(img));
}

SaveOutcome write_raster_consuming(const std::string& path, WorkingImage&& img) {
    // Memory another matrix still reads, or that its owner keeps, is not written over.
    const bool sole = held_alone(img);
    if (!sole || !img.isContinuous()) {
        const WorkingImage taken = std::move(img);
        return write_raster(path, taken);
    }
    WorkingImage held = std::move(img);
    require_working_image(held, "write_raster");
    require_encoder(path);
    require_readable_back(path, held);
    const cv::Mat out = is_sixteen_bit(path) ? to_u16_over(held) : to_u8_over(held);
    return write_samples(path, out);
}

cv::Mat staged::to_u8(const WorkingImage& img) { return to_integers<std::uint8_t>(img, CV_8UC3, sample_to_u8); }

cv::Mat staged::to_u16(const WorkingImage& img) { return to_integers<std::uint16_t>(img, CV_16UC3, sample_to_u16); }

SaveOutcome write_image_file(const std::string& path, const WorkingImage& img, const FitsHeader* header) {
    if (is_fits_path(path)) {
        write_fits(path, img, header);
        return {true, {}};
    }
    return write_raster(path, img);
}

SaveOutcome write_image_file_consuming(const std::string& path, WorkingImage&& img, const FitsHeader* header) {
    if (is_fits_path(path)) {
        const WorkingImage taken = std::move(img);
        write_fits(path, taken, header);
        return {true, {}};
    }
    return write_raster_consuming(path, std::move(img));
}

}  // namespace skyloom
