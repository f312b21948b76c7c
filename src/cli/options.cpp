/*
 * Turns the batch program's argument list into a Command, and builds its help and version text. A
 * table of options pairs each name with a setter: first one entry per control in column order, all
 * going through set_control, then the fixed options and three names that only pick an action.
 * parse_command_line looks each argument up in that table and calls its setter. It then reads any
 * --settings file and applies the command line's control values again over it. Last, it derives
 * the slider factors and checks which of the two forms the file names and output options make.
 */
#include "options.hpp"

#include "../processing/option_text.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <utility>

#ifndef SKYLOOM_VERSION
#error "SKYLOOM_VERSION must be defined by the build"
#endif

namespace skyloom::cli {

namespace {

using option_text::is_digit;
using option_text::lower;
using option_text::pick;
using option_text::quoted;

// A control of the table, set through the one reader both programs share.
std::string set_control_option(Command& c, const std::string& name, const std::string& value) {
    // Works on a ControlValues copy of the command's settings and sliders, then copies both back,
    // even when set_control returned an error. The parse stops on such an error at its first pass.
    ControlValues v{c.settings, c.sliders};
    std::string error = set_control(v, name, value, name);
    c.settings = v.settings;
    c.sliders = v.sliders;
    return error;
}

using Setter = std::function<std::string(Command&, const std::string& name, const std::string& value)>;

// One row of the option table. find_option matches name exactly, so "--Format" or "-help" is an
// unknown option.
struct Option {
    const char* name;
    Setter set;  // empty for the options that act at once (help, version)
    // A flag given as --name=value is refused with "takes no value" before its setter runs.
    bool flag = false;  // takes no value; set is called with an empty one
};

// A whole number from 1 to 1024 (more threads than any machine has).
std::string set_threads(Command& c, const std::string& name, const std::string& value) {
    int n = 0;
    // The length limit of 4 comes before stoi, so stoi never sees a number it cannot hold. "12345"
    // is refused by length; "0100" passes and gives 100; "0" passes the digit test but fails n <
    // 1.
    bool ok = !value.empty() && value.size() <= 4;
    for (char ch : value) ok = ok && is_digit(ch);
    if (ok) n = std::stoi(value);
    if (!ok || n < 1 || n > 1024) return name + ": " + quoted(value) + " is not a whole number from 1 to 1024";
    c.threads = n;
    return {};
}

// Built once, on the first call, by the lambda, as a function-local static. find_option returns
// the first match, so the control entries, pushed first, would win over a fixed option of the same
// name.
const std::vector<Option>& options() {
    static const std::vector<Option> table = [] {
        std::vector<Option> t;
        // Each column item names a kind and an index into that kind's own array: switch_controls,
        // radio_rows or slider_controls.
        for (const ColumnItem& item : column_order) {
            const auto i = static_cast<std::size_t>(item.index);
            switch (item.kind) {
            case ControlKind::check_box: t.push_back({switch_controls[i].option, set_control_option}); break;
            case ControlKind::radio_row: t.push_back({radio_rows[i].option, set_control_option}); break;
            case ControlKind::slider: t.push_back({slider_controls[i].option, set_control_option}); break;
            }
        }
        t.push_back({"--stretch", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         // pick gives the position of the value among the choices, so "off" is 0
                         // and "auto" is 1; stretch is set only for auto.
                         const std::optional<int> v = pick(value, {"off", "auto"});
                         if (!v) return name + ": " + quoted(value) + " is not auto or off";
                         c.stretch = *v == 1;
                         return {};
                     }});
        // Read once the command line is parsed; its control options then go over the file.
        t.push_back({"--settings", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         // Only the name is stored here; the file is read after the whole command
                         // line has been walked, so its place among the arguments does not matter.
                         if (value.empty()) return name + " needs a file name";
                         c.settings_file = value;
                         return {};
                     }});
        t.push_back({"--output-dir", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         if (value.empty()) return name + " needs a folder name";
                         c.output_dir = value;
                         return {};
                     }});
        t.push_back({"--format", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         // The value is stored lower-cased, so any letter case that pick accepts
                         // still yields the lower-case extension from format_extension.
                         const std::optional<int> v = pick(value, {"fits", "tif", "png", "jpg"});
                         if (!v) return name + ": " + quoted(value) + " is not one of fits, tif, png, jpg";
                         c.format = lower(value);
                         return {};
                     }});
        t.push_back({"--files-from", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         if (value.empty()) return name + " needs a file name, or - for standard input";
                         c.files_from = value;
                         return {};
                     }});
        // Flags are called with an empty value and ignore both name and value; giving one twice
        // has the same effect as once.
        t.push_back({"--null", [](Command& c, const std::string&, const std::string&) -> std::string {
                         c.null_separated = true;
                         return {};
                     }, true});
        t.push_back({"--skip-existing", [](Command& c, const std::string&, const std::string&) -> std::string {
                         c.skip_existing = true;
                         return {};
                     }, true});
        t.push_back({"--threads", set_threads});
        t.push_back({"--manifest", [](Command& c, const std::string& name, const std::string& value) -> std::string {
                         if (value.empty()) return name + " needs a file name";
                         c.manifest = value;
                         return {};
                     }});
        // An empty setter marks an option that ends the parse at once with an action instead of
        // setting a field.
        t.push_back({"-h", {}});
        t.push_back({"--help", {}});
        t.push_back({"--version", {}});
        return t;
    }();
    return table;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    // The search resumes after the inserted value, so a value that itself contains the key is not
    // replaced again. For example, replacing "{default}" by "{default}" finishes after one pass
    // over the text instead of looping.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// "  --name VALUE" and the first line of its help from column 28, further
