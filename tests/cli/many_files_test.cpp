/*
 * Runs the built batch tool as a child process and checks its many-file behaviour from the
 * outside. Most tests build a Night of sample inputs in a temporary directory and compare batch
 * outputs byte for byte against single-file runs with the same settings. The manifest's JSON lines
 * are read back field by field. Runs go straight through batch, or through /bin/sh when a test
 * needs redirection, background jobs, a FIFO or a signal disposition set before the tool starts.
 * Two tests spawn the tool without waiting, watch its output folder, and stop it with a signal.
 */
#include <cli/manifest.hpp>
#include <imageio/save.hpp>
#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

// Declared here for posix_spawn in start, which passes the test's own environment on to the child.
extern char** environ;

namespace skyloom {
namespace {

using test::dir_entries;
using test::lines;
using test::read_bytes;
using test::TempDir;

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Runs the tool with an argument vector and no shell, so names with spaces or newlines need no
// quoting.
test::ProgramRun batch(const Args& args) { return test::run_program(SKYLOOM_BATCH_EXE, args); }

// The command through a shell, for standard input and concurrent runs.
test::ProgramRun shell(const std::string& script) { return test::run_program("/bin/sh", {"-c", script}); }

// Single quotes make the shell take the spaces and newlines in temporary paths literally.
std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

// A field of a manifest line as its raw JSON text.
std::string field(const std::string& line, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + name + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]+)"))) return "<none>";
    return m[1];
}

// Shared sample night: three readable images in different formats, one with a space in its name, a
// FITS file with a broken header, an empty output folder and a settings file. Members initialize
// in declaration order, so dir must stay first because every path below is built from it.
struct Night {
    TempDir dir;
    std::string a = dir.file("a.tif"), b = dir.file("b.fits"), bad = dir.file("bad.fits"), c = dir.file("c d.png");
    std::string out = dir.file("out");
    std::string settings = dir.file("night.txt");

    Night() {
        EXPECT_TRUE(write_image_file(a, test::star_field(50, 60, 1)).written);
        skyloom::write_fits(b, test::star_field(40, 50, 2));
        // Only this text and no valid header, so reading it fails and every run counts one failed
        // file.
        test::write_bytes(bad, "SIMPLE  = nonsense");
        EXPECT_TRUE(write_image_file(c, test::star_field(30, 40, 3)).written);
        std::filesystem::create_directory(out);
        // The settings file opens with a comment line; the values it sets show up later in every
        // manifest line.
        test::write_bytes(settings, "# a night's tuning\nsaturation = on\nsaturation-factor = 1.40\nband = mid-high\n");
    }
    // What a run of the tool on one file gives.
    std::string single(const std::string& input, const std::string& ext) const {
        // The reference goes to a hidden file in the temporary folder, not in out, so out's
        // listing holds only the batch outputs.
        const std::string path = dir.file(".single" + ext);
        // Same settings file as the batch runs but in the two-file form, so any byte difference
        // comes from the many-file path.
        const test::ProgramRun run = batch({"--settings", settings, input, path});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string bytes = read_bytes(path);
        std::filesystem::remove(path);
        return bytes;
    }
};

