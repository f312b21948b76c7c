/*
 * Checks the command-line parser and the control tables behind it without running the tool.
 * Table-driven cases feed argument vectors to parse_command_line, then compare the whole resulting
 * Command, or look for an expected fragment in its single-line error. Further tests tie the
 * switch, radio and slider tables to the settings defaults, to the option order of the usage text,
 * to a released copy of that text, and to the options, values, ranges and start states in the
 * hand-written manual page. File names such as a and b are only recorded by the parser, so they
 * need not exist.
 */
#include <cli/options.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace skyloom::cli {
namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
    std::string s;
    // Brackets each argument so empty ones and ones holding spaces show in traces: {"a", "b c",
    // ""} gives "[a] [b c] []".
    for (const std::string& a : args) s.append(s.empty() ? "[" : " [").append(a).append("]");
    return s;
}

// The command expected for in.png -> out.tif after `change`.
Command single(const std::function<void(Command&)>& change = {}) {
    // The expected Command starts from the defaults of the two-file form.
    Command c;
    c.inputs = {"in.png"};
    c.output = "out.tif";
    if (change) change(c);
    // Factors are derived after the change, so a case that moves a slider also expects the
    // matching settings fields.
    set_slider_factors(c.settings, c.sliders);
    return c;
}

TEST(Options, ValidCommandLines) {
    // Each case pairs an argument vector with the whole Command it must give. Cases that land on a
    // start state, such as --curve-target m, --star-protection=on or --cyan-red=-0, expect the
    // plain default.
    const std::pair<Args, Command> cases[] = {
        {{"in.png", "out.tif"}, single()},
        // The switches, both syntaxes, word values in any letter case.
        {{"--star-protection", "off", "in.png", "out.tif"}, single([](Command& c) { c.settings.star_protect = false; })},
        {{"--desaturate-stars=on", "in.png", "out.tif"}, single([](Command& c) { c.settings.desat_stars = true; })},
        {{"--color", "OFF", "in.png", "out.tif"}, single([](Command& c) { c.settings.enable_color = false; })},
        {{"--curve=off", "in.png", "out.tif"}, single([](Command& c) { c.settings.enable_curve = false; })},
        {{"--saturation", "on", "in.png", "out.tif"}, single([](Command& c) { c.settings.enable_sat = true; })},
        {{"--background=On", "in.png", "out.tif"}, single([](Command& c) { c.settings.enable_bg = true; })},
        {{"--star-protection=on", "--color", "on", "in.png", "out.tif"}, single()},
        // Bands and curve targets by name, ids as the button groups carry them.
        {{"--band", "low", "in.png", "out.tif"}, single([](Command& c) { c.settings.color_mode = 0; })},
        {{"--band=Low-Mid", "in.png", "out.tif"}, single([](Command& c) { c.settings.color_mode = 1; })},
        {{"--band", "mid-high", "in.png", "out.tif"}, single([](Command& c) { c.settings.color_mode = 3; })},
        {{"--band=HIGH", "in.png", "out.tif"}, single([](Command& c) { c.settings.color_mode = 4; })},
        {{"--curve-target", "l", "in.png", "out.tif"}, single([](Command& c) { c.settings.curve_mode = 1; })},
        {{"--curve-target=R", "in.png", "out.tif"}, single([](Command& c) { c.settings.curve_mode = 2; })},
        {{"--curve-target", "g", "in.png", "out.tif"}, single([](Command& c) { c.settings.curve_mode = 3; })},
        {{"--curve-target=b", "in.png", "out.tif"}, single([](Command& c) { c.settings.curve_mode = 4; })},
        {{"--curve-target", "m", "in.png", "out.tif"}, single()},
        {{"--stretch", "auto", "in.png", "out.tif"}, single([](Command& c) { c.stretch = true; })},
        {{"--stretch=AUTO", "--stretch", "off", "in.png", "out.tif"}, single()},
        // Colour balance: a negative value after a space is a value, not an option.
        {{"--cyan-red", "-50", "in.png", "out.tif"}, single([](Command& c) { c.sliders.r = -50; })},
        {{"--magenta-green=50", "in.png", "out.tif"}, single([](Command& c) { c.sliders.g = 50; })},
        {{"--yellow-blue", "+7", "in.png", "out.tif"}, single([](Command& c) { c.sliders.b = 7; })},
        {{"--cyan-red=-0", "in.png", "out.tif"}, single()},
        // Factors at their range ends and in the forms a decimal may take.
        {{"--curve-factor", "0.5", "in.png", "out.tif"}, single([](Command& c) { c.sliders.curve = 50; })},
        {{"--curve-factor=1.50", "in.png", "out.tif"}, single([](Command& c) { c.sliders.curve = 150; })},
        {{"--saturation-factor", "0", "in.png", "out.tif"}, single([](Command& c) { c.sliders.sat = 0; })},
        {{"--saturation-factor=2", "in.png", "out.tif"}, single([](Command& c) { c.sliders.sat = 200; })},
        {{"--background-factor", "1.", "in.png", "out.tif"}, single([](Command& c) { c.sliders.bg = 100; })},
        {{"--background-factor=.57", "in.png", "out.tif"}, single([](Command& c) { c.sliders.bg = 57; })},
        // Options anywhere among the files; the last of a repeated one counts.
        {{"in.png", "--band", "low", "out.tif", "--band=high"}, single([](Command& c) { c.settings.color_mode = 4; })},
        // "--" ends the options; a lone "-" is a file name.
        {{"--", "-in.png", "--out.tif"},
         single([](Command& c) {
             // The leading dashes stay in the names because they come after --.
             c.inputs = {"-in.png"};
             c.output = "--out.tif";
         })},
        {{"-", "out.tif"}, single([](Command& c) { c.inputs = {"-"}; })},
        // Many files.
        {{"--output-dir", "out", "--format", "FITS", "a.png", "b.tif"},
         single([](Command& c) {
             // With --output-dir the single output is cleared and every file counts as an input;
             // the format word is stored in lower case.
             c.output_dir = "out";
             c.format = "fits";
             c.output.clear();
             c.inputs = {"a.png", "b.tif"};
         })},
        {{"a.png", "--format=jpg", "--output-dir=out"},
         single([](Command& c) {
             c.output_dir = "out";
             c.format = "jpg";
             c.output.clear();
             c.inputs = {"a.png"};
         })},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(joined(args));
        const ParseResult got = parse_command_line(args);
        // Both checks are needed: a reported error fails the case, and so does any field that
        // differs.
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(got.command == want);
    }
}

