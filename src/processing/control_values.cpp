/*
 * Parses and prints the values of the program's controls. A name, with or without leading dashes,
 * is looked up in the switch, radio-row and slider tables, and the value is checked for that kind:
 * on or off, one of the row's words, or a slider number read in hundredths from its text and
 * range-checked in steps. Settings files are NAME = VALUE lines with # comments, each name at most
 * once, and settings_file_text writes every control in column order in that form. Setters and
 * readers return a message on failure and an empty string on success.
 */
#include "control_values.hpp"

#include "option_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace skyloom {

namespace {

using option_text::is_digit;
using option_text::lower;
using option_text::pick;
using option_text::quoted;

// Integers and decimals are read from their text, never through a binary
// floating-point value, so that "1.35" is the slider step 135 exactly.
enum class Number { ok, malformed, too_many_decimals };

// [+-] digits [. digits], at least one digit; the value in hundredths.
// Magnitudes beyond any slider saturate, which the range check then rejects.
Number parse_hundredths(const std::string& text, long long& steps, int& decimals) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long whole = 0;
    int digits = 0;
    // Capping at each digit keeps whole * 10 + 9 far inside long long for any number of digits:
    // "99999999" reads as 1000000.
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) whole = std::min(whole * 10 + (text[i] - '0'), 1000000LL);
    decimals = 0;
    long long fraction = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i, ++decimals) {
            // Decimal digits count too, so ".5" is a number (50 hundredths) while "." alone has no
            // digit and is malformed.
            ++digits;
            // Only two decimals are kept; a third makes the result too_many_decimals, but
            // malformed text wins: "1.234x" is malformed.
            if (decimals < 2) fraction = fraction * 10 + (text[i] - '0');
        }
    }
    if (i != text.size() || digits == 0) return Number::malformed;
    if (decimals > 2) return Number::too_many_decimals;
    // One decimal is tenths: "1.5" gives fraction 50 and steps 150, while "1.35" gives 135.
    if (decimals == 1) fraction *= 10;
    steps = whole * 100 + fraction;
    if (negative) steps = -steps;
    return Number::ok;
}

std::string set_switch(const SwitchControl& control, ControlValues& c, const std::string& name, const std::string& value) {
    const std::optional<int> v = pick(value, {"off", "on"});
    if (!v) return name + ": " + quoted(value) + " is not on or off";
    c.settings.*control.field = *v == 1;
    return {};
}

std::string set_choice(const RadioRow& row, ControlValues& c, const std::string& name, const std::string& value) {
    std::vector<const char*> words;
    for (const RadioChoice& choice : row.choices) words.push_back(choice.word);
    const std::optional<int> v = pick(value, words);
    if (!v) {
        std::string all;
        for (const char* w : words) all.append(all.empty() ? "" : ", ").append(w);
        return name + ": " + quoted(value) + " is not one of " + all;
    }
    // The chosen word's index in the row goes through row.value_of, and that result is what the
    // setting stores.
    c.settings.*row.field = row.value_of(*v);
    return {};
}

// A slider's value as its label shows it: whole steps, or a factor read as
// the step it names.
std::string set_slider(const SliderControl& control, ControlValues& c, const std::string& name, const std::string& value) {
    long long steps = 0;
    int decimals = 0;
    const Number read = parse_hundredths(value, steps, decimals);
    if (control.shows_steps()) {
        // A step slider takes whole numbers only: "7" parses to 700 and divides to 7, while "7.0"
        // and "7." parse but are refused by the '.' test.
        if (read != Number::ok || value.find('.') != std::string::npos)
            return name + ": " + quoted(value) + " is not an integer";
        steps /= 100;
    } else if (read == Number::malformed) {
        return name + ": " + quoted(value) + " is not a decimal number";
    } else if (read == Number::too_many_decimals) {
        return name + ": " + quoted(value) + " has more than two decimals";
    }
    // Both kinds are compared in steps: the factor "1.35" is checked as 135.
    if (steps < control.min || steps > control.max)
        return name + ": " + quoted(value) + " is out of range (" + position_text(control, control.min) + " to " +
               position_text(control, control.max) + ")";
    c.sliders.*control.position = static_cast<int>(steps);
    return {};
}

// "--band" and "band" alike.
std::string bare(const std::string& option) { return option.compare(0, 2, "--") == 0 ? option.substr(2) : option; }