TEST(ManyFiles, AListGoesThroughWithAManifestAndResumesBySkipping) {
    Night n;
    const std::string list = n.dir.file("list.txt");
    // The blank line in the list is not counted: the summary reports four files, b from the
    // command line plus three listed ones.
    test::write_bytes(list, n.a + "\n" + n.bad + "\n\n" + n.c + "\n");
    const std::string manifest = n.dir.file("run.jsonl");
    const Args args = {"--settings", n.settings, "--files-from", list, "--output-dir", n.out, "--format", "png",
                       "--manifest", manifest, n.b};

    test::ProgramRun run = batch(args);
    // Status 1 means the run went through but at least one file failed; usage errors give 2 in the
    // test further down.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("skyloom-batch: 4 files: 3 written, 1 failed\n"), std::string::npos) << run.err;
    const std::string out_a = n.out + "/a.png", out_b = n.out + "/b.png", out_c = n.out + "/c d.png";
    // EXPECT_TRUE instead of EXPECT_EQ keeps whole binary images out of the failure text.
    EXPECT_TRUE(read_bytes(out_a) == n.single(n.a, ".png"));
    EXPECT_TRUE(read_bytes(out_b) == n.single(n.b, ".png"));
    EXPECT_TRUE(read_bytes(out_c) == n.single(n.c, ".png"));
    // The failed file leaves neither an output nor a hidden temporary, so exactly three entries
    // remain.
    EXPECT_EQ(dir_entries(n.out), (Names{"a.png", "b.png", "c d.png"}));

    std::vector<std::string> m = lines(read_bytes(manifest));
    ASSERT_EQ(m.size(), 4u);
    // The command line's files first, then the list's.
    const struct {
        std::string input, output, status;
    } expected[] = {{n.b, out_b, "ok"}, {n.a, out_a, "ok"}, {n.bad, n.out + "/bad.png", "failed"}, {n.c, out_c, "ok"}};
    // Each line carries input and output as JSON-encoded strings, the tool version, a run time
    // with exactly three decimals, and the full settings, including star-protection, which the
    // settings file never set.
    for (std::size_t k = 0; k < m.size(); ++k) {
        SCOPED_TRACE(m[k]);
        EXPECT_EQ(field(m[k], "input"), cli::json_string(expected[k].input));
        EXPECT_EQ(field(m[k], "output"), cli::json_string(expected[k].output));
        EXPECT_EQ(field(m[k], "status"), "\"" + expected[k].status + "\"");
        EXPECT_EQ(field(m[k], "version"), "\"" SKYLOOM_EXPECTED_VERSION "\"");
        EXPECT_TRUE(std::regex_match(field(m[k], "seconds"), std::regex(R"([0-9]+\.[0-9]{3})")));
        EXPECT_NE(m[k].find("\"settings\":{\"star-protection\":\"on\","), std::string::npos);
        EXPECT_NE(m[k].find("\"band\":\"mid-high\""), std::string::npos);
        EXPECT_NE(m[k].find("\"saturation-factor\":\"1.40\""), std::string::npos);
        // A written file records an empty message and the hash of the bytes now on disk. A failed
        // one records a message naming the input and a JSON null hash.
        if (expected[k].status == "ok") {
            EXPECT_EQ(field(m[k], "message"), "\"\"");
            EXPECT_EQ(field(m[k], "sha256"), "\"" + cli::sha256_of_file(expected[k].output) + "\"");
        } else {
            EXPECT_NE(field(m[k], "message").find("bad.fits: "), std::string::npos);
            EXPECT_EQ(field(m[k], "sha256"), "null");
        }
    }

    // The resumed run leaves what is there alone and tries the failed file again.
    const auto stamp = std::filesystem::last_write_time(out_a);
    // Replacing c's output with other bytes shows that a skipped file is neither rewritten nor
    // compared with a fresh result.
    test::write_bytes(out_c, "kept");
    Args resume = args;
    resume.push_back("--skip-existing");
    // The same manifest path again, so the file is appended to, not replaced: four old lines plus
    // four new ones.
    run = batch(resume);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("skyloom-batch: " + n.a + " -> " + out_a + " skipped: the output exists\n"), std::string::npos)
        << run.err;
    // The skipped count appears here but not in the first summary, where it was zero.
    EXPECT_NE(run.err.find("skyloom-batch: 4 files: 0 written, 3 skipped, 1 failed\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::filesystem::last_write_time(out_a), stamp);
    EXPECT_EQ(read_bytes(out_c), "kept");
    m = lines(read_bytes(manifest));
    ASSERT_EQ(m.size(), 8u);
    // m[4] is b, first in order again. Skipped lines carry a message and, as m[7] shows for c, the
    // hash of the output that was already there.
    EXPECT_EQ(field(m[4], "status"), "\"skipped\"");
    EXPECT_EQ(field(m[4], "message"), "\"the output exists\"");
    EXPECT_EQ(field(m[6], "status"), "\"failed\"");
    EXPECT_EQ(field(m[7], "sha256"), "\"" + cli::sha256_of_file(out_c) + "\"");

    // With the bad file gone from the list, every input is accounted for.
    test::write_bytes(list, n.a + "\n" + n.c + "\n");
    // With only skips left the run exits 0, so a skipped file counts as done.
    run = batch(resume);
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(ManyFiles, ListsFromStandardInputAndNulSeparated) {
    Night n;
    const std::string list = n.dir.file("list0");
    // A name with a newline in it can only travel in a NUL-separated list.
    const std::string odd = n.dir.file("odd\nname.tif");
    std::filesystem::copy_file(n.a, odd);
    // Every name ends in a NUL, the last one included.
    test::write_bytes(list, odd + std::string(1, '\0') + n.c + std::string(1, '\0'));
    const test::ProgramRun run = shell(std::string(SKYLOOM_BATCH_EXE) + " --files-from - --null --output-dir " +
                                       sh_quoted(n.out) + " --format tif < " + sh_quoted(list));
    EXPECT_EQ(run.status, 0) << run.err;
    // The output keeps the newline in its name; only the extension changes to the chosen format.
    EXPECT_EQ(dir_entries(n.out), (Names{"c d.tif", "odd\nname.tif"}));

    // An empty list is an empty share: nothing to do, and that is a success.
    const test::ProgramRun none = shell(std::string(SKYLOOM_BATCH_EXE) + " --files-from - --output-dir " + sh_quoted(n.out) +
                                        " --format tif < /dev/null");
    EXPECT_EQ(none.status, 0) << none.err;
    // The whole of stderr is the summary line, so an empty run prints nothing else.
    EXPECT_EQ(none.err, "skyloom-batch: 0 files: 0 written, 0 failed\n");
}

TEST(ManyFiles, UsageErrorsReadAndWriteNothing) {
    Night n;
    const std::string bad_settings = n.dir.file("bad.txt");
    // A key repeated within one settings file is an error naming both lines, not a case where the
    // last one wins.
    test::write_bytes(bad_settings, "band = mid\nband = low\n");
    const struct {
        Args args;
        std::string message;
    } cases[] = {
        {{"--settings", bad_settings, n.a, n.out + "/x.png"},
         bad_settings + ":2: band is already set on line 1 (see skyloom-batch --help)"},
        {{"--settings", n.dir.file("none.txt"), n.a, n.out + "/x.png"},
         n.dir.file("none.txt") + ": cannot read: No such file or directory (see skyloom-batch --help)"},
        {{"--files-from", n.dir.file("none.txt"), "--output-dir", n.out, "--format", "png"},
         "--files-from " + n.dir.file("none.txt") + ": cannot open: No such file or directory"},
        {{"--manifest", n.dir.file("no/such/m.jsonl"), n.a, n.out + "/x.png"},
         "--manifest " + n.dir.file("no/such/m.jsonl") + ": cannot open: No such file or directory"},
        {{"--threads", "0", n.a, n.out + "/x.png"},
         "--threads: \"0\" is not a whole number from 1 to 1024 (see skyloom-batch --help)"},
    };
    // Status 2 marks a usage error. The message is the whole of stderr, one line after the fixed
    // prefix, and out stays empty, so each of these checks fails before any image is read or
    // written.
    for (const auto& c : cases) {
        const test::ProgramRun run = batch(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err, "skyloom-batch: error: " + c.message + "\n");
        EXPECT_EQ(dir_entries(n.out), Names{});
    }
}

TEST(ManyFiles, TheThreadCountChangesNoByte) {
    Night n;
    const std::string big = n.dir.file("big.fits");
    // A larger image than the fixture's, so the higher thread counts have more work to divide.
    skyloom::write_fits(big, test::star_field(700, 900, 9));
    std::string first;
    for (const char* threads : {"1", "2", "5", "16"}) {
        const std::string out = n.dir.file(std::string("t") + threads + ".fits");
        // Background removal is switched on, with a factor, on top of the settings file, so that
        // step runs as well.
        const test::ProgramRun run = batch({"--settings", n.settings, "--background", "on", "--background-factor", "0.6",
                                            "--threads", threads, big, out});
        ASSERT_EQ(run.status, 0) << run.err;
        // The one-thread output becomes the reference; each later count must give identical bytes.
        if (first.empty()) first = read_bytes(out);
        EXPECT_TRUE(read_bytes(out) == first) << threads;
    }
}

TEST(ManyFiles, ShardsShareOneManifestLineByLine) {
    Night n;
    const std::string manifest = n.dir.file("shared.jsonl");
    std::string script;
    // Six processes start in the background at once. Each writes the same three inputs to its own
    // folder, so only the manifest is shared.
    for (int k = 0; k < 6; ++k) {
        const std::string out = n.dir.file("out" + std::to_string(k));
        std::filesystem::create_directory(out);
        script += std::string(SKYLOOM_BATCH_EXE) + " --manifest " + sh_quoted(manifest) + " --output-dir " + sh_quoted(out) +
                  " --format tif " + sh_quoted(n.a) + " " + sh_quoted(n.b) + " " + sh_quoted(n.c) + " 2>/dev/null & ";
    }
    // wait holds the shell until every background run has ended, so the manifest is complete when
    // it is read.
    const test::ProgramRun run = shell(script + "wait");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> m = lines(read_bytes(manifest));
    // Six runs of three files give 18 lines. Each must be one whole record, so appends from
    // different processes never mix within a line.
    EXPECT_EQ(m.size(), 18u);
    for (const std::string& line : m)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"input":.*"status":"ok".*"sha256":"[0-9a-f]{64}"\})"))) << line;
}

