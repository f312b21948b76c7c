/*
 * Drives the main window through its real widgets and checks the three image fields it holds:
 * original_image (as loaded), base_image (the committed image) and processed (the result). Each
 * test builds a fresh shown window with shown_window, usually loads a PngFixture from disk, then
 * clicks buttons, moves sliders or triggers actions. Results are compared with run_like, which
 * runs the pipeline on the expected input using the window's current settings. Memory rules are
 * checked through data pointers, byte-range overlap and the buffer pool's counters (fresh_blocks,
 * kept_bytes), so the tests depend on which buffers are shared or reused, not only on pixel
 * values.
 */
#include "window_support.hpp"

#include <processing/buffer_pool.hpp>

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

#include <gtest/gtest.h>

namespace skyloom {
namespace {

using test::identical;
using test::PngFixture;
using test::run_like;

TEST(Window, FrameAndButtonsAsBuilt) {
    auto w = test::shown_window();
    EXPECT_EQ(w->windowTitle(), "Orrin - Skyloom (SKLM)");
    EXPECT_EQ(w->size(), QSize(1400, 720));
    const std::pair<const char*, const char*> buttons[] = {{"load_btn", "Load Image"},
                                                           {"save_btn", "Save Image"},
                                                           {"toggle_btn", "Show Original"},
                                                           {"apply_btn", "Apply"},
                                                           {"reset_btn", "Reset"}};
    // Buttons are found by object name, so changing an objectName fails this test even when the
    // member pointers still work.
    for (const auto& [name, text] : buttons) {
        auto* b = w->findChild<QPushButton*>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_EQ(b->text(), text);
    }
    EXPECT_EQ(w->findChild<QLabel*>("label"), w->label);
    EXPECT_EQ(w->label->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(w->findChild<QScrollArea*>()->widgetResizable());

    // File buttons bottom left of the image area, view buttons bottom right, under the preview.
    const QPoint load = w->load_btn->mapTo(w.get(), QPoint(0, 0));
    const QPoint reset = w->reset_btn->mapTo(w.get(), QPoint(0, 0));
    const QPoint preview = w->label->mapTo(w.get(), QPoint(0, 0));
    // Every position is mapped into window coordinates so that widgets in different layouts can be
    // compared; load, save and toggle must run left to right.
    EXPECT_LT(load.x(), w->save_btn->mapTo(w.get(), QPoint(0, 0)).x());
    EXPECT_LT(w->save_btn->mapTo(w.get(), QPoint(0, 0)).x(), w->toggle_btn->mapTo(w.get(), QPoint(0, 0)).x());
    // preview.y() + height - 1 is the label's last row, so the load button's top edge must lie
    // below the whole preview.
    EXPECT_GT(load.y(), preview.y() + w->label->height() - 1);
    // The reset button's right edge must be within 40 px of the window's right edge.
    EXPECT_GT(reset.x() + w->reset_btn->width(), w->width() - 40);
    // The label's left edge must lie past a quarter of the window's width.
    EXPECT_GT(preview.x(), w->width() * 0.25);
}

TEST(Window, EmptyStateDoesNothingButFlipTheToggle) {
    auto w = test::shown_window();
    // With nothing loaded, Apply, Reset and a slider move must leave every image empty and draw no
    // pixmap.
    w->apply_btn->click();
    w->reset_btn->click();
    w->r_slider->setValue(30);
    EXPECT_TRUE(w->base_image.empty());
    EXPECT_TRUE(w->processed.empty());
    EXPECT_FALSE(test::has_pixmap(*w));

    // The button text names the view that the next click switches to, so it changes with
    // show_processed even when no image is loaded.
    w->toggle_btn->click();
    EXPECT_FALSE(w->show_processed);
    EXPECT_EQ(w->toggle_btn->text(), "Show Processed");
    w->toggle_btn->click();
    EXPECT_TRUE(w->show_processed);
    EXPECT_EQ(w->toggle_btn->text(), "Show Original");
    EXPECT_FALSE(test::has_pixmap(*w));
}

TEST(Window, LoadStoresTheImageOnceAndShowsTheProcessedImage) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    ASSERT_TRUE(identical(w->original_image, fx.loaded));
    EXPECT_TRUE(identical(w->base_image, fx.loaded));
    EXPECT_EQ(w->original_image.data, w->base_image.data);  // shared until a commit
    // The result must own its memory, even though original and committed share theirs.
    EXPECT_NE(w->processed.data, w->base_image.data);
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
    ASSERT_TRUE(test::has_pixmap(*w));
    const QSize shown = w->label->pixmap().size();
    // The pixmap is scaled to fit the label with its aspect kept, so at least one of its sides
    // equals the label's.
    EXPECT_TRUE(shown.width() == w->label->width() || shown.height() == w->label->height());
}

TEST(Window, PreviewIsTheTruncatedEightBitImage) {
    test::TempDir dir;
    // A 2 x 1 image keeps the pixmap's aspect exact, so scaling only replicates pixels.
    cv::Mat u8(1, 2, CV_8UC3);
    // cv::imwrite treats the channels as blue, green, red, so the colours checked below read these
    // bytes in reverse order.
    u8.at<cv::Vec3b>(0, 0) = {10, 128, 250};
    u8.at<cv::Vec3b>(0, 1) = {0, 255, 3};
    cv::imwrite(dir.file("tiny.png"), u8);
    auto w = test::shown_window();
    // Star protection is switched off before the load, and the shown bytes are then expected to
    // match the file's bytes.
    w->star_protect->setChecked(false);
    w->load_from_path(QString::fromStdString(dir.file("tiny.png")));
    const QImage shown = w->label->pixmap().toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(QColor(shown.pixel(0, 0)), QColor(250, 128, 10));
    // The last column must still be image pixel 1, because scaling a 2 x 1 image only repeats its
    // pixels.
    EXPECT_EQ(QColor(shown.pixel(shown.width() - 1, 0)), QColor(3, 255, 0));
}

TEST(Window, ApplyCommitsAndTheNextRunAppliesAgainResetGoesBack) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->desat_stars->setChecked(true);
    w->r_slider->setValue(10);
    const WorkingImage once = run_like(*w, fx.loaded);
    ASSERT_TRUE(identical(w->processed, once));

