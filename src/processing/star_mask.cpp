// See star_mask.hpp.

#include "star_mask.hpp"

#include "buffer_pool.hpp"
#include "constants.hpp"
#include "fused.hpp"
#include "pixel.hpp"
#include "staged.hpp"
#include "star_split.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace skyloom {

namespace fused {

void blur_strip(const StarCores& sc, const core_blur::Model* model, int rows, int cols, int r0, int r1, float* dst,
                std::size_t step, std::vector<core_blur::Written>& written) {
    // Zeroes only the runs that the previous strip wrote, which returns dst to all zeros without
    // clearing the whole strip.
    for (const core_blur::Written& w : written)
        std::fill(dst + static_cast<std::size_t>(w.row) * step + w.x0, dst + static_cast<std::size_t>(w.row) * step + w.x1,
                  0.0f);
    written.clear();
    const core_blur::Core* first = sc.cores.data();
    const core_blur::Core* last = first + sc.cores.size();
    if (model) {
        core_blur::blur(*model, first, last, rows, cols, r0, r1, dst, step, written);
        return;
    }
    // Without a model, the blur writes every column of every strip row, so each row is recorded as
    // one full run.
    for (int r = r0; r < r1; ++r) written.push_back({r - r0, 0, cols});
    cv::Mat out(r1 - r0, cols, CV_32F, dst, step * sizeof(float));
    // Limits the halo of core rows above and below the strip to the image, because those rows feed
    // the blur near the strip's edges.
    const int c0 = std::max(0, r0 - layout::halo), c1 = std::min(rows, r1 + layout::halo);
    // lower_bound needs sc.cores sorted by row.
    const core_blur::Core* lo = std::lower_bound(first, last, c0, [](const core_blur::Core& c, int row) { return c.row < row; });
    const core_blur::Core* hi = std::lower_bound(lo, last, c1, [](const core_blur::Core& c, int row) { return c.row < row; });
    if (lo == hi) {
        // The blur of zeros: every sum of zero products is +0.
        out.setTo(0.0f);
        return;
    }
    Scratch& s = scratch();
    const std::size_t n = static_cast<std::size_t>(c1 - c0) * static_cast<std::size_t>(cols);
    // Holds 1 at each core in the halo rows and 0 elsewhere.
    float* core = grow(s.core, n);
    std::fill(core, core + n, 0.0f);
    for (const core_blur::Core* c = lo; c != hi; ++c)
        core[static_cast<std::size_t>(c->row - c0) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c->col)] = 1.0f;
    const cv::Mat all(c1 - c0, cols, CV_32F, core);
    // A strip is part of a taller core image, so GaussianBlur would not take
    // the shortcut for a single column that the whole-image call takes.
    const cv::Size ksize(cols == 1 ? 1 : 0, rows == 1 ? 1 : 0);
    // Because the strip is a view into the halo image, GaussianBlur reads the neighbouring rows
    // that exist there and reflects only at the real image edges.
    cv::GaussianBlur(all.rowRange(r0 - c0, r1 - c0), out, ksize, star_blur_sigma, 0.0, cv::BORDER_REFLECT_101);
}

void clear_voids(const StarCores& sc, const InputRow& row, int r0, float* dst, std::size_t step,
                 const std::vector<core_blur::Written>& written) {
    if (!sc.voids) return;
    for (const core_blur::Written& w : written) {
        const float* x = row(r0 + w.row);
        // A null row means none of its pixels lack luminance, so it is skipped.
        if (!x) continue;
        float* m = dst + static_cast<std::size_t>(w.row) * step;
        // Sets the mask to zero where the input pixel has no luminance and leaves it unchanged
        // otherwise.
        for (int c = w.x0; c < w.x1; ++c) m[c] = px::star_weight(!px::lacks_luminance(x + 3 * c), m[c]);
    }
}

}  // namespace fused

Mask get_star_mask(const WorkingImage& img) {
    // Passes any other type, or an empty image, to the staged version.
    if (img.empty() || img.type() != CV_32FC3) return staged::get_star_mask(img);
    const int rows = img.rows, cols = img.cols;
    using namespace fused;
    // Held for the whole call, since star_cores and the strips use the scratch buffers.
    const std::shared_lock<std::shared_mutex> using_scratch(scratch_users());
    const StarCores sc = star_cores(img);
    // A null model makes blur_strip use GaussianBlur.
    const std::shared_ptr<const core_blur::Model> model = core_blur::model_for(rows, cols);
    Mask m = pool::make(rows, cols, CV_32F);
    for_strips(rows, [&](int r0, int r1) {
        float* dst = m.ptr<float>(r0);
        // blur_strip expects zeros outside the listed runs, and this strip's list starts empty.
        std::fill(dst, dst + static_cast<std::size_t>(r1 - r0) * static_cast<std::size_t>(cols), 0.0f);
        std::vector<core_blur::Written> written;
        blur_strip(sc, model.get(), rows, cols, r0, r1, dst, static_cast<std::size_t>(cols), written);
        clear_voids(sc, [&](int r) { return img.ptr<float>(r); }, r0, dst, static_cast<std::size_t>(cols), written);
    });
    return m;
}

}  // namespace skyloom
