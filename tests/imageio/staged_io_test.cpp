// The readers and writers in use against the staged ones they replaced, byte
// for byte: every sample type and scaling of FITS, every shape, the samples
// that have no value, and the raster and integer conversions.

#include <imageio/conversions.hpp>
#include <imageio/fits_samples.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <imageio/staged_io.hpp>
#include <processing/buffer_pool.hpp>

#include <support/fixtures.hpp>

#include <fitsio.h>
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

namespace skyloom {
namespace {

using test::TempDir;

// Both readers give the same bytes, or both refuse the file with the same
// line (samples beyond float).
void expect_same_load(const std::string& path, const std::string& what) {
    // An empty string marks a reader that returned an image. Otherwise it holds that reader's
    // LoadError text, so a refusal by only one of the two shows up as unequal strings.
    std::string refused[2];
    WorkingImage img[2];
    // Index 0 is the reader in use and index 1 the staged one; both must take only a path and
    // return a WorkingImage for this array to hold them.
    WorkingImage (*read[2])(const std::string&) = {&read_fits, &staged::read_fits};
    for (int k = 0; k < 2; ++k) {
        try {
            // Only LoadError is caught, so any other exception from either reader ends the test
            // with a failure of its own.
            img[k] = read[k](path);
        } catch (const LoadError& e) {
            refused[k] = e.what();
        }
    }
    // The refusal lines must match word for word, not merely both be non-empty.
    EXPECT_EQ(refused[0], refused[1]) << what;
    // Images are compared only when both readers loaded the file; after a refusal the slot still
    // holds a default WorkingImage.
    if (refused[0].empty() && refused[1].empty()) {
        EXPECT_TRUE(test::identical(img[0], img[1])) << what;
    }
}

// ---- FITS through CFITSIO's writer: every BITPIX, scaling and shape

struct Scaling {
    // Printed in failure messages to name the scaling.
    const char* name;
    // Written as header keys along with the samples; raw_samples reads only its BLANK flag and
    // value.
    test::FitsKeys keys;
};

// One FITS sample type: its BITPIX, the interval its raw samples are drawn from, and the scalings
// tried with it.
struct Type {
    int bitpix;
    double lo, hi;  // raw range
    // Index 2 is "blank" for every integer type and index 0 is "plain" for both float types, which
    // the large-image test relies on.
    std::vector<Scaling> scalings;
};

// Six types, one each for BITPIX 8, 16, 32, 64, -32 and -64. The "beyond_float" scalings push
// scaled values past the float range (2^31 x 1e30 is about 2e39), while "wide" tops out at 1e300 x
// 1e-262 = 1e38, just under the largest float.
std::vector<Type> types() {
    // 2 to the 63rd, the offset that maps signed 64-bit raw values onto unsigned ones in the
    // "unsigned" scaling.
    const double two63 = 9223372036854775808.0;
    return {
        {8, 0, 255, {{"plain", {}}, {"signed", {-128, 1}}, {"blank", {0, 1, true, 7}}, {"scaled", {-3.5, 0.37}}}},
        {16, -32768, 32767,
         {{"plain", {}}, {"unsigned", {32768, 1}}, {"blank", {0, 1, true, -32768}}, {"scaled", {1e4, -0.01}}}},
        {32, -2147483648.0, 2147483647.0,
         {{"plain", {}}, {"unsigned", {2147483648.0, 1}}, {"blank", {0, 1, true, 12345}}, {"scaled", {0.5, 3.1e-7}},
          {"beyond_float", {0, 1e30}}}},
        {64, -1e18, 1e18, {{"plain", {}}, {"unsigned", {two63, 1}}, {"blank", {0, 1, true, 99}}, {"scaled", {7, 2.5}}}},
        {-32, -1e6, 1e6, {{"plain", {}}, {"scaled", {-2, 0.125}}, {"beyond_float", {0, 1e34}}}},
        {-64, -1e300, 1e300, {{"plain", {}}, {"scaled", {1, 1e-290}}, {"wide", {0, 1e-262}}}},
    };
}

// Two-axis shapes include a single pixel, a single row and a single column. Three-axis shapes have
// either three planes last or three or four values per position first.
const std::vector<std::vector<long>> shapes = {
    {6, 5}, {1, 1}, {1, 9}, {9, 1}, {6, 5, 3}, {1, 1, 3}, {3, 6, 5}, {4, 6, 5}, {3, 1, 7},
};

// The same seed gives the same samples, so a failure reproduces. For integer BITPIX the draws are
// floored to whole numbers. Then index 3 (3 % 11) takes lo, index 5 (5 % 13) takes hi, and index 2
// (2 % 7) takes the BLANK value when there is one. Later assignments win, so an index that is both
// an extreme and a BLANK stays BLANK.
std::vector<double> raw_samples(const Type& t, const test::FitsKeys& keys, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    // The upper bound is never drawn, which is why hi is set by hand below.
    std::uniform_real_distribution<double> u(t.lo, t.hi);
    std::vector<double> raw(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = u(rng);
        if (t.bitpix > 0) v = std::floor(v);
        // A few exact extremes and BLANKs among them.
        if (i % 11 == 3) v = t.lo;
        if (i % 13 == 5) v = t.hi;
        // The BLANK is stored as a raw value, before any scaling.
        if (keys.has_blank && i % 7 == 2) v = static_cast<double>(keys.blank);
        raw[i] = v;
    }
    return raw;
}

TEST(StagedFitsReader, EverySampleTypeScalingAndShapeGivesTheSameBytes) {
    TempDir dir;
    // Each file gets the next seed, so no two combinations share samples.
    unsigned seed = 1;
    for (const Type& t : types())
        for (const Scaling& s : t.scalings)
            for (const auto& shape : shapes) {
                std::size_t n = 1;
                // The sample count is the product of the axes; for example, 6 x 5 x 3 gives 90.
                for (long a : shape) n *= static_cast<std::size_t>(a);
                const std::string path = dir.file("t.fits");
                test::write_fits(path, t.bitpix, shape, raw_samples(t, s.keys, n, seed++), s.keys);
                std::ostringstream what;
                // The message names BITPIX, scaling and shape, so a failure points at one file.
                what << "BITPIX " << t.bitpix << " " << s.name << " shape";
                for (long a : shape) what << " " << a;
                expect_same_load(path, what.str());
            }
}

// More samples than one read slice holds, so that the range and the BLANKs
// cross slice boundaries.
TEST(StagedFitsReader, ImagesLargerThanOneReadSliceGiveTheSameBytes) {
    TempDir dir;
    // Planes, values per position (with and without a fourth) and grey, so
    // that slices end inside a plane and inside a position.
    const std::vector<std::vector<long>> big_shapes = {{700, 531, 3}, {3, 700, 531}, {4, 700, 531}, {1100, 1000}};
    for (const Type& t : types())
        for (const auto& shape : big_shapes) {
            // This picks the BLANK scaling for integer types and the plain one for floats, so
            // BLANK samples fall in every slice.
            const Scaling& s = t.scalings[t.bitpix > 0 ? 2 : 0];
            std::size_t n = 1;
            for (long a : shape) n *= static_cast<std::size_t>(a);
            const std::string path = dir.file("big.fits");
            // A fixed seed. Here n runs from 1100000 (1100 x 1000) to 1486800 (4 x 700 x 531).
            test::write_fits(path, t.bitpix, shape, raw_samples(t, s.keys, n, 99), s.keys);
            // Only the first axis is printed, which is enough because 700, 3, 4 and 1100 tell the
            // four shapes apart.
            expect_same_load(path, "BITPIX " + std::to_string(t.bitpix) + " " + s.name + " shape " +
                                       std::to_string(shape[0]) + " x ...");
        }
}

// ---- float samples written bit by bit: the values without a value, zeros,
// subnormals and the float range's ends.

std::string big_endian(const std::vector<std::uint32_t>& words) {
    // Each 32-bit word goes out most significant byte first, the byte order of FITS data:
    // 0x3f800000 becomes 3f 80 00 00.
    std::string bytes;
    for (std::uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((w >> shift) & 0xff);
    return bytes;
}

TEST(StagedFitsReader, SpecialFloatSamplesGiveTheSameBytes) {
    // IEEE single-precision bit patterns are kept as words so that NaN payloads, the signs of NaN
    // and zero, and subnormals reach the file exactly. Here neg_sub is a negative subnormal and
    // fmax the largest finite float.
    const std::uint32_t nan = 0x7fc00000u, nan_payload = 0x7f800123u, neg_nan = 0xffc00001u, inf = 0x7f800000u,
                        neg_inf = 0xff800000u, neg_zero = 0x80000000u, sub = 0x00000001u, neg_sub = 0x80400000u,
                        fmax = 0x7f7fffffu, neg_fmax = 0xff7fffffu, one = 0x3f800000u, two = 0x40000000u;
    // One file's worth: the samples for one row or plane, plus header cards added after the
    // standard ones.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> samples;
        std::vector<std::string> extra;
    };
    // "float_range_scaled" multiplies the largest float by 4, past the float range.
    // "negative_zero_offset" turns each stored +0 into -0, since 0 x -1 + -0 is -0.
    const std::vector<Case> cases = {
        {"no_value", {one, nan, two, nan_payload, neg_nan, inf, neg_inf, 0}, {}},
        {"zeros_first_negative", {neg_zero, two, 0, one, neg_sub, sub}, {}},
        {"zeros_first_positive", {0, two, neg_zero, one, sub}, {}},
        {"all_no_value", {nan, inf, neg_nan, nan_payload}, {}},
        {"constant", {two, two, nan, two}, {}},
        {"float_range", {fmax, one, neg_fmax, two}, {}},
        {"float_range_scaled", {fmax, one, 0, two}, {test::fits_card("BSCALE", "4.0"), test::fits_card("BZERO", "0.0")}},
        {"negative_zero_offset", {0, one, 0, two}, {test::fits_card("BSCALE", "-1.0"), test::fits_card("BZERO", "-0.0")}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::uint32_t> words;
        // Three copies of the samples, one per row of the first shape and one per plane of the
        // second, so both shapes hold 3 x size samples.
        for (int k = 0; k < 3; ++k) words.insert(words.end(), c.samples.begin(), c.samples.end());
        for (const std::vector<long long>& shape :
             {std::vector<long long>{static_cast<long long>(c.samples.size()), 3},
              std::vector<long long>{static_cast<long long>(c.samples.size()), 1, 3}}) {
            // A BITPIX -32 header for the shape, with the case's extra cards appended after it.
            std::vector<std::string> cards = test::fits_header(-32, shape);
            cards.insert(cards.end(), c.extra.begin(), c.extra.end());
            std::string data = big_endian(words);
            // Pads the data with zero bytes to whole 2880-byte FITS records; for example, 8
            // samples x 3 x 4 bytes = 96 bytes become 2880.
            data.resize((data.size() + 2879) / 2880 * 2880, '\0');
            const std::string path = dir.file("special.fits");
            test::write_raw_fits(path, cards, data);
            // The message gives the case and the number of axes, 2 or 3.
            expect_same_load(path, std::string(c.name) + " NAXIS " + std::to_string(shape.size()));
        }
    }
}

// Scaled samples can make -0, and with them +0 (a tiny value that rounds to
// float zero): the first of the smallest samples decides the sign of every
// zero after the subtraction.
TEST(StagedFitsReader, ZerosOfEitherSignGiveTheSameBytes) {
    // Each double is split into its high word and then its low word, so big_endian emits its 8
    // bytes most significant first, as BITPIX -64 stores them.
    auto doubles = [](const std::vector<double>& v) {
        std::vector<std::uint32_t> words;
        for (double d : v) {
            std::uint64_t u;
            std::memcpy(&u, &d, sizeof u);
            words.push_back(static_cast<std::uint32_t>(u >> 32));
            words.push_back(static_cast<std::uint32_t>(u));
        }
        return big_endian(words);
    };
    // Many zeros after the first, so that a search in several lanes at once
    // would meet the other sign first in most of them.
    std::vector<double> many = {-5.0, -5.0, -5.0, -1e-300};
    many.resize(64, 0.0);
    // The mirror case: the 0.0 at index 3 becomes the first zero, a -0, and the 60 copies of
    // -1e-300 become tiny positives that round to +0.
    std::vector<double> many_negative = {-5.0, -5.0, -5.0, 0.0};
    many_negative.resize(64, -1e-300);
    struct Case {
        const char* name;
        int bitpix;
        long long n;
        std::string data;
    };
    // The first zero in a later read slice than the first sample, and
    // -0 after it (both signs after the scaling below).
    std::vector<double> later(std::size_t{1} << 20, -5.0);
    later.insert(later.end(), {-1e-300, 0.0, -5.0});
    // Each case gives a name, a BITPIX, a sample count and the big-endian sample bytes.
    const std::vector<Case> cases = {
        {"doubles, +0 first in a later slice", -64, static_cast<long long>(later.size()), doubles(later)},
        {"doubles, +0 first of many", -64, 64, doubles(many)},
        {"doubles, -0 first of many", -64, 64, doubles(many_negative)},
        {"integers, -0 only", 16, 4, std::string("\x00\x00\xff\xfb\x00\x00\xff\xfe", 8)},  // 0 -5 0 -2
        {"doubles, -0 first", -64, 5, doubles({0.0, -1e-300, -5.0, 0.0, -1e-300})},
        {"doubles, +0 first", -64, 5, doubles({-1e-300, 0.0, -5.0, -1e-300, 0.0})},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // One row of n samples.
        std::vector<std::string> cards = test::fits_header(c.bitpix, {c.n, 1});
        // With BSCALE -1 and BZERO -0, a stored 0 becomes 0 x -1 + -0 = -0, and a stored -1e-300
        // becomes 1e-300, which is a float +0 after rounding.
        cards.push_back(test::fits_card("BSCALE", "-1.0"));
        cards.push_back(test::fits_card("BZERO", "-0.0"));
        std::string data = c.data;
        // Padded to whole 2880-byte records, as FITS requires.
        data.resize((data.size() + 2879) / 2880 * 2880, '\0');
        const std::string path = dir.file("zero.fits");
        test::write_raw_fits(path, cards, data);
        expect_same_load(path, c.name);
    }
}

// ---- the samples taken straight from the file's bytes against CFITSIO's
// reading of the same file, on one thread and on all

std::string big_endian_samples(int bitpix, const std::vector<std::uint64_t>& words) {
    std::string bytes;
    // Bytes per sample: 1, 2, 4 or 8 for BITPIX 8, 16, ±32 and ±64. Only the low width bytes of
    // each word are written, most significant first; with BITPIX 16, the word 0x8000 gives 80 00.
    // The result is then padded to 2880-byte records.
    const int width = std::abs(bitpix) / 8;
    for (std::uint64_t w : words)
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes += static_cast<char>((w >> shift) & 0xff);
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
    return bytes;
}

// The float's bit pattern sits in the low 32 bits of a 64-bit word, the form big_endian_samples
// takes for BITPIX -32.
std::uint64_t float_bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// One file: its sample type, its FITS axes, header cards after the standard header, and the raw
// stored samples.
struct DirectCase {
    std::string name;
    int bitpix;
    std::vector<long long> shape;
    std::vector<std::string> cards;
    std::vector<std::uint64_t> words;  // stored samples, file order
};

// All random samples come from one generator seeded with 7 and shared by the lambdas, so inserting
// or reordering a case changes the samples of every later case.
std::vector<DirectCase> direct_cases() {
    const std::uint64_t nan = 0x7fc00000u, nan_payload = 0x7f800123u, neg_nan = 0xffc00001u, inf = 0x7f800000u,
                        neg_inf = 0xff800000u, neg_zero = 0x80000000u, sub = 0x00000001u, neg_sub = 0x80400000u;
    std::mt19937 rng(7);
    auto floats = [&](std::size_t n, float lo, float hi) {
        std::uniform_real_distribution<float> u(lo, hi);
        std::vector<std::uint64_t> w(n);
        for (auto& x : w) x = float_bits(u(rng));
        return w;
    };
    // Keeps the low bits of each draw. std::mt19937 yields 32-bit values, so bits up to 32 covers
    // the full range; bits 4, for example, gives 0 to 15.
    auto integers = [&](std::size_t n, int bits) {
        std::vector<std::uint64_t> w(n);
        for (auto& x : w) x = rng() & ((std::uint64_t{1} << bits) - 1);
        return w;
    };
    // Sizes that split into parts of 65536 samples unevenly, planes and
    // positions crossing the parts' ends.
    const std::size_t grey = 301 * 300;
    std::vector<DirectCase> cases;

    std::vector<std::uint64_t> special = floats(grey, -3.0f, 5.0f);
    const std::uint64_t specials[] = {nan, nan_payload, neg_nan, inf, neg_inf, neg_zero, 0, sub, neg_sub};
    // Every 97th sample takes the next of the nine specials in turn: index 0 gets NaN, 97 the NaN
    // with payload, 194 the negative NaN, and so on, restarting at 873.
    for (std::size_t i = 0; i < special.size(); i += 97) special[i] = specials[i / 97 % std::size(specials)];
    cases.push_back({"float specials", -32, {301, 300}, {}, special});

    // The smallest samples are zeros, the first (of either sign) in a later part.
    std::vector<std::uint64_t> zeros = floats(grey, 1.0f, 2.0f);
    // Indices 70000 and 70001 lie in the second part, past 65536; index 5 gets a NaN early in the
    // first part.
    zeros[70000] = neg_zero, zeros[70001] = 0, zeros[80000] = neg_sub, zeros[5] = nan;
    cases.push_back({"float -0 first", -32, {301, 300}, {}, zeros});
    // The same vector with the two zeros swapped; the other entries stay as set above.
    zeros[70000] = 0, zeros[70001] = neg_zero;
    cases.push_back({"float +0 first", -32, {301, 300}, {}, zeros});

    std::vector<std::uint64_t> none(grey, nan);
    // Every third sample becomes an infinity, negative when the index is even: index 0 gives -inf,
    // 3 gives +inf, 6 gives -inf. No sample is finite.
    for (std::size_t i = 0; i < none.size(); i += 3) none[i] = i % 2 ? inf : neg_inf;
    cases.push_back({"float none has a value", -32, {301, 300}, {}, none});
    cases.push_back({"float one sample", -32, {1, 1}, {}, {float_bits(3.5f)}});
    cases.push_back({"float constant", -32, {7, 5}, {}, std::vector<std::uint64_t>(35, float_bits(2.0f))});
    // ±3e38 lie close to the largest float, about 3.4e38.
    cases.push_back({"float widest range", -32, {3, 1}, {}, {float_bits(-3e38f), 0, float_bits(3e38f)}});
    cases.push_back({"float planes", -32, {211, 163, 3}, {}, floats(211 * 163 * 3, -1.0f, 1.0f)});
    cases.push_back({"float three per position", -32, {3, 173, 101}, {}, floats(3 * 173 * 101, 0.0f, 9.0f)});
    std::vector<std::uint64_t> fourth = floats(4 * 173 * 101, 0.0f, 9.0f);
    // Position 1000's fourth value; every other sample lies in [0, 9).
    fourth[4 * 1000 + 3] = float_bits(-100.0f);  // only the fourth value sets the minimum
    cases.push_back({"float four per position", -32, {4, 173, 101}, {}, fourth});

    // BZERO 32768 with BSCALE 1 is the FITS convention for unsigned 16-bit samples.
    const std::vector<std::string> unsigned16 = {test::fits_card("BZERO", "32768"), test::fits_card("BSCALE", "1")};
    cases.push_back({"16-bit unsigned", 16, {301, 300}, unsigned16, integers(grey, 16)});
    cases.push_back({"16-bit unsigned planes", 16, {211, 163, 3}, unsigned16, integers(211 * 163 * 3, 16)});
    cases.push_back({"16-bit signed", 16, {4, 173, 101}, {}, integers(4 * 173 * 101, 16)});
    std::vector<std::uint64_t> blanks = integers(grey, 16);
    // Every 31st sample is 0x8000, which is -32768 as a signed 16-bit value. The first BLANK case
    // matches it, and the next two give a BLANK outside the 16-bit range and one that is not a
    // whole number.
    for (std::size_t i = 0; i < blanks.size(); i += 31) blanks[i] = 0x8000;
    cases.push_back({"16-bit BLANK", 16, {301, 300}, {test::fits_card("BLANK", "-32768")}, blanks});
    cases.push_back({"16-bit BLANK beyond the type", 16, {301, 300}, {test::fits_card("BLANK", "32768")}, blanks});
    cases.push_back({"16-bit BLANK not an integer", 16, {301, 300}, {test::fits_card("BLANK", "7.5")}, blanks});
    // Values run from 0 to 15, so both 7 and 9 occur and the readers must agree on which of two
    // repeated keys counts.
    std::vector<std::uint64_t> twice = integers(grey, 4);
    cases.push_back({"16-bit BLANK twice", 16, {301, 300},
                     {test::fits_card("BLANK", "7"), test::fits_card("BLANK", "9")}, twice});
    cases.push_back({"16-bit BZERO twice", 16, {301, 300},
                     {test::fits_card("BZERO", "0"), test::fits_card("BZERO", "32768")}, twice});
    cases.push_back({"float BSCALE twice", -32, {7, 5},
                     {test::fits_card("BSCALE", "1"), test::fits_card("BSCALE", "2")},
                     std::vector<std::uint64_t>(35, float_bits(2.0f))});
    // Every sample equals the BLANK, so none has a value.
    cases.push_back({"16-bit all BLANK", 16, {3, 2}, {test::fits_card("BLANK", "7")}, std::vector<std::uint64_t>(6, 7)});
    // Zeros that the scaling makes -0 are the smallest samples, the first in
    // a later part: it decides the sign of every zero after the subtraction.
    std::vector<std::uint64_t> neg = integers(grey, 8);
    // 0xffff - x, read as signed 16-bit, is -1 - x: 0 gives -1 and 255 gives -256.
    for (auto& x : neg) x = (0x10000 - 1 - x) & 0xffff;  // -1 to -256
    // These two zeros become -0 after the scaling below, below every other scaled sample (1 to
    // 256), and the first of them lies in the second part.
    neg[70000] = 0, neg[90000] = 0;
    cases.push_back({"16-bit scaled to -0", 16, {301, 300},
                     {test::fits_card("BSCALE", "-1.0"), test::fits_card("BZERO", "-0.0")}, neg});
    cases.push_back({"16-bit scaled", 16, {301, 300},
                     {test::fits_card("BSCALE", "0.37"), test::fits_card("BZERO", "-3.5")}, integers(grey, 16)});
    cases.push_back({"8-bit", 8, {301, 300}, {}, integers(grey, 8)});
    // Three values per position, with samples from 0 to 15 so that the BLANK 9 occurs.
    cases.push_back({"8-bit BLANK", 8, {3, 301, 100}, {test::fits_card("BLANK", "9")}, integers(3 * 301 * 100, 4)});
    cases.push_back({"32-bit", 32, {301, 300}, {}, integers(grey, 32)});
    cases.push_back({"32-bit unsigned", 32, {211, 163, 3},
                     {test::fits_card("BZERO", "2147483648"), test::fits_card("BSCALE", "1")}, integers(211 * 163 * 3, 32)});
    cases.push_back({"32-bit scaled", 32, {301, 300},
                     {test::fits_card("BSCALE", "3.1e-7"), test::fits_card("BZERO", "0.5")}, integers(grey, 32)});

    // Draws continue from the same generator used by the float and integer cases.
    auto doubles = [&](std::size_t n, double lo, double hi) {
        std::uniform_real_distribution<double> u(lo, hi);
        std::vector<std::uint64_t> w(n);
        for (auto& x : w) {
            const double v = u(rng);
            std::memcpy(&x, &v, sizeof x);
        }
        return w;
    };
    auto bits = [](double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    std::vector<std::uint64_t> d = doubles(grey, -3.0, 5.0);
    // NaN, the infinities, both zeros, the smallest double subnormals, 1e-300 and -1e-300 (which
    // round to float zeros), and 1e-40 and -1e-42 (which fall in the float subnormal range).
    const double dspecials[] = {NAN, INFINITY, -INFINITY, -0.0, 0.0, 4.9e-324, -4.9e-324, 1e-300, -1e-300, 1e-40, -1e-42};
    // Every 89th sample cycles through the eleven specials.
    for (std::size_t i = 0; i < d.size(); i += 89) d[i] = bits(dspecials[i / 89 % std::size(dspecials)]);
    cases.push_back({"double specials", -64, {301, 300}, {}, d});
    // Tiny values that round to a float zero of their sign: the first decides.
    std::vector<std::uint64_t> dz = doubles(grey, 1.0, 2.0);
    // In a vector of values from [1, 2), these are the only smaller values: -1e-300 and 1e-300
    // round to float -0 and +0, and a -0.0 follows at 80000.
    dz[70000] = bits(-1e-300), dz[70001] = bits(1e-300), dz[80000] = bits(-0.0);
    cases.push_back({"double -0 first", -64, {301, 300}, {}, dz});
    dz[70000] = bits(1e-300), dz[70001] = bits(-1e-300);
    cases.push_back({"double +0 first", -64, {301, 300}, {}, dz});
    // A negative subnormal reads as +0, before a -0 from rounding.
    dz[60000] = bits(-4.9e-324), dz[70000] = bits(-1e-300);
    cases.push_back({"double subnormal first", -64, {301, 300}, {}, dz});
    // Within ±1e30, well inside the float range.
    cases.push_back({"double planes", -64, {211, 163, 3}, {}, doubles(211 * 163 * 3, -1e30, 1e30)});
    std::vector<std::uint64_t> beyond = doubles(grey, 0.0, 1.0);
    // 1e39 and -5e39 exceed the largest float, and index 3 holds an infinity.
    beyond[80000] = bits(1e39), beyond[70000] = bits(-5e39), beyond[3] = bits(INFINITY);
    cases.push_back({"double beyond float", -64, {301, 300}, {}, beyond});
    return cases;
}

// The image and its stretch, or the line it was refused with.
struct Read {
    WorkingImage img;
    // Filled by read_fits with the stretch; the test compares its min and max.
    ImageOrigin origin;
    std::string refused;
};

// Only LoadError is caught and turned into the refusal line; the image then stays default.
Read read_or_refusal(const std::string& path) {
    Read r;
    try {
        r.img = read_fits(path, r.origin);
    } catch (const LoadError& e) {
        r.refused = e.what();
    }
    return r;
}

TEST(DirectFitsReader, GivesCfitsiosBytesOnOneThreadAndOnAll) {
    TempDir dir;
    // Saved so that the thread count can be restored after each case.
    const int threads = cv::getNumThreads();
    for (const DirectCase& c : direct_cases()) {
        std::vector<std::string> cards = test::fits_header(c.bitpix, c.shape);
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        const std::string path = dir.file("direct.fits");
        test::write_raw_fits(path, cards, big_endian_samples(c.bitpix, c.words));

        // Switched on only for the reference read and off again at once, so both reads in the loop
        // take the direct route.
        fits::read_through_cfitsio(true);
        const Read want = read_or_refusal(path);
        fits::read_through_cfitsio(false);
        // First on one thread, then on all; when all is one thread, both passes are the same.
        for (int n : {1, threads}) {
            cv::setNumThreads(n);
            const Read got = read_or_refusal(path);
            EXPECT_EQ(got.refused, want.refused) << c.name;
            EXPECT_TRUE(test::identical(got.img, want.img)) << c.name << ", threads " << n;
            // Exact equality: the stretch must match CFITSIO's, not merely come close.
            EXPECT_EQ(got.origin.min, want.origin.min) << c.name;
            EXPECT_EQ(got.origin.max, want.origin.max) << c.name;
        }
        // Restores the thread count for the next case and for the tests after this one.
        cv::setNumThreads(threads);
    }
}

// ---- raster and integer conversions

cv::Mat random_decoded(int rows, int cols, int type, unsigned seed) {
    // Fills with uniform values whose upper bound is exclusive: 0 to 255 for 8-bit, 0 to 65535 for
    // 16-bit unsigned, the whole signed 16-bit range, and -300 to 300 for 32-bit integers and both
    // float depths.
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    switch (CV_MAT_DEPTH(type)) {
    case CV_8U: rng.fill(m, cv::RNG::UNIFORM, 0, 256); break;
    case CV_16U: rng.fill(m, cv::RNG::UNIFORM, 0, 65536); break;
    case CV_16S: rng.fill(m, cv::RNG::UNIFORM, -32768, 32768); break;
    default: rng.fill(m, cv::RNG::UNIFORM, -300.0, 300.0); break;
    }
    // Float images with more than two pixels also get a NaN, a negative zero and an infinity.
    if (CV_MAT_DEPTH(type) == CV_32F && m.total() > 2) {
        m.at<float>(0) = std::numeric_limits<float>::quiet_NaN();
        m.at<float>(1) = -0.0f;
        m.at<float>(2) = std::numeric_limits<float>::infinity();
    }
    return m;
}

TEST(StagedConversions, DecodedRasterImagesOfEveryDepthAndChannelCount) {
    unsigned seed = 3;
    // Six depths, one to four channels and four sizes, each combination with its own seed.
    for (int depth : {CV_8U, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F})
        for (int channels = 1; channels <= 4; ++channels)
            for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 3), cv::Size(1, 40), cv::Size(301, 257)}) {
                const cv::Mat raw = random_decoded(size.height, size.width, CV_MAKETYPE(depth, channels), seed++);
                // The staged conversion gives the reference for all three calls below.
                const WorkingImage reference = staged::decoded_to_working(raw);
                EXPECT_TRUE(test::identical(working_from_decoded(raw), reference))
                    << "depth " << depth << " channels " << channels << " " << size;
                // Handed over, its pages go back as they are converted; shared, it stays whole.
                EXPECT_TRUE(test::identical(working_from_decoded(raw.clone()), reference)) << "handed over";
                cv::Mat shared = raw.clone();
                const cv::Mat holder = shared;
                // The result is discarded; only the second owner's view is checked.
                working_from_decoded(std::move(shared));
                EXPECT_TRUE(test::identical(holder, raw)) << "shared";
            }
}

WorkingImage awkward_image(int rows, int cols, unsigned seed) {
    // Samples range over [-0.2, 1.2], beyond both ends of [0, 1].
    WorkingImage img = test::random_image(rows, cols, seed, -0.2f, 1.2f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, 1.0f, 0.5f, 65535.0f / 65536.0f};
    auto* p = img.ptr<float>();
    // Specials go to float index i x 5 modulo the sample count, assuming three floats per pixel.
    // The bound keeps a 1 x 1 image to the first three: NaN at 0, +inf at 5 mod 3 = 2, and -inf at
    // 10 mod 3 = 1.
    for (std::size_t i = 0; i < std::size(specials) && i < img.total() * 3; ++i) p[i * 5 % (img.total() * 3)] = specials[i];
    return img;
}

TEST(StagedConversions, EightAndSixteenBitSamplesForSaving) {
    // A single pixel, a small shape, a single column and a large image.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(5, 9), cv::Size(1, 70), cv::Size(1111, 123)}) {
        const WorkingImage img = awkward_image(size.height, size.width, 17);
        EXPECT_TRUE(test::identical(to_u8(img), staged::to_u8(img))) << size;
        EXPECT_TRUE(test::identical(to_u16(img), staged::to_u16(img))) << size;
    }
}

