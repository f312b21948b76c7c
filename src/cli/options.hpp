#pragma once

#include "../processing/control_values.hpp"

#include <string>
#include <vector>

namespace skyloom::cli {

// What one command line asks for.
struct Command {
    enum class Action { run, help, version };
    Action action = Action::run;

    // Switches and band/target ids as the window's controls hold them; the
    // factor fields are derived from `sliders`.
    ProcessingSettings settings = control_defaults();
    SliderValues sliders;
    // --stretch auto: the window's stretch step on the loaded image, before the adjustments.
    bool stretch = false;

    // Many-files form: both set. Single form: both empty and `output` set.
    std::string output_dir;
    std::string format;  // "fits", "tif", "png" or "jpg"
    std::string output;
    std::vector<std::string> inputs;

    std::string settings_file;  // read by the parser, under the command line's own control options
    std::string files_from;     // further inputs, one a line; "-" is standard input
    bool null_separated = false;
    bool skip_existing = false;
    int threads = 0;  // 0: the CPUs the process may use
    std::string manifest;

    bool many() const { return !output_dir.empty(); }
    bool operator==(const Command&) const = default;
};

struct ParseResult {
    Command command;
    std::string error;  // one line; empty when the command line is usable
    bool ok() const { return error.empty(); }
};

// Parses the arguments after the program name. Options may come before,
// between or after the files; "--" ends them. Reads the --settings file and
// no other.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The extension, with its dot, that a --format value gives.
std::string format_extension(const std::string& format);

std::string usage_text();
std::string version_text();

}  // namespace skyloom::cli
