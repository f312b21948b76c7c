#pragma once

#include "../processing/image.hpp"
#include "fits_file.hpp"
#include "input_file.hpp"
#include "stretch.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace skyloom::fits {

// The primary array as the header describes it, once the header has passed
// every check.
struct Array {
    long rows = 0, cols = 0;
    int layout = 0;     // 0 grey, 1 planes, 2 interleaved
    long naxis1 = 0;    // values per position of an interleaved array
    int bitpix = 0;
    double bscale = 1.0, bzero = 0.0;
    LONGLONG total = 0;  // samples in the file
    // Whether BSCALE and BZERO appear at most once each (else CFITSIO reads
    // the samples, by its own choice of card).
    bool scaling_once = true;
    // The BLANK card: whether there is one, and its value when it is known.
    bool blank_card = false, blank_known = false;
    LONGLONG blank = 0;
};

// Reads the samples of f, closes it, and returns the stretched image in
// blue-green-red order. The data unit lies at byte start of the file in and
// of its bytes, all within the file. The common sample types (floats
// unscaled, integers that read as float in one rounding) are read from the
// file on all threads, each part checked, surveyed and placed while in cache.
// The others are read through CFITSIO from the bytes, in the type that gives
// the same floats as reading them as doubles would, slice by slice straight
// into the image, the range found as they arrive, their pages let go as they
// are taken. The image is then stretched in place on all threads. Either way
// the file's pages are never resident beside the whole image. min and max
// receive the stretch made (ImageOrigin's meaning).
WorkingImage read_image(FitsFile& f, const std::string& path, const Array& a, double& min, double& max,
                        const InputFile& in, FileBytes& bytes, std::size_t start);

// For the tests: when on, every file takes the CFITSIO route, so that the
// straight reads can be held to it.
void read_through_cfitsio(bool on);

// Infinite samples would become the image's minimum or maximum and black out
// every other sample; they are treated as having no value, like NaN.
inline float to_sample(double v) {
    return std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v)
                                                             : std::numeric_limits<float>::quiet_NaN();
}

// Throws LoadError for a finite sample beyond float.
void refuse_beyond_float(const std::string& path, double v);

// Reads samples of the primary array as physical values, in file order,
// through doubles (or 64-bit integers), NaN for BLANK and for infinite
// values; throws LoadError at a finite value beyond float. Keeps its scratch
// from one call to the next.
class SampleReader {
public:
    SampleReader(fitsfile* f, const std::string& path, int bitpix, double bscale, double bzero);
    // Samples [first, first + count), 0-based.
    void read(LONGLONG first, LONGLONG count, float* out);

private:
    fitsfile* f_;
    const std::string& path_;
    bool as_i64_, as_u64_;
    std::vector<char> nulls_;
    std::vector<double> d_;
    std::vector<LONGLONG> i64_;
    std::vector<unsigned long long> u64_;
};

}  // namespace skyloom::fits
