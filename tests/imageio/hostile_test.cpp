/*
 * Tests the image loader against hostile and malformed files and against the memory the process
 * may use. The Hostile fixture sets the hostile pixel limit before each of its tests and resets it
 * after. outcome_of turns each load into loads, silent or fails, and expect_as_tabled compares
 * that with the table the support fixtures write. Several tests run their body in a child process
 * through death tests and cap its address space or resource limits there, reporting only by exit
 * code, so the parent's limits stay as they were. The cgroup tests build a fake root tree in a
 * temporary folder and read the limit from it.
 */
#include <imageio/load.hpp>
#include <imageio/raster_header.hpp>

#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#ifndef SKYLOOM_REGRESS_DIR
#error "SKYLOOM_REGRESS_DIR must name tests/data/regress"
#endif

namespace skyloom {
namespace {

// Reads the whole file into memory and peeks at its header there without decoding it; an empty
// optional means the peek found no size.
std::optional<RasterHeader> header_of(const std::string& path) {
    const std::string bytes = test::read_bytes(path);
    return read_raster_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

using test::HostileFile;
using test::Outcome;
using test::TempDir;

// Each test in this fixture runs under the hostile pixel limit; TearDown sets the limit back to 0
// so later tests don't keep the hostile one.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override { set_image_pixel_limit(test::hostile_pixel_limit); }
    void TearDown() override { set_image_pixel_limit(0); }
};

// Loaded images are well formed: three float channels, samples in 0-1 or NaN.
void expect_sound_image(const WorkingImage& img) {
    // An ASSERT in this void helper returns only from the helper; outcome_of still reports loads,
    // but the test is already marked failed and a bad image is reported once, not once per pixel.
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(img.type(), CV_32FC3);
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        // The type check above guarantees three float channels, so each row holds cols * 3 floats.
        for (int i = 0; i < img.cols * 3; ++i)
            ASSERT_TRUE(std::isnan(p[i]) || (p[i] >= 0.0f && p[i] <= 1.0f)) << r << "," << i << ": " << p[i];
    }
}

// What loading path does, as a table outcome plus the failure's message.
std::pair<Outcome, std::string> outcome_of(const std::string& path) {
    // An empty optional, meaning no decoder took the file, counts as silent; a LoadError counts as
    // fails and keeps its text; a returned image must also pass the soundness check. Other
    // exception types are not caught and end the test.
    try {
        const std::optional<WorkingImage> img = read_image_file(path);
        if (!img) return {Outcome::silent, {}};
        expect_sound_image(*img);
        return {Outcome::loads, {}};
    } catch (const LoadError& e) {
        return {Outcome::fails, e.what()};
    }
}

void expect_as_tabled(const HostileFile& f) {
    SCOPED_TRACE(f.name);
    const auto [outcome, message] = outcome_of(f.path);
    // Both outcomes are compared as ints so a mismatch prints readable numbers, and the message
    // shows why the load failed.
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(f.outcome)) << message;
    // A failure message must be a single line, begin with the user's own path, contain the table's
    // cause, and not show a descriptor name under /proc in place of the file's name.
    if (outcome == Outcome::fails) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(message.rfind(f.path, 0), 0u) << message;
        EXPECT_NE(message.find(f.cause), std::string::npos) << message;
        EXPECT_EQ(message.find("/proc/self/fd"), std::string::npos) << message;
    }
}

TEST_F(Hostile, EachFileLoadsEndsSilentlyOrFailsWithItsCause) {
    TempDir dir;
    const std::vector<HostileFile> files = test::write_hostile_files(dir);
    // Standard error is captured for the whole loop so that warnings the decoders print can be
    // checked once the loop ends.
    test::StderrCapture err;
    for (const HostileFile& f : files) expect_as_tabled(f);
    // The libraries' own warnings, where they give any, do not name a
    // descriptor's /proc name for the user's file.
    EXPECT_EQ(err.text().find("/proc/self/fd"), std::string::npos) << err.text();
}

// Run in a child process whose address space is capped: no file of the
// table, all small, may cost more than a few hundred MB on its way to its
// outcome (a decoder allocating what a header claims would fail here).
[[noreturn]] void table_within(std::uint64_t extra) {
    // The child sets its pixel limit and writes its files before the cap is applied, so the
    // fixture's own work is not charged to the budget.
    set_image_pixel_limit(test::hostile_pixel_limit);
    TempDir dir;
    const std::vector<HostileFile> files = test::write_hostile_files(dir);
    // Exit code 10 marks a cap that could not be set, which keeps it apart from 1, the code for
    // wrong outcomes.
    if (!test::cap_address_space(extra)) std::_Exit(10);
    int wrong = 0;
    for (const HostileFile& f : files) {
        const auto [outcome, message] = outcome_of(f.path);
        // Only the outcome and the cause are checked here; each mismatch goes to standard error so
        // the death test output names the file that went wrong.
        if (outcome != f.outcome || message.find(f.cause) == std::string::npos) {
            std::fprintf(stderr, "%s: %s\n", f.name.c_str(), message.c_str());
            ++wrong;
        }
    }
    // _Exit ends the child at once, without destructors or gtest teardown, so the parent sees
    // nothing but the exit code.
    std::_Exit(wrong == 0 ? 0 : 1);
}

