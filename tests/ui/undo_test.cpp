#include "window_support.hpp"

#include <imageio/save.hpp>

#include <QCheckBox>
#include <QMessageBox>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace skyloom {
namespace {

using test::identical;
using test::PngFixture;
using test::run_like;

void activate(QWidget* w) {
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// The window shows base_image refreshed as after Apply; the result has memory of its own.
void expect_committed(const SKLM& w, const WorkingImage& expected) {
    EXPECT_TRUE(identical(w.base_image, expected));
    EXPECT_TRUE(identical(w.processed, run_like(w, expected)));
    EXPECT_NE(w.base_image.data, w.processed.data);
}

TEST(Undo, KeysStepBackAndForthThroughApplyAndReset) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->desat_stars->setChecked(true);
    w->r_slider->setValue(10);
    const WorkingImage once = run_like(*w, fx.loaded);
    const WorkingImage twice = run_like(*w, once);
    ASSERT_FALSE(identical(once, twice));

    w->apply_btn->click();
    w->apply_btn->click();
    expect_committed(*w, twice);

    for (const QPushButton* b : {w->apply_btn, w->reset_btn})
        EXPECT_TRUE(b->toolTip().contains("Ctrl+Z")) << b->text().toStdString();

    activate(w.get());
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::ControlModifier) { QTest::keyClick(w.get(), k, m); };
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const WorkingImage* expected;
    } steps[] = {
        {Qt::Key_Z, Qt::ControlModifier, &once},
        {Qt::Key_Z, Qt::ControlModifier, &fx.loaded},
        {Qt::Key_Z, Qt::ControlModifier, &fx.loaded},  // nothing left to undo
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, &once},
        {Qt::Key_Y, Qt::ControlModifier, &twice},
        {Qt::Key_Y, Qt::ControlModifier, &twice},  // nothing left to redo
        {Qt::Key_Z, Qt::ControlModifier, &once},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        key(steps[i].key, steps[i].mods);
        expect_committed(*w, *steps[i].expected);
    }
    // The controls keep their values, and the loaded image stays.
    EXPECT_EQ(w->r_slider->value(), 10);
    EXPECT_TRUE(w->desat_stars->isChecked());
    EXPECT_TRUE(identical(w->original_image, fx.loaded));

    // Reset is a step too: undone, the image it replaced comes back.
    w->reset_btn->click();
    expect_committed(*w, fx.loaded);
    key(Qt::Key_Z);
    expect_committed(*w, once);
    key(Qt::Key_Y);
    expect_committed(*w, fx.loaded);
}

TEST(Undo, NewCommitDropsTheRedoStepsAndALoadStartsAfresh) {
    PngFixture fx;
    auto w = test::shown_window();
    w->undo_step();  // nothing loaded: nothing happens
    w->redo_step();
    EXPECT_TRUE(w->base_image.empty());

    w->load_from_path(QString::fromStdString(fx.path));
    w->r_slider->setValue(-20);
    const WorkingImage once = run_like(*w, fx.loaded);
    w->apply_btn->click();
    w->apply_btn->click();
    w->undo_step();
    w->undo_step();
    expect_committed(*w, fx.loaded);

    w->g_slider->setValue(15);
    const WorkingImage other = run_like(*w, fx.loaded);
    w->apply_btn->click();
    w->redo_step();
    expect_committed(*w, other);
    w->undo_step();
    expect_committed(*w, fx.loaded);
    w->redo_step();
    expect_committed(*w, other);
    EXPECT_FALSE(identical(other, once));

    w->load_from_path(QString::fromStdString(fx.path));
    EXPECT_EQ(w->history.undo_steps() + w->history.redo_steps(), 0u);
    EXPECT_EQ(w->history.bytes(), 0u);
    w->undo_step();
    expect_committed(*w, fx.loaded);
}

