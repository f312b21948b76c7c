// A FITS header carried from the loaded file to the saved one: what is kept,
// in which order, what is dropped, what is added, and that fitsverify finds
// no error in the result.

#include <imageio/fits_header.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <imageio/staged_io.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

namespace skyloom {
namespace {

using test::fits_card;
using test::TempDir;

// The header of a linear 16-bit frame as an observatory writes it.
const std::vector<std::string> kept_cards = {
    fits_card("OBJECT", "'M51     '") + " / target",
    fits_card("DATE-OBS", "'2003-04-05T06:07:08.123'"),
    fits_card("EXPTIME", "120.0") + " / [s]",
    fits_card("TELESCOP", "'ESO-VLT-U1'"),
    fits_card("INSTRUME", "'ISAAC   '"),
    fits_card("WCSAXES", "2"),
    fits_card("CTYPE1", "'RA---TAN'"),
    fits_card("CTYPE2", "'DEC--TAN'"),
    fits_card("CRVAL1", "202.469575"),
    fits_card("CRVAL2", "47.195258"),
    fits_card("CRPIX1", "2.5"),
    fits_card("CRPIX2", "1.5"),
    fits_card("CD1_1", "-0.000138889"),
    fits_card("CD1_2", "0.0"),
    fits_card("CD2_1", "0.0"),
    fits_card("CD2_2", "0.000138889"),
    fits_card("CUNIT1", "'deg     '"),
    fits_card("CUNIT2", "'deg     '"),
    fits_card("RADESYS", "'ICRS    '"),
    fits_card("LONGSTRN", "'OGIP 1.0'"),
    "NOTES   = 'Taken in thin cirrus; the flat of the night before was &'",
    "CONTINUE  'used.&'",
    "CONTINUE  '' / continued twice",
    "COMMENT This frame is a test fixture.",
    "HISTORY flat-fielded and dark-subtracted",
    "",
    "HIERARCH ESO DET DIT = 10.0 / integration time",
};

// Cards in input order: the mandatory ones and then scaling and range cards. A dropped string with
// its CONTINUE comes next, then the first five kept cards followed by checksum and compression
// cards. The rest of the kept cards follow, and last come CFITSIO's own two COMMENT cards.
std::vector<std::string> fixture_header() {
    std::vector<std::string> cards = test::fits_header(16, {4, 3});
    cards.push_back(fits_card("EXTEND", "T"));
    cards.push_back(fits_card("BZERO", "32768"));
    cards.push_back(fits_card("BSCALE", "1"));
    cards.push_back(fits_card("BLANK", "-32768"));
    cards.push_back(fits_card("DATAMIN", "100"));
    cards.push_back(fits_card("DATAMAX", "60000"));
    // A dropped string with a continuation: both go.
    cards.push_back("BUNIT   = 'counts per &'");
    cards.push_back("CONTINUE  'pixel'");
    // kept_cards is split after five so that dropped cards sit between kept ones; the saved header
    // must still show them together and in order.
    cards.insert(cards.end(), kept_cards.begin(), kept_cards.begin() + 5);
    cards.push_back(fits_card("CHECKSUM", "'9aOAJ7L79aLAG5L7'"));
    cards.push_back(fits_card("DATASUM", "'1234567'"));
    cards.push_back(fits_card("ZIMAGE", "T"));
    cards.insert(cards.end(), kept_cards.begin() + 5, kept_cards.end());
    // Written by CFITSIO in every primary header: not carried twice.
    cards.push_back("COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy");
    cards.push_back("COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H");
    return cards;
}

// Big-endian 16-bit samples stored - 32768: 100 ... 60000 and one BLANK.
std::string fixture_data() {
    // Sample 5 is stored as -32768, the BLANK value; the rest are value - 32768, so BZERO = 32768
    // gives back 100 to 60000.
    const int values[12] = {100, 150, 200, 300, 120, 0, 60000, 130, 110, 105, 101, 400};
    std::string data;
    for (int k = 0; k < 12; ++k) {
        const int stored = k == 5 ? -32768 : values[k] - 32768;
        data += static_cast<char>((stored >> 8) & 0xff);
        data += static_cast<char>(stored & 0xff);
    }
    // The data is padded with zeros to one 2880-byte FITS block.
    data.resize(2880, '\0');
    return data;
}

// Reads the file as 80-byte cards and stops at the END card, before the data.
std::vector<std::string> cards_of(const std::string& path) {
    const std::string bytes = test::read_bytes(path);
    std::vector<std::string> cards;
    for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
        const std::string card = bytes.substr(at, 80);
        if (card.compare(0, 8, "END     ") == 0) break;
        cards.push_back(card);
    }
    return cards;
}

// Pads to 80 columns so expected cards compare equal to raw cards from the file.
std::string padded(std::string card) {
    card.resize(80, ' ');
    return card;
}

// Runs the fitsverify tool quietly and returns its combined output; if it cannot start, the output
// is empty and the 'verification OK' check fails.
std::string fitsverify(const std::string& path) {
    const std::string cmd = "fitsverify -q '" + path + "' 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

TEST(FitsHeader, TheLoadedHeaderIsCarriedOverAndTheStepsAdded) {
    TempDir dir;
    test::write_raw_fits(dir.file("in.fits"), fixture_header(), fixture_data());
    ImageOrigin origin;
    // The range is 100 to 60000. The blank sample would be 0 after BZERO, so it is left out of min
    // and max.
    const WorkingImage img = read_fits(dir.file("in.fits"), origin);
    ASSERT_TRUE(origin.fits);
    EXPECT_EQ(origin.min, 100.0);
    EXPECT_EQ(origin.max, 60000.0);
    ImageOrigin staged_origin;
    // The staged reader must agree on the range and on every card.
    staged::read_fits(dir.file("in.fits"), staged_origin);
    EXPECT_EQ(staged_origin.min, origin.min);
    EXPECT_EQ(staged_origin.max, origin.max);
    EXPECT_EQ(staged_origin.cards, origin.cards);
    // origin.cards holds every input card, the later dropped ones included; the choice of cards
    // happens at save.
    EXPECT_EQ(origin.cards.size(), fixture_header().size());

    // The second step is 100 x's and more text, longer than one HISTORY card can hold.
    const FitsHeader header = saved_fits_header(origin, {"Skyloom: a step", std::string(100, 'x') + " and more"});
    write_fits(dir.file("out.fits"), img, &header);
    staged::write_fits(dir.file("staged.fits"), img, &header);
    // The fused and staged writers produce byte-identical files.
    EXPECT_EQ(test::read_bytes(dir.file("out.fits")), test::read_bytes(dir.file("staged.fits")));

    // The save is float (BITPIX -32) with a third axis of 3 for the channels, whatever the input's
    // type and axes.
    std::vector<std::string> want = {
        padded(fits_card("SIMPLE", "T")),  padded(fits_card("BITPIX", "-32")), padded(fits_card("NAXIS", "3")),
        padded(fits_card("NAXIS1", "4")),  padded(fits_card("NAXIS2", "3")),   padded(fits_card("NAXIS3", "3")),
        padded(fits_card("EXTEND", "T")),
    };
    const std::vector<std::string> got = cards_of(dir.file("out.fits"));
    ASSERT_GT(got.size(), 9u);
    // Only 30 columns are compared: the keyword and a fixed-format value end there, and any
    // comment is left out.
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(got[k].substr(0, 30), want[k].substr(0, 30)) << k;
    // CFITSIO's two COMMENT cards, then the carried ones in their order.
    std::size_t at = 9;
    for (const std::string& card : kept_cards) {
        ASSERT_LT(at, got.size());
        EXPECT_EQ(got[at++], padded(card));
    }
    // History holds the version, then the load stretch with the min and max found, then each step.
    // A long step is cut after 72 columns, as the 72 x's show, and the remaining 28 x's and the
    // rest go on a card indented by two spaces.
    const std::vector<std::string> history = {
        "HISTORY Skyloom 0.1.0",
        "HISTORY Skyloom: normalised to 0-1 at load: physical = pixel * (max - min) +",
        "HISTORY   min, min = 100, max = 60000",
        "HISTORY Skyloom: a step",
        "HISTORY " + std::string(72, 'x'),
        "HISTORY   " + std::string(28, 'x') + " and more",
    };
    for (const std::string& card : history) {
        ASSERT_LT(at, got.size());
        EXPECT_EQ(got[at++], padded(card));
    }
    // Nothing follows the history, so every dropped card is really gone.
    EXPECT_EQ(at, got.size());
    const std::string verdict = fitsverify(dir.file("out.fits"));
    EXPECT_NE(verdict.find("verification OK"), std::string::npos) << verdict;

    // The samples are those of a save without a header.
    write_fits(dir.file("plain.fits"), img);
    const std::string a = test::read_bytes(dir.file("out.fits")), b = test::read_bytes(dir.file("plain.fits"));
    // The data is 4 * 3 * 3 floats = 144 bytes, one block, so the last 2880 bytes are the samples
    // alone.
    EXPECT_EQ(a.substr(a.size() - 2880), b.substr(b.size() - 2880));
}

// A keyword with a space, a non-ASCII byte and an unclosed quote are all left out, each with the
// CONTINUE after it, so OBJECT and FILTER end up next to each other right after CFITSIO's two
// comments.
TEST(FitsHeader, CardsCfitsioRefusesAreLeftOutWithTheirContinuations) {
    TempDir dir;
    std::vector<std::string> cards = test::fits_header(-32, {1, 1});
    cards.push_back(fits_card("OBJECT", "'before'"));
    cards.push_back("BAD KEY = 'a keyword with a space' ");
    cards.push_back("CONTINUE  'and its continuation'");
    cards.push_back(std::string("COMMENT   Gr") + '\xfc' + "n");
    cards.push_back("OBSERVER= 'no closing quote");
    cards.push_back("CONTINUE  'of its own'");
    cards.push_back(fits_card("FILTER", "'Ks'"));
    // One float sample of four zero bytes, padded to a block.
    std::string data(4, '\0');
    data.resize(2880, '\0');
    test::write_raw_fits(dir.file("in.fits"), cards, data);
    ImageOrigin origin;
    const WorkingImage img = read_fits(dir.file("in.fits"), origin);
    const FitsHeader header = saved_fits_header(origin, {});
    write_fits(dir.file("out.fits"), img, &header);
    const std::vector<std::string> got = cards_of(dir.file("out.fits"));
    ASSERT_GE(got.size(), 11u);
    EXPECT_EQ(got[9], padded(fits_card("OBJECT", "'before'")));
    EXPECT_EQ(got[10], padded(fits_card("FILTER", "'Ks'")));
    const std::string verdict = fitsverify(dir.file("out.fits"));
    EXPECT_NE(verdict.find("verification OK"), std::string::npos) << verdict;
}

// The stretch the load made, as both readers report it: physical = pixel *
// (max - min) + min; (0, 1) when the samples were taken as they are.
TEST(FitsHeader, BothReadersGiveTheNormalisationTheyMade) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is skipped when finding the range, a constant image keeps min = max = 3, and an all-NaN
    // image falls back to 0 and 1.
    struct Case {
        const char* what;
        std::vector<double> raw;
        double min, max;
    } const cases[] = {
        {"a range", {-2.5, 0.25, nan, 7.0}, -2.5, 7.0},
        {"a constant image", {3.0, 3.0, 3.0, 3.0}, 3.0, 3.0},
        {"no sample with a value", {nan, nan, nan, nan}, 0.0, 1.0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_fits(dir.file("n.fits"), -32, {2, 2}, c.raw);
        ImageOrigin fused, reference;
        const WorkingImage img = read_fits(dir.file("n.fits"), fused);
        staged::read_fits(dir.file("n.fits"), reference);
        EXPECT_EQ(fused.min, c.min);
        EXPECT_EQ(fused.max, c.max);
        EXPECT_EQ(reference.min, c.min);
        EXPECT_EQ(reference.max, c.max);
        const float pixel = img.ptr<float>()[0];
        // Only where there is a range and a value does the first pixel, mapped back through the
        // stretch, give the raw sample: -2.5 loads as 0.
        if (c.min != c.max && !std::isnan(pixel))
            EXPECT_NEAR(pixel * (fused.max - fused.min) + fused.min, c.raw[0], 1e-6);
    }
}

TEST(FitsHeader, ARasterOriginCarriesNothingAndANewLoadReplacesTheHeader) {
    TempDir dir;
    // A raster origin gives no cards and no history, even when steps are given.
    EXPECT_TRUE(saved_fits_header(ImageOrigin{}, {"Skyloom: a step"}).cards.empty());
    EXPECT_TRUE(saved_fits_header(ImageOrigin{}, {"Skyloom: a step"}).history.empty());
    test::write_raw_fits(dir.file("in.fits"), fixture_header(), fixture_data());
    const WorkingImage img = *read_image_file(dir.file("in.fits"));
    // The loaded FITS image is saved as a PNG for the raster load below.
    ASSERT_TRUE(write_image_file(dir.file("frame.png"), img).written);
    ImageOrigin origin;
    // One origin is reused. A FITS load fills its cards, then a PNG load into it clears them,
    // marks it not FITS and resets the range to 0 and 1.
    ASSERT_TRUE(read_image_file(dir.file("in.fits"), origin));
    EXPECT_FALSE(origin.cards.empty());
    ASSERT_TRUE(read_image_file(dir.file("frame.png"), origin));
    EXPECT_FALSE(origin.fits);
    EXPECT_TRUE(origin.cards.empty());
    EXPECT_EQ(origin.min, 0.0);
    EXPECT_EQ(origin.max, 1.0);
}

}  // namespace
}  // namespace skyloom