    w->apply_btn->click();
    EXPECT_TRUE(identical(w->base_image, once));
    EXPECT_TRUE(identical(w->original_image, fx.loaded));
    EXPECT_TRUE(identical(w->processed, run_like(*w, once)));  // the same adjustments a second time

    w->toggle_btn->click();  // "Show Original" now shows the committed image
    EXPECT_TRUE(identical(w->base_image, once));
    w->toggle_btn->click();

    w->reset_btn->click();
    EXPECT_TRUE(identical(w->base_image, fx.loaded));
    EXPECT_EQ(w->base_image.data, w->original_image.data);  // the loaded image, shared again
    // After Reset the result is the loaded image processed once again with the same settings, so
    // it equals once.
    EXPECT_TRUE(identical(w->processed, once));
}

// Images of a few megabytes take their memory from the buffer pool, which
// hands released blocks out again. The loaded and the committed image share
// memory exactly while the committed one is the loaded one; the result never
// shares any with either.
TEST(Window, PooledImagesShareMemoryOnlyWhileTheCommittedImageIsTheLoadedOne) {
    PngFixture fx(400, 600);
    auto w = test::shown_window();
    // Byte ranges are half-open, [datastart, dataend); two ranges overlap unless one ends at or
    // before the other starts.
    auto overlap = [](const WorkingImage& a, const WorkingImage& b) { return !(a.dataend <= b.datastart || b.dataend <= a.datastart); };
    auto check = [&](bool loaded_committed) {
        EXPECT_FALSE(overlap(w->processed, w->base_image));
        EXPECT_FALSE(overlap(w->processed, w->original_image));
        if (loaded_committed)
            EXPECT_EQ(w->base_image.data, w->original_image.data);
        else
            EXPECT_FALSE(overlap(w->base_image, w->original_image));
    };
    w->load_from_path(QString::fromStdString(fx.path));
    check(true);
    w->r_slider->setValue(12);
    const WorkingImage once = run_like(*w, fx.loaded);
    // The second round runs on blocks the pool handed back during the first, so the sharing rules
    // are also checked for reused memory.
    for (int round = 0; round < 2; ++round) {
        w->apply_btn->click();
        check(false);
        EXPECT_TRUE(identical(w->base_image, once));
        EXPECT_TRUE(identical(w->processed, run_like(*w, once)));
        w->reset_btn->click();
        check(true);
        EXPECT_TRUE(identical(w->base_image, fx.loaded));
        EXPECT_TRUE(identical(w->processed, once));
        // The first undo brings back the Apply result, which must sit apart from the loaded image;
        // the second goes back to the load, which is shared again.
        w->undo_step();
        check(false);
        w->undo_step();
        check(true);
        w->load_from_path(QString::fromStdString(fx.path));
        check(true);
        EXPECT_TRUE(identical(w->original_image, fx.loaded));
        // The slider still stands at 12 after the reload, so the fresh result equals once.
        EXPECT_TRUE(identical(w->processed, once));
    }
}

// While the two share, nothing may write into them: every action that reads
// the committed image leaves the loaded one as the file gave it.
TEST(Window, NoActionWritesIntoTheSharedLoadedImage) {
    PngFixture fx(400, 600);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const uchar* shared = w->original_image.data;
    ASSERT_EQ(w->base_image.data, shared);
    // After each action, in order, the shared pointer must survive and the loaded pixels must
    // match the file. The last toggle reverses the earlier one.
    const std::function<void()> actions[] = {
        [&] { w->r_slider->setValue(20); },
        [&] { w->enable_sat->setChecked(true); },
        [&] { w->enable_bg->setChecked(true); },
        [&] { w->desat_stars->setChecked(true); },
        [&] { w->toggle_btn->click(); },
        [&] { w->findChild<QAction*>("mask_action")->trigger(); },
        [&] { w->findChild<QAction*>("actual_size_action")->trigger(); },
        [&] { w->findChild<QAction*>("fit_action")->trigger(); },
        [&] { w->save_to_path(QString::fromStdString(fx.dir.file("out.fits"))); },
        [&] { w->save_to_path(QString::fromStdString(fx.dir.file("out.tif"))); },
        [&] { w->save_to_path(QString::fromStdString(fx.dir.file("out.png"))); },
        [&] {
            // An Apply followed by an undo must return to the shared loaded image, not to a copy
            // of it.
            w->apply_btn->click();
            w->undo_step();
        },
        [&] {
            w->apply_btn->click();
            w->reset_btn->click();
        },
        [&] { w->toggle_btn->click(); },
    };
    for (std::size_t i = 0; i < std::size(actions); ++i) {
        SCOPED_TRACE(i);
        actions[i]();
        EXPECT_EQ(w->base_image.data, w->original_image.data);
        EXPECT_TRUE(identical(w->original_image, fx.loaded));
    }
}

// An opening takes fresh from the system only the image it decodes, the
// first result and the preview's buffer; Apply only the next result, and
// from the third Apply on nothing at all.
TEST(Window, OpeningAndApplyTakeOnlyTheirOwnFreshBuffers) {
    PngFixture fx(611, 797);  // a size no other test uses: nothing of it is kept
    auto w = test::shown_window();
    std::size_t fresh = pool::fresh_blocks();
    w->load_from_path(QString::fromStdString(fx.path));
    // The difference in fresh_blocks counts only the blocks that this load took from the system.
    EXPECT_LE(pool::fresh_blocks() - fresh, 3u);
    // A slider move writes its result over the last one, which nothing else holds.
    fresh = pool::fresh_blocks();
    const uchar* last = w->processed.data;
    w->r_slider->setValue(3);
    EXPECT_EQ(pool::fresh_blocks() - fresh, 0u);
    // The unchanged pointer shows that the new result was written into the old result's memory.
    EXPECT_EQ(w->processed.data, last);
    EXPECT_TRUE(identical(w->processed, run_like(*w, w->base_image)));
    std::vector<std::size_t> per_apply;
    for (int i = 0; i < 8; ++i) {
        fresh = pool::fresh_blocks();
        w->apply_btn->click();
        per_apply.push_back(pool::fresh_blocks() - fresh);
    }
    // per_apply[i] counts the (i+1)-th click, so the loop below requires zero from the third Apply
    // on.
    EXPECT_LE(per_apply[0], 1u);
    EXPECT_LE(per_apply[1], 1u);
    for (std::size_t i = 2; i < per_apply.size(); ++i) EXPECT_EQ(per_apply[i], 0u) << i;
}

// What the pool kept for a large image goes back to the system when an
// image of another size is opened.
TEST(Window, OpeningAnotherSizeGivesBackTheBlocksOfTheLast) {
    PngFixture large(700, 900), small(64, 64);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(large.path));
    w->r_slider->setValue(3);
    w->apply_btn->click();
    // This requires that some memory for the large size exists, either kept by the pool or held by
    // the result; otherwise the zero checked below would prove nothing.
    ASSERT_GT(pool::kept_bytes() + w->processed.total() * w->processed.elemSize(), 0u);
    w->load_from_path(QString::fromStdString(small.path));
    EXPECT_EQ(pool::kept_bytes(), 0u);
    EXPECT_TRUE(identical(w->original_image, small.loaded));
    // 64 rows show that the result was rebuilt for the new image, not kept from the large one.
    EXPECT_EQ(w->processed.rows, 64);
}

