#pragma once

// Small pieces of reading option and settings text, shared by the batch
// tool's parser and the settings-file reader.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace skyloom::option_text {

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word from a fixed list, letter case ignored; its index, or nothing.
inline std::optional<int> pick(const std::string& value, const std::vector<const char*>& words) {
    const std::string v = lower(value);
    for (std::size_t i = 0; i < words.size(); ++i)
        if (v == lower(words[i])) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace skyloom::option_text
