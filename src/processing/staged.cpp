// The staged pipeline: one whole-image step after another, each into a fresh
// image, the stages taken from stage_table. Kept as the reference that the
// fused pipeline (pipeline.cpp) is held to byte for byte (see staged.hpp).

#include "staged.hpp"

#include "constants.hpp"
#include "histogram.hpp"
#include "stage_table.hpp"
#include "star_split.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace skyloom::staged {

// Takes the linear-interpolated star_quantile quantile of the luminance samples that are not NaN.
// For 11 samples, p = star_quantile × 10; a p of 9.5 gives the 10th smallest plus half the gap to
// the 11th.
double star_threshold(const Mask& y) {
    // NaN samples would break the ordering the selection relies on and make the
    // threshold NaN, switching protection off for the whole image.
    std::vector<float> v;
    v.reserve(y.total());
    for (int r = 0; r < y.rows; ++r) {
        const float* p = y.ptr<float>(r);
        for (int c = 0; c < y.cols; ++c)
            if (!std::isnan(p[c])) v.push_back(p[c]);
    }
    // An empty or all-NaN image gives a NaN threshold. Every comparison against it is false, so
    // get_star_mask then finds no star core.
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();

    const std::size_t n = v.size();
    const double p = star_quantile * static_cast<double>(n - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(p));
    // nth_element puts the i-th smallest sample at v[i] and leaves only larger or equal samples
    // after it, in no order. So the minimum of that tail is the (i+1)-th smallest.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    const double si = v[i];
    // Here p is exactly n − 1, as with a single sample, so there is no next sample to interpolate
    // towards.
    if (i == n - 1) return si;
    const double si1 = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end());
    return si + (p - static_cast<double>(i)) * (si1 - si);
}

// Turns the luminance into a 0/1 core above the threshold and blurs it into soft edges. Each
// pixel's weight then comes from star_weight, given whether its luminance is a number (py == py is
// false for NaN).
Mask get_star_mask(const WorkingImage& img) {
    const Mask y = luminance(img);
    const double t = star_threshold(y);
    Mask core(y.size(), CV_32F);
    for (int r = 0; r < y.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* pc = core.ptr<float>(r);
        // The comparison is made in double against the double threshold. A NaN luminance, or a NaN
        // threshold, yields 0.
        for (int c = 0; c < y.cols; ++c) pc[c] = static_cast<double>(py[c]) > t ? 1.0f : 0.0f;
    }
    Mask m;
    // Size(0, 0) makes OpenCV derive the kernel size from the sigma. BORDER_REFLECT_101 mirrors
    // the image at its edges without repeating the edge pixel.
    cv::GaussianBlur(core, m, cv::Size(0, 0), star_blur_sigma, 0.0, cv::BORDER_REFLECT_101);
    for (int r = 0; r < y.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* pm = m.ptr<float>(r);
        for (int c = 0; c < y.cols; ++c) pm[c] = px::star_weight(py[c] == py[c], pm[c]);
    }
    return m;
}

namespace {

// Each pixel is divided by split_pixel into a starless and a stars layer according to its mask
// weight. With a zero mask, the split still runs.
void split(const WorkingImage& x, const Mask& m, WorkingImage& starless, WorkingImage& stars) {
    starless.create(x.size(), CV_32FC3);
    stars.create(x.size(), CV_32FC3);
    for (int r = 0; r < x.rows; ++r) {
        const float* px = x.ptr<float>(r);
        const float* pm = m.ptr<float>(r);
        float* ps = starless.ptr<float>(r);
        float* pt = stars.ptr<float>(r);
        for (int c = 0; c < x.cols; ++c) px::split_pixel(px + 3 * c, pm[c], ps + 3 * c, pt + 3 * c);
    }
}

void desaturate(WorkingImage& stars) {
    const Mask y = luminance(stars);
    for (int r = 0; r < stars.rows; ++r) {
        const float* py = y.ptr<float>(r);
        float* p = stars.ptr<float>(r);
        for (int c = 0; c < stars.cols; ++c) px::grey_pixel(p + 3 * c, py[c]);
    }
}

// Each row is treated as cols × 3 consecutive floats, so the two layers are joined sample by
// sample with no regard to channel.
WorkingImage recombine(const WorkingImage& starless, const WorkingImage& stars) {
    WorkingImage out(starless.size(), CV_32FC3);
    const int n = starless.cols * 3;
    for (int r = 0; r < out.rows; ++r) {
        const float* a = starless.ptr<float>(r);
        const float* b = stars.ptr<float>(r);
        float* o = out.ptr<float>(r);
        for (int i = 0; i < n; ++i) o[i] = px::recombine(a[i], b[i]);
    }
    return out;
}

}  // namespace

// The input is cloned first, because stage functions may modify the image they are given.
WorkingImage process(const WorkingImage& img, const ProcessingSettings& settings, StageReporter& reporter,
                     const ProcessOptions& options) {
    require_working_image(img, "process");
    const WorkingImage x = img.clone();

    const Mask m = settings.star_protect ? get_star_mask(x) : Mask::zeros(x.size(), CV_32F);
    WorkingImage starless, stars;
    split(x, m, starless, stars);

    // Stages run in stage_table's order, each enabled one replacing the starless layer. The stars
    // layer never passes through them.
    for (const StageSpec& stage : stage_table)
        if (settings.*stage.enabled) starless = stage.staged(starless, settings, reporter);

    if (settings.desat_stars) desaturate(stars);

    WorkingImage out = recombine(starless, stars);
    // The histogram is filled only when the caller supplied somewhere to put it, and is counted
    // from the final output.
    if (options.histogram) *options.histogram = histogram_of(out);
    return out;
}

}  // namespace skyloom::staged
