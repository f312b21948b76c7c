/*
 * Checks that the batch tool and the window produce the same bytes for the same adjustments. Each
 * entry of `cases` sets controls through their widgets and also lists the equivalent command-line
 * options. The first test loads an input, applies once, saves, then parses the options and runs
 * the batch executable on them. The second test exports settings from a tuned window with
 * Ctrl+Shift+E, imports them into a fresh window with Ctrl+Shift+I, and passes the file to the
 * tool with `--settings`. The third checks that a failed import leaves every control as it was.
 */
#include "window_support.hpp"

#include <cli/options.hpp>
#include <imageio/save.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace skyloom {
namespace {

using test::read_bytes;

// Each control away from its start-up state in at least one case, set through
// its widget as a user would; the tool gets the same values as options.
struct Case {
    const char* input;   // a file of the fixture folder
    const char* output;  // the extension decides the format
    // Passed unchanged to both the parser and the program; both the "--opt value" and
    // "--opt=value" forms appear, and band words in mixed case, so the parser's handling of each
    // is covered.
    std::vector<std::string> options;
    // Must produce the same settings as `options`; it starts from a window in its start-up state.
    std::function<void(SKLM&)> set_controls;
};

// Slider positions are hundredths of the option's value, so curve 135 reads as 1.35, saturation 29
// as 0.29, and background 100 as 1.
const Case cases[] = {
    {"field.png", "adjusted.tif",
     {"--desaturate-stars", "on", "--band", "low", "--cyan-red", "12", "--magenta-green", "-8", "--yellow-blue", "20",
      "--curve-target", "L", "--curve-factor", "1.35", "--saturation", "on", "--saturation-factor", "1.40", "--background",
      "on", "--background-factor", "0.30"},
     [](SKLM& w) {
         // desat_stars starts unchecked, so one click gives "--desaturate-stars on"; enable_sat
         // and enable_bg likewise start off.
         w.desat_stars->click();
         w.rb_low->click();
         w.r_slider->setValue(12);
         w.g_slider->setValue(-8);
         w.b_slider->setValue(20);
         w.cb_lum->click();
         w.curve_slider->setValue(135);
         w.enable_sat->click();
         w.sat_slider->setValue(140);
         w.enable_bg->click();
         w.bg_slider->setValue(30);
     }},
    {"cube.fits", "adjusted.fits",
     {"--star-protection=off", "--curve=off", "--band=Mid-High", "--cyan-red=-30", "--yellow-blue=15", "--saturation=on",
      "--saturation-factor=0.29", "--background=on", "--background-factor=1"},
     [](SKLM& w) {
         // star_protect and enable_curve start checked, so these clicks give the "off" options of
         // this case.
         w.star_protect->click();
         w.enable_curve->click();
         w.rb_midhigh->click();
         w.r_slider->setValue(-30);
         w.b_slider->setValue(15);
         w.enable_sat->click();
         w.sat_slider->setValue(29);
         w.enable_bg->click();
         w.bg_slider->setValue(100);
     }},
    {"field.tif", "adjusted.fits",
     {"--color", "off", "--band", "low-mid", "--curve-target", "b", "--curve-factor", "0.55", "--desaturate-stars", "on"},
     [](SKLM& w) {
         // enable_color starts checked; one click matches "--color off".
         w.enable_color->click();
         w.rb_lowmid->click();
         w.cb_b->click();
         w.curve_slider->setValue(55);
         w.desat_stars->click();
     }},
    {"cube.fits", "adjusted.png",
     {"--band", "high", "--curve-target", "R", "--curve-factor", "1.5", "--magenta-green", "50"},
     [](SKLM& w) {
         w.rb_high->click();
         w.cb_r->click();
         w.curve_slider->setValue(150);
         w.g_slider->setValue(50);
     }},
    {"field.png", "adjusted.tif", {"--band=mid-high", "--curve-target=g", "--curve-factor=0.57"},
     [](SKLM& w) {
         // Only band and curve change; colour, saturation and background stay at their start-up
         // values.
         w.rb_midhigh->click();
         w.cb_g->click();
         w.curve_slider->setValue(57);
     }},
};

TEST(BatchEquivalence, TheToolWritesWhatTheWindowSavesAfterOneApply) {
    test::PngFixture fx;
    // The cases also read field.png, which this test does not write.
    ASSERT_TRUE(write_image_file(fx.dir.file("field.tif"), test::star_field(70, 90, 7)).written);
    write_fits(fx.dir.file("cube.fits"), test::star_field(60, 80, 8));

    for (const Case& c : cases) {
        const std::string input = fx.dir.file(c.input);
        // The trace names input, output and first option, so a failure points at its case.
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output + " " + c.options.front());

        // A fresh window for each case, so controls set by one case cannot carry into the next.
        auto w = test::shown_window();
        w->load_from_path(QString::fromStdString(input));
        ASSERT_FALSE(w->original_image.empty());
        // Controls are set after loading, then Apply is clicked exactly once before saving.
        c.set_controls(*w);
        w->apply_btn->click();
        const std::string saved = fx.dir.file(std::string("window-") + c.output);
        w->save_to_path(QString::fromStdString(saved));

        const std::string written = fx.dir.file(std::string("tool-") + c.output);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {input, written});
        const cli::ParseResult parsed = cli::parse_command_line(args);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        // Comparing the parsed settings first separates a mapping mismatch from a difference in
        // the written file.
        EXPECT_EQ(parsed.command.settings, w->read_settings());  // every option reaches its control's field

