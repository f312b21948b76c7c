// The strip pass and the last pass of the fused pipeline (see passes.hpp).

#include "passes.hpp"

#include "kernels.hpp"
#include "luma.hpp"
#include "star_mask.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <span>

namespace skyloom::fused {

namespace {

// Where the input rows of a chunk are read: the image, or (in place) a copy
// of them. Rows are `step` floats apart, the first being row a.
struct InputRows {
    const float* first;
    std::size_t step;
    int a;
    const float* row(int r) const { return first + static_cast<std::size_t>(r - a) * step; }
};

InputRows image_rows(const Run& run, int a) { return {run.img.ptr<float>(a), run.img.step1(), a}; }

// The star-free layer of the n pixels from row a on, held in the result's
// rows as planes between the two passes of background neutralisation.
Planes held_layer(const Run& run, int a, std::size_t n) {
    float* p = run.out.ptr<float>(a);
    return {{p, p + n, p + 2 * n}};
}

// Star mask rows [r0, r1): blurred here (again in the last pass for a strip
// whose stars were not all kept, which is cheaper than keeping the mask), or
// zeros without protection. Returns the first row; rows are `step` floats
// apart (0 for the zero row).
const float* strip_mask(const Run& run, int r0, int r1, Scratch& sc, std::size_t& step, bool last_pass) {
    const int cols = run.img.cols;
    if (!run.protect) {
        step = 0;
        return zero_row(sc, cols);
    }
    // Rows padded to whole lines, as the planes are.
    step = (static_cast<std::size_t>(cols) + 15) / 16 * 16;
    const std::size_t n = static_cast<std::size_t>(strip_rows) * step;
    if (sc.mask.size() < n || sc.mask_cols != cols) {
        sc.mask.assign(std::max(n, sc.mask.size()), 0.0f);
        sc.mask_written.clear();
        sc.mask_cols = cols;
    }
    float* m = sc.mask.data();
    blur_strip(run.cores, run.model, run.img.rows, cols, r0, r1, m, step, sc.mask_written);
    // In place, the last pass finds the input only in the rows kept for it;
    // the others are plain, and plain pixels have a luminance.
    const bool kept_only = last_pass && run.in_place;
    clear_voids(
        run.cores,
        [&](int r) -> const float* {
            if (!kept_only) return run.img.ptr<float>(r);
            const std::vector<float>& o = (*run.originals)[static_cast<std::size_t>(r)];
            return o.empty() ? nullptr : o.data();
        },
        r0, m, step, sc.mask_written);
    return m;
}

// The stars of rows [a, b) recombined with the star-free planes into the result.
void finish_rows(const Run& run, const InputRows& x, const Planes& sl, int a, int b, const float* mask, std::size_t mstep,
                 int r0, Scratch& sc) {
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    if (run.desat) {
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        const Planes st = planes(sc.stars, n);
        for (int r = a; r < b; ++r) {
            const Planes q = st.offset(static_cast<std::size_t>(r - a) * ucols);
            kernels::star_planes(x.row(r), mask + static_cast<std::size_t>(r - r0) * mstep, q.c[0], q.c[1], q.c[2], cols);
        }
        float* ys = grow(sc.aux, n);
        luminance_of(st, kernels::luma_plain, ys, b - a, cols, sc);
        for (int r = a; r < b; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - a) * ucols;
            const Planes q = sl.offset(at), s = st.offset(at);
            kernels::recombine_grey_stars(q.c[0], q.c[1], q.c[2], s.c[0], s.c[1], s.c[2], ys + at, run.out.ptr<float>(r),
                                          cols);
        }
        return;
    }
    for (int r = a; r < b; ++r) {
        const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
        kernels::recombine_stars(q.c[0], q.c[1], q.c[2], x.row(r), mask + static_cast<std::size_t>(r - r0) * mstep,
                                 run.out.ptr<float>(r), cols);
    }
}

// Counts result rows [a, b) of the strip, while they are in cache from being
// written; their luminance is the model's of luminance(), or cvtColor's.
void gather_rows(const Run& run, int a, int b, Scratch& sc) {
    if (!run.counts) return;
    PartialHistogram& h = (*run.counts)[static_cast<std::size_t>(a / strip_rows)];
    const int cols = run.img.cols;
    const luma::Model& m = luma::model();
    float* y = grow(sc.shown_y, static_cast<std::size_t>(cols));
    for (int r = a; r < b; ++r) {
        const float* x = run.out.ptr<float>(r);
        if (m.usable) {
            const int body = m.body_end(cols);
            kernels::luma_interleaved(m.body, x, y, body);
            kernels::luma_interleaved(m.tail, x + 3 * static_cast<std::size_t>(body), y + body, cols - body);
        } else {
            cv::Mat dst(1, cols, CV_32F, y);
            cv::cvtColor(cv::Mat(1, cols, CV_32FC3, const_cast<float*>(x)), dst, cv::COLOR_BGR2GRAY);
        }
        h.add_pixels(x, y, cols);
    }
}

// Keeps the star layer of the chunk's plain rows (up to row b) where the
// strip's mask (rows from r0) is not +0, while those pixels are in cache.
void keep_stars(const Run& run, const InputRows& in, int b, const float* mask, std::size_t mstep, int r0,
                std::span<const core_blur::Written>& written, StripStars& kept, Scratch& sc) {
    const int cols = run.img.cols;
    for (; !written.empty() && written.front().row < b - r0; written = written.subspan(1)) {
        const core_blur::Written w = written.front();
        if (!run.plain[static_cast<std::size_t>(r0 + w.row)]) continue;
        const int len = w.x1 - w.x0;
        const float* x = in.row(r0 + w.row) + 3 * w.x0;
        const float* m = mask + static_cast<std::size_t>(w.row) * mstep + w.x0;
        const std::size_t at = kept.values.size();
        kept.runs.push_back(w);
        if (!run.desat) {
            kept.values.resize(at + 3 * static_cast<std::size_t>(len));
            kernels::star_samples(x, m, kept.values.data() + at, len);
            continue;
        }
        const Planes st = planes(sc.stars, static_cast<std::size_t>(len));
        kernels::star_planes(x, m, st.c[0], st.c[1], st.c[2], len);
        kept.values.resize(at + static_cast<std::size_t>(len));
        luminance_of_span(luma::model(), st, kernels::luma_plain, kept.values.data() + at, w.x0, len, cols);
    }
}

}  // namespace