// Written over the float samples' own memory, in rounds on several threads,
// the integers are those of the conversion into new memory. The larger
// sizes take several rounds, the last one cut short.
TEST(StagedConversions, IntegersWrittenOverTheFloatSamplesAreTheSame) {
    const int threads = cv::getNumThreads();
    // One, three and eight threads, with the original count restored afterwards.
    for (const int n : {1, 3, 8}) {
        cv::setNumThreads(n);
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(5, 9), cv::Size(1, 70), cv::Size(1111, 123), cv::Size(2001, 777)}) {
            const WorkingImage img = awkward_image(size.height, size.width, 29);
            for (const bool sixteen : {false, true}) {
                // A clone, so img stays intact as the input for the staged reference.
                WorkingImage over = img.clone();
                const cv::Mat out = sixteen ? to_u16_over(over) : to_u8_over(over);
                // The integers must start at the float buffer's own memory.
                EXPECT_EQ(out.data, over.data);
                EXPECT_TRUE(test::identical(out, sixteen ? staged::to_u16(img) : staged::to_u8(img)))
                    << size << (sixteen ? " 16-bit, " : " 8-bit, ") << n << " threads";
            }
        }
    }
    cv::setNumThreads(threads);
}

TEST(StagedFitsWriter, WritesTheSameFileAsRowByRow) {
    TempDir dir;
    // The larger images go through the writer's buffer in several pieces a plane.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 2), cv::Size(1, 33), cv::Size(777, 413), cv::Size(4099, 300)}) {
        const WorkingImage img = awkward_image(size.height, size.width, 23);
        write_fits(dir.file("fused.fits"), img);
        staged::write_fits(dir.file("staged.fits"), img);
        const std::string fused = test::read_bytes(dir.file("fused.fits"));
        // Guards against two failed writes reading back as two empty, and therefore equal, files.
        EXPECT_FALSE(fused.empty());
        EXPECT_EQ(fused, test::read_bytes(dir.file("staged.fits"))) << size;
    }
}

TEST(BufferPool, CopiesAreDeepAndExact) {
    const WorkingImage img = awkward_image(517, 333, 5);
    const cv::Mat roi = img(cv::Rect(3, 4, 100, 200));  // rows that are not contiguous
    for (const cv::Mat& source : {img, roi}) {
        const cv::Mat copy = pool::copy_of(source);
        EXPECT_TRUE(test::identical(copy, source));
        // Even when copied from the ROI, the copy is one contiguous block.
        EXPECT_TRUE(copy.isContinuous());
        // The copy's block must lie wholly before or after img's block, which also holds the ROI's
        // samples, so that no byte is shared.
        const uchar* end = copy.datastart + copy.total() * copy.elemSize();
        EXPECT_TRUE(end <= img.datastart || copy.datastart >= img.dataend);
    }
}

}  // namespace
}  // namespace skyloom
