/*
 * Unit tests for the command-line side of the program. A settings file of NAME = VALUE lines is
 * read into ControlValues and written back, and the command line overrides it. Many-file options
 * are parsed or refused with fixed messages, and file lists are split on newlines or NULs.
 * Manifest lines are built as JSON with escaped strings and a file digest, and the usable CPU
 * count follows a cgroup quota and the affinity mask. Each test calls the functions directly with
 * literal input and compares exact strings, so message wording and output layout are part of what
 * they pin down.
 */
#include <cli/cpus.hpp>
#include <cli/file_list.hpp>
#include <cli/manifest.hpp>
#include <cli/options.hpp>
#include <processing/control_values.hpp>
#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <sched.h>

namespace skyloom::cli {
namespace {

// Blank lines, full-line and trailing # comments, spaces around the name and the '=', uppercase
// values and a CRLF line end are all accepted; factors may be written without a leading zero, so
// .3 reads as 0.30.
TEST(SettingsFile, ReadsEveryControlByItsOptionName) {
    ControlValues v;
    const std::string text =
        "# tuned on M42\n"
        "\n"
        "star-protection = off\n"
        "  desaturate-stars=ON   # letter case as on the command line\n"
        "color = off\n"
        "curve = off\n"
        "saturation = on\n"
        "background = on\n"
        "band = mid-high\n"
        "cyan-red = -12\n"
        "magenta-green = 7\n"
        "yellow-blue = +50\n"
        "curve-target = l\n"
        "curve-factor = 1.35\n"
        "saturation-factor = 1.40\n"
        "background-factor = .3\r\n";
    // An empty string means success; any failure returns the message instead of throwing.
    ASSERT_EQ(read_settings_text(text, "f.txt", v), "");
    // resolved() gives the pipeline's settings from the stored controls; the three sliders are
    // checked on v itself, as the raw integers the file gave.
    const ProcessingSettings s = v.resolved();
    EXPECT_FALSE(s.star_protect);
    EXPECT_TRUE(s.desat_stars);
    EXPECT_FALSE(s.enable_color);
    EXPECT_FALSE(s.enable_curve);
    EXPECT_TRUE(s.enable_sat);
    EXPECT_TRUE(s.enable_bg);
    EXPECT_EQ(s.color_mode, band_midhigh);
    EXPECT_EQ(s.curve_mode, curve_lum);
    // An explicit plus sign is accepted, so +50 comes back as 50 and -12 as -12.
    EXPECT_EQ(v.sliders.r, -12);
    EXPECT_EQ(v.sliders.g, 7);
    EXPECT_EQ(v.sliders.b, 50);
    // Exact equality with 135 / 100.0: the factor is checked as a whole number of hundredths
    // divided by 100.
    EXPECT_EQ(s.gamma, 135 / 100.0);
    EXPECT_EQ(s.sat, 140 / 100.0);
    EXPECT_EQ(s.strength, 30 / 100.0);

    // What the window writes reads back to the same controls, and nothing else changes them.
    ControlValues again;
    // Round trip: the text written from v parses back into a ControlValues equal to v.
    ASSERT_EQ(read_settings_text(settings_file_text(v), "g.txt", again), "");
    EXPECT_EQ(again, v);
    ControlValues defaults;
    // again still holds v's values here, so this also shows that a written file names every
    // control and overwrites all of them, bringing each back to its default.
    ASSERT_EQ(read_settings_text(settings_file_text(defaults), "d.txt", again), "");
    EXPECT_EQ(again, defaults);
    // The exact text for the defaults fixes the header line, the key order and the two-decimal
    // form of factors; changing any of them breaks this.
    EXPECT_EQ(settings_file_text(defaults),
              "# Skyloom controls: skyloom --settings FILE, skyloom-batch --settings FILE\n"
              "star-protection = on\ndesaturate-stars = off\ncolor = on\ncurve = on\nsaturation = off\nbackground = off\n"
              "band = mid\ncyan-red = 0\nmagenta-green = 0\nyellow-blue = 0\ncurve-target = M\ncurve-factor = 1.00\n"
              "saturation-factor = 1.00\nbackground-factor = 0.00\n");
}

TEST(SettingsFile, ErrorsNameTheFileAndLine) {
    // Cases cover an unknown name, even one spelled as a flag or a real option that is not a
    // control. They also cover a line without '=', an empty name, bad choice and on/off values,
    // and a factor out of range or with three decimals. Finally there are non-integer sliders
    // including an empty value, and a duplicate key that reports the line where it was first set.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"band = mid\nbogus = 1\n", "s.txt:2: unknown setting \"bogus\""},
        {"--band = mid\n", "s.txt:1: unknown setting \"--band\""},
        {"output-dir = out\n", "s.txt:1: unknown setting \"output-dir\""},
        {"# c\n\nband mid\n", "s.txt:3: expected NAME = VALUE"},
        {" = 3\n", "s.txt:1: expected NAME = VALUE"},
        {"band = middle\n", "s.txt:1: band: \"middle\" is not one of low, low-mid, mid, mid-high, high"},
        {"curve = maybe\n", "s.txt:1: curve: \"maybe\" is not on or off"},
        {"saturation-factor = 2.01\n", "s.txt:1: saturation-factor: \"2.01\" is out of range (0.00 to 2.00)"},
        {"curve-factor = 1.355\n", "s.txt:1: curve-factor: \"1.355\" has more than two decimals"},
        {"cyan-red = 1.5\n", "s.txt:1: cyan-red: \"1.5\" is not an integer"},
        {"cyan-red =\n", "s.txt:1: cyan-red: \"\" is not an integer"},
        {"band = low\ncurve = on\nband = high\n", "s.txt:3: band is already set on line 1"},
    };
    for (const auto& c : cases) {
        ControlValues v;
        // A fresh ControlValues per case keeps an earlier case's values away from the next one;
        // the input text is printed on failure.
        EXPECT_EQ(read_settings_text(c.text, "s.txt", v), c.error) << c.text;
    }
}

TEST(SettingsFile, TheCommandLineOverridesTheFile) {
    test::TempDir dir;
    const std::string file = dir.file("night.txt");
    test::write_bytes(file, "saturation = on\nsaturation-factor = 1.40\nband = low\n");

    // --saturation-factor comes before --settings, yet its 0.5 beats the file's 1.40 while the
    // file's other values still apply, so argument order does not decide which wins.
    ParseResult r = parse_command_line({"--saturation-factor", "0.5", "--settings", file, "a.png", "b.tif"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.command.settings.enable_sat);
    EXPECT_EQ(r.command.settings.sat, 0.5);
    EXPECT_EQ(r.command.settings.color_mode, band_low);

    // The --settings=FILE form works too; with no override the file's 1.40 stays.
    r = parse_command_line({"--settings=" + file, "a.png", "b.tif"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.command.settings.sat, 1.4);

    // A missing file's error is its path, 'cannot read', and the system's text for the failure.
    EXPECT_EQ(parse_command_line({"--settings", dir.file("none.txt"), "a.png", "b.tif"}).error,
              dir.file("none.txt") + ": cannot read: No such file or directory");
    // The same file is overwritten; the reported line is 3 because the blank line counts.
    test::write_bytes(file, "band = low\n\nsaturation-factor = 3\n");
    EXPECT_EQ(parse_command_line({"--settings", file, "a.png", "b.tif"}).error,
              file + ":3: saturation-factor: \"3\" is out of range (0.00 to 2.00)");
}

TEST(ManyFilesOptions, ParseAndRefuse) {
    // Every many-file option at once, with the --output-dir and --format that --files-from
    // requires.
    ParseResult r = parse_command_line({"--files-from", "-", "--null", "--skip-existing", "--threads", "3", "--manifest",
                                        "m.jsonl", "--output-dir", "out", "--format", "png"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.command.files_from, "-");
    EXPECT_TRUE(r.command.null_separated);
    EXPECT_TRUE(r.command.skip_existing);
    EXPECT_EQ(r.command.threads, 3);
    EXPECT_EQ(r.command.manifest, "m.jsonl");
    // No positional files were given, and none are required once --files-from is used.
    EXPECT_TRUE(r.command.inputs.empty());

    const struct {
        std::vector<std::string> args;
        std::string error;
    } bad[] = {
        {{"--files-from", "list", "a.png", "b.tif"}, "--files-from needs --output-dir DIR --format FORMAT"},
        {{"--null", "a.png", "b.tif"}, "--null needs --files-from FILE"},
        {{"--null=1", "a.png", "b.tif"}, "--null takes no value"},
        {{"--skip-existing=yes", "a.png", "b.tif"}, "--skip-existing takes no value"},
        {{"--threads", "0", "a.png", "b.tif"}, "--threads: \"0\" is not a whole number from 1 to 1024"},
        {{"--threads", "1025", "a.png", "b.tif"}, "--threads: \"1025\" is not a whole number from 1 to 1024"},
        {{"--threads", "two", "a.png", "b.tif"}, "--threads: \"two\" is not a whole number from 1 to 1024"},
        {{"--threads", "a.png", "b.tif"}, "--threads: \"a.png\" is not a whole number from 1 to 1024"},
        {{"--manifest=", "a.png", "b.tif"}, "--manifest needs a file name"},
        {{"--settings", "", "a.png", "b.tif"}, "--settings needs a file name"},
        {{"a.png", "b.tif", "--manifest"}, "--manifest needs a value"},
    };
    // Only the first argument is printed on failure, to tell the cases apart.
    for (const auto& c : bad) EXPECT_EQ(parse_command_line(c.args).error, c.error) << c.args.front();
}

TEST(FileList, SplitsOnNewlinesOrNuls) {
    using Names = std::vector<std::string>;
    // Newline mode drops empty lines but keeps spaces inside a name and at its start.
    EXPECT_EQ(split_file_list("a.fits\n\nb c.fits\n d.fits", false), (Names{"a.fits", "b c.fits", " d.fits"}));
    // The string is built with an explicit length of 18 so its NULs survive. In NUL mode only NUL
    // splits, a newline stays inside a name, and empty entries are dropped.
    EXPECT_EQ(split_file_list(std::string("a\nb.fits\0c.fits\0\0", 18), true), (Names{"a\nb.fits", "c.fits"}));
    // Empty input gives an empty list, not a list with one empty name.
    EXPECT_EQ(split_file_list("", false), Names{});
}

TEST(Manifest, StringsAreEscapedAsJson) {
    EXPECT_EQ(json_string("plain name.fits"), "\"plain name.fits\"");
    // A quote and a backslash each get a backslash in front.
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_string("l\n\t\r\x01\x1f\x7f"), "\"l\\n\\t\\r\\u0001\\u001f\\u007f\"");
    EXPECT_EQ(json_string("M\xc3\xa9lanie \xe2\x98\x85 \xf0\x9f\x8c\x8c"), "\"M\xc3\xa9lanie \xe2\x98\x85 \xf0\x9f\x8c\x8c\"");
    // Bytes that are not UTF-8, one escape each: a stray continuation, a
    // latin-1 byte, a cut sequence, an overlong slash, an encoded surrogate.
    EXPECT_EQ(json_string("\x80 \xe9t\xc3"), "\"\\udc80 \\udce9t\\udcc3\"");
    // An overlong two-byte form is refused, so both bytes are escaped one by one.
    EXPECT_EQ(json_string("\xc0\xaf"), "\"\\udcc0\\udcaf\"");
    // A three-byte surrogate encoding is refused as well, giving three escapes.
    EXPECT_EQ(json_string("\xed\xa0\x80"), "\"\\udced\\udca0\\udc80\"");
    // A NUL inside the string is escaped rather than ending it; std::string with a length of 1 is
    // needed to hold it.
    EXPECT_EQ(json_string(std::string("\0", 1)), "\"\\u0000\"");
}

TEST(Manifest, Sha256OfKnownTexts) {
    test::TempDir dir;
    const std::string f = dir.file("f");
    const struct {
        std::string text, hex;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The texts include the empty file and a million 'a's, a text that spans many hash blocks.
    for (const auto& v : vectors) {
        test::write_bytes(f, v.text);
        // The size is printed on failure instead of the text, which can be a million bytes long.
        EXPECT_EQ(sha256_of_file(f), v.hex) << v.text.size();
    }
    // A file that cannot be read gives an empty string.
    EXPECT_EQ(sha256_of_file(dir.file("missing")), "");
}

TEST(Manifest, OneLineHoldsEveryField) {
    ManifestEntry e;
    e.input = "in/a\".fits";
    e.output = "out/a.png";
    e.status = "failed";
    e.message = "in/a\".fits: not an image";
    // Seconds are written with three decimals: 1.23456 becomes 1.235.
    e.seconds = 1.23456;
    e.version = "0.1.0";
    // Settings print as a JSON object of string values in the order given, so even -3 is quoted.
    e.settings = {{"band", "mid"}, {"cyan-red", "-3"}};
    // Fields come in a fixed order, strings are escaped as json_string does it, an unset sha256 is
    // written as null, and the line ends with a newline.
    EXPECT_EQ(manifest_line(e),
              "{\"input\":\"in/a\\\".fits\",\"output\":\"out/a.png\",\"status\":\"failed\",\"message\":\"in/a\\\".fits: not an "
              "image\",\"seconds\":1.235,\"version\":\"0.1.0\",\"settings\":{\"band\":\"mid\",\"cyan-red\":\"-3\"},"
              "\"sha256\":null}\n");
    e.sha256 = "ab";
    // Once set, sha256 is a quoted string and still the last field.
    EXPECT_NE(manifest_line(e).find(",\"sha256\":\"ab\"}\n"), std::string::npos);
}

TEST(Cpus, CgroupQuotaRoundsUp) {
    // cpu.max text is quota then period, and the limit is quota / period rounded up. So 150000 /
    // 100000 gives 2 and 1000 / 100000 gives 1 rather than 0. A quota of 'max', empty text or a
    // non-numeric quota gives no limit.
    EXPECT_EQ(cpu_max_limit("max 100000\n"), std::nullopt);
    EXPECT_EQ(cpu_max_limit("200000 100000\n"), 2);
    EXPECT_EQ(cpu_max_limit("150000 100000\n"), 2);
    EXPECT_EQ(cpu_max_limit("1000 100000\n"), 1);
    EXPECT_EQ(cpu_max_limit(""), std::nullopt);
    EXPECT_EQ(cpu_max_limit("x 100000"), std::nullopt);
    // Whatever the machine, at least one CPU is reported.
    EXPECT_GE(usable_cpus(), 1);
}

TEST(Cpus, TheAffinityMaskCounts) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // Narrowing the mask needs two CPUs to pick from; with one the test is skipped.
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one CPU only";
    cpu_set_t two;
    CPU_ZERO(&two);
    // The first two CPUs already in the process's mask are picked, so the narrowed mask is a
    // subset of the one it may use.
    for (int c = 0, picked = 0; c < CPU_SETSIZE && picked < 2; ++c)
        if (CPU_ISSET(c, &saved)) CPU_SET(c, &two), ++picked;
    // pid 0 makes the affinity calls act on the calling thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const int n = usable_cpus();
    // The saved mask is restored before the check, so a failing expectation does not leave the
    // test process on two CPUs.
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace skyloom::cli