void stage_strip(const Run& run, int r0, int r1) {
    Scratch& sc = scratch();
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    std::size_t mstep = 0;
    const float* mask = strip_mask(run, r0, r1, sc, mstep, false);
    StripStars* stash = nullptr;
    std::span<const core_blur::Written> written;
    if (run.stars) {
        stash = &(*run.stars)[static_cast<std::size_t>(r0 / strip_rows)];
        stash->runs.clear();
        stash->values.clear();
        if (run.protect) written = sc.mask_written;
    }

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        // With background neutralisation the layer is worked on where it
        // waits for the means.
        InputRows in = image_rows(run, a);
        if (run.in_place) {
            // The chunk's rows are about to be written: read from here on.
            const std::size_t row_floats = 3 * ucols;
            float* copy = grow(sc.input, static_cast<std::size_t>(b - a) * row_floats);
            for (int r = a; r < b; ++r)
                std::copy_n(run.img.ptr<float>(r), row_floats, copy + static_cast<std::size_t>(r - a) * row_floats);
            in = {copy, row_floats, a};
        }
        const Planes sl = run.plan.holds() ? held_layer(run, a, n) : planes(sc.planes, n);
        for (int r = a; r < b; ++r) {
            const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
            const float* x = in.row(r);
            const float* m = mask + static_cast<std::size_t>(r - r0) * mstep;
            if (run.plan.holds()) {
                const bool plain = kernels::starless_planes_plain(x, m, q.c[0], q.c[1], q.c[2], cols);
                run.plain[static_cast<std::size_t>(r)] = plain;
                // The last pass reads such a row's input again.
                if (run.originals && !plain) (*run.originals)[static_cast<std::size_t>(r)].assign(x, x + 3 * ucols);
            } else {
                kernels::starless_planes(x, m, q.c[0], q.c[1], q.c[2], cols);
            }
        }
        run_stages(run.settings, 0, run.plan.held, Chunk{sl, b - a, cols, sc});

        if (!run.plan.holds()) {
            finish_rows(run, in, sl, a, b, mask, mstep, r0, sc);
            gather_rows(run, a, b, sc);
            continue;
        }
        if (stash) keep_stars(run, in, b, mask, mstep, r0, written, *stash, sc);
        float* dark = grow(sc.w, n);
        luminance_of(sl, kernels::luma_darkness, dark, b - a, cols, sc);
        for (int r = a; r < b; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - a) * ucols;
            const Planes q = sl.offset(at);
            run.sums[static_cast<std::size_t>(r)] = kernels::row_sums(q.c[0], q.c[1], q.c[2], dark + at, cols);
        }
    }
}