TEST(HostileMemory, EachFileStaysWithinAFewHundredMegabytes) {
    if (test::address_sanitized()) GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // running process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 400u << 20 is 400 MiB, passed as the extra room for the cap.
    EXPECT_EXIT(table_within(400u << 20), ::testing::ExitedWithCode(0), "");
}

// Inputs that once crashed the loader (tests/data/regress).
TEST_F(Hostile, RegressionInputsStayFixed) {
    const std::filesystem::path regress = SKYLOOM_REGRESS_DIR;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(regress)) {
        // Markdown notes in the folder are not inputs.
        if (entry.path().extension() == ".md") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        // Regression inputs have no tabled outcome: any result passes if the image is sound or the
        // error is one line, and only a crash or another exception type fails the test.
        try {
            const std::optional<WorkingImage> img = read_image_file(entry.path().string());
            if (img) expect_sound_image(*img);
        } catch (const LoadError& e) {
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
    // Keeps an empty or wrong folder from passing without checking anything.
    EXPECT_GT(seen, 0);
}

TEST_F(Hostile, PixelLimitIsCheckedBeforeDecoding) {
    TempDir dir;
    const cv::Mat img(10, 10, CV_8UC3, cv::Scalar::all(100));
    // One 10 by 10 image in each format, 100 pixels in all.
    test::write_fits(dir.file("a.fits"), 8, {10, 10}, std::vector<double>(100, 3));
    for (const char* ext : {".png", ".jpg", ".tif", ".bmp"}) ASSERT_TRUE(cv::imwrite(dir.file(std::string("a") + ext), img));
    for (const char* name : {"a.fits", "a.png", "a.jpg", "a.tif", "a.bmp"}) {
        SCOPED_TRACE(name);
        // The limit is inclusive: exactly 100 pixels loads, and 99 must be refused with LoadError
        // for every format, FITS included.
        set_image_pixel_limit(100);
        EXPECT_TRUE(read_image_file(dir.file(name)));
        set_image_pixel_limit(99);
        EXPECT_THROW(read_image_file(dir.file(name)), LoadError);
    }
}

// The header peek must find the size the decoder will use, also where the
// decoder skips stray bytes or several segments come first.
TEST(RasterHeader, PeekAgreesWithTheDecoder) {
    TempDir dir;
    const cv::Mat colour(23, 37, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat grey16(17, 5, CV_16UC1, cv::Scalar(999));
    struct Case {
        const char* name;
        const cv::Mat& img;
        std::vector<int> params;
    };
    // The cases cover 8-bit colour and 16-bit grey PNG and TIFF, baseline and progressive JPEG,
    // and a TIFF with compression set to 1; each is written by OpenCV and then peeked.
    const Case cases[] = {{"a.png", colour, {}},
                          {"b.png", grey16, {}},
                          {"a.jpg", colour, {}},
                          {"p.jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
                          {"a.tif", colour, {}},
                          {"b.tif", grey16, {}},
                          {"c.tif", colour, {cv::IMWRITE_TIFF_COMPRESSION, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(cv::imwrite(path, c.img, c.params));
        const auto size = header_of(path);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->cols, static_cast<std::uint64_t>(c.img.cols));
        EXPECT_EQ(size->rows, static_cast<std::uint64_t>(c.img.rows));
    }

    // Junk between the segments and a comment before the frame.
    std::string jpg = test::read_bytes(dir.file("a.jpg"));
    const std::string extra = std::string("\x12\x34\xFF\xFF\xFF\xFE\x00\x05" "abc" "\x00\x00", 13);
    // The assertion makes sure bytes 4 and 5 hold the big-endian length of the file's first
    // segment.
    ASSERT_EQ(jpg.substr(0, 4), "\xFF\xD8\xFF\xE0");
    // The junk goes right after that first segment, because its length counts from byte 4: with a
    // length of 16 the insertion lands at offset 20.
    jpg.insert(4 + (static_cast<unsigned char>(jpg[4]) << 8 | static_cast<unsigned char>(jpg[5])), extra);
    test::write_bytes(dir.file("junk.jpg"), jpg);
    // The decoder's own size is the reference, so the peek must agree with what OpenCV reads in
    // spite of the junk.
    const cv::Mat decoded = cv::imread(dir.file("junk.jpg"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty());
    const auto size = header_of(dir.file("junk.jpg"));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->cols, static_cast<std::uint64_t>(decoded.cols));
    EXPECT_EQ(size->rows, static_cast<std::uint64_t>(decoded.rows));

    // Big-endian TIFF, written by hand: width 7 as SHORT, height 3 as LONG,
    // and nothing else. libtiff, and so the decoder, reads no image without
    // strips: no header, and nothing decoded.
    std::string mm("MM\0*\0\0\0\x08\0\x02"
                   "\x01\x00\0\x03\0\0\0\x01\0\x07\0\0"
                   "\x01\x01\0\x04\0\0\0\x01\0\0\0\x03",
                   34);
    test::write_bytes(dir.file("mm.tif"), mm);
    // The peek and OpenCV's decoder must agree on refusing this file.
    EXPECT_FALSE(header_of(dir.file("mm.tif")));
    EXPECT_TRUE(cv::imread(dir.file("mm.tif"), cv::IMREAD_UNCHANGED).empty());
}

// ---- the memory this process may use

// A root folder standing for "/": /proc/self/cgroup, /proc/self/mountinfo
// and cgroup files, each given as path and text.
using Tree = std::vector<std::pair<std::string, std::string>>;

// Writes each given file under a fresh temporary root, creating its folders, then asks
// cgroup_memory_limit to read that root as if it were "/". The TempDir is removed on return, after
// the limit has been read.
std::optional<std::uint64_t> cgroup_limit_of(const Tree& files) {
    TempDir root;
    for (const auto& [path, text] : files) {
        const std::filesystem::path p = root.path() / path;
        std::filesystem::create_directories(p.parent_path());
        test::write_bytes(p.string(), text);
    }
    return cgroup_memory_limit(root.path());
}

// A cgroup2 line of mountinfo, mounted at /sys/fs/cgroup with root "/".
const std::string v2_mount = "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string v1_memory_mount = "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

TEST(MemoryLimit, CgroupLimitsAreReadForTheProcessesOwnCgroupAndItsAncestors) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    struct Case {
        const char* name;
        Tree files;
        std::optional<std::uint64_t> limit;
    };
    // The process's v2 cgroup folder under the mount, shared by the first three cases.
    const std::string job = "sys/fs/cgroup/slurm/job_7/";
    // Traced through the cases, the result is the smallest limit among the process's cgroup folder
    // and its ancestors. A job at "max" under 536870912 gives gib / 2, and in v1 the 268435456 of
    // "a b" beats its parent's far larger value. "max" everywhere or no files give no limit. The
    // mount's root is stripped from the cgroup path, so "/docker/abc" mounted from itself reads
    // the mount's own file, 805306368 = 3 / 4 GiB.
    const Case cases[] = {
        {"v2, the job's own limit",
         {{"proc/self/cgroup", "0::/slurm/job_7\n"}, {"proc/self/mountinfo", v2_mount},
          {job + "memory.max", "1073741824\n"}, {"sys/fs/cgroup/slurm/memory.max", "max\n"}},
         gib},
        {"v2, a smaller limit above the job",
         {{"proc/self/cgroup", "0::/slurm/job_7\n"}, {"proc/self/mountinfo", v2_mount}, {job + "memory.max", "max\n"},
          {"sys/fs/cgroup/slurm/memory.max", "536870912\n"}},
         gib / 2},
        {"v2, max everywhere",
         {{"proc/self/cgroup", "0::/slurm/job_7\n"}, {"proc/self/mountinfo", v2_mount}, {job + "memory.max", "max\n"}},
         std::nullopt},
        {"v2 in a cgroup namespace: the mount is the process's cgroup",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", v2_mount}, {"sys/fs/cgroup/memory.max", "2147483648\n"}},
         2 * gib},
        {"v1, memory among other controllers",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/batch/a b\n0::/\n"},
          {"proc/self/mountinfo", "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n" + v2_mount},
          {"sys/fs/cgroup/memory/batch/a b/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "9223372036854771712\n"}},
         gib / 4},
        {"v1 mounted from the container's own cgroup",
         {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
          {"proc/self/mountinfo", "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "805306368\n"}},
         3 * gib / 4},
        {"v1 and v2 side by side, the memory controller in v1",
         {{"proc/self/cgroup", "4:memory:/x\n0::/\n"},
          {"proc/self/mountinfo",
           v1_memory_mount + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1073741824\n"}},
         gib},
        {"a mount point with a space, escaped",
         {{"proc/self/cgroup", "0::/j\n"}, {"proc/self/mountinfo", "30 22 0:26 / /cg\\040root rw - cgroup2 none rw\n"},
          {"cg root/j/memory.max", "1048576\n"}},
         std::uint64_t{1} << 20},
        {"a cgroup outside the namespace's view: only the mount's own folder",
         {{"proc/self/cgroup", "0::/../other\n"}, {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/memory.max", "4194304\n"}, {"sys/fs/other/memory.max", "1\n"}},
         std::uint64_t{4} << 20},
        {"no mountinfo: the usual places",
         {{"proc/self/cgroup", "0::/j\n"}, {"sys/fs/cgroup/j/memory.max", "3221225472\n"}},
         3 * gib},
        {"no cgroup at all", {}, std::nullopt},
    };
    // Each case's name is printed when its limit differs.
    for (const Case& c : cases) EXPECT_EQ(cgroup_limit_of(c.files), c.limit) << c.name;
}

// In a child process: the smallest limit names itself in the refusal.
[[noreturn]] void refuse_under(int resource, const char* named) {
    // The child checks its preconditions first: usable memory must be known and at least 1 GiB,
    // and setting the limit must succeed, or it exits 10.
    const MemoryLimit before = usable_memory();
    rlimit cap{};
    getrlimit(resource, &cap);
    // Only the soft limit is lowered, to 1 GiB = 1073741824 bytes; the hard limit stays as read.
    cap.rlim_cur = 1u << 30;
    if (!before.known || before.bytes < (1u << 30) || setrlimit(resource, &cap) != 0) std::_Exit(10);
    const MemoryLimit m = usable_memory();
    // With the cap now the smallest limit, usable memory must fall below 1 GiB and describe itself
    // by the given name followed by "1.0 GiB".
    if (m.bytes >= (1u << 30) || m.what != std::string(named) + " 1.0 GiB") std::_Exit(11);
    // The pixel limit must be the usable bytes divided by 192: at 1 GiB that is 1073741824 / 192 =
    // 5592405 pixels, so the 3000 by 3000 = 9000000 pixels below must be refused.
    if (image_pixel_limit() != m.bytes / (16 * 12)) std::_Exit(12);
    try {
        check_pixel_limit("big.png", 3000, 3000);
    } catch (const LoadError& e) {
        const std::string text = e.what();
        // Exit 0 only if the refusal names the limit in parentheses and stays on one line, 13
        // otherwise; 14 below means nothing was thrown.
        std::_Exit(text.find("(" + std::string(named) + " 1.0 GiB)") != std::string::npos && text.find('\n') == std::string::npos
                       ? 0
                       : 13);
    }
    std::_Exit(14);
}

TEST(MemoryLimit, ResourceLimitsBoundTheImageSize) {
    if (test::address_sanitized()) GTEST_SKIP() << "the address sanitizer cannot run under an address-space cap";
    if (usable_memory().bytes < (1u << 30)) GTEST_SKIP() << "this host allows less than the 1 GiB cap";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each limit runs in a child of its own, so the address-space cap does not carry over into the
    // data-size run.
    EXPECT_EXIT(refuse_under(RLIMIT_AS, "address-space limit"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(refuse_under(RLIMIT_DATA, "data-size limit"), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: with the address space capped, loading an image
// that does not fit must throw, and the next small image must still load.
[[noreturn]] void load_beyond_the_address_space(const std::string& big, const std::string& small) {
    // A pixel limit of 2^40 lets the big image past the pixel check, so only an allocation under
    // the 256 MiB cap can stop it.
    set_image_pixel_limit(std::size_t{1} << 40);
    if (!test::cap_address_space(256u << 20)) std::_Exit(10);
    // A bad_alloc or an OpenCV exception both count. Returning normally exits 11, and any other
    // exception escapes and ends the child with a status other than 0.
    try {
        read_image_file(big);
        std::_Exit(11);
    } catch (const std::bad_alloc&) {
    } catch (const cv::Exception&) {
    }
    // The small 4 by 4 image must still load after the failed allocation, which shows that the
    // failure left the loader usable.
    const auto img = read_image_file(small);
    std::_Exit(img && img->rows == 4 ? 0 : 12);
}

TEST(HostileMemory, ImageBeyondTheAddressSpaceThrowsAndLoadingGoesOn) {
    if (test::address_sanitized()) GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    // 200 million 8-bit samples: within the file, 800 MB as float, 2.4 GB as an image.
    const std::string big = dir.file("big.fits");
    // Only the header is written: 20000 by 10000 samples at 8 bits.
    test::write_raw_fits(big, test::fits_header(8, {20000, 10000}));
    // The header block takes 2880 bytes; the file grows to 2880 + 200000000 bytes of zeros, so the
    // data is complete and only memory can stop the load.
    std::filesystem::resize_file(big, 2880 + 20000ull * 10000ull);
    const std::string small = dir.file("small.fits");
    test::write_fits(small, 8, {4, 4}, std::vector<double>(16, 1));
    EXPECT_EXIT(load_beyond_the_address_space(big, small), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skyloom
