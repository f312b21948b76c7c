// The stretch in the window: the view through it (Ctrl+T), the committed step
// (Ctrl+Shift+T) with undo, and the FITS header a save carries, against the
// batch tool with --stretch auto.

#include "window_support.hpp"

#include <cli/options.hpp>
#include <imageio/fits_header.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <processing/controls.hpp>
#include <processing/histogram.hpp>
#include <processing/stretch.hpp>
#include <ui/overlays.hpp>
#include <ui/preview.hpp>
#include <ui/preview_view.hpp>

#include <QAction>
#include <QCheckBox>
#include <QRadioButton>
#include <QSlider>

#include <fitsio.h>

#include <cmath>

namespace skyloom {
namespace {

using test::read_bytes;

// A linear 16-bit frame (a star field cubed: a sky of a few counts in 60000)
// with an observatory's header.
void write_linear_fits(const std::string& path, int rows, int cols) {
    // The level 5 is passed to star_field here.
    const WorkingImage field = test::star_field(rows, cols, 5);
    std::vector<double> raw;
    for (int plane = 0; plane < 3; ++plane)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const double v = field.ptr<float>(r)[3 * c + 2 - plane];
                // Cubing darkens all but the bright stars; 32768 is subtracted to fit signed 16
                // bits, and BZERO 32768 adds it back on reading. For example, v 0.1 gives 160,
                // stored as -32608.
                raw.push_back(std::floor(100 + 60000 * v * v * v) - 32768);
            }
    test::FitsKeys keys;
    keys.bzero = 32768;
    test::write_fits(path, 16, {cols, rows, 3}, raw, keys);
    // cfitsio adds the header keywords in place. Each call skips its work once status is nonzero,
    // so one check at the end covers them all.
    int status = 0;
    fitsfile* f = nullptr;
    fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
    // const_cast because fits_write_key takes a non-const pointer to the value.
    fits_write_key(f, TSTRING, "OBJECT", const_cast<char*>("M51"), "target", &status);
    fits_write_key(f, TSTRING, "CTYPE1", const_cast<char*>("RA---TAN"), nullptr, &status);
    double crval = 202.4696;
    fits_write_key(f, TDOUBLE, "CRVAL1", &crval, nullptr, &status);
    fits_write_history(f, "taken on a cloudy night", &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
}

// Looks the QAction up by object name and triggers it; the ASSERT_NE ends only this helper.
void trigger(SKLM& w, const char* action) {
    auto* a = w.findChild<QAction*>(action);
    ASSERT_NE(a, nullptr) << action;
    a->trigger();
}

QImage shown(const SKLM& w) { return w.label->pixmap().toImage(); }

std::vector<std::string> history_of(const std::string& path) {
    const std::string bytes = read_bytes(path);
    std::vector<std::string> lines;
    // Walks 80-byte header cards up to the first END card; a HISTORY card's text is its last 72
    // bytes.
    for (std::size_t at = 0; at + 80 <= bytes.size() && bytes.compare(at, 8, "END     ") != 0; at += 80)
        if (bytes.compare(at, 8, "HISTORY ") == 0) lines.push_back(bytes.substr(at + 8, 72));
    // Trailing blank padding is trimmed from each line.
    for (auto& l : lines) l.erase(l.find_last_not_of(' ') + 1);
    return lines;
}

TEST(StretchWindow, TheToolWithStretchAutoWritesWhatTheWindowSavesAfterTheStretchAndOneApply) {
    test::TempDir dir;
    const std::string input = dir.file("m51.fits");
    write_linear_fits(input, 60, 80);
    for (const char* out : {"adjusted.fits", "adjusted.tif"}) {
        SCOPED_TRACE(out);
        auto w = test::shown_window();
        w->load_from_path(QString::fromStdString(input));
        ASSERT_FALSE(w->base_image.empty());
        // The parameters are taken from the loaded image before the stretch alters it, for the
        // history check below.
        const StretchParams p = stretch_params(w->base_image);
        ASSERT_TRUE(p.valid);
        trigger(*w, "stretch_action");
        // Ctrl+Shift+T commits the stretch as one undoable step.
        EXPECT_EQ(w->history.undo_steps(), 1u);
        w->r_slider->setValue(15);
        w->enable_sat->click();
        w->sat_slider->setValue(140);
        w->rb_lowmid->click();
        w->apply_btn->click();
        const std::string saved = dir.file(std::string("window-") + out);
        ASSERT_TRUE(w->save_to_path(QString::fromStdString(saved)));

        const std::string written = dir.file(std::string("tool-") + out);
        // The command-line arguments mirror the window: cyan-red 15, saturation on at 1.40, the
        // low-mid band.
        const std::vector<std::string> args = {"--stretch", "auto", "--cyan-red", "15", "--saturation", "on",
                                               "--saturation-factor", "1.40", "--band", "low-mid", input, written};
        const test::ProgramRun run = test::run_program(SKYLOOM_BATCH_EXE, args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(read_bytes(written) == read_bytes(saved));
        // Without the stretch the result differs, so the comparison means something.
        const std::string plain = dir.file(std::string("plain-") + out);
        // Dropping the first two arguments removes "--stretch auto" and keeps the rest; the output
        // path is replaced.
        std::vector<std::string> no_stretch(args.begin() + 2, args.end());
        no_stretch.back() = plain;
        ASSERT_EQ(test::run_program(SKYLOOM_BATCH_EXE, no_stretch).status, 0);
        EXPECT_FALSE(read_bytes(plain) == read_bytes(saved));

        if (std::string(out) == "adjusted.fits") {
            const std::vector<std::string> h = history_of(saved);
            // The loaded one, the program, the normalisation (2 lines), the stretch, the Apply (4 lines).
            ASSERT_EQ(h.size(), 1u + 1 + 2 + 1 + 4);
            EXPECT_EQ(h[0], "taken on a cloudy night");
            EXPECT_EQ(h[1], "Skyloom 0.1.0");
            EXPECT_EQ(h[4], stretch_description(p));
            EXPECT_EQ(h[5].substr(0, 14), "Skyloom: Apply");
            const std::string bytes = read_bytes(saved);
            EXPECT_NE(bytes.find("OBJECT  = 'M51     '"), std::string::npos);
            EXPECT_NE(bytes.find("CRVAL1  =             202.4696"), std::string::npos);
            // The original header's OBJECT and CRVAL1 cards are carried into the saved file, but
            // no BZERO card is.
            EXPECT_EQ(bytes.find("BZERO"), std::string::npos);
        }
    }
}

TEST(StretchWindow, TheViewShowsTheImageThroughTheStretchAndSavesNothingOfIt) {
    test::TempDir dir;
    const std::string input = dir.file("m51.fits");
    write_linear_fits(input, 90, 120);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(input));
    const QImage plain = shown(*w);
    auto* label = w->findChild<QLabel*>("stretch_label");
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->isVisible());
    // off.fits is saved with the view off, as the reference for the save made with it on.
    ASSERT_TRUE(w->save_to_path(QString::fromStdString(dir.file("off.fits"))));