// Starts the tool without waiting for it.
pid_t start(const Args& args) {
    // strings owns the text and argv points into it, so strings must not change before posix_spawn
    // returns.
    std::vector<std::string> strings{SKYLOOM_BATCH_EXE};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : strings) argv.push_back(a.data());
    // posix_spawn needs a null-terminated argument array.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to /dev/null, so its messages stay out of the test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Returns at once; the caller polls and reaps the child itself with waitpid.
    const int spawned = posix_spawn(&pid, SKYLOOM_BATCH_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return pid;
}

// Any entry whose name starts with a dot is taken as the tool's temporary output.
bool has_hidden_entry(const std::string& dir) {
    for (const std::string& name : dir_entries(dir))
        if (name[0] == '.') return true;
    return false;
}

TEST(ManyFiles, AStopRemovesTheTemporaryAndKeepsTheTarget) {
    TempDir dir;
    const std::string input = dir.file("large.fits");
    skyloom::write_fits(input, test::star_field(1500, 2000, 4));
    // A TIFF and a FITS target, each stopped by each of three signals, every pair in its own
    // folder.
    for (const std::string ext : {".tif", ".fits"}) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " " + ext);
            const std::string out_dir = dir.file("out" + std::to_string(sig) + ext);
            std::filesystem::create_directory(out_dir);
            const std::string target = out_dir + "/large" + ext;
            // Known earlier content lets the test check that a stop leaves the previous result
            // untouched.
            test::write_bytes(target, "the earlier result");
            const pid_t pid = start({"--threads", "1", input, target});
            // Stopped while the temporary is there: during the write.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool seen = false;
            // Polls every 200 µs for up to a minute. If the child exits first, the loop ends with
            // seen false and the assert below fails.
            while (!(seen = has_hidden_entry(out_dir)) && std::chrono::steady_clock::now() < give_up) {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_TRUE(seen) << "the temporary never appeared";
            ASSERT_EQ(kill(pid, sig), 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // WIFEXITED shows the tool caught the signal and exited by itself. The status 128 plus
            // the signal number follows the shell convention: SIGTERM, 15 on Linux, gives 143.
            ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal itself";
            EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
            // Only the target remains: the temporary was removed and never renamed over the
            // target.
            EXPECT_EQ(dir_entries(out_dir), Names{"large" + ext});
            EXPECT_EQ(read_bytes(target), "the earlier result");
        }
    }
}