namespace {

// The stars of plain row r recombined with its star-free planes q: +0 but
// for the kept runs of the strip (rows from r0), taken from the front, with
// their values, as rows go by.
void finish_plain_row(const Run& run, const Planes& q, int r, int r0, std::span<const core_blur::Written>& runs,
                      const float*& values) {
    float* out = run.out.ptr<float>(r);
    kernels::recombine_zero(q.c[0], q.c[1], q.c[2], out, run.img.cols);
    for (; !runs.empty() && runs.front().row == r - r0; runs = runs.subspan(1)) {
        const int x0 = runs.front().x0, len = runs.front().x1 - x0;
        const Planes p = q.offset(static_cast<std::size_t>(x0));
        if (run.desat) {
            kernels::recombine_grey(p.c[0], p.c[1], p.c[2], values, out + 3 * x0, len);
            values += len;
        } else {
            kernels::recombine_samples(p.c[0], p.c[1], p.c[2], values, out + 3 * x0, len);
            values += 3 * len;
        }
    }
}

}  // namespace

void neutralise_strip(const Run& run, const px::BackgroundOffsets& off, int r0, int r1) {
    Scratch& sc = scratch();
    const int cols = run.img.cols;
    const std::size_t ucols = static_cast<std::size_t>(cols);
    // The mask only for rows whose stars were not kept.
    const float* mask = nullptr;
    std::size_t mstep = 0;
    std::span<const core_blur::Written> runs;
    const float* values = nullptr;
    if (run.stars) {
        const StripStars& kept = (*run.stars)[static_cast<std::size_t>(r0 / strip_rows)];
        runs = kept.runs;
        values = kept.values.data();
    }

    for (int a = r0; a < r1; a += chunk_rows(cols)) {
        const int b = std::min(r1, a + chunk_rows(cols));
        const std::size_t n = static_cast<std::size_t>(b - a) * ucols;
        // The layer leaves the result for scratch as it is neutralised, so
        // that the result's rows can take the interleaved pixels.
        const Planes layer = held_layer(run, a, n);
        float* dark = grow(sc.w, n);
        luminance_of(layer, kernels::luma_darkness, dark, b - a, cols, sc);
        const Planes sl = planes(sc.planes, n);
        kernels::neutralise_planes(layer.c[0], layer.c[1], layer.c[2], dark, sl.c[0], sl.c[1], sl.c[2],
                                   static_cast<int>(n), off, static_cast<float>(run.settings.strength));
        run_stages(run.settings, run.plan.held + 1, stage_count, Chunk{sl, b - a, cols, sc});
        for (int r = a; r < b; ++r) {
            const Planes q = sl.offset(static_cast<std::size_t>(r - a) * ucols);
            if (run.stars && run.plain[static_cast<std::size_t>(r)]) {
                finish_plain_row(run, q, r, r0, runs, values);
                continue;
            }
            if (!mask) mask = strip_mask(run, r0, r1, sc, mstep, true);
            const InputRows x = run.originals ? InputRows{(*run.originals)[static_cast<std::size_t>(r)].data(), 0, r} : image_rows(run, r);
            finish_rows(run, x, q, r, r + 1, mask, mstep, r0, sc);
        }
        gather_rows(run, a, b, sc);
    }
}

}  // namespace skyloom::fused