    trigger(*w, "stretch_view_action");
    EXPECT_TRUE(w->preview->stretch_on());
    EXPECT_TRUE(label->isVisible());
    const StretchParams p = stretch_params(w->base_image);
    ASSERT_TRUE(p.valid);
    // The stretch parameters come from base_image; applying them to processed is what the label
    // must show.
    const WorkingImage seen = apply_stretch(w->processed, p);
    EXPECT_EQ(shown(*w), preview_pixmap(seen, w->label->size()).toImage());
    EXPECT_NE(shown(*w), plain);

    // A control change shows the new result through the same stretch.
    w->r_slider->setValue(20);
    // Parameters are not recomputed from the adjusted result; the same p applies.
    EXPECT_EQ(shown(*w), preview_pixmap(apply_stretch(w->processed, p), w->label->size()).toImage());
    // Show Original: the committed image, through the committed image's stretch.
    w->toggle_btn->click();
    EXPECT_EQ(shown(*w), preview_pixmap(apply_stretch(w->base_image, p), w->label->size()).toImage());
    w->toggle_btn->click();
    // At 100 %, each image pixel is the stretched sample's 8 bits.
    trigger(*w, "actual_size_action");
    const QImage zoomed = shown(*w);
    const QImage whole = preview_image(apply_stretch(w->processed, p));
    // At 100 % the shown pixmap must equal the same-size region at the top-left of the
    // full-resolution stretched image.
    EXPECT_EQ(zoomed, whole.copy(0, 0, zoomed.width(), zoomed.height()));
    trigger(*w, "fit_action");

