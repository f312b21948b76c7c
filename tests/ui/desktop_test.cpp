/*
 * Tests the desktop window's user-facing paths: the Ctrl+O and Ctrl+S shortcuts with their file
 * dialogs, drag and drop of files, names that are not UTF-8, the busy cursor around load and save,
 * and the tooltips on band buttons, targets and sliders. StderrWatch replaces std::cerr's buffer
 * and records the override cursor at each write, while CursorWindow records it from each pipeline
 * report, so a test can check what the cursor was at the moment something happened. drag_and_drop
 * builds the enter and drop events and sends them straight to the window, so no real drag or user
 * input is needed. Expected pixels come from the fixture's loaded image or from run_like on the
 * window.
 */
#include "window_support.hpp"

#include <processing/tonal.hpp>

#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <streambuf>

namespace skyloom {
namespace {

using test::answer_dialog;
using test::identical;
using test::PngFixture;
using test::run_like;

// Qt cursor shapes are all non-negative, so -1 marks "no override cursor" and can never be
// mistaken for a real shape.
int override_shape() {
    const QCursor* c = QGuiApplication::overrideCursor();
    return c ? static_cast<int>(c->shape()) : -1;
}

// Takes over standard error and notes the override cursor each time something is written.
class StderrWatch : private std::streambuf {
public:
    // The old buffer is swapped out in the initialiser and put back by the destructor, so
    // std::cerr writes reach this object only while it is alive.
    StderrWatch() : old_(std::cerr.rdbuf(this)) {}
    ~StderrWatch() override { std::cerr.rdbuf(old_); }
    // shapes gets one entry per write call, not one per line, so a single message may add several
    // entries.
    std::string text;
    std::vector<int> shapes;

private:
    // No put area is ever set, so every single-character write lands here; eof is passed through
    // as success and not stored.
    int overflow(int c) override {
        if (c != traits_type::eof()) note(std::string(1, static_cast<char>(c)));
        return traits_type::not_eof(c);
    }
    // Whole runs of characters arrive here, so one streamed string usually becomes one note;
    // returning n reports every character as written.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        note(std::string(s, static_cast<std::size_t>(n)));
        return n;
    }
    void note(const std::string& s) {
        text += s;
        shapes.push_back(override_shape());
    }
    std::streambuf* old_;
};

// Notes the override cursor while the pipeline runs.
class CursorWindow : public SKLM {
public:
    std::vector<int> shapes;
    // The cursor is sampled before the base report runs, so each pipeline progress step adds one
    // sample while the window keeps its own reporting.
    void report(Stage stage, double factor) override {
        shapes.push_back(override_shape());
        SKLM::report(stage, factor);
    }
};

void activate(QWidget* w) {
    // Key clicks go to the active window, so the shortcut tests wait until the window really is
    // active.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// Checks both shortcuts end to end: each must open a dialog with the right title and mode, and
// accepting that dialog must load or save exactly as the buttons do.
TEST(Desktop, CtrlOAndCtrlSRunLoadAndSaveWithTheirDialogs) {
    PngFixture fx;
    auto w = test::shown_window();
    activate(w.get());
    answer_dialog([&] { QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier); },
                  [&](QFileDialog* d) {
                      EXPECT_EQ(d->windowTitle(), "Open");
                      EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
                      d->selectFile(QString::fromStdString(fx.path));
                      // QFileDialog declares accept as protected; calling it through QDialog
                      // reaches the public declaration, and virtual dispatch still runs the file
                      // dialog's accept.
                      static_cast<QDialog*>(d)->accept();
                  });
    EXPECT_TRUE(identical(w->original_image, fx.loaded));
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));

    const std::string target = fx.dir.file("keyed.tif");
    activate(w.get());
    answer_dialog([&] { QTest::keyClick(w.get(), Qt::Key_S, Qt::ControlModifier); },
                  [&](QFileDialog* d) {
                      EXPECT_EQ(d->windowTitle(), "Save");
                      EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
                      d->selectFile(QString::fromStdString(target));
                      static_cast<QDialog*>(d)->accept();
                  });
    // Both files are read unchanged in depth and channels, so the saved TIFF must match the source
    // PNG pixel for pixel.
    EXPECT_TRUE(identical(cv::imread(target, cv::IMREAD_UNCHANGED), cv::imread(fx.path, cv::IMREAD_UNCHANGED)));
}

