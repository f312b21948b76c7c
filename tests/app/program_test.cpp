// The skyloom program as a user starts it from a shell: its command line, run
// as a separate process in the X server of the tests, with the window probe
// (window_probe.cpp) reporting what the window shows once the event loop runs.
#include <support/fixtures.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace skyloom {
namespace {

enum class Window { none, empty, image };

struct Case {
    const char* name;
    std::vector<std::string> args;  // "{png}", "{fits}", "{missing}" and so on stand for the fixture's paths
    int status;
    const char* out;  // a regular expression for all of standard output
    const char* err;  // the same for standard error
    Window window;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Program : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        cv::Mat u16;
        test::star_field(90, 120).convertTo(u16, CV_16U, 65535.0);
        ASSERT_TRUE(cv::imwrite(paths_["{png}"], u16));
        std::filesystem::copy_file(paths_["{png}"], paths_["{dash-png}"]);
        const long cols = 40, rows = 30;
        std::vector<double> raw(static_cast<std::size_t>(cols * rows * 3));
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<double>(i % 97) / 97.0;
        test::write_fits(paths_["{fits}"], -32, {cols, rows, 3}, raw);
        test::write_bytes(paths_["{settings}"], "saturation = on\nsaturation-factor = 1.40\n");
        test::write_bytes(paths_["{bad-settings}"], "saturation = on\n\nsaturation-factor = 2.5\n");
        // Qt warns on standard error about a missing or open runtime directory.
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        setenv("QT_PLUGIN_PATH", SKYLOOM_PROBE_PLUGINS, 1);
        setenv("QT_QPA_GENERIC_PLUGINS", "skyloomprobe", 1);
        setenv("SKYLOOM_PROBE_REPORT", report_.c_str(), 1);
    }

    std::string path(const std::string& arg) const {
        const auto it = paths_.find(arg);
        return it == paths_.end() ? arg : it->second;
    }

    test::TempDir dir_, runtime_;
    std::string report_ = dir_.file("report");
    std::map<std::string, std::string> paths_{{"{png}", dir_.file("field.png")},
                                              {"{fits}", dir_.file("field.fits")},
                                              {"{missing}", dir_.file("absent.fits")},
                                              {"{missing-png}", dir_.file("absent.png")},
                                              {"{dash-png}", dir_.file("-field.png")},
                                              {"{settings}", dir_.file("night.txt")},
                                              {"{bad-settings}", dir_.file("bad.txt")},
                                              {"{dir}", dir_.path().string()}};
};

TEST_P(Program, CommandLine) {
    const Case& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(path(a));
    const test::ProgramRun run = test::run_program(SKYLOOM_EXE, args);

    EXPECT_EQ(run.status, c.status);
    // A failed load names the file in its one line.
    std::string err_pattern = c.err;
    for (const auto& [key, value] : paths_)
        for (std::size_t at; (at = err_pattern.find(key)) != std::string::npos;)
            err_pattern.replace(at, key.size(), std::regex_replace(value, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(err_pattern))) << run.err;

    const bool reported = std::filesystem::exists(report_);
    const std::string report = reported ? test::read_bytes(report_) : "";
    switch (c.window) {
    case Window::none: EXPECT_FALSE(reported) << report; break;
    case Window::empty: EXPECT_EQ(report, "window Orrin - Skyloom (SKLM) pixmap no\n"); break;
    case Window::image: EXPECT_EQ(report, "window Orrin - Skyloom (SKLM) pixmap yes\n"); break;
    }
}

// From a shell with no display (ssh, a console, a build job): help and
// version still print; a window is never opened where nobody can see it.
TEST_F(Program, WithoutADisplayOnlyTextIsGiven) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string platform = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    struct Headless {
        std::vector<std::string> args;
        bool prints;  // the version or the help, with status 0
    };
    for (const Headless& h : std::vector<Headless>{{{"--version"}, true},
                                                   {{"--help"}, true},
                                                   {{path("{png}")}, false},
                                                   {{"-qwindowtitle", "--version", path("{png}")}, false}}) {
        SCOPED_TRACE(h.args.front());
        const test::ProgramRun run = test::run_program(SKYLOOM_EXE, h.args);
        if (h.prints) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.starts_with("skyloom " SKYLOOM_EXPECTED_VERSION "\n") || run.out.starts_with("Usage:"))
                << run.out;
        } else {
            EXPECT_NE(run.status, 0);
        }
        EXPECT_FALSE(std::filesystem::exists(report_));
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

const char* const version_line = "skyloom " SKYLOOM_EXPECTED_VERSION "\n";
const char* const usage_line = R"(skyloom: error: .+ \(see skyloom --help\)\n)";

INSTANTIATE_TEST_SUITE_P(
    Skyloom, Program,
    ::testing::Values(
        Case{"Version", {"--version"}, 0, version_line, "", Window::none},
        Case{"Help", {"--help"}, 0, R"(Usage: \S*skyloom \[options\] \[file\]\n[^]*--version[^]*file[^]*)", "",
             Window::none},
        Case{"Fits", {"{fits}"}, 0, "", "", Window::image},
        Case{"Png", {"{png}"}, 0, "", "", Window::image},
        Case{"QtOptionsStillWork", {"-style", "fusion", "-qwindowtitle", "x", "{png}"}, 0, "", "", Window::image},
        Case{"MissingFitsFile", {"{missing}"}, 0, "", R"(skyloom: load_image: {missing}: .+\n)", Window::empty},
        Case{"FileAfterEndOfOptions", {"--", "{dash-png}"}, 0, "", "", Window::image},
        // A raster file the decoder gives no image for is said too; OpenCV's
        // decoder may warn on its own before that line.
        Case{"MissingRasterFile", {"{missing-png}"}, 0, "",
             R"((\[ WARN:[^\n]*\n)*skyloom: load_image: {missing-png}: .+\n)", Window::empty},
        Case{"Directory", {"{dir}"}, 0, "", R"(skyloom: load_image: {dir}: .+\n)", Window::empty},
        Case{"TwoFiles", {"{png}", "{fits}"}, 2, "", R"(skyloom: error: more than one file given \(see skyloom --help\)\n)",
             Window::none},
        Case{"UnknownOption", {"--bogus", "{png}"}, 2, "", R"(skyloom: error: Unknown option 'bogus'\. \(see skyloom --help\)\n)",
             Window::none},
        Case{"Settings", {"--settings", "{settings}", "{png}"}, 0, "", "", Window::image},
        Case{"SettingsWithoutAnImage", {"--settings", "{settings}"}, 0, "", "", Window::empty},
        Case{"BadSettings", {"--settings", "{bad-settings}", "{png}"}, 2, "",
             R"(skyloom: error: {bad-settings}:3: saturation-factor: "2\.5" is out of range \(0\.00 to 2\.00\) \(see skyloom --help\)\n)",
             Window::none},
        Case{"MissingSettings", {"--settings", "{missing}"}, 2, "",
             R"(skyloom: error: {missing}: cannot read: No such file or directory \(see skyloom --help\)\n)", Window::none},
        Case{"VersionAfterABadOption", {"-x", "--version"}, 2, "", usage_line, Window::none}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skyloom
