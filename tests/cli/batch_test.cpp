/*
 * Runs the skyloom-batch executable as a child process and checks its exit status, its
 * standard-error lines and the files it leaves behind. The expected output bytes are built in the
 * test process by expected_bytes, through read_image_file, process and write_image_file. Inputs
 * gives each test a throwaway folder of real and junk files, and is_progress_line matches the one
 * line written per converted file. Hostile fixtures and an address-space cap check that bad input
 * ends in one error line rather than a signal. The cases expect status 1 for a failed file and 2
 * for a usage error.
 */
#include <imageio/fits_header.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <processing/controls.hpp>
#include <processing/pipeline.hpp>
#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

namespace skyloom {
namespace {

using test::dir_entries;
using test::lines;
using test::read_bytes;
using test::TempDir;

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Each call starts a fresh process of the binary named by the SKYLOOM_BATCH_EXE build definition,
// so no state carries over between runs.
test::ProgramRun batch(const Args& args) { return test::run_program(SKYLOOM_BATCH_EXE, args); }

// Matches a line such as "skyloom-batch: a.tif -> b.png (0.42 s)": the prefix must match
// literally, then seconds with exactly two decimals and a closing parenthesis.
bool is_progress_line(const std::string& line, const std::string& in, const std::string& out) {
    // The prefix is compared as plain text rather than as a regex, so paths holding regex
    // characters need no escaping.
    const std::string head = "skyloom-batch: " + in + " -> " + out + " (";
    return line.compare(0, head.size(), head) == 0 &&
           std::regex_match(line.substr(head.size()), std::regex(R"([0-9]+\.[0-9]{2} s\))"));
}

// Discards every stage report, so the reference processing in expected_bytes prints nothing.
struct Silent final : StageReporter {
    void report(Stage, double) override {}
};

// What the tool must write: the loaded file, processed once, saved, with the
// header of a FITS input and the one Apply as HISTORY.
std::string expected_bytes(const TempDir& dir, const std::string& in, const ProcessingSettings& s, const std::string& ext) {
    Silent quiet;
    // The reference file is written next to the inputs under a dot name and removed right after it
    // is read, so it never lingers among a test's outputs.
    const std::string path = dir.file(".expected" + ext);
    // read_image_file fills origin, and origin.fits decides below whether the save gets a header.
    ImageOrigin origin;
    const WorkingImage result = process(*read_image_file(in, origin), s, quiet);
    // HISTORY gets exactly one entry, the Apply description of s, matching the single processing
    // pass.
    const FitsHeader header = saved_fits_header(origin, {apply_description(s)});
    // A header is passed only for FITS inputs; a raster input is saved without one, even to a
    // .fits output.
    EXPECT_TRUE(write_image_file(path, result, origin.fits ? &header : nullptr).written);
    std::string bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

// A small folder of inputs: a 16-bit TIFF, a FITS file, a PNG and files that are not images.
struct Inputs {
    TempDir dir;
    std::string tif = dir.file("field.tif");
    std::string fits = dir.file("cube.fits");
    std::string png = dir.file("small.png");
    std::string junk_png = dir.file("junk.png");
    std::string junk_fits = dir.file("junk.fits");

    Inputs() {
        EXPECT_TRUE(write_image_file(tif, test::star_field(60, 80, 3)).written);
        // The FITS input goes through write_fits rather than write_image_file, unlike the two
        // raster inputs.
        write_fits(fits, test::star_field(40, 50, 4));
        EXPECT_TRUE(write_image_file(png, test::star_field(30, 40, 5)).written);
        // The junk files have image extensions but no image content, so only decoding can tell
        // that they are not images.
        test::write_bytes(junk_png, "not a picture at all");
        test::write_bytes(junk_fits, "SIMPLE  = nonsense");
    }
};

TEST(Batch, OneFileIsTheLoadedFileProcessedOnceAndSaved) {
    Inputs in;
    ProcessingSettings s;
    s.desat_stars = true;
    s.enable_sat = true;
    s.enable_bg = true;
    s.color_mode = band_lowmid;
    s.curve_mode = curve_lum;
    s.r = 0.12;
    s.b = -0.2;
    s.gamma = 1.15;
    s.sat = 1.4;
    s.strength = 0.58;
    // These options spell out the same values as s: --cyan-red 12 and --yellow-blue=-20 must give
    // bytes equal to s.r = 0.12 and s.b = -0.2. Both the spaced form and the = form appear.
    const Args options = {"--desaturate-stars", "on", "--saturation=on", "--background", "on", "--band", "low-mid",
                          "--curve-target=L", "--cyan-red", "12", "--yellow-blue=-20", "--curve-factor", "1.15",
                          "--saturation-factor", "1.4", "--background-factor=0.58"};
    // Each input goes to a different format: TIFF to PNG, FITS to FITS, PNG to TIFF.
    for (const auto& [input, ext] : {std::pair{in.tif, ".png"}, std::pair{in.fits, ".fits"}, std::pair{in.png, ".tif"}}) {
        SCOPED_TRACE(input + " to " + ext);
        const std::string out = in.dir.file("result" + std::string(ext));
        Args args = options;
        args.insert(args.end(), {input, out});
        const test::ProgramRun run = batch(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> err = lines(run.err);
        // A written file gives exactly one standard-error line and nothing on standard output.
        ASSERT_EQ(err.size(), 1u) << run.err;
        EXPECT_TRUE(is_progress_line(err[0], input, out)) << err[0];
        EXPECT_TRUE(read_bytes(out) == expected_bytes(in.dir, input, s, ext));
        // With default settings the bytes must differ, which proves that the options took effect.
        EXPECT_FALSE(read_bytes(out) == expected_bytes(in.dir, input, ProcessingSettings{}, ext));
    }
}

TEST(Batch, FailuresNameTheFileAndLeaveNothingBehind) {
    Inputs in;
    // The symlink lets one case check that an output reached through a link still counts as the
    // input.
    std::filesystem::create_symlink(in.tif, in.dir.file("link.tif"));
    // Taken after the link exists, so every case must leave the folder exactly as it was, symlink
    // included.
    const Names before = dir_entries(in.dir.path());
    const std::string tif_bytes = read_bytes(in.tif);

    struct Case {
        Args args;
        int status;
        std::string message;  // the whole line after "skyloom-batch: error: "
    };
    const std::string missing = in.dir.file("missing.png");
    // Messages are matched as prefixes, so "cannot create" also accepts any cause appended after
    // it.
    const Case cases[] = {
        {{missing, in.dir.file("out.tif")}, 1, missing + ": no such file"},
        {{in.dir.file("missing.fits"), in.dir.file("out.tif")}, 1, in.dir.file("missing.fits") + ": no such file"},
        {{in.dir.path().string(), in.dir.file("out.tif")}, 1, in.dir.path().string() + ": is a directory"},
        {{in.tif, in.dir.file("out.xyz")}, 1, in.dir.file("out.xyz") + R"(: no image encoder for the extension ".xyz")"},
        {{in.tif, in.dir.file("out")}, 1, in.dir.file("out") + R"(: no image encoder for the extension "")"},
        {{in.tif, in.dir.file("out.fits.gz")}, 1, in.dir.file("out.fits.gz") + R"(: no image encoder for the extension ".gz")"},
        {{in.tif, in.dir.path().string()}, 1, in.dir.path().string() + ": is a directory"},
        {{in.junk_png, in.dir.file("out.tif")}, 1, in.junk_png + ": not an image the decoder can read"},
        {{in.tif, in.dir.file("no/such/dir.tif")}, 1, in.dir.file("no/such/dir.tif") + ": cannot create"},
        {{in.tif, in.dir.file("no/such/dir.fits")}, 1, in.dir.file("no/such/dir.fits") + ": cannot create: No such file"},
        // An encoder that cannot take the image is found before the input is read.
        {{in.junk_png, in.dir.file("out.pgm")}, 1, in.dir.file("out.pgm") + R"(: the ".pgm" encoder cannot write a 3-channel 8-bit image)"},
        {{in.junk_png, in.dir.file("out.exr")}, 1, in.dir.file("out.exr") + R"(: the ".exr" encoder cannot write)"},
        {{in.tif, in.tif}, 1, in.tif + ": the output " + in.tif + " is one of the inputs"},
        {{in.tif, in.dir.path().string() + "/./field.tif"}, 1,
         in.tif + ": the output " + in.dir.path().string() + "/./field.tif is one of the inputs"},
        {{in.tif, in.dir.file("link.tif")}, 1, in.tif + ": the output " + in.dir.file("link.tif") + " is one of the inputs"},
        {{"--curve-factor", "2", in.tif, in.dir.file("out.tif")}, 2,
         R"(--curve-factor: "2" is out of range (0.50 to 1.50) (see skyloom-batch --help))"},
        {{"--colour", "off", in.tif, in.dir.file("out.tif")}, 2, R"(unknown option "--colour" (see skyloom-batch --help))"},
        {{"--output-dir", in.dir.file("nowhere"), "--format", "tif", in.tif}, 2,
         "--output-dir " + in.dir.file("nowhere") + ": no such directory"},
        {{"--output-dir", in.tif, "--format", "tif", in.png}, 2, "--output-dir " + in.tif + ": not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const test::ProgramRun run = batch(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> err = lines(run.err);
        ASSERT_EQ(err.size(), 1u) << run.err;
        EXPECT_EQ(err[0].rfind("skyloom-batch: error: " + c.message, 0), 0u) << err[0];
        // No case may leave a partial or temporary file; the listing stays the same after each
        // run.
        EXPECT_EQ(dir_entries(in.dir.path()), before);
    }
    // The FITS reader's own cause comes through.
    const test::ProgramRun run = batch({in.junk_fits, in.dir.file("out.tif")});
    // The junk FITS is checked on its own because the FITS reader's cause text is not fixed; only
    // the prefix up to it is compared.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("skyloom-batch: error: " + in.junk_fits + ": cannot open as FITS: ", 0), 0u) << run.err;
    EXPECT_EQ(lines(run.err).size(), 1u);
    // The input is still byte-for-byte unchanged after the cases that named it as their own
    // output.
    EXPECT_EQ(read_bytes(in.tif), tif_bytes);
}

// A name with a newline or an escape sequence must not break the line or
// reach the terminal as it is.
TEST(Batch, ControlCharactersInNamesAreEscaped) {
    Inputs in;
    // The name holds a newline and ESC [2J. The expected line shows these as the two-character
    // texts \n and \x1b, so they can neither split the line nor clear a terminal.
    const std::string odd = in.dir.file("a\nb\x1b[2J.png");
    std::filesystem::copy_file(in.png, odd);
    const std::string shown_dir = in.dir.path().string();
    struct Case {
        Args args;
        std::string line;  // up to the timing of a written file
    };
    const Case cases[] = {
        {{odd, in.dir.file("c\td.tif")},
         "skyloom-batch: " + shown_dir + "/a\\nb\\x1b[2J.png -> " + shown_dir + "/c\\td.tif ("},
        {{in.dir.file("gone\r.png"), in.dir.file("e.tif")},
         "skyloom-batch: error: " + shown_dir + "/gone\\r.png: no such file"},
        {{in.junk_png, in.dir.file("f\x7f.pgm")},
         "skyloom-batch: error: " + shown_dir + "/f\\x7f.pgm: the \".pgm\" encoder cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const test::ProgramRun run = batch(c.args);
        const std::vector<std::string> err = lines(run.err);
        ASSERT_EQ(err.size(), 1u) << run.err;
        // Only the prefix is compared; the first case's line stops before the timing.
        EXPECT_EQ(err[0].rfind(c.line, 0), 0u) << err[0];
    }
    // Escaping changes only the name that is shown: the output is created under its real name, tab
    // and all.
    EXPECT_TRUE(std::filesystem::exists(in.dir.file("c\td.tif")));
}

TEST(Batch, AnEncoderThatRefusesTheWriteIsAFailure) {
    Inputs in;
    const std::string keep = in.dir.file("keep.png");
    test::write_bytes(keep, "an older file");
    test::ProgramRun run;
    {
        // The block lifts the cap as soon as batch returns, so the reads below run without it.
        test::FileSizeLimit limit(1024);  // inherited by the tool
        run = batch({in.tif, keep});
    }
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("skyloom-batch: error: " + keep + ": ", 0), 0u) << run.err;
    // The older file survives unchanged and no extra entry appears, so a failed write neither
    // truncates the target nor leaves a temporary file beside it.
    EXPECT_EQ(read_bytes(keep), "an older file");
    EXPECT_EQ(dir_entries(in.dir.path()), (Names{"cube.fits", "field.tif", "junk.fits", "junk.png", "keep.png", "small.png"}));
}

TEST(Batch, ManyFilesGoOnPastABadOneAndEndWithASummary) {
    Inputs in;
    TempDir out;
    const Args files = {in.tif, in.junk_png, in.fits, in.dir.file("missing.tif"), in.png};
    // --curve-target g and --curve-factor=0.7 correspond to curve_g and gamma 0.7 in the reference
    // settings below.
    Args args = {"--output-dir", out.path().string(), "--format=png", "--curve-target", "g", "--curve-factor=0.7"};
    args.insert(args.end(), files.begin(), files.end());
    const test::ProgramRun run = batch(args);
    // One failed file makes the status 1 even though others were written.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");

    const std::vector<std::string> err = lines(run.err);
    // Five inputs give one line each, plus the summary: 5 + 1 = 6.
    ASSERT_EQ(err.size(), 6u) << run.err;
    EXPECT_TRUE(is_progress_line(err[0], in.tif, out.file("field.png"))) << err[0];
    // Errors keep their input order among the progress lines, and the run goes on past each
    // failure.
    EXPECT_EQ(err[1], "skyloom-batch: error: " + in.junk_png + ": not an image the decoder can read");
    EXPECT_TRUE(is_progress_line(err[2], in.fits, out.file("cube.png"))) << err[2];
    EXPECT_EQ(err[3], "skyloom-batch: error: " + in.dir.file("missing.tif") + ": no such file");
    EXPECT_TRUE(is_progress_line(err[4], in.png, out.file("small.png"))) << err[4];
    EXPECT_EQ(err[5], "skyloom-batch: 5 files: 3 written, 2 failed");

    // Only the three readable inputs produce files, named after their input stems with the
    // --format extension.
    EXPECT_EQ(dir_entries(out.path()), (Names{"cube.png", "field.png", "small.png"}));
    ProcessingSettings s;
    s.curve_mode = curve_g;
    s.gamma = 0.7;
    EXPECT_TRUE(read_bytes(out.file("field.png")) == expected_bytes(in.dir, in.tif, s, ".png"));
    EXPECT_TRUE(read_bytes(out.file("cube.png")) == expected_bytes(in.dir, in.fits, s, ".png"));

    // All good: status 0, and the summary still ends the run.
    const test::ProgramRun good = batch({"--output-dir", out.path().string(), "--format", "fits", in.tif});
    EXPECT_EQ(good.status, 0) << good.err;
    // One progress line plus the summary gives 2 lines.
    ASSERT_EQ(lines(good.err).size(), 2u) << good.err;
    EXPECT_EQ(lines(good.err)[1], "skyloom-batch: 1 file: 1 written, 0 failed");
    EXPECT_TRUE(read_bytes(out.file("field.fits")) == expected_bytes(in.dir, in.tif, ProcessingSettings{}, ".fits"));
}

TEST(Batch, ManyFilesNeverOverwriteAnInputOrEachOther) {
    Inputs in;
    // field.tif and field.png would both become field.tif, and one of them is an input.
    const std::string field_png = in.dir.file("field.png");
    std::filesystem::copy_file(in.png, field_png);
    const std::string tif_bytes = read_bytes(in.tif);
    // field.png maps to field.tif, which is also listed as an input. It fails even though it is
    // named first, so outputs are checked against the whole input list before that file is
    // written.
    const test::ProgramRun run =
        batch({"--output-dir", in.dir.path().string(), "--format", "tif", field_png, in.fits, in.tif});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> err = lines(run.err);
    ASSERT_EQ(err.size(), 4u) << run.err;
    EXPECT_EQ(err[0], "skyloom-batch: error: " + field_png + ": the output " + in.tif + " is one of the inputs");
    EXPECT_TRUE(is_progress_line(err[1], in.fits, in.dir.file("cube.tif"))) << err[1];
    // field.tif fails too, because its output would be itself; only cube.tif is written.
    EXPECT_EQ(err[2], "skyloom-batch: error: " + in.tif + ": the output " + in.tif + " is one of the inputs");
    EXPECT_EQ(err[3], "skyloom-batch: 3 files: 1 written, 2 failed");
    EXPECT_EQ(read_bytes(in.tif), tif_bytes);

    // Two inputs of the same name from different folders: neither is written.
    TempDir other, out;
    const std::string twin = other.file("field.fits");
    write_fits(twin, test::star_field(20, 20, 9));
    // field.tif and field.fits both map to field.jpg. Both are refused, not just the second, while
    // small.png still goes through.
    const test::ProgramRun twins = batch({"--output-dir", out.path().string(), "--format", "jpg", in.tif, in.png, twin});
    EXPECT_EQ(twins.status, 1);
    const std::vector<std::string> lines2 = lines(twins.err);
    ASSERT_EQ(lines2.size(), 4u) << twins.err;
    EXPECT_EQ(lines2[0],
              "skyloom-batch: error: " + in.tif + ": the output " + out.file("field.jpg") + " is also the output of " + twin);
    EXPECT_TRUE(is_progress_line(lines2[1], in.png, out.file("small.jpg"))) << lines2[1];
    EXPECT_EQ(lines2[2],
              "skyloom-batch: error: " + twin + ": the output " + out.file("field.jpg") + " is also the output of " + in.tif);
    EXPECT_EQ(dir_entries(out.path()), Names{"small.jpg"});
}

TEST(Batch, HelpAndVersionGoToStandardOutput) {
    const test::ProgramRun help = batch({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: skyloom-batch ", 0), 0u);
    // -h is the short form and must print identical text.
    EXPECT_EQ(batch({"-h"}).out, help.out);

    const test::ProgramRun version = batch({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, std::string("skyloom-batch ") + SKYLOOM_EXPECTED_VERSION + "\n");

    // No arguments is a usage error: status 2, with the message only on standard error.
    const test::ProgramRun bare = batch({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, "skyloom-batch: error: missing INPUT and OUTPUT (see skyloom-batch --help)\n");
}

}  // namespace
}  // namespace skyloom

namespace skyloom {
namespace {

TEST(Batch, HostileInputsFailWithOneLineAndNeverASignal) {
    TempDir dir;
    for (const test::HostileFile& h : test::write_hostile_files(dir)) {
        // At the tool's default pixel limit this sparse file is an ordinary,
        // if large, image; the loader tests cover its refusal.
        if (h.name == "too_large_for_memory.fits") continue;
        SCOPED_TRACE(h.name);
        const std::string out = dir.file("out-" + std::filesystem::path(h.name).filename().string() + ".tif");
        const test::ProgramRun run = batch({h.path, out});
        // A negative status marks a run ended by a signal, which no hostile file may cause.
        ASSERT_GE(run.status, 0) << "ended by a signal";
        // Fixtures marked loads must convert and leave an output; all others must fail with status
        // 1 and one line naming the file.
        if (h.outcome == test::Outcome::loads) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(std::filesystem::exists(out));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> err = lines(run.err);
        ASSERT_EQ(err.size(), 1u) << run.err;
        EXPECT_EQ(err[0].rfind("skyloom-batch: error: " + h.path + ": ", 0), 0u) << err[0];
        // An empty cause means only the prefix naming the file is checked.
        if (!h.cause.empty()) {
            EXPECT_NE(err[0].find(h.cause), std::string::npos) << err[0];
        }
        // A refused input leaves no output file.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
}  // namespace skyloom

namespace skyloom {
namespace {

// Throws when the name is absent, so a renamed fixture fails the test loudly instead of returning
// a dangling reference.
const test::HostileFile& hostile(const std::vector<test::HostileFile>& files, const std::string& name) {
    for (const test::HostileFile& f : files)
        if (f.name == name) return f;
    throw std::runtime_error("no hostile file " + name);
}

TEST(Batch, ANotANumberPlaneLeavesTheOtherTwoAtTheDefaultSettings) {
    TempDir dir;
    const std::vector<test::HostileFile> files = test::write_hostile_files(dir);
    const test::HostileFile& cube = hostile(files, "nan_green_plane.fits");
    const std::string out = dir.file("cube-out.fits");
    const test::ProgramRun run = batch({cube.path, out});
    ASSERT_EQ(run.status, 0) << run.err;
    // Red runs 0 to 1 and blue is 0.5, so the stretch of the written file
    // gives back the samples written.
    const WorkingImage in = *read_image_file(cube.path), got = *read_image_file(out);
    std::vector<cv::Mat> a, b;
    cv::split(in, a);
    cv::split(got, b);
    // Red and blue come back bit-identical, so the NaN plane did not disturb the other two.
    EXPECT_TRUE(test::identical(b[0], a[0]));
    EXPECT_TRUE(test::identical(b[2], a[2]));
    // b[1] == b[1] is false only where a sample is NaN, so zero non-zero entries means every green
    // sample is still NaN.
    EXPECT_EQ(cv::countNonZero(b[1] == b[1]), 0);
}

// skyloom-batch run with its address space capped at `bytes` (set in the
// child between fork and exec, as prlimit does).
test::ProgramRun batch_with_address_space(const Args& args, rlim_t bytes) {
    TempDir capture;
    const std::string err_path = capture.file("err");
    // The argument strings and argv are built before fork, so the child only uses data that
    // already exists.
    std::vector<std::string> strings{SKYLOOM_BATCH_EXE};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into strings, which must outlive execv; data() gives the writable char* that
    // execv takes.
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const rlimit cap{bytes, bytes};
        // Standard error goes to a file rather than a pipe, so the parent can wait first and read
        // afterwards with no reader running.
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 marks a child setup failure and 127 a failed exec, both distinct from the tool's own
        // 1 and 2.
        if (fd < 0 || dup2(fd, 2) < 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    // waitpid is retried when a signal interrupts it; any other error aborts the helper.
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait");
    test::ProgramRun run;
    // A child that did not exit normally gets -1, which every caller's status check rejects.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.err = read_bytes(err_path);
    return run;
}

TEST(Batch, AnImageBeyondTheAddressSpaceLimitIsRefusedWithOneLine) {
    if (test::address_sanitized()) GTEST_SKIP() << "the address sanitizer cannot run under an address-space cap";
    TempDir dir;
    const std::vector<test::HostileFile> files = test::write_hostile_files(dir);
    const std::string big = hostile(files, "claims_3000x3000.png").path;
    const std::string out = dir.file("big-out.tif");
    // 9 million pixels need 1.7 GB by the size rule.
    const test::ProgramRun capped = batch_with_address_space({big, out}, rlim_t{1} << 30);
    ASSERT_EQ(capped.status, 1) << capped.err;
    const std::vector<std::string> err = lines(capped.err);
    ASSERT_EQ(err.size(), 1u) << capped.err;
    EXPECT_EQ(err[0].rfind("skyloom-batch: error: " + big + ": image too large for memory: 3000 x 3000 pixels", 0), 0u)
        << err[0];
    // A cap of 1 << 30 bytes must show as 1.0 GiB.
    EXPECT_NE(err[0].find("(address-space limit 1.0 GiB)"), std::string::npos) << err[0];
    // Where memory allows it, the same file uncapped gets as far as the decoder.
    if (usable_memory().bytes / (16 * 12) >= 9000000) {
        const test::ProgramRun free = batch({big, out});
        EXPECT_EQ(free.err.find("too large"), std::string::npos) << free.err;
    }
    // And a small image goes through under the same cap.
    const std::string small = dir.file("small.png");
    ASSERT_TRUE(write_image_file(small, test::star_field(30, 40, 5)).written);
    // A 30 x 40 image passes under the same 1 GiB cap, so the refusal comes from the image size
    // and not from the cap alone.
    const test::ProgramRun ok = batch_with_address_space({small, out}, rlim_t{1} << 30);
    EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace skyloom