        const test::ProgramRun run = test::run_program(SKYLOOM_BATCH_EXE, args);
        ASSERT_EQ(run.status, 0) << run.err;

        const std::string window_bytes = read_bytes(saved);
        ASSERT_FALSE(window_bytes.empty());
        // EXPECT_TRUE on == keeps a mismatch from printing both files' bytes.
        EXPECT_TRUE(read_bytes(written) == window_bytes);
        // The adjustment did something, so the comparison means something.
        const std::string unadjusted = fx.dir.file(std::string("loaded-") + c.output);
        ASSERT_TRUE(write_image_file(unadjusted, w->original_image).written);
        // The unadjusted image, saved in the same format, must differ; otherwise settings with no
        // effect would make the equality above pass trivially.
        EXPECT_FALSE(read_bytes(unadjusted) == window_bytes);
    }
}

// Counts the pipeline's runs by the curve stage's reports.
struct CountingWindow : SKLM {
    int curve_runs = 0;
    void report(Stage stage, double factor) override {
        // The bool comparison adds 1 for a curve report and 0 for any other stage.
        curve_runs += stage == Stage::curve;
        SKLM::report(stage, factor);
    }
};

TEST(BatchEquivalence, SettingsExportedFromTheWindowGiveTheToolTheWindowsFile) {
    test::PngFixture fx;
    write_fits(fx.dir.file("cube.fits"), test::star_field(60, 80, 8));
    ASSERT_TRUE(write_image_file(fx.dir.file("field.tif"), test::star_field(70, 90, 7)).written);

    int k = 0;
    for (const Case& c : cases) {
        const std::string input = fx.dir.file(c.input);
        const std::string settings = fx.dir.file("case" + std::to_string(++k) + ".txt");
        SCOPED_TRACE(settings);
        {
            auto tuned = test::shown_window();
            c.set_controls(*tuned);
            tuned->activateWindow();
            // The shortcut reaches the window only once it is active.
            ASSERT_TRUE(QTest::qWaitForWindowActive(tuned.get()));
            test::answer_dialog([&] { QTest::keyClick(tuned.get(), Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier); },
                                [&](QFileDialog* d) {
                                    d->selectFile(QString::fromStdString(settings));
                                    static_cast<QDialog*>(d)->accept();
                                });
        }

        CountingWindow w;
        w.show();
        w.load_from_path(QString::fromStdString(input));
        ASSERT_FALSE(w.original_image.empty());
        // Taken after loading, so the assertion below shows that the import itself changed the
        // controls.
        const ProcessingSettings before = w.read_settings();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        // Loading ran the pipeline, so the count restarts before the import.
        w.curve_runs = 0;
        test::answer_dialog([&] { QTest::keyClick(&w, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier); },
                            [&](QFileDialog* d) {
                                d->selectFile(QString::fromStdString(settings));
                                static_cast<QDialog*>(d)->accept();
                            });
        const ProcessingSettings after = w.read_settings();
        ASSERT_NE(after, before);
        // All imported controls together cause one refresh, not one per control; without the curve
        // stage there is no report to count.
        if (after.enable_curve) EXPECT_EQ(w.curve_runs, 1);  // one refresh for all the controls
        w.apply_btn->click();
        const std::string saved = fx.dir.file(std::string("window-") + c.output);
        ASSERT_TRUE(w.save_to_path(QString::fromStdString(saved)));

        // The tool's options for the same case agree with the file.
        std::vector<std::string> args = c.options;
        // "x.tif" only completes the argument list; only the parsed settings are compared here.
        args.insert(args.end(), {input, "x.tif"});
        EXPECT_EQ(cli::parse_command_line(args).command.settings, after);

        const std::string written = fx.dir.file(std::string("tool-") + c.output);
        // The tool gets the settings file alone, none of the case's options.
        const test::ProgramRun run = test::run_program(SKYLOOM_BATCH_EXE, {"--settings", settings, input, written});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_bytes(written) == read_bytes(saved));
    }
}

TEST(BatchEquivalence, ABadSettingsFileChangesNoControl) {
    test::TempDir dir;
    const std::string bad = dir.file("bad.txt");
    // The first line would be accepted on its own; the test requires that the bad second line stop
    // the import before curve-factor is set.
    test::write_bytes(bad, "curve-factor = 1.20\nsaturation-factor = 9\n");
    auto w = test::shown_window();
    const ProcessingSettings before = w->read_settings();
    EXPECT_FALSE(w->import_settings_from(QString::fromStdString(bad)));
    EXPECT_EQ(w->read_settings(), before);
    // A missing file also fails without touching any control.
    EXPECT_FALSE(w->import_settings_from(QString::fromStdString(dir.file("missing.txt"))));
    EXPECT_EQ(w->read_settings(), before);
}

}  // namespace
}  // namespace skyloom