TEST(Window, BaseViewStillReprocessesButShowsTheBaseImage) {
    PngFixture fx;
    auto w = test::shown_window();
    // The toggle is flipped before any load, so the first pixmap already shows the base image.
    w->toggle_btn->click();
    w->load_from_path(QString::fromStdString(fx.path));
    EXPECT_EQ(w->toggle_btn->text(), "Show Processed");
    const QImage before = w->label->pixmap().toImage();
    w->desat_stars->setChecked(true);
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
    // The result is recomputed, yet the preview stays on the base image.
    EXPECT_EQ(w->label->pixmap().toImage(), before);
    w->toggle_btn->click();
    EXPECT_EQ(w->toggle_btn->text(), "Show Original");
    EXPECT_NE(w->label->pixmap().toImage(), before);
}

TEST(Window, FailingLoadKeepsTheImages) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const uchar* original = w->original_image.data;
    const uchar* base = w->base_image.data;
    const uchar* processed = w->processed.data;

    // A bad FITS header, bytes that are not a PNG, and a missing file cover three different ways a
    // load can fail.
    test::write_bytes(fx.dir.file("broken.fits"), "SIMPLE  = nonsense");
    test::write_bytes(fx.dir.file("broken.png"), "no png here");
    for (const char* name : {"broken.fits", "broken.png", "missing.fits"}) {
        w->load_from_path(QString::fromStdString(fx.dir.file(name)));
        // Pointer equality shows that no field was reassigned, not merely that the pixels match.
        EXPECT_EQ(w->original_image.data, original) << name;
        EXPECT_EQ(w->base_image.data, base) << name;
        EXPECT_EQ(w->processed.data, processed) << name;
    }
    EXPECT_TRUE(identical(w->base_image, fx.loaded));

    // The window goes on working.
    w->desat_stars->setChecked(true);
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
}