// Tables are searched as switches, radio rows, then sliders, the first bare match winning; f gets
// exactly one non-null pointer, or three nulls when nothing matches, and every call of f must
// return the same type.
template <class F>
auto with_control(const std::string& option, F&& f) {
    const std::string name = bare(option);
    for (const SwitchControl& c : switch_controls)
        if (name == bare(c.option)) return f(&c, nullptr, nullptr);
    for (const RadioRow& row : radio_rows)
        if (name == bare(row.option)) return f(nullptr, &row, nullptr);
    for (const SliderControl& c : slider_controls)
        if (name == bare(c.option)) return f(nullptr, nullptr, &c);
    return f(nullptr, nullptr, nullptr);
}

std::string trimmed(const std::string& s) {
    // '\r' counts as space so a line from a file with CRLF endings, which getline leaves with a
    // trailing carriage return, still matches.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace

// The stored settings stay as they are; only the returned copy is passed with the slider positions
// to set_slider_factors.
ProcessingSettings ControlValues::resolved() const {
    ProcessingSettings s = settings;
    set_slider_factors(s, sliders);
    return s;
}

bool is_control_option(const std::string& option) {
    return with_control(option, [](const SwitchControl* s, const RadioRow* r, const SliderControl* c) {
        return s != nullptr || r != nullptr || c != nullptr;
    });
}

std::string set_control(ControlValues& v, const std::string& option, const std::string& value,
                        const std::string& shown_name) {
    // Errors from a known control carry shown_name; an unknown option is reported by its bare
    // form.
    return with_control(option, [&](const SwitchControl* s, const RadioRow* r, const SliderControl* c) -> std::string {
        if (s) return set_switch(*s, v, shown_name, value);
        if (r) return set_choice(*r, v, shown_name, value);
        if (c) return set_slider(*c, v, shown_name, value);
        return "unknown setting " + quoted(bare(option));
    });
}

std::vector<std::pair<std::string, std::string>> control_entries(const ControlValues& v) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ColumnItem& item : column_order) {
        const auto i = static_cast<std::size_t>(item.index);
        switch (item.kind) {
        case ControlKind::check_box: {
            const SwitchControl& c = switch_controls[i];
            out.emplace_back(bare(c.option), v.settings.*c.field ? "on" : "off");
            break;
        }
        case ControlKind::radio_row: {
            const RadioRow& row = radio_rows[i];
            std::string word;
            for (const RadioChoice& choice : row.choices)
                if (choice.value == v.settings.*row.field) word = choice.word;
            out.emplace_back(bare(row.option), word);
            break;
        }
        case ControlKind::slider: {
            const SliderControl& c = slider_controls[i];
            out.emplace_back(bare(c.option), position_text(c, v.sliders.*c.position));
            break;
        }
        }
    }
    return out;
}

std::string read_settings_text(const std::string& text, const std::string& file_name, ControlValues& v) {
    std::map<std::string, int> seen;  // name -> line
    std::istringstream in(text);
    std::string raw;
    for (int line = 1; std::getline(in, raw); ++line) {
        const std::string where = file_name + ":" + std::to_string(line) + ": ";
        const std::size_t hash = raw.find('#');
        // A '#' anywhere ends the line's content, so no value can contain one.
        const std::string content = trimmed(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (content.empty()) continue;
        const std::size_t eq = content.find('=');
        if (eq == std::string::npos) return where + "expected NAME = VALUE";
        const std::string name = trimmed(content.substr(0, eq));
        const std::string value = trimmed(content.substr(eq + 1));
        if (name.empty()) return where + "expected NAME = VALUE";
        // Files take names without dashes only: "--band = x" is refused here even though
        // set_control would accept that option.
        if (name.compare(0, 2, "--") == 0 || !is_control_option(name)) return where + "unknown setting " + quoted(name);
        if (const auto it = seen.find(name); it != seen.end())
            return where + name + " is already set on line " + std::to_string(it->second);
        seen.emplace(name, line);
        // Reading stops at the first error; controls set on earlier lines stay set in v.
        if (std::string error = set_control(v, name, value, name); !error.empty()) return where + error;
    }
    return {};
}

std::string read_settings_file(const std::string& path, ControlValues& v) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return path + ": cannot read: " + std::strerror(errno);
    std::ostringstream text;
    text << f.rdbuf();
    if (f.bad()) return path + ": cannot read: " + std::strerror(errno);
    return read_settings_text(text.str(), path, v);
}

std::string settings_file_text(const ControlValues& v) {
    // The header starts with '#', so read_settings_text skips it when the text is read back.
    std::string text = "# Skyloom controls: skyloom --settings FILE, skyloom-batch --settings FILE\n";
    for (const auto& [name, value] : control_entries(v)) text.append(name).append(" = ").append(value).append("\n");
    return text;
}

}  // namespace skyloom
