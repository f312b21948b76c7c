#include "kernels.hpp"

// One copy for processors with AVX2 and one for all others, picked when the
// program starts. Neither fuses a multiply with an add (the build forbids
// contraction), so both give the same bits.
#if defined(__GNUC__) && defined(__x86_64__)
#define SKYLOOM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SKYLOOM_CLONES
#endif

namespace skyloom::kernels {

SKYLOOM_CLONES std::size_t histogram_high(const float* y, int n, std::uint32_t* hist) {
    std::size_t counted = 0;
    for (int i = 0; i < n; ++i) {
        const float v = y[i];
        if (v != v) continue;
        ++hist[order_key(v) >> 16];
        ++counted;
    }
    return counted;
}

SKYLOOM_CLONES void histogram_low(const float* y, int n, std::uint32_t high0, std::uint32_t high1,
                                  std::uint32_t* low0, std::uint32_t* low1) {
    // Most blocks hold no sample of either bucket; find those without branching.
    constexpr int block = 16;
    int i = 0;
    for (; i < n; i += block) {
        const int end = i + block < n ? i + block : n;
        bool any = false;
        for (int j = i; j < end; ++j) {
            const std::uint32_t hi = order_key(y[j]) >> 16;
            any |= (hi == high0) | (hi == high1);
        }
        if (!any) continue;
        for (int j = i; j < end; ++j) {
            const float v = y[j];
            if (v != v) continue;
            const std::uint32_t k = order_key(v);
            if ((k >> 16) == high0) ++low0[k & 0xFFFFu];
            else if ((k >> 16) == high1) ++low1[k & 0xFFFFu];
        }
    }
}

SKYLOOM_CLONES bool cores(const float* y, int n, double t, float* core) {
    int any = 0;
    for (int i = 0; i < n; ++i) {
        const bool c = static_cast<double>(y[i]) > t;
        core[i] = pick(c, 1.0f, 0.0f);
        any |= c;
    }
    return any != 0;
}

namespace {
template <int Band>
inline void band_loop(const float* y, float* w, int n) {
    for (int i = 0; i < n; ++i) w[i] = px::band_weight(Band, y[i]);
}
}  // namespace

SKYLOOM_CLONES void band_weights(int band, const float* y, float* w, int n) {
    switch (band) {
    case band_low: band_loop<band_low>(y, w, n); return;
    case band_lowmid: band_loop<band_lowmid>(y, w, n); return;
    case band_mid: band_loop<band_mid>(y, w, n); return;
    case band_midhigh: band_loop<band_midhigh>(y, w, n); return;
    default: band_loop<band_high>(y, w, n); return;
    }
}

SKYLOOM_CLONES void starless(const float* x, const float* m, float* sl, int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) sl[3 * i + k] = px::starless_sample(x[3 * i + k], m[i]);
}

SKYLOOM_CLONES void split(const float* x, const float* m, float* sl, float* st, int n) {
    for (int i = 0; i < n; ++i) px::split_pixel(x + 3 * i, m[i], sl + 3 * i, st + 3 * i);
}

SKYLOOM_CLONES void shift_colors(float* p, const float* w, int n, const px::ColorScalars& k) {
    const px::ColorScalars kk = k;
    for (int i = 0; i < n; ++i) px::shift_color(p + 3 * i, w[i], kk);
}

SKYLOOM_CLONES void curve_master(float* p, const float* w, int n, float contrast) {
    for (int i = 0; i < n; ++i) px::curve_master_pixel(p + 3 * i, w[i], contrast);
}

SKYLOOM_CLONES void lum_ratios(const float* y, float* ratio, int n, float inv_gamma) {
    for (int i = 0; i < n; ++i) ratio[i] = px::lum_ratio(y[i], inv_gamma);
}

SKYLOOM_CLONES void curve_lum(float* p, const float* ratio, const float* w, int n) {
    for (int i = 0; i < n; ++i) px::curve_lum_pixel(p + 3 * i, ratio[i], w[i]);
}

SKYLOOM_CLONES void channel_curves(const float* p, int target, float* curved, int n, float inv_gamma) {
    for (int i = 0; i < n; ++i) curved[i] = px::gamma_curve(p[3 * i + target], inv_gamma);
}

namespace {
template <int Target>
inline void channel_loop(float* p, const float* curved, const float* w, int n) {
    for (int i = 0; i < n; ++i) px::curve_channel_pixel(p + 3 * i, Target, curved[i], w[i]);
}
}  // namespace

SKYLOOM_CLONES void curve_channel(float* p, int target, const float* curved, const float* w, int n) {
    switch (target) {
    case 0: channel_loop<0>(p, curved, w, n); return;
    case 1: channel_loop<1>(p, curved, w, n); return;
    default: channel_loop<2>(p, curved, w, n); return;
    }
}

SKYLOOM_CLONES void scale_saturations(float* hsv, const float* w, int n, float sat) {
    for (int i = 0; i < n; ++i) hsv[3 * i + 1] = px::scale_saturation(hsv[3 * i + 1], w[i], sat);
}

SKYLOOM_CLONES void darkness_weights(const float* y, float* m, int n) {
    for (int i = 0; i < n; ++i) m[i] = px::darkness(y[i]);
}

SKYLOOM_CLONES void neutralise(float* p, const float* m, int n, const px::BackgroundOffsets& o, float strength) {
    const px::BackgroundOffsets oo = o;
    for (int i = 0; i < n; ++i) px::neutralise(p + 3 * i, m[i], oo, strength);
}

SKYLOOM_CLONES void greys(float* p, const float* y, int n) {
    for (int i = 0; i < n; ++i) px::grey_pixel(p + 3 * i, y[i]);
}

SKYLOOM_CLONES void stars(const float* x, const float* m, float* st, int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) st[3 * i + k] = px::star_sample(x[3 * i + k], m[i]);
}

SKYLOOM_CLONES void recombine_split(const float* sl, const float* x, const float* m, float* out, int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[3 * i + k] = px::recombine(sl[3 * i + k], px::star_sample(x[3 * i + k], m[i]));
}

SKYLOOM_CLONES void recombine_split_in_place(float* p, const float* x, const float* m, int n) {
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) p[3 * i + k] = px::recombine(p[3 * i + k], px::star_sample(x[3 * i + k], m[i]));
}

SKYLOOM_CLONES void recombine(const float* sl, const float* st, float* out, int n) {
    for (int i = 0; i < 3 * n; ++i) out[i] = px::recombine(sl[i], st[i]);
}

SKYLOOM_CLONES void recombine_in_place(float* p, const float* st, int n) {
    for (int i = 0; i < 3 * n; ++i) p[i] = px::recombine(p[i], st[i]);
}

}  // namespace skyloom::kernels
