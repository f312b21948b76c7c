#include "load.hpp"
#include "fits_file.hpp"
#include "fits_samples.hpp"
#include "input_file.hpp"
#include "staged_io.hpp"

#include <fitsio.h>

#include <opencv2/core.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace skyloom {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& cause) { throw LoadError(path + ": " + cause); }


}  // namespace

// A finite sample beyond float would become infinite as a float, and the
// image not a number wherever the stretch meets it: it cannot be read.
void fits::refuse_beyond_float(const std::string& path, double v) {
    if (!std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max()) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    fail(path, std::string("a sample (") + text + ") lies beyond the range of 32-bit float");
}

fits::SampleReader::SampleReader(fitsfile* f, const std::string& path, int bitpix, double bscale, double bzero)
    : f_(f), path_(path),
      // 64-bit integers go through their own integer type so that each sample
      // is rounded to float once, not via double.
      as_i64_(bitpix == LONGLONG_IMG && bscale == 1.0 && bzero == 0.0),
      as_u64_(bitpix == LONGLONG_IMG && bscale == 1.0 && bzero == 9223372036854775808.0) {}

// In slices, so that the scratch stays small.
void fits::SampleReader::read(LONGLONG first, LONGLONG count, float* out) {
    constexpr LONGLONG slice = 1 << 20;
    const std::size_t most = static_cast<std::size_t>(std::min(count, slice));
    if (nulls_.size() < most) {
        nulls_.resize(most);
        if (as_i64_) i64_.resize(most);
        else if (as_u64_) u64_.resize(most);
        else d_.resize(most);
    }
    for (LONGLONG done = 0; done < count; done += slice) {
        const LONGLONG n = std::min(slice, count - done);
        int status = 0, anynul = 0;
        void* buf = as_i64_ ? static_cast<void*>(i64_.data()) : as_u64_ ? static_cast<void*>(u64_.data()) : d_.data();
        const int type = as_i64_ ? TLONGLONG : as_u64_ ? TULONGLONG : TDOUBLE;
        fits_read_imgnull(f_, type, first + done + 1, n, buf, nulls_.data(), &anynul, &status);
        if (status) fail(path_, "cannot read the image data: " + fits_message(status));
        float* o = out + done;
        for (LONGLONG k = 0; k < n; ++k) {
            if (anynul && nulls_[k]) {
                o[k] = std::numeric_limits<float>::quiet_NaN();
            } else {
                if (!as_i64_ && !as_u64_) fits::refuse_beyond_float(path_, d_[k]);
                o[k] = as_i64_ ? static_cast<float>(i64_[k]) : as_u64_ ? static_cast<float>(u64_[k]) : fits::to_sample(d_[k]);
            }
        }
    }
}

