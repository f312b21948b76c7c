#pragma once

#include <string>

namespace skyloom {

// A name as messages show it: control characters (a newline, an escape)
// would break the one line a failure gets or drive the terminal, so they are
// written as \n, \r, \t or \xHH.
inline std::string shown(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// A library's or a failure's text on one line: line breaks become spaces,
// other control characters are escaped.
inline std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return shown(s);
}

}  // namespace skyloom