// The factor is the decimal text read exactly: steps where the binary value
// times 100 falls just below the integer (1.15 * 100 = 114.999...).
TEST(Options, FactorsAreTheSliderStepOverAHundred) {
    // Each case holds the option, the SliderValues member it moves, the text and the expected
    // position. The member pointer lets one loop cover all three sliders.
    const std::tuple<const char*, int SliderValues::*, const char*, int> cases[] = {
        {"--curve-factor", &SliderValues::curve, "1.35", 135}, {"--curve-factor", &SliderValues::curve, "1.15", 115},
        {"--curve-factor", &SliderValues::curve, "0.57", 57},  {"--saturation-factor", &SliderValues::sat, "0.29", 29},
        {"--saturation-factor", &SliderValues::sat, "1.13", 113}, {"--background-factor", &SliderValues::bg, "0.58", 58},
        {"--background-factor", &SliderValues::bg, "0.1", 10},
    };
    for (const auto& [name, field, text, step] : cases) {
        SCOPED_TRACE(std::string(name) + " " + text);
        const ParseResult got = parse_command_line({name, text, "in.png", "out.tif"});
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(got.command.sliders.*field, step);
        // Comparing with a fresh default that has only these factors applied shows the option
        // changed nothing outside the slider-derived settings.
        ProcessingSettings want;
        set_slider_factors(want, got.command.sliders);
        EXPECT_EQ(got.command.settings, want);
    }
    const ParseResult c = parse_command_line({"--curve-factor=1.15", "--saturation-factor=0.29", "--background-factor=0.58",
                                              "--cyan-red=-7", "--magenta-green=13", "--yellow-blue=50", "a", "b"});
    // Each factor is exactly position over 100.0, so 1.15 gives the same double as 115 / 100.0.
    // Balance positions -7, 13 and 50 become -7, 13 and 50 over 100.0 in the same way.
    EXPECT_EQ(c.command.settings.gamma, 115 / 100.0);
    EXPECT_EQ(c.command.settings.sat, 29 / 100.0);
    EXPECT_EQ(c.command.settings.strength, 58 / 100.0);
    EXPECT_EQ(c.command.settings.r, -7 / 100.0);
    EXPECT_EQ(c.command.settings.g, 13 / 100.0);
    EXPECT_EQ(c.command.settings.b, 50 / 100.0);
}