    // Putting the control back at 0 makes the saved content match off.fits, so the equality tests
    // only the view.
    w->r_slider->setValue(0);
    ASSERT_TRUE(w->save_to_path(QString::fromStdString(dir.file("on.fits"))));
    EXPECT_TRUE(read_bytes(dir.file("on.fits")) == read_bytes(dir.file("off.fits")));

    trigger(*w, "stretch_view_action");
    EXPECT_FALSE(label->isVisible());
    // Switching the view off restores exactly the picture shown before it was on.
    EXPECT_EQ(shown(*w), plain);
}

TEST(StretchWindow, TheHistogramCountsWhatTheStretchedViewShows) {
    test::TempDir dir;
    const std::string input = dir.file("m51.fits");
    write_linear_fits(input, 90, 120);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(input));
    trigger(*w, "histogram_action");
    const HistogramView* h = w->preview->histogram();
    ASSERT_NE(h->counts(), nullptr);
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));

    trigger(*w, "stretch_view_action");
    // The coefficients come from the committed image, and every sample is mapped through
    // stretch_sample before counting.
    const StretchCoefficients k = stretch_coefficients(stretch_params(w->base_image));
    const SampleTransform f = [k](float x) { return stretch_sample(x, k); };
    EXPECT_EQ(*h->counts(), histogram_of(w->processed, f));
    // The stretched counts must differ from the plain ones, otherwise the check above proves
    // nothing.
    EXPECT_NE(*h->counts(), histogram_of(w->processed));
    w->r_slider->setValue(20);
    EXPECT_EQ(*h->counts(), histogram_of(w->processed, f));
    EXPECT_EQ(*h->outline(), histogram_of(w->base_image, f));
    // A new committed image brings its own stretch.
    w->apply_btn->click();
    // After Apply the coefficients are recomputed from the new base_image.
    const StretchCoefficients k2 = stretch_coefficients(stretch_params(w->base_image));
    EXPECT_EQ(*h->counts(), histogram_of(w->processed, [k2](float x) { return stretch_sample(x, k2); }));

    trigger(*w, "stretch_view_action");
    EXPECT_EQ(*h->counts(), histogram_of(w->processed));
}

// The steps behind the committed image as a FITS save names them.
std::vector<std::string> step_texts(const SKLM& w) {
    std::vector<std::string> texts;
    // One text per step from the loaded image up to the current one, in order.
    for (const Step* s : w.history.steps_to_current()) texts.push_back(describe(*s));
    return texts;
}