// help lines beneath.
std::string help_entry(const std::string& synopsis, const std::string& help) {
    std::string out = "  " + synopsis;
    // Pads the synopsis out to column 28; a synopsis already that wide gets one space. "
    // --threads N" is 13 characters, so 15 spaces follow it.
    out.append(out.size() < 28 ? 28 - out.size() : 1, ' ');
    // Each newline in the help text is followed by 28 spaces, so the continuation lines start
    // under the first line's text.
    for (char ch : help) out.append(ch == '\n' ? "\n" + std::string(28, ' ') : std::string(1, ch));
    return out + "\n";
}

// The adjustment options of --help, one entry per control in column order,
// with the start state and range that the control has.
std::string adjustment_help() {
    std::string text;
    for (const ColumnItem& item : column_order) {
        const auto i = static_cast<std::size_t>(item.index);
        switch (item.kind) {
        case ControlKind::check_box: {
            const SwitchControl& c = switch_controls[i];
            text += help_entry(std::string(c.option) + " on|off", replaced(c.help, "{default}", c.initial ? "on" : "off"));
            break;
        }
        case ControlKind::radio_row: {
            const RadioRow& row = radio_rows[i];
            // row.initial is an index into row.choices; its word fills {default}.
            const char* initial = row.choices[static_cast<std::size_t>(row.initial)].word;
            std::string choices;
            for (std::size_t k = 0; k < row.choices.size(); ++k)
                choices.append(k == 0 ? "" : k + 1 < row.choices.size() ? ", " : " or ").append(row.choices[k].word);
            text += help_entry(std::string(row.option) + " " + row.metavar,
                               replaced(replaced(row.help, "{choices}", choices), "{default}", initial));
            break;
        }
        case ControlKind::slider: {
            const SliderControl& c = slider_controls[i];
            // The range and the default are written with position_text, as the window's labels
            // show them. shows_steps picks the N or F placeholder used in the usage text.
            const std::string range = position_text(c, c.min) + " to " + position_text(c, c.max);
            text += help_entry(std::string(c.option) + (c.shows_steps() ? " N" : " F"),
                               replaced(replaced(c.help, "{range}", range), "{default}", position_text(c, c.initial)));
            break;
        }
        }
    }
    return text;
}

