#pragma once

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace skyloom::codecs {

// OpenCV's raster encoders and decoders (imwrite, imencode, imread,
// imdecode, haveImageWriter), called through the codecs module, which is
// loaded on the first call: a process that reads and writes only FITS never
// loads libopencv_imgcodecs and what it links. Each behaves as the OpenCV
// function of its name and throws what that one throws (cv::Exception,
// std::bad_alloc).

// The module could not be loaded (or is not the one this program was built
// with); what() is "the image codecs could not be loaded: " and the loader's
// reason. Thrown by every call then.
class Unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool have_writer(const std::string& filename);
bool encode(const std::string& ext, const cv::Mat& img, std::vector<uchar>& buf, const std::vector<int>& params = {});
bool write(const std::string& path, const cv::Mat& img, const std::vector<int>& params = {});
cv::Mat read(const std::string& path, int flags);
cv::Mat decode(const cv::Mat& buf, int flags);

// Loads the module now, if it is not loaded yet; throws Unavailable.
void load();

}  // namespace skyloom::codecs
