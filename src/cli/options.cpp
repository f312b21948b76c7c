#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#ifndef SKYLOOM_VERSION
#error "SKYLOOM_VERSION must be defined by the build"
#endif

namespace skyloom::cli {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word from a fixed list, letter case ignored; its index, or nothing.
std::optional<int> pick(const std::string& value, std::initializer_list<const char*> words) {
    const std::string v = lower(value);
    int i = 0;
    for (const char* w : words) {
        if (v == w) return i;
        ++i;
    }
    return std::nullopt;
}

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
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) whole = std::min(whole * 10 + (text[i] - '0'), 1000000LL);
    decimals = 0;
    long long fraction = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i, ++decimals) {
            ++digits;
            if (decimals < 2) fraction = fraction * 10 + (text[i] - '0');
        }
    }
    if (i != text.size() || digits == 0) return Number::malformed;
    if (decimals > 2) return Number::too_many_decimals;
    if (decimals == 1) fraction *= 10;
    steps = whole * 100 + fraction;
    if (negative) steps = -steps;
    return Number::ok;
}

// "0.50" for 50.
std::string hundredths_text(int steps) {
    const int a = steps < 0 ? -steps : steps;
    std::string text = steps < 0 ? "-" : "";
    text.append(std::to_string(a / 100)).append(a % 100 < 10 ? ".0" : ".").append(std::to_string(a % 100));
    return text;
}

std::string out_of_range(const std::string& name, const std::string& value, const std::string& lo, const std::string& hi) {
    return name + ": " + quoted(value) + " is out of range (" + lo + " to " + hi + ")";
}

std::string set_switch(bool ProcessingSettings::*field, Command& c, const std::string& name, const std::string& value) {
    const std::optional<int> v = pick(value, {"off", "on"});
    if (!v) return name + ": " + quoted(value) + " is not on or off";
    c.settings.*field = *v == 1;
    return {};
}

std::string set_colour(int SliderValues::*field, Command& c, const std::string& name, const std::string& value) {
    long long steps = 0;
    int decimals = 0;
    if (parse_hundredths(value, steps, decimals) != Number::ok || value.find('.') != std::string::npos)
        return name + ": " + quoted(value) + " is not an integer";
    const SliderRange& range = colour_slider_range;
    steps /= 100;
    if (steps < range.min || steps > range.max)
        return out_of_range(name, value, std::to_string(range.min), std::to_string(range.max));
    c.sliders.*field = static_cast<int>(steps);
    return {};
}

std::string set_factor(int SliderValues::*field, const SliderRange& range, Command& c, const std::string& name,
                       const std::string& value) {
    long long steps = 0;
    int decimals = 0;
    switch (parse_hundredths(value, steps, decimals)) {
    case Number::malformed: return name + ": " + quoted(value) + " is not a decimal number";
    case Number::too_many_decimals: return name + ": " + quoted(value) + " has more than two decimals";
    case Number::ok: break;
    }
    if (steps < range.min || steps > range.max)
        return out_of_range(name, value, hundredths_text(range.min), hundredths_text(range.max));
    c.sliders.*field = static_cast<int>(steps);
    return {};
}

using Setter = std::function<std::string(Command&, const std::string& name, const std::string& value)>;

struct Option {
    const char* name;
    Setter set;  // empty for the options that take no value
};

const std::vector<Option>& options() {
    using namespace std::placeholders;
    static const std::vector<Option> table = {
        {"--star-protection", std::bind(set_switch, &ProcessingSettings::star_protect, _1, _2, _3)},
        {"--desaturate-stars", std::bind(set_switch, &ProcessingSettings::desat_stars, _1, _2, _3)},
        {"--color", std::bind(set_switch, &ProcessingSettings::enable_color, _1, _2, _3)},
        {"--curve", std::bind(set_switch, &ProcessingSettings::enable_curve, _1, _2, _3)},
        {"--saturation", std::bind(set_switch, &ProcessingSettings::enable_sat, _1, _2, _3)},
        {"--background", std::bind(set_switch, &ProcessingSettings::enable_bg, _1, _2, _3)},
        {"--band",
         [](Command& c, const std::string& name, const std::string& value) -> std::string {
             // Ids in TonalBand order.
             const std::optional<int> v = pick(value, {"low", "low-mid", "mid", "mid-high", "high"});
             if (!v) return name + ": " + quoted(value) + " is not one of low, low-mid, mid, mid-high, high";
             c.settings.color_mode = *v;
             return {};
         }},
        {"--cyan-red", std::bind(set_colour, &SliderValues::r, _1, _2, _3)},
        {"--magenta-green", std::bind(set_colour, &SliderValues::g, _1, _2, _3)},
        {"--yellow-blue", std::bind(set_colour, &SliderValues::b, _1, _2, _3)},
        {"--curve-target",
         [](Command& c, const std::string& name, const std::string& value) -> std::string {
             // Ids in CurveTarget order.
             const std::optional<int> v = pick(value, {"m", "l", "r", "g", "b"});
             if (!v) return name + ": " + quoted(value) + " is not one of M, L, R, G, B";
             c.settings.curve_mode = *v;
             return {};
         }},
        {"--curve-factor", std::bind(set_factor, &SliderValues::curve, curve_slider_range, _1, _2, _3)},
        {"--saturation-factor", std::bind(set_factor, &SliderValues::sat, sat_slider_range, _1, _2, _3)},
        {"--background-factor", std::bind(set_factor, &SliderValues::bg, bg_slider_range, _1, _2, _3)},
        {"--output-dir",
         [](Command& c, const std::string& name, const std::string& value) -> std::string {
             if (value.empty()) return name + " needs a folder name";
             c.output_dir = value;
             return {};
         }},
        {"--format",
         [](Command& c, const std::string& name, const std::string& value) -> std::string {
             const std::optional<int> v = pick(value, {"fits", "tif", "png", "jpg"});
             if (!v) return name + ": " + quoted(value) + " is not one of fits, tif, png, jpg";
             c.format = lower(value);
             return {};
         }},
        {"-h", {}},
        {"--help", {}},
        {"--version", {}},
    };
    return table;
}

