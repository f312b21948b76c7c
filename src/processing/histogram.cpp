#include "histogram.hpp"

#include "clones.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace skyloom {

SKYLOOM_CLONES void histogram_bins(const float* x, std::uint16_t* bins, int n) {
    for (int i = 0; i < n; ++i) bins[i] = static_cast<std::uint16_t>(histogram_bin(x[i]));
}

void PartialHistogram::add_pixels(const float* bgr, const float* y, int n) {
    // The bins first, in vectors; then the counting, four tables at once.
    constexpr int block = 512;
    std::uint16_t sb[3 * block], yb[block];
    auto count = [&](Tables& t, int i) {
        ++t[Histogram::blue][sb[3 * i]];
        ++t[Histogram::green][sb[3 * i + 1]];
        ++t[Histogram::red][sb[3 * i + 2]];
        ++t[Histogram::luma][yb[i]];
    };
    for (int at = 0; at < n; at += block) {
        const int m = std::min(block, n - at);
        histogram_bins(bgr + 3 * static_cast<std::size_t>(at), sb, 3 * m);
        histogram_bins(y + at, yb, m);
        int i = 0;
        for (; i + 1 < m; i += 2) {
            count(sets[0], i);
            count(sets[1], i + 1);
        }
        if (i < m) count(sets[0], i);
    }
}

void PartialHistogram::add_to(Histogram& h) const {
    for (const Tables& t : sets)
        for (int c = 0; c < Histogram::channels; ++c)
            for (int b = 0; b <= Histogram::bins; ++b) h.counts[c][b] += t[c][b];
}

namespace {

// Blocks of rows in parallel, each counted with counts of its own while its
// rows are in cache: the sums are integers, so the total does not depend on
// the blocks. cvtColor works row by row, so the luminance of a block's rows
// is that of luminance() on the whole image.
Histogram count_blocks(const WorkingImage& img, const SampleTransform* f) {
    constexpr int block_rows = 16;
    const int blocks = (img.rows + block_rows - 1) / block_rows;
    std::vector<PartialHistogram> parts(static_cast<std::size_t>(blocks));
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        WorkingImage shown;
        Mask y;
        for (int k = range.start; k < range.end; ++k) {
            WorkingImage rows = img.rowRange(k * block_rows, std::min(img.rows, (k + 1) * block_rows));
            if (f) {
                shown.create(rows.rows, rows.cols, CV_32FC3);
                for (int r = 0; r < rows.rows; ++r) {
                    const float* s = rows.ptr<float>(r);
                    float* d = shown.ptr<float>(r);
                    for (int i = 0; i < 3 * rows.cols; ++i) d[i] = (*f)(s[i]);
                }
                rows = shown;
            }
            cv::cvtColor(rows, y, cv::COLOR_BGR2GRAY);
            for (int r = 0; r < rows.rows; ++r) parts[static_cast<std::size_t>(k)].add_pixels(rows.ptr<float>(r), y.ptr<float>(r), rows.cols);
        }
    });
    Histogram h;
    for (const PartialHistogram& p : parts) p.add_to(h);
    return h;
}

}  // namespace

Histogram histogram_of(const WorkingImage& img) {
    require_working_image(img, "histogram_of");
    return count_blocks(img, nullptr);
}

Histogram histogram_of(const WorkingImage& img, const SampleTransform& f) {
    require_working_image(img, "histogram_of");
    return count_blocks(img, f ? &f : nullptr);
}

}  // namespace skyloom