// Steps, not images: every commit of a long history comes back byte for byte
// by replay, while the history holds one image at most beside the window's.
TEST(Undo, ReplayedStepsGiveTheCommittedImagesBackWithOneImageHeld) {
    PngFixture fx(30, 40);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));

    // Each entry: how the controls stand for the next commit; the list holds
    // every committed image, the loaded one first.
    std::vector<WorkingImage> committed{w->base_image};
    const auto apply_with = [&](int red, bool sat) {
        w->r_slider->setValue(red);
        w->enable_sat->setChecked(sat);
        w->apply_btn->click();
        committed.push_back(w->base_image);
    };
    for (int i = 0; i < 4; ++i) apply_with(5 + i, i % 2 == 1);
    w->reset_btn->click();
    committed.push_back(w->base_image);
    for (int i = 0; i < 4; ++i) apply_with(-7 - i, i % 2 == 0);
    ASSERT_EQ(w->history.undo_steps(), committed.size() - 1);

    // The step kinds from the load to the image now committed.
    const auto kinds = [&] {
        std::string k;
        for (const Step* s : w->history.steps_to_current()) k += std::holds_alternative<step::Apply>(*s) ? 'A' : 'R';
        return k;
    };
    EXPECT_EQ(kinds(), "AAAARAAAA");
    const auto* first = std::get_if<step::Apply>(w->history.steps_to_current().front());
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->settings.r, 0.05);

    // Only the latest image and the one before it are held by anyone but the list.
    for (std::size_t i = 1; i + 2 < committed.size(); ++i)
        if (i != 5) EXPECT_EQ(committed[i].u->refcount, 1) << i;  // 5: the Reset, the loaded image

    // The step back after a commit costs no replay; further back, each image
    // is replayed from the nearest one known (the loaded image or a Reset).
    std::size_t replays = w->history.replays();
    w->undo_step();
    EXPECT_EQ(w->history.replays(), replays);
    for (std::size_t back = 1; back < committed.size(); ++back) {
        SCOPED_TRACE(back);
        if (back > 1) w->undo_step();
        const std::size_t at = committed.size() - 1 - back;
        expect_committed(*w, committed[at]);
        for (std::size_t i = 0; i < committed.size(); ++i)
            if (i != at && !identical(committed[i], committed[at])) EXPECT_NE(w->base_image.data, committed[i].data);
    }
    EXPECT_EQ(kinds(), "");
    EXPECT_EQ(w->base_image.data, w->original_image.data);  // the loaded image, shared again

    // The step forward again costs none either; then each is one replay.
    replays = w->history.replays();
    w->redo_step();
    EXPECT_EQ(w->history.replays(), replays);
    expect_committed(*w, committed[1]);
    for (std::size_t at = 2; at < committed.size(); ++at) {
        SCOPED_TRACE(at);
        replays = w->history.replays();
        w->redo_step();
        EXPECT_LE(w->history.replays(), replays + 1);
        expect_committed(*w, committed[at]);
    }
    EXPECT_EQ(kinds(), "AAAARAAAA");
    EXPECT_LE(w->history.bytes(), committed.back().total() * committed.back().elemSize());
}

// Apply of a result that was not made from the image now committed (its
// refresh failed) cannot be replayed: that step keeps its pixels.
TEST(Undo, AResultOfAnEarlierImageIsKeptAsPixels) {
    PngFixture fx(30, 40), other(20, 30);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->r_slider->setValue(10);
    const WorkingImage stale = w->processed;
    // A load whose refresh fails: the images change, processed stays.
    w->set_loaded_image(cv::Mat(other.loaded.size(), CV_32FC4, cv::Scalar::all(0.5)));
    ASSERT_EQ(w->processed.data, stale.data);
    w->apply_btn->click();
    ASSERT_EQ(w->history.steps_to_current().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<step::Image>(*w->history.steps_to_current().front()));
    EXPECT_TRUE(identical(w->base_image, stale));
    w->undo_step();
    w->redo_step();
    EXPECT_TRUE(identical(w->base_image, stale));
}