TEST(ManyFiles, ASignalStartedIgnoredStaysIgnored) {
    TempDir dir;
    const std::string input = dir.file("in.png"), fifo = dir.file("list");
    ASSERT_TRUE(write_image_file(input, test::star_field(30, 40, 2)).written);
    // As nohup starts it: SIGHUP ignored. The signal comes once the program
    // waits for its list (its stop thread is up) and the list after it.
    const test::ProgramRun run = shell("trap '' HUP; mkfifo " + sh_quoted(fifo) + "; " + SKYLOOM_BATCH_EXE +
                                       " --files-from " + sh_quoted(fifo) + " --output-dir " + sh_quoted(dir.path()) +
                                       " --format tif & n=0; until [ $(ls /proc/$!/task | wc -l) -ge 2 ] || [ $n -ge 3000 ];"
                                       " do sleep 0.01; n=$((n+1)); done; kill -HUP $!; echo " + sh_quoted(input) + " > " +
                                       sh_quoted(fifo) + "; wait $!");
    // Exit 0 and the output file show that the ignored HUP did not stop the run.
    EXPECT_EQ(run.status, 0) << run.err;
    // The output folder is the temporary folder itself, so in.tif lands next to in.png.
    EXPECT_TRUE(std::filesystem::exists(dir.file("in.tif")));
}

}  // namespace
}  // namespace skyloom