const Option* find_option(const std::string& name) {
    for (const Option& o : options())
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    ParseResult result;
    Command& cmd = result.command;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };

    std::vector<std::string> files;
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
        if (arg.compare(0, 2, "--") == 0) {
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        const Option* opt = find_option(name);
        if (!opt) return fail("unknown option " + quoted(name));
        if (!opt->set) {
            if (value) return fail(name + " takes no value");
            // Acts at once: what follows is not examined.
            cmd.action = name == "--version" ? Command::Action::version : Command::Action::help;
            return result;
        }
        if (!value) {
            // The next argument is the value even when it starts with '-' (--cyan-red -20).
            if (i + 1 == args.size()) return fail(name + " needs a value");
            value = args[++i];
        }
        if (std::string error = opt->set(cmd, name, *value); !error.empty()) return fail(error);
    }
    set_slider_factors(cmd.settings, cmd.sliders);

    if (!cmd.output_dir.empty() || !cmd.format.empty()) {
        if (cmd.format.empty()) return fail("--output-dir needs --format fits|tif|png|jpg");
        if (cmd.output_dir.empty()) return fail("--format needs --output-dir DIR");
        if (files.empty()) return fail("no input file");
        cmd.inputs = files;
        return result;
    }
    if (files.empty()) return fail("missing INPUT and OUTPUT");
    if (files.size() == 1) return fail("missing OUTPUT after " + quoted(files[0]));
    if (files.size() > 2)
        return fail("expected INPUT OUTPUT but got " + std::to_string(files.size()) +
                    " files; for many files use --output-dir DIR --format FORMAT");
    cmd.inputs = {files[0]};
    cmd.output = files[1];
    return result;
}

std::string format_extension(const std::string& format) { return format == "fits" ? ".fits" : "." + format; }

std::string version_text() { return std::string("skyloom-batch ") + SKYLOOM_VERSION + "\n"; }

std::string usage_text() {
    return R"usage(Usage: skyloom-batch [OPTION]... INPUT OUTPUT
       skyloom-batch [OPTION]... --output-dir DIR --format FORMAT INPUT...

Applies one Skyloom adjustment to image files, without the window. Each file
is loaded as the window's Load Image loads it, processed once with the given
control values and saved as Save Image saves it: the result is identical,
sample for sample, to loading the file in the window, setting the same
controls, pressing Apply once and saving.

The first form writes INPUT to OUTPUT, in the format that OUTPUT's extension
names. The second form writes each INPUT to DIR/NAME.EXT, where NAME is the
input's file name without its last extension and EXT follows FORMAT.

Files read: FITS (.fit, .fits, .fts, letter case ignored; the primary image,
normalised to 0-1) and any raster image OpenCV decodes (TIFF, PNG, JPEG, ...;
8- and 16-bit samples).
Files written: .fit, .fits, .fts as FITS with 32-bit float samples; .tif and
.tiff as 16-bit TIFF; .png, .jpg and any other extension OpenCV encodes as
8-bit.

Adjustment options (each defaults to the window's start-up state):
  --star-protection on|off  split the stars off and leave them untouched (on)
  --desaturate-stars on|off turn the protected stars grey (off)
  --color on|off            colour balance stage (on)
  --curve on|off            curve stage (on)
  --saturation on|off       saturation stage (off)
  --background on|off       background neutralisation stage (off)
  --band BAND               tonal band for colour balance, curve and
                            saturation: low, low-mid, mid, mid-high or high
                            (mid)
  --cyan-red N              colour balance, an integer from -50 to 50 (0);
  --magenta-green N         negative values move toward the first colour of
  --yellow-blue N           the name, positive ones toward the second
  --curve-target T          M (all channels, contrast), L (luminance), R, G
                            or B (one channel, gamma) (M)
  --curve-factor F          curve factor, 0.50 to 1.50 (1.00)
  --saturation-factor F     saturation factor, 0.00 to 2.00 (1.00)
  --background-factor F     background neutralisation strength, 0.00 to 1.00
                            (0.00)

  Values are those the window's labels show. N is a whole number; F has at
  most two decimals (1.35, .5 and 1 are valid, 1.355 is not) and maps to the
  window's slider step F x 100, so the run uses exactly the window's factor.
  A factor acts only while its stage is on. Word values ignore letter case.

Output options:
  --output-dir DIR          folder for the outputs of the second form; it
                            must exist and is not created
  --format FORMAT           fits, tif, png or jpg: the output format of the
                            second form, giving the extension .fits, .tif,
                            .png or .jpg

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
was written or "error: FILE: CAUSE" when it failed, and in the second form a
summary line at the end. Control characters in names are shown escaped (\n,
\t, \xHH). The other files of a run still go through when one fails. Nothing
is written to standard output except by --help and --version.

Exit status:
  0  every file was written
  1  at least one file failed
  2  bad usage (unknown option, missing or bad value, wrong number of files,
     missing output folder); no file was read or written
)usage";
}

}  // namespace skyloom::cli