// Drags mime over the window and drops it; true when the window took the drag.
bool drag_and_drop(SKLM& w, const QMimeData& mime) {
    // Both events start accepted in Qt, so each is ignored first; afterwards isAccepted is true
    // only when the window's handler accepted it. The drop follows the enter directly, with no
    // move event in between.
    const QPoint at = w.label->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(&w, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.ignore();
    QApplication::sendEvent(&w, &drop);
    // The window must refuse the same inputs at both stages: a drop it accepts after refusing the
    // enter, or the reverse, fails here.
    EXPECT_EQ(drop.isAccepted(), enter.isAccepted());
    return enter.isAccepted();
}

// QMimeData cannot be copied, so it is returned on the heap for the table of ignored drops to own.
std::unique_ptr<QMimeData> with_urls(const QList<QUrl>& urls) {
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    return mime;
}

TEST(Desktop, DropOfOneLocalFileLoadsItAndEverythingElseIsIgnored) {
    PngFixture fx;
    const QUrl good = QUrl::fromLocalFile(QString::fromStdString(fx.path));
    // The file opens like a FITS header but does not parse, which forces a load failure after a
    // good image is held.
    test::write_bytes(fx.dir.file("broken.fits"), "SIMPLE  = T and nothing that parses");

    {
        // Each entry pairs a trace label with a drop the window must refuse: two URLs, a non-file
        // URL, a folder, a missing file, no URLs, and plain text holding a valid path but no URL.
        std::vector<std::pair<const char*, std::unique_ptr<QMimeData>>> ignored;
        ignored.emplace_back("two files", with_urls({good, good}));
        ignored.emplace_back("a remote URL", with_urls({QUrl("https://example.org/field.png")}));
        ignored.emplace_back("a folder", with_urls({QUrl::fromLocalFile(QString::fromStdString(fx.dir.path().string()))}));
        ignored.emplace_back("a missing file", with_urls({QUrl::fromLocalFile(QString::fromStdString(fx.dir.file("gone.png")))}));
        ignored.emplace_back("an empty list", with_urls({}));
        ignored.emplace_back("text", std::make_unique<QMimeData>());
        ignored.back().second->setText(QString::fromStdString(fx.path));

        // One window serves every refused case, so a case that wrongly loaded would also show up
        // as a non-empty image in the cases after it.
        auto w = test::shown_window();
        for (const auto& [what, mime] : ignored) {
            SCOPED_TRACE(what);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(drag_and_drop(*w, *mime));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_TRUE(w->original_image.empty());
        }
    }

    auto w = test::shown_window();
    QMimeData one;
    one.setUrls({good});
    EXPECT_TRUE(drag_and_drop(*w, one));
    EXPECT_TRUE(identical(w->original_image, fx.loaded));
    EXPECT_TRUE(identical(w->base_image, fx.loaded));
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
    ASSERT_TRUE(test::has_pixmap(*w));

    // A file that fails to load is reported once and leaves the images as they were.
    const WorkingImage processed = w->processed.clone();
    // The pixmap's cache key identifies what the label shows; an unchanged key means the failed
    // load never set a new pixmap.
    const qint64 shown = w->label->pixmap().cacheKey();
    QMimeData bad;
    bad.setUrls({QUrl::fromLocalFile(QString::fromStdString(fx.dir.file("broken.fits")))});
    testing::internal::CaptureStderr();
    // The drag is accepted because the file exists; the failure only appears when it is loaded.
    EXPECT_TRUE(drag_and_drop(*w, bad));
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind at position 0 is a starts-with check, and a single newline means the error was exactly
    // one line.
    EXPECT_EQ(err.rfind("skyloom: load_image: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(identical(w->original_image, fx.loaded));
    EXPECT_TRUE(identical(w->base_image, fx.loaded));
    EXPECT_TRUE(identical(w->processed, processed));
    EXPECT_EQ(w->label->pixmap().cacheKey(), shown);
}

// A name that is not UTF-8 (Latin-1 "é", in a folder named so too) opens as
// the batch tool opens it: picked as text, dropped as a URL, or given as bytes.
TEST(Desktop, NamesThatAreNotUtf8OpenAsTheFileSystemHoldsThem) {
    PngFixture fx;
    // The 0xE9 byte alone is not valid UTF-8, so both the folder and the file name carry bytes
    // that text cannot hold.
    const std::string folder = fx.dir.file("caf\xE9");
    std::filesystem::create_directory(folder);
    const std::string name = folder + "/m42 \xE9t\xE9.png";
    std::filesystem::copy_file(fx.path, name);
    const QString as_text = QFile::decodeName(QByteArray::fromStdString(name));
    ASSERT_NE(QFile::encodeName(as_text).toStdString(), name);  // the text alone has lost the bytes

    auto w = test::shown_window();
    // The window is given only the lossy QString and must still reach the file the bytes name.
    w->load_from_path(as_text);
    EXPECT_TRUE(identical(w->original_image, fx.loaded));

    auto dropped = test::shown_window();
    QUrl url;
    url.setScheme("file");
    // Percent-encoding works byte by byte and keeps '/' as it is, so the URL carries the exact
    // Latin-1 bytes; its output is pure ASCII, so fromLatin1 keeps it unchanged.
    url.setPath(QString::fromLatin1(QByteArray::fromStdString(name).toPercentEncoding("/")), QUrl::TolerantMode);
    QMimeData mime;
    mime.setUrls({url});
    EXPECT_TRUE(drag_and_drop(*dropped, mime));
    EXPECT_TRUE(identical(dropped->original_image, fx.loaded));

    auto given = test::shown_window();
    // The raw byte name goes in as std::string, with no conversion to text on the way.
    given->load_from_name(name);
    EXPECT_TRUE(identical(given->original_image, fx.loaded));
}

TEST(Desktop, BusyCursorDuringLoadAndSaveIsRestoredOnEveryPath) {
    PngFixture fx;
    test::write_bytes(fx.dir.file("broken.fits"), "not a FITS file");
    test::write_bytes(fx.dir.file("broken.png"), "not a PNG file");
    // Later checks for a restored cursor mean nothing unless the test starts with no override
    // cursor at all.
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Built directly rather than through shown_window so the report override can record cursor
    // samples.
    CursorWindow w;
    w.show();
    w.load_from_path(QString::fromStdString(fx.path));
    // The successful load must make at least one report, and the cursor must be busy for every one
    // of them.
    EXPECT_FALSE(w.shapes.empty());
    for (int s : w.shapes) EXPECT_EQ(s, Qt::WaitCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Failures reported at the slot: the cursor is still busy while the line is
    // written, and restored once the action is over.
    SKLM empty;
    // The four failures are an unparsable FITS, a missing file, a save with no extension and a
    // save from a window with no image; each is paired with the prefix its error line must start
    // with.
    const std::pair<std::function<void()>, const char*> failing[] = {
        {[&] { w.load_from_path(QString::fromStdString(fx.dir.file("broken.fits"))); }, "skyloom: load_image:"},
        {[&] { w.load_from_path(QString::fromStdString(fx.dir.file("missing.fits"))); }, "skyloom: load_image:"},
        {[&] { w.save_to_path(QString::fromStdString(fx.dir.file("noextension"))); }, "skyloom: save_image:"},
        {[&] { empty.save_to_path(QString::fromStdString(fx.dir.file("nothing.png"))); }, "skyloom: save_image:"},
    };
    for (const auto& [action, line] : failing) {
        SCOPED_TRACE(line);
        {
            // The watch is scoped so std::cerr is restored before the check below that the cursor
            // is back.
            StderrWatch err;
            action();
            EXPECT_EQ(err.text.rfind(line, 0), 0u) << err.text;
            // An assertion, so that an empty list cannot pass the loop below without checking
            // anything.
            ASSERT_FALSE(err.shapes.empty());
            for (int s : err.shapes) EXPECT_EQ(s, Qt::WaitCursor);
        }
        // An empty override stack means every busy cursor set during the action was also restored.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }

    // Quiet endings restore it as well.
    w.load_from_path(QString::fromStdString(fx.dir.file("broken.png")));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    w.save_to_path(QString::fromStdString(fx.dir.file("saved.png")));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(Desktop, TooltipsSayWhatEachBandTargetAndSliderDoes) {
    auto w = test::shown_window();
    // Every band button, the cb_ targets and the sliders must each carry a tooltip.
    const QWidget* described[] = {w->rb_low,       w->rb_lowmid, w->rb_mid,   w->rb_midhigh, w->rb_high,   w->cb_master,
                                  w->cb_lum,       w->cb_r,      w->cb_g,     w->cb_b,       w->r_slider,  w->g_slider,
                                  w->b_slider,     w->curve_slider, w->sat_slider, w->bg_slider};
    for (const QWidget* x : described) {
        SCOPED_TRACE(x->objectName().toStdString());
        EXPECT_FALSE(x->toolTip().isEmpty());
        // Tooltips must fit on one line.
        EXPECT_FALSE(x->toolTip().contains('\n'));
    }

    // Each band's tooltip names the luminance range where its weight is not zero.
    struct Band {
        // The radio button whose tooltip is checked.
        QRadioButton* button;
        // The band id handed to get_tonal_mask.
        int id;
        // lo and hi are the range edges where the mask stops being zero, and peak is where it must
        // be close to 1.
        double lo, hi, peak;
        // The text the button's tooltip must end with.
        const char* range;
    };
    const Band bands[] = {{w->rb_low, band_low, 0.0, 0.2, 0.0, "luminance 0 to 0.2, strongest at black"},
                          {w->rb_lowmid, band_lowmid, 0.0, 0.5, 0.25, "luminance 0 to 0.5, strongest at 0.25"},
                          {w->rb_mid, band_mid, 0.25, 0.75, 0.5, "luminance 0.25 to 0.75, strongest at 0.5"},
                          {w->rb_midhigh, band_midhigh, 0.5, 1.0, 0.75, "luminance 0.5 to 1, strongest at 0.75"},
                          {w->rb_high, band_high, 0.8, 1.0, 1.0, "luminance 0.8 to 1, strongest at white"}};
    for (const Band& b : bands) {
        SCOPED_TRACE(b.range);
        EXPECT_TRUE(b.button->toolTip().endsWith(b.range)) << b.button->toolTip().toStdString();
        // Samples lie just outside and just inside each edge, plus the peak; for the mid band that
        // is 0.24, 0.26, 0.5, 0.74 and 0.76.
        const double ys[] = {b.lo - 0.01, b.lo + 0.01, b.peak, b.hi - 0.01, b.hi + 0.01};
        // A 1×5 three-channel float image whose channels are equal in each pixel, holding one
        // sample per column.
        WorkingImage grey(1, 5, CV_32FC3);
        for (int i = 0; i < 5; ++i) grey.at<cv::Vec3f>(0, i) = cv::Vec3f::all(static_cast<float>(ys[i]));
        const Mask m = get_tonal_mask(grey, b.id);
        // Edges at 0 or 1 have no outside sample inside the valid range, so the low band skips
        // this check and the high band skips the one at the top.
        if (b.lo > 0.0) {
            EXPECT_EQ(m.at<float>(0, 0), 0.0f);
        }
        EXPECT_GT(m.at<float>(0, 1), 0.0f);
        EXPECT_NEAR(m.at<float>(0, 2), 1.0f, 1e-5);
        EXPECT_GT(m.at<float>(0, 3), 0.0f);
        if (b.hi < 1.0) {
            EXPECT_EQ(m.at<float>(0, 4), 0.0f);
        }
    }
}

}  // namespace
}  // namespace skyloom