TEST(Window, FailingRunKeepsTheLastResultAndPreview) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const uchar* processed = w->processed.data;
    const QImage shown = w->label->pixmap().toImage();

    // An image the pipeline refuses: the fields it was stored in keep it, the rest stays.
    const cv::Mat grey(4, 4, CV_32FC1, cv::Scalar(0.5));
    // A single-channel image is stored, as the check of base_image's type shows, but the pipeline
    // run on it must leave the result and the pixmap as they were.
    w->set_loaded_image(grey);
    EXPECT_EQ(w->base_image.type(), CV_32FC1);
    EXPECT_EQ(w->processed.data, processed);
    EXPECT_EQ(w->label->pixmap().toImage(), shown);

    // A valid load afterwards must process normally again.
    w->load_from_path(QString::fromStdString(fx.path));
    EXPECT_TRUE(identical(w->processed, run_like(*w, fx.loaded)));
}

TEST(Window, ResizeAloneKeepsThePreviewScale) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const QSize before = w->label->pixmap().size();
    // A resize alone must not rescale the pixmap.
    w->resize(1800, 1000);
    QApplication::processEvents();
    EXPECT_EQ(w->label->pixmap().size(), before);
    w->r_slider->setValue(5);
    // The next refresh, here caused by the slider, scales the pixmap to the new label size.
    EXPECT_NE(w->label->pixmap().size(), before);
}

}  // namespace
}  // namespace skyloom
