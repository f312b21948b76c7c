#pragma once

// The controls' values as text: what a batch option or a settings-file line
// sets, and the settings file both programs read and the window writes. One
// reader for both, made from the control table, so that a name or a value
// means the same everywhere. No Qt here.

#include "controls.hpp"

#include <string>
#include <utility>
#include <vector>

namespace skyloom {

// The state of every control: switches and band/target ids as the controls
// hold them, and the slider positions the factors come from.
struct ControlValues {
    ProcessingSettings settings = control_defaults();
    SliderValues sliders;

    // The settings with the factors of the slider positions.
    ProcessingSettings resolved() const;
    bool operator==(const ControlValues&) const = default;
};

// The table's controls by option, "--band" or "band"; null when no control has it.
bool is_control_option(const std::string& option);

// Sets the control named by option (as is_control_option takes it) from the
// text its label shows. Returns an empty string, or one line beginning with
// shown_name, e.g. `--band: "x" is not one of low, ...`.
std::string set_control(ControlValues& v, const std::string& option, const std::string& value,
                        const std::string& shown_name);

// Every control in column order, as settings-file names (options without their
// dashes) and the values their labels show.
std::vector<std::pair<std::string, std::string>> control_entries(const ControlValues& v);

// A settings file: one `name = value` a line, `#` comments, blank lines.
// Reads text into v, over what v holds. Returns an empty string, or
// "FILE:LINE: cause" with file_name as given.
std::string read_settings_text(const std::string& text, const std::string& file_name, ControlValues& v);

// The same, from a file; a file that cannot be read is "FILE: cause".
std::string read_settings_file(const std::string& path, ControlValues& v);

// The settings file of v: every control, in column order, under a comment line.
std::string settings_file_text(const ControlValues& v);

}  // namespace skyloom