// A linear scan of the table; it returns null for any name not in it, including a short option
// other than -h.
const Option* find_option(const std::string& name) {
    for (const Option& o : options())
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    ParseResult result;
    Command& cmd = result.command;
    // Each failure returns a copy of result with the error set. Fields already set by earlier
    // options stay in that copy.
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };

    std::vector<std::string> files;
    // The control options as given, to be applied again over a settings file.
    std::vector<std::pair<std::string, std::string>> controls;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is a file name like any other.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // Only long options are split, and at the first '='. "--format=png" gives name "--format"
        // and value "png"; "--settings=a=b" gives the value "a=b". A short option with '=' stays
        // whole and is unknown.
        if (arg.compare(0, 2, "--") == 0) {
            // "--manifest=" gives an empty value, which the setter refuses as a missing file name.
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        const Option* opt = find_option(name);
        if (!opt) return fail("unknown option " + quoted(name));
        // Flags and action options both take no value; the difference is whether a setter exists.
        if (!opt->set || opt->flag) {
            if (value) return fail(name + " takes no value");
            if (opt->flag) {
                opt->set(cmd, name, {});
                continue;
            }
            // Acts at once: what follows is not examined.
            cmd.action = name == "--version" ? Command::Action::version : Command::Action::help;
            return result;
        }
        if (!value) {
            // The next argument is the value even when it starts with '-' (--cyan-red -20).
            if (i + 1 == args.size()) return fail(name + " needs a value");
            // This also consumes a following "--" or option name as the value. "--settings --null"
            // sets the settings file to "--null".
            value = args[++i];
        }
        if (std::string error = opt->set(cmd, name, *value); !error.empty()) return fail(error);
        // Recorded only after the setter accepted the value. A control given twice is recorded
        // twice, and the replay applies the two in order, so the last one still counts.
        if (is_control_option(name)) controls.emplace_back(name, *value);
    }
    if (!cmd.settings_file.empty()) {
        // The file first, then the command line over it.
        ControlValues v;
        // The file's values replace everything the command line set for the controls. The replay
        // below then puts the command line's control options back on top of them.
        if (std::string error = read_settings_file(cmd.settings_file, v); !error.empty()) return fail(error);
        cmd.settings = v.settings;
        cmd.sliders = v.sliders;
        // These name and value pairs were each accepted at the first pass, so the replay does not
        // check what set_control_option returns.
        for (const auto& [name, value] : controls) set_control_option(cmd, name, value);
    }
    // Runs after the file and the replay, so the factors follow the final slider positions on both
    // paths.
    set_slider_factors(cmd.settings, cmd.sliders);

    // --null only changes how a --files-from list is split, so it is refused without one.
    if (cmd.null_separated && cmd.files_from.empty()) return fail("--null needs --files-from FILE");
    // Any one of the three options selects the many-files form, and the missing parts are then
    // named. Only --files-from hits the first message; --files-from with --output-dir but no
    // --format hits the second; --format alone hits the third.
    if (!cmd.output_dir.empty() || !cmd.format.empty() || !cmd.files_from.empty()) {
        if (cmd.format.empty() && cmd.output_dir.empty()) return fail("--files-from needs --output-dir DIR --format FORMAT");
        if (cmd.format.empty()) return fail("--output-dir needs --format fits|tif|png|jpg");
        if (cmd.output_dir.empty()) return fail("--format needs --output-dir DIR");
        // Names given on the command line may be empty when a list supplies the inputs. This
        // function only stores the list's name and does not read it.
        if (files.empty() && cmd.files_from.empty()) return fail("no input file");
        cmd.inputs = files;
        return result;
    }
    if (files.empty()) return fail("missing INPUT and OUTPUT");
    if (files.size() == 1) return fail("missing OUTPUT after " + quoted(files[0]));
    // The single form needs exactly two names: one gives "missing OUTPUT", three or more point to
    // the many-files form.
    if (files.size() > 2)
        return fail("expected INPUT OUTPUT but got " + std::to_string(files.size()) +
                    " files; for many files use --output-dir DIR --format FORMAT");
    cmd.inputs = {files[0]};
    cmd.output = files[1];
    return result;
}

// Always the format with a dot before it: "fits" gives ".fits" and "tif" gives ".tif".
std::string format_extension(const std::string& format) { return format == "fits" ? ".fits" : "." + format; }

// SKYLOOM_VERSION has to be a string-literal macro here; without it the #error above stops the
// build.
std::string version_text() { return std::string("skyloom-batch ") + SKYLOOM_VERSION + "\n"; }

