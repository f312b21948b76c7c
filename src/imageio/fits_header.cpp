#include "fits_header.hpp"

#include <charconv>
#include <cstring>
#include <regex>

#ifndef SKYLOOM_VERSION
#error "SKYLOOM_VERSION must be defined by the build"
#endif

namespace skyloom {

namespace {

// Keys that describe the stored array, its scaling or its checksums: none of
// them holds for a new array of 32-bit floats in 0-1.
bool stale_key(const std::string& key) {
    static const std::regex stale(
        "SIMPLE|BITPIX|NAXIS[0-9]*|EXTEND|PCOUNT|GCOUNT|GROUPS|BZERO|BSCALE|BLANK|DATAMIN|DATAMAX|BUNIT|CHECKSUM|"
        "DATASUM|END|"
        // Tile compression's own keys.
        "ZIMAGE|ZCMPTYPE|ZBITPIX|ZNAXIS[0-9]*|ZTILE[0-9]+|ZNAME[0-9]+|ZVAL[0-9]+|ZMASKCMP|ZSIMPLE|ZTENSION|ZEXTEND|"
        "ZBLOCKED|ZPCOUNT|ZGCOUNT|ZHECKSUM|ZDATASUM|ZQUANTIZ|ZDITHER0|ZBLANK|ZSCALE|ZZERO");
    return std::regex_match(key, stale);
}

// The two cards every primary header CFITSIO creates already holds.
bool cfitsio_comment(const std::string& card) {
    return card.compare(0, 80,
                        "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy") == 0 ||
           card.compare(0, 80,
                        "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H ") == 0;
}

std::string key_of(const std::string& card) {
    std::string key = card.substr(0, 8);
    key.erase(key.find_last_not_of(' ') + 1);
    return key;
}

// The shortest text that reads back as the number; a float as a float.
std::string number_text(double v) {
    char text[64];
    const auto f = static_cast<float>(v);
    const auto end = static_cast<double>(f) == v ? std::to_chars(text, text + sizeof text, f).ptr
                                                 : std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

}  // namespace

std::vector<std::string> carried_cards(const std::vector<std::string>& cards) {
    std::vector<std::string> kept;
    bool keeping = false;  // of the card a CONTINUE would continue; none at the start
    for (const std::string& card : cards) {
        const std::string key = key_of(card);
        if (key == "CONTINUE") {
            if (keeping) kept.push_back(card);
            continue;
        }
        keeping = !stale_key(key) && !cfitsio_comment(card);
        if (keeping) kept.push_back(card);
    }
    return kept;
}

FitsHeader saved_fits_header(const ImageOrigin& origin, const std::vector<std::string>& steps) {
    FitsHeader h;
    if (!origin.fits) return h;
    h.cards = carried_cards(origin.cards);
    h.history.push_back(std::string("Skyloom ") + SKYLOOM_VERSION);
    h.history.push_back("Skyloom: normalised to 0-1 at load: physical = pixel * (max - min) + min, min = " +
                        number_text(origin.min) + ", max = " + number_text(origin.max));
    h.history.insert(h.history.end(), steps.begin(), steps.end());
    return h;
}

}  // namespace skyloom