namespace {

// Stretches all samples together to 0-1; NaN samples are ignored and stay NaN.
void normalise(std::vector<float>& v, double& min, double& max) {
    float lo = 0.0f, top = 0.0f;
    bool any = false;
    for (float x : v)
        if (!std::isnan(x)) {
            lo = any ? std::min(lo, x) : x;
            top = any ? std::max(top, x) : x;
            any = true;
        }
    min = 0.0, max = 1.0;
    if (!any) return;
    min = lo, max = top;
    const double range = static_cast<double>(top) - static_cast<double>(lo);
    if (range > std::numeric_limits<float>::max()) {
        // The float difference would overflow to infinity; only such extreme
        // images take the double route.
        for (float& x : v) x = fits::stretch_wide(x, lo, range);
        return;
    }
    float hi = 0.0f;
    bool first = true;
    for (float& x : v) {
        x -= lo;
        if (!std::isnan(x)) { hi = first ? x : std::max(hi, x); first = false; }
    }
    if (hi > 0.0f)
        for (float& x : v) x /= hi;
}

// CFITSIO 4.2 corrupts its heap while opening a primary header with more than
// about a hundred axes, all listed. Only two or three axes are ever used, so
// a header with more is refused before the library opens the file. The cards
// are read by CFITSIO's own card parser, which is how it will read them when
// it opens the file; a NAXIS card it cannot read is refused as well.
void refuse_many_axes(const std::string& path, const FileBytes& bytes) {
    constexpr std::size_t card_bytes = 80;
    for (std::size_t at = 0; at + card_bytes <= bytes.size(); at += card_bytes) {
        char card[card_bytes + 1];
        std::memcpy(card, bytes.data() + at, card_bytes);
        card[card_bytes] = '\0';
        char name[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
        int length = 0, status = 0;
        if (ffgknm(card, name, &length, &status)) {
            fits_clear_errmsg();
            continue;
        }
        if (std::strcmp(name, "END") == 0) return;
        if (std::strcmp(name, "NAXIS") != 0) continue;
        if (ffpsvc(card, value, comment, &status)) {
            fits_clear_errmsg();
            fail(path, "cannot read the NAXIS card");
        }
        // The value CFITSIO found must be an integer as it stands. (CFITSIO's
        // own conversion, ffc2j, overruns a buffer on a long value that is not.)
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(value, &end, 10);
        while (end && *end == ' ') ++end;
        if (end == value || !end || *end != '\0' || errno == ERANGE)
            fail(path, "cannot read the NAXIS card");
        if (n > 3) fail(path, "unsupported shape: NAXIS = " + std::to_string(n));
    }
}

// The primary header's cards in file order, each padded to 80 characters.
std::vector<std::string> header_cards(fitsfile* f, const std::string& path) {
    int status = 0, count = 0, more = 0;
    if (fits_get_hdrspace(f, &count, &more, &status)) fail(path, "cannot read the header: " + fits_message(status));
    std::vector<std::string> cards;
    cards.reserve(static_cast<std::size_t>(count));
    for (int k = 1; k <= count; ++k) {
        char card[FLEN_CARD] = {};
        if (fits_read_record(f, k, card, &status)) fail(path, "cannot read the header: " + fits_message(status));
        std::string c(card);
        c.resize(80, ' ');
        cards.push_back(std::move(c));
    }
    return cards;
}

// The cards whose keyword is name (of any case, as CFITSIO may match it).
std::vector<const std::string*> cards_named(const std::vector<std::string>& cards, const char* name) {
    std::vector<const std::string*> found;
    for (const std::string& card : cards) {
        std::string key = card.substr(0, 8);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (key == name) found.push_back(&card);
    }
    return found;
}

// What the straight reads need of the header beyond the shape. Of several
// cards of one keyword CFITSIO need not take the one read here, so a
// repeated BSCALE, BZERO or BLANK leaves the samples to CFITSIO. BLANK is read
// from its card, since CFITSIO's integer conversion (ffc2j) overruns a buffer
// on a long value that is not one; only a plain integer counts as known.
void plain_keys(const std::vector<std::string>& cards, fits::Array& a) {
    a.scaling_once = cards_named(cards, "BSCALE").size() <= 1 && cards_named(cards, "BZERO").size() <= 1;
    const std::vector<const std::string*> blanks = cards_named(cards, "BLANK");
    a.blank_card = !blanks.empty();
    if (blanks.size() != 1 || blanks[0]->compare(0, 10, "BLANK   = ") != 0) return;
    char text[FLEN_CARD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    blanks[0]->copy(text, FLEN_CARD - 1);
    int status = 0;
    if (ffpsvc(text, value, comment, &status)) {
        fits_clear_errmsg();
        return;
    }
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    while (end && *end == ' ') ++end;
    const char first = value[0];
    if (end == value || !end || *end != '\0' || errno == ERANGE ||
        !(first == '-' || first == '+' || (first >= '0' && first <= '9')))
        return;
    a.blank_known = true;
    a.blank = n;
}

}  // namespace

// The staged reader is the reference the other is held to.
WorkingImage read_fits_as(const std::string& path, bool reference, ImageOrigin& origin) {
    const InputFile in(path);
    require_open(in);
    refuse_compressed_fits(in);
    // CFITSIO reads whole 2880-byte records, also the last one, which
    // a file need not hold whole.
    FileBytes bytes = in.contents(2880);
    refuse_many_axes(path, bytes);
    int status = 0;
    fitsfile* raw = nullptr;
    // CFITSIO reads the bytes already taken from the file, never the name,
    // which it would open again (and which it would parse as extended syntax
    // such as "x.fits[1]", "mem:" or "-"). Opened read-only, it leaves the
    // memory as it is.
    void* memory = const_cast<unsigned char*>(bytes.data());
    std::size_t memory_size = bytes.readable();
    if (fits_open_memfile(&raw, "file.fits", READONLY, &memory, &memory_size, 0, nullptr, &status))
        fail(path, "cannot open as FITS: " + fits_message(status));
    FitsFile f(raw);

    int bitpix = 0, naxis = 0;
    long naxes[3] = {0, 0, 0};
    if (fits_get_img_param(f.get(), 3, &bitpix, &naxis, naxes, &status))
        fail(path, "cannot read the image header: " + fits_message(status));
    if (naxis == 0) fail(path, "the primary HDU holds no image array");
    if (naxis != 2 && naxis != 3) fail(path, "unsupported shape: NAXIS = " + std::to_string(naxis));
    for (int k = 0; k < naxis; ++k)
        if (naxes[k] <= 0) fail(path, "empty image: NAXIS" + std::to_string(k + 1) + " = " + std::to_string(naxes[k]));

    long rows = 0, cols = 0;
    int layout = 0;  // 0 grey, 1 planes, 2 interleaved
    if (naxis == 2) {
        cols = naxes[0], rows = naxes[1];
    } else if (naxes[2] == 3) {
        cols = naxes[0], rows = naxes[1], layout = 1;
    } else if (naxes[0] == 3 || naxes[0] == 4) {
        cols = naxes[1], rows = naxes[2], layout = 2;
    } else {
        fail(path, "unsupported shape: " + std::to_string(naxes[0]) + " x " + std::to_string(naxes[1]) + " x " +
                       std::to_string(naxes[2]));
    }
    if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
        fail(path, "image too large");

    // Refuse a header that promises more data than the file holds before
    // allocating anything of that size.
    const std::uintmax_t bytes_per_sample = static_cast<std::uintmax_t>(std::abs(bitpix)) / 8;
    std::uintmax_t total = 1;
    for (int k = 0; k < naxis; ++k) {
        if (total > std::numeric_limits<std::uintmax_t>::max() / 8 / static_cast<std::uintmax_t>(naxes[k]))
            fail(path, "the header's data size overflows");
        total *= static_cast<std::uintmax_t>(naxes[k]);
    }
    LONGLONG headstart = 0, datastart = 0, dataend = 0;
    if (fits_get_hduaddrll(f.get(), &headstart, &datastart, &dataend, &status))
        fail(path, "cannot locate the image data: " + fits_message(status));
    const std::uintmax_t file_size = bytes.size();
    if (static_cast<std::uintmax_t>(datastart) > file_size ||
        total * bytes_per_sample > file_size - static_cast<std::uintmax_t>(datastart))
        fail(path, "the header describes more data than the file holds");
    if (total > static_cast<std::uintmax_t>(std::numeric_limits<std::ptrdiff_t>::max() / 4)) fail(path, "image too large");
    check_pixel_limit(path, static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols));

    // A scaling keyword that is present but not a finite number leaves the
    // physical values undefined; CFITSIO itself would quietly use the default.
    auto scaling = [&](const char* key, double fallback) {
        double v = fallback;
        int st = 0;
        fits_read_key(f.get(), TDOUBLE, key, &v, nullptr, &st);
        if (st == KEY_NO_EXIST) v = fallback;
        else if (st || !std::isfinite(v)) fail(path, std::string(key) + " is not a number");
        fits_clear_errmsg();
        return v;
    };
    const double bzero = scaling("BZERO", 0.0);
    const double bscale = scaling("BSCALE", 1.0);

    ImageOrigin from;
    from.fits = true;
    // Before the data, while the header is at hand.
    from.cards = header_cards(f.get(), path);

    if (!reference) {
        fits::Array array{rows, cols, layout, naxes[0], bitpix, bscale, bzero, static_cast<LONGLONG>(total)};
        plain_keys(from.cards, array);
        WorkingImage img =
            fits::read_image(f, path, array, from.min, from.max, in, bytes, static_cast<std::size_t>(datastart));
        bytes.release();
        origin = std::move(from);
        return img;
    }

    std::vector<float> data(static_cast<std::size_t>(total));
    fits::SampleReader(f.get(), path, bitpix, bscale, bzero).read(0, static_cast<LONGLONG>(total), data.data());
    f.reset();
    bytes.release();

    normalise(data, from.min, from.max);
    origin = std::move(from);

    // Rows keep their stored order; channels land as blue, green, red.
    WorkingImage img(static_cast<int>(rows), static_cast<int>(cols), CV_32FC3);
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const std::size_t step = layout == 2 ? static_cast<std::size_t>(naxes[0]) : 1;
    for (int r = 0; r < img.rows; ++r) {
        float* p = img.ptr<float>(r);
        for (int c = 0; c < img.cols; ++c) {
            const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
            float red, green, blue;
            if (layout == 0) {
                red = green = blue = data[at];
            } else if (layout == 1) {
                red = data[at], green = data[plane + at], blue = data[2 * plane + at];
            } else {
                red = data[at * step], green = data[at * step + 1], blue = data[at * step + 2];
            }
            p[3 * c] = blue, p[3 * c + 1] = green, p[3 * c + 2] = red;
        }
    }
    return img;
}

WorkingImage read_fits(const std::string& path, ImageOrigin& origin) { return read_fits_as(path, false, origin); }

WorkingImage read_fits(const std::string& path) {
    ImageOrigin ignored;
    return read_fits(path, ignored);
}

WorkingImage staged::read_fits(const std::string& path, ImageOrigin& origin) { return read_fits_as(path, true, origin); }

WorkingImage staged::read_fits(const std::string& path) {
    ImageOrigin ignored;
    return staged::read_fits(path, ignored);
}

}  // namespace skyloom