TEST(StretchWindow, TheStepIsUndoneAndRedoneWithItsHistoryLine) {
    test::TempDir dir;
    const std::string input = dir.file("m51.fits");
    write_linear_fits(input, 40, 50);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(input));
    const WorkingImage loaded = w->base_image.clone();
    trigger(*w, "stretch_view_action");
    trigger(*w, "stretch_action");
    // The stretch is now in the image, so the view shows it as it is.
    EXPECT_FALSE(w->preview->stretch_on());
    const WorkingImage stretched = apply_stretch(loaded, stretch_params(loaded));
    // A NORM_INF of 0 means the committed stretch reproduces apply_stretch exactly.
    EXPECT_EQ(cv::norm(w->base_image, stretched, cv::NORM_INF), 0.0);
    ASSERT_EQ(step_texts(*w).size(), 1u);

    trigger(*w, "undo_action");
    EXPECT_EQ(cv::norm(w->base_image, loaded, cv::NORM_INF), 0.0);
    EXPECT_TRUE(step_texts(*w).empty());
    ASSERT_TRUE(w->save_to_path(QString::fromStdString(dir.file("undone.fits"))));
    // After the undo, the saved header has only the four lines from loading: file, program and two
    // for normalisation.
    EXPECT_EQ(history_of(dir.file("undone.fits")).size(), 1u + 1 + 2);

    trigger(*w, "redo_action");
    EXPECT_EQ(cv::norm(w->base_image, stretched, cv::NORM_INF), 0.0);
    w->reset_btn->click();
    ASSERT_EQ(step_texts(*w).size(), 2u);
    // Reset is a step of its own, recorded after the stretch.
    EXPECT_EQ(step_texts(*w)[1], "Skyloom: Reset to the image as loaded");

    // Replayed from the loaded image, the stretch and an Apply after it give
    // back the images they committed.
    w->load_from_path(QString::fromStdString(input));
    EXPECT_TRUE(step_texts(*w).empty());
    trigger(*w, "stretch_action");
    w->r_slider->setValue(20);
    w->apply_btn->click();
    const WorkingImage applied = w->base_image.clone();
    for (int i = 0; i < 2; ++i) trigger(*w, "undo_action");
    EXPECT_EQ(cv::norm(w->base_image, loaded, cv::NORM_INF), 0.0);
    for (int i = 0; i < 2; ++i) trigger(*w, "redo_action");
    // Redo recomputes the images by replaying steps, and replays() counts that this happened.
    EXPECT_GT(w->history.replays(), 0u);
    EXPECT_EQ(cv::norm(w->base_image, applied, cv::NORM_INF), 0.0);
    ASSERT_EQ(step_texts(*w).size(), 2u);
    EXPECT_EQ(step_texts(*w)[0], stretch_description(stretch_params(loaded)));
    // Replaying the first step from the loaded image alone gives the stretched image.
    const WorkingImage replayed = replay(*w->history.steps_to_current()[0], loaded, loaded);
    EXPECT_EQ(cv::norm(replayed, stretched, cv::NORM_INF), 0.0);
    // Two Applies after the stretch: the second undo replays the stretch from
    // the loaded image, not from nothing.
    w->r_slider->setValue(30);
    w->apply_btn->click();
    trigger(*w, "undo_action");
    trigger(*w, "undo_action");
    EXPECT_EQ(cv::norm(w->base_image, stretched, cv::NORM_INF), 0.0);
    // Two Applies followed by two undos leave only the stretch step.
    EXPECT_EQ(w->history.undo_steps(), 1u);
}

TEST(StretchWindow, AnImageWithNothingToStretchIsLeftAsItIs) {
    test::PngFixture fx;
    // Black but for one pixel: every median is 0, so m is 0.
    cv::Mat black(20, 30, CV_8UC3, cv::Scalar::all(0));
    black.at<cv::Vec3b>(3, 4) = {255, 255, 255};
    const std::string path = fx.dir.file("black.png");
    cv::imwrite(path, black);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(path));
    const QImage before = shown(*w);
    trigger(*w, "stretch_view_action");
    // With nothing to stretch, the view shows the same picture.
    EXPECT_EQ(shown(*w), before);
    trigger(*w, "stretch_action");
    // The committed stretch adds no step and shows a message instead.
    EXPECT_EQ(w->history.undo_steps(), 0u);
    EXPECT_TRUE(w->findChild<QLabel*>("message_label")->isVisible());
}

}  // namespace
}  // namespace skyloom