// A refresh refused before it runs keeps the result whose memory it would
// have written over, and the view goes on showing it.
TEST(Undo, ARefusedRefreshKeepsTheResultItWouldHaveReused) {
    PngFixture fx(30, 40);
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->r_slider->setValue(10);
    const uchar* memory = w->processed.data;
    const WorkingImage before = w->processed.clone();
    w->set_loaded_image(cv::Mat(fx.loaded.size(), CV_32FC4, cv::Scalar::all(0.5)));
    ASSERT_EQ(w->processed.data, memory);
    EXPECT_TRUE(identical(w->processed, before));
    w->apply_btn->click();
    EXPECT_TRUE(std::holds_alternative<step::Image>(*w->history.steps_to_current().front()));
    EXPECT_TRUE(identical(w->base_image, before));
}

// Closes w, answering the question (if one comes) with button; true when it came.
bool close_answering(SKLM& w, QMessageBox::StandardButton button) {
    return test::answer_modal<QMessageBox>([&] { w.close(); }, [&](QMessageBox* box) {
        EXPECT_EQ(box->objectName(), "unsaved_box");
        EXPECT_EQ(box->standardButtons(), QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        box->button(button)->click();
    });
}

TEST(Unsaved, ClosingAsksOnlyWhileACommittedImageIsUnsaved) {
    PngFixture fx;
    QApplication::setQuitOnLastWindowClosed(false);
    // Nothing loaded, or only loaded: no question.
    for (bool load : {false, true}) {
        auto w = test::shown_window();
        if (load) w->load_from_path(QString::fromStdString(fx.path));
        EXPECT_FALSE(close_answering(*w, QMessageBox::Cancel)) << load;
        EXPECT_FALSE(w->isVisible());
    }

    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->r_slider->setValue(10);
    w->apply_btn->click();
    const WorkingImage committed = w->base_image.clone();

    EXPECT_TRUE(close_answering(*w, QMessageBox::Cancel));
    EXPECT_TRUE(w->isVisible());

    // Save runs Save Image's dialog; a cancelled dialog or a failed save keeps the window open.
    bool saved_dialog = false;
    test::answer_dialog([&] { saved_dialog = close_answering(*w, QMessageBox::Save); },
                        [](QFileDialog* d) { d->reject(); });
    EXPECT_TRUE(saved_dialog);
    EXPECT_TRUE(w->isVisible());
    const std::string missing = fx.dir.file("missing/out.png");
    test::answer_dialog([&] { close_answering(*w, QMessageBox::Save); }, [&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(missing));
        static_cast<QDialog*>(d)->accept();
    });
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->findChild<QLabel*>("message_label")->isVisible());

    // A save that writes lets it close, and the file holds the committed image.
    const std::string target = fx.dir.file("out.tif");
    test::answer_dialog([&] { close_answering(*w, QMessageBox::Save); }, [&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(target));
        static_cast<QDialog*>(d)->accept();
    });
    EXPECT_FALSE(w->isVisible());
    const std::string direct = fx.dir.file("direct.tif");
    ASSERT_TRUE(write_image_file(direct, committed).written);
    EXPECT_TRUE(test::read_bytes(target) == test::read_bytes(direct));

    // What a save wrote needs no question; a step away from it does, until a
    // step back to it. Discard closes.
    w->show();
    EXPECT_FALSE(close_answering(*w, QMessageBox::Cancel));
    w->show();
    w->undo_step();
    EXPECT_TRUE(close_answering(*w, QMessageBox::Cancel));
    w->redo_step();
    EXPECT_FALSE(close_answering(*w, QMessageBox::Cancel));
    w->show();
    w->reset_btn->click();
    EXPECT_TRUE(close_answering(*w, QMessageBox::Discard));
    EXPECT_FALSE(w->isVisible());

    // A step back to the image as loaded needs none either.
    w->show();
    w->load_from_path(QString::fromStdString(fx.path));
    w->apply_btn->click();
    EXPECT_TRUE(close_answering(*w, QMessageBox::Cancel));
    w->undo_step();
    EXPECT_FALSE(close_answering(*w, QMessageBox::Cancel));
    QApplication::setQuitOnLastWindowClosed(true);
}

}  // namespace
}  // namespace skyloom