TEST(Options, BadCommandLinesGiveOneLine) {
    // Messages are matched as fragments. Twenty-digit values must report the range, not a parse
    // failure. Balance sliders take integers only. Factors take at most two decimals, with no
    // exponent, comma, leading space, nan, lone dot or empty text. Option names are
    // case-sensitive, though switch and word values are not, and a shortened name is unknown.
    const std::pair<Args, std::string> cases[] = {
        // Out of range.
        {{"--cyan-red", "51", "a", "b"}, R"(--cyan-red: "51" is out of range (-50 to 50))"},
        {{"--yellow-blue=-51", "a", "b"}, R"(--yellow-blue: "-51" is out of range (-50 to 50))"},
        {{"--curve-factor", "0.49", "a", "b"}, R"(--curve-factor: "0.49" is out of range (0.50 to 1.50))"},
        {{"--curve-factor=1.51", "a", "b"}, R"(--curve-factor: "1.51" is out of range (0.50 to 1.50))"},
        {{"--saturation-factor", "2.01", "a", "b"}, R"(--saturation-factor: "2.01" is out of range (0.00 to 2.00))"},
        {{"--saturation-factor=-0.01", "a", "b"}, R"(--saturation-factor: "-0.01" is out of range (0.00 to 2.00))"},
        {{"--background-factor", "1.01", "a", "b"}, R"(--background-factor: "1.01" is out of range (0.00 to 1.00))"},
        {{"--curve-factor", "99999999999999999999", "a", "b"}, "is out of range (0.50 to 1.50)"},
        {{"--magenta-green", "99999999999999999999", "a", "b"}, "is out of range (-50 to 50)"},
        // Malformed.
        {{"--curve-factor", "1.355", "a", "b"}, R"(--curve-factor: "1.355" has more than two decimals)"},
        {{"--background-factor", "0.500", "a", "b"}, "has more than two decimals"},
        {{"--curve-factor", "1e0", "a", "b"}, R"(--curve-factor: "1e0" is not a decimal number)"},
        {{"--curve-factor", "1,35", "a", "b"}, "is not a decimal number"},
        {{"--curve-factor", ".", "a", "b"}, "is not a decimal number"},
        {{"--curve-factor=", "a", "b"}, "is not a decimal number"},
        {{"--saturation-factor", "nan", "a", "b"}, "is not a decimal number"},
        {{"--saturation-factor", " 1", "a", "b"}, "is not a decimal number"},
        {{"--cyan-red", "1.5", "a", "b"}, R"(--cyan-red: "1.5" is not an integer)"},
        {{"--cyan-red", "10.", "a", "b"}, "is not an integer"},
        {{"--cyan-red", "x", "a", "b"}, "is not an integer"},
        {{"--color", "yes", "a", "b"}, R"(--color: "yes" is not on or off)"},
        {{"--stretch", "on", "a", "b"}, R"(--stretch: "on" is not auto or off)"},
        {{"--star-protection=", "a", "b"}, "is not on or off"},
        {{"--band", "middle", "a", "b"}, R"(--band: "middle" is not one of low, low-mid, mid, mid-high, high)"},
        {{"--curve-target", "X", "a", "b"}, R"(--curve-target: "X" is not one of M, L, R, G, B)"},
        {{"--curve-target", "ml", "a", "b"}, "is not one of M, L, R, G, B"},
        {{"--format", "gif", "--output-dir", "d", "a"}, R"(--format: "gif" is not one of fits, tif, png, jpg)"},
        {{"--output-dir=", "--format", "png", "a"}, "--output-dir needs a folder name"},
        // Unknown options and missing values.
        {{"--bogus", "a", "b"}, R"(unknown option "--bogus")"},
        {{"--bogus=1", "a", "b"}, R"(unknown option "--bogus")"},
        {{"--Curve", "off", "a", "b"}, R"(unknown option "--Curve")"},
        {{"-x", "a", "b"}, R"(unknown option "-x")"},
        {{"--curve-fac", "1", "a", "b"}, R"(unknown option "--curve-fac")"},
        {{"a", "b", "--curve"}, "--curve needs a value"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--version=1"}, "--version takes no value"},
        // The files the two forms need.
        {{}, "missing INPUT and OUTPUT"},
        {{"a"}, R"(missing OUTPUT after "a")"},
        {{"a", "b", "c"}, "expected INPUT OUTPUT but got 3 files; for many files use --output-dir DIR --format FORMAT"},
        {{"--output-dir", "d", "a"}, "--output-dir needs --format fits|tif|png|jpg"},
        {{"--format", "png", "a", "b"}, "--format needs --output-dir DIR"},
        {{"--output-dir", "d", "--format", "png"}, "no input file"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(joined(args));
        const ParseResult got = parse_command_line(args);
        EXPECT_NE(got.error.find(message), std::string::npos) << got.error;
        // Every error is a single line: there is no newline anywhere in its text.
        EXPECT_EQ(got.error.find('\n'), std::string::npos);
    }
}

TEST(Options, HelpAndVersionActWhereTheyStand) {
    // The first of --help, -h or --version wins wherever it stands, and anything after it, even an
    // unknown option, is not examined.
    const std::pair<Args, Command::Action> cases[] = {
        {{"--help"}, Command::Action::help},
        {{"-h"}, Command::Action::help},
        {{"--version"}, Command::Action::version},
        {{"a.png", "--curve", "off", "-h", "--bogus"}, Command::Action::help},
        {{"--version", "--help"}, Command::Action::version},
    };
    for (const auto& [args, action] : cases) {
        SCOPED_TRACE(joined(args));
        const ParseResult got = parse_command_line(args);
        EXPECT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(got.command.action, action);
    }
    // A file named like an option, after "--".
    EXPECT_EQ(parse_command_line({"--", "--help", "out.tif"}).command.inputs, Args{"--help"});
    // An error before it still stands.
    EXPECT_FALSE(parse_command_line({"--bogus", "--help"}).ok());
}

// Binary mode keeps the bytes as stored, so the comparison below is exact with no newline
// translation.
std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// usage_text must equal the released help file byte for byte, whitespace included.
TEST(Options, HelpIsTheReleasedTextByteForByte) { EXPECT_EQ(usage_text(), file_text(SKYLOOM_USAGE_TEXT)); }

TEST(Options, HelpNamesEveryOptionAndTheVersionIsTheProjects) {
    const std::string help = usage_text();
    for (const char* name : {"--star-protection", "--desaturate-stars", "--color", "--curve", "--saturation",
                             "--background", "--band", "--cyan-red", "--magenta-green", "--yellow-blue", "--curve-target",
                             "--curve-factor", "--saturation-factor", "--background-factor", "--output-dir", "--format",
                             "-h, --help", "--version", "Exit status"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    // The version line ends in a newline and uses the version the build passes in.
    EXPECT_EQ(version_text(), std::string("skyloom-batch ") + SKYLOOM_EXPECTED_VERSION + "\n");
    // format_extension puts a leading dot before the format word.
    EXPECT_EQ(format_extension("fits"), ".fits");
    EXPECT_EQ(format_extension("tif"), ".tif");
}

}  // namespace
}  // namespace skyloom::cli

namespace skyloom::cli {
namespace {

// The start states every caller of ProcessingSettings{} assumes are the controls'.
TEST(ControlTable, StartStatesAreTheSettingsDefaults) {
    // Three routes to the start state must agree: the table's defaults, a fresh Command, and
    // factors derived from default slider positions.
    EXPECT_EQ(control_defaults(), ProcessingSettings{});
    EXPECT_EQ(Command{}.settings, ProcessingSettings{});
    ProcessingSettings from_positions;
    set_slider_factors(from_positions, SliderValues());
    EXPECT_EQ(from_positions, ProcessingSettings{});
}

// Every option of the table sets its field, over the whole range and no further.
TEST(ControlTable, EveryControlIsABatchOption) {
    // Switches are set through the member pointer each table entry carries, with values in both
    // letter cases, =ON and =off.
    for (const SwitchControl& c : switch_controls) {
        SCOPED_TRACE(c.option);
        for (const bool on : {false, true}) {
            const ParseResult got = parse_command_line({std::string(c.option) + (on ? "=ON" : "=off"), "a", "b"});
            ASSERT_TRUE(got.ok()) << got.error;
            EXPECT_EQ(got.command.settings.*c.field, on);
        }
    }
    for (const RadioRow& row : radio_rows) {
        std::string words;
        for (const RadioChoice& choice : row.choices) {
            SCOPED_TRACE(std::string(row.option) + " " + choice.word);
            words.append(words.empty() ? "" : ", ").append(choice.word);
            const ParseResult got = parse_command_line({row.option, choice.word, "a", "b"});
            ASSERT_TRUE(got.ok()) << got.error;
            EXPECT_EQ(got.command.settings.*row.field, choice.value);
        }
        // An unknown word lists every word of the row in table order, joined by commas, as in low,
        // low-mid, mid, mid-high, high for --band.
        EXPECT_NE(parse_command_line({row.option, "none", "a", "b"}).error.find("is not one of " + words), std::string::npos);
    }
    for (const SliderControl& c : slider_controls) {
        SCOPED_TRACE(c.option);
        // Both range ends are accepted as position_text writes them, and each sets the position
        // and its factor.
        for (const int position : {c.min, c.max}) {
            const ParseResult got = parse_command_line({c.option, position_text(c, position), "a", "b"});
            ASSERT_TRUE(got.ok()) << got.error;
            EXPECT_EQ(got.command.sliders.*c.position, position);
            EXPECT_EQ(got.command.settings.*c.factor, slider_factor(position));
        }
        const std::string range = "(" + position_text(c, c.min) + " to " + position_text(c, c.max) + ")";
        // One step past either end must fail with the range text, e.g. (0.50 to 1.50) for
        // --curve-factor.
        for (const int beyond : {c.min - 1, c.max + 1})
            EXPECT_NE(parse_command_line({c.option, position_text(c, beyond), "a", "b"}).error.find(range), std::string::npos);
    }
}

TEST(ControlTable, HelpListsTheOptionsInColumnOrder) {
    std::vector<std::string> listed;
    const std::string help = usage_text();
    // Option lines start with a newline and two spaces, and the name runs from after those to the
    // next space, so "\n  --band WORD" gives --band. A line starting "  -h, --help" is not
    // collected, which is why --help is absent from the expected list.
    for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1))
        listed.push_back(help.substr(at + 3, help.find(' ', at + 3) - at - 3));
    std::vector<std::string> expected;
    for (const ColumnItem& item : column_order) {
        // Each column item points into one of the three tables by its kind and index.
        const auto i = static_cast<std::size_t>(item.index);
        expected.push_back(item.kind == ControlKind::check_box   ? switch_controls[i].option
                           : item.kind == ControlKind::radio_row ? radio_rows[i].option
                                                                 : slider_controls[i].option);
    }
    // Options outside the control tables follow, in the order the usage text lists them.
    expected.insert(expected.end(), {"--stretch", "--output-dir", "--format", "--settings", "--files-from", "--null",
                                     "--skip-existing", "--threads", "--manifest", "--version", "--"});
    EXPECT_EQ(listed, expected);
}

// The manual page is written by hand; it must name every option of the table
// with the values, range and start state the table gives.
struct ManEntry {
    std::string head;  // the .B line naming the option and its value
    std::string text;  // the paragraph describing it, shared by a .TQ group
};

std::string man_escaped(std::string s) {
    // Puts a backslash before each dash, as the manual page source writes them. Stepping two past
    // each match skips both the inserted backslash and the dash, so --band becomes \-\-band and
    // the loop ends.
    for (std::size_t at = s.find('-'); at != std::string::npos; at = s.find('-', at + 2)) s.insert(at, "\\");
    return s;
}

std::map<std::string, ManEntry> man_options() {
    // The whole page is split into lines first, so the loop can look ahead from a marker to its
    // head line.
    std::istringstream page(file_text(SKYLOOM_MAN_PAGE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(page, line);) lines.push_back(line);
    std::map<std::string, ManEntry> entries;
    std::vector<std::string> group;  // heads of one .TP/.TQ run
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // .TP starts a new group of heads and .TQ adds to it. A marker on the last line has no
        // head after it and is skipped.
        if ((lines[i] != ".TP" && lines[i] != ".TQ") || i + 1 == lines.size()) continue;
        if (lines[i] == ".TP") group.clear();
        group.push_back(lines[++i]);
        // A further .TQ means more heads share one paragraph, so the text is gathered only after
        // the last head of the group.
        if (i + 1 < lines.size() && lines[i + 1] == ".TQ") continue;
        std::string text;
        // The paragraph runs until the next line starting with .TP, .PP, .SS or .SH.
        for (std::size_t j = i + 1; j < lines.size() && lines[j].rfind(".TP", 0) != 0 && lines[j].rfind(".PP", 0) != 0 &&
                                    lines[j].rfind(".SS", 0) != 0 && lines[j].rfind(".SH", 0) != 0;
             ++j)
            text += lines[j] + "\n";
        // Every head of the group gets the same text. The key runs from the first escaped double
        // dash to the next space or quote, or to the end of the head; heads without a double dash
        // are skipped, and a repeated key keeps the later entry.
        for (const std::string& head : group) {
            const std::size_t at = head.find("\\-\\-");
            if (at == std::string::npos) continue;
            const std::size_t end = head.find_first_of(" \"", at);
            entries[head.substr(at, end - at)] = {head, text};
        }
    }
    return entries;
}

std::string unescaped(std::string s) {
    // Removes every backslash, turning a key like \-\-help back into --help.
    for (std::size_t at; (at = s.find('\\')) != std::string::npos;) s.erase(at, 1);
    return s;
}

TEST(ControlTable, TheManualPageAgrees) {
    const std::map<std::string, ManEntry> man = man_options();
    std::set<std::string> table_options;
    // entry records each table option in escaped form. When the page lacks the option, it returns
    // an empty static entry, so the checks below fail with a message instead of dereferencing
    // end().
    auto entry = [&](const char* option) -> const ManEntry& {
        table_options.insert(man_escaped(option));
        static const ManEntry none;
        const auto it = man.find(man_escaped(option));
        EXPECT_NE(it, man.end()) << option << " is not in the manual page";
        return it == man.end() ? none : it->second;
    };
    for (const SwitchControl& c : switch_controls) {
        const ManEntry& e = entry(c.option);
        // A switch's head must offer on | off, and its text must give the start state in
        // parentheses.
        EXPECT_NE(e.head.find("on | off"), std::string::npos) << c.option;
        EXPECT_NE(e.text.find(c.initial ? "(on)" : "(off)"), std::string::npos) << c.option;
    }
    for (const RadioRow& row : radio_rows) {
        const ManEntry& e = entry(row.option);
        std::string words;
        for (const RadioChoice& choice : row.choices) words.append(words.empty() ? "" : " | ").append(man_escaped(choice.word));
        EXPECT_NE(e.head.find(words), std::string::npos) << row.option;
        // row.initial indexes the row's choices, so the start state is looked up by its word.
        const std::string initial = row.choices[static_cast<std::size_t>(row.initial)].word;
        EXPECT_NE(e.text.find("(" + man_escaped(initial) + ")"), std::string::npos) << row.option;
    }
    for (const SliderControl& c : slider_controls) {
        const ManEntry& e = entry(c.option);
        const std::string range = position_text(c, c.min) + " to " + position_text(c, c.max);
        // The escaped range must be followed directly by the start position in parentheses; only
        // the range is escaped.
        EXPECT_NE(e.text.find(man_escaped(range) + " (" + position_text(c, c.initial) + ")"), std::string::npos)
            << c.option << "\n" << e.text;
    }
    // Every other long option it describes is one of the few outside the table.
    const std::set<std::string> others{"--stretch", "--output-dir", "--format",   "--settings", "--files-from", "--null",
                                       "--skip-existing", "--threads", "--manifest", "--help", "--version", "--"};
    // Page options missing from the tables must be among the fixed others. Table options missing
    // from the page already failed in entry, so the check covers both directions.
    for (const auto& [option, e] : man)
        if (!table_options.count(option))
            EXPECT_TRUE(others.count(unescaped(option))) << option;
}

}  // namespace
}  // namespace skyloom::cli