std::string usage_text() {
    // The adjustment entries are generated between the two raw strings, so the help always lists
    // the same controls that the option table accepts.
    return R"usage(Usage: skyloom-batch [OPTION]... INPUT OUTPUT
       skyloom-batch [OPTION]... --output-dir DIR --format FORMAT INPUT...

Applies one Skyloom adjustment to image files, without the window. Each file
is loaded as the window's Load Image loads it, processed once with the given
control values and saved as Save Image saves it: the result is identical,
sample for sample, to loading the file in the window, setting the same
controls, pressing Apply once and saving (with --stretch auto, pressing
Ctrl+Shift+T first).

The first form writes INPUT to OUTPUT, in the format that OUTPUT's extension
names. The second form writes each INPUT to DIR/NAME.EXT, where NAME is the
input's file name without its last extension and EXT follows FORMAT.

Files read: FITS (.fit, .fits, .fts, letter case ignored; the primary image,
normalised to 0-1) and any raster image OpenCV decodes (TIFF, PNG, JPEG, ...;
8- and 16-bit samples).
Files written: .fit, .fits, .fts as FITS with 32-bit float samples (from a
FITS input with its header's cards that still hold, and HISTORY of the run);
.tif and .tiff as 16-bit TIFF; .png, .jpg and any other extension OpenCV
encodes as 8-bit.

Adjustment options (each defaults to the window's start-up state):
)usage" + adjustment_help() + R"usage(
  Values are those the window's labels show. N is a whole number; F has at
  most two decimals (1.35, .5 and 1 are valid, 1.355 is not) and maps to the
  window's slider step F x 100, so the run uses exactly the window's factor.
  A factor acts only while its stage is on. Word values ignore letter case.

Linear data:
  --stretch auto|off        before the adjustments, stretch the loaded image
                            from its own median and spread, as the window's
                            Ctrl+Shift+T does (off)

Output options:
  --output-dir DIR          folder for the outputs of the second form; it
                            must exist and is not created
  --format FORMAT           fits, tif, png or jpg: the output format of the
                            second form, giving the extension .fits, .tif,
                            .png or .jpg

Settings and many files:
  --settings FILE           read control values from FILE, one "name = value"
                            a line (the options above without their dashes;
                            "#" starts a comment); options on the command
                            line override it
  --files-from FILE         further inputs, one name a line; - reads standard
                            input; needs --output-dir and --format
  --null                    names in the --files-from list end with a NUL
                            byte instead of a newline
  --skip-existing           leave an output that already exists alone and
                            count it as skipped
  --threads N               threads for each file's processing, 1 to 1024
                            (the CPUs the process may use: its affinity mask
                            within its cgroup's cpu.max); the output is the
                            same for every N
  --manifest FILE           append one JSON line per input to FILE: input,
                            output, status (ok, failed or skipped), message,
                            seconds, version, settings and sha256 of the
                            output; each line is one append, so runs may
                            share the file

Other options:
  -h, --help                print this help and exit
  --version                 print the version and exit
  --                        end of options: every later argument is a file

Options take their value as --name VALUE or --name=VALUE and may come before,
between or after the files; when an option is given twice the last one counts.

An existing output file is replaced. Each output is completed under a hidden
temporary name in its folder and renamed over the target only when whole, so
a file that fails leaves no partial output and an existing file untouched.
An output that is one of the inputs, or that two inputs would both be written
to, is refused for those files.

Standard error gets one line per file, "INPUT -> OUTPUT (SECONDS s)" when it
was written, "INPUT -> OUTPUT skipped: the output exists" when skipped, or
"error: FILE: CAUSE" when it failed, and in the second form a summary line at
the end. Control characters in names are shown escaped (\n, \t, \xHH). The
other files of a run still go through when one fails. Nothing is written to
standard output except by --help and --version.

Stopped by SIGINT, SIGTERM or SIGHUP, the run removes the temporary it was
writing, so no partial output appears and an existing target stays as it
was, and exits with 128 + the signal's number.

Exit status:
  0  every file was written or skipped
  1  at least one file failed
  2  bad usage (unknown option, missing or bad value, wrong number of files,
     a bad settings file, missing output folder, unreadable file list, a
     manifest that cannot be opened); no file was read or written
  128+N  stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP)
)usage";
}

}  // namespace skyloom::cli
