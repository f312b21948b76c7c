/*
 * Tests the window's Save action: the file dialog's setup and its cancel, and that each format
 * writes the committed image rather than the adjusted preview. It also checks that a failed save
 * reports one line on standard error and leaves the directory as it was. Each test loads a
 * PngFixture from its temporary directory into a shown window. Saved bytes are compared with the
 * bytes that write_image_file produces for a chosen image, through direct_bytes. answer_dialog
 * clicks a button and hands the file dialog it opens to a callback, which chooses the answer.
 */
#include "window_support.hpp"

#include <imageio/save.hpp>

#include <QCheckBox>
#include <QFileDialog>
#include <QPushButton>

#include <gtest/gtest.h>

namespace skyloom {
namespace {

using test::answer_dialog;
using test::dir_entries;
using test::identical;
using test::PngFixture;
using test::read_bytes;

// What writing img directly gives, as bytes. (Compared with EXPECT_TRUE: a
// failing EXPECT_EQ would print whole files.)
std::string direct_bytes(const test::TempDir& dir, const std::string& ext, const WorkingImage& img) {
    const std::string path = dir.file("direct" + ext);
    // write_image_file reports success through its written field.
    EXPECT_TRUE(write_image_file(path, img).written);
    std::string bytes = read_bytes(path);
    // The direct file is removed again, so later listings of the directory see only the files the
    // test expects.
    std::filesystem::remove(path);
    return bytes;
}

TEST(SaveWindow, DialogAsksForAPathAndCancelWritesNothing) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const std::string target = fx.dir.file("chosen.tif");

    answer_dialog(w->save_btn, [&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Save");
        EXPECT_EQ(d->parentWidget(), w.get());
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        // The filter order is checked too, not just the set of filters.
        EXPECT_EQ(d->nameFilters(), (QStringList{"TIFF 16-bit (*.tif)", "PNG 8-bit (*.png)", "JPEG 8-bit (*.jpg)",
                                                 "FITS (*.fits *.fit *.fts)"}));
        ASSERT_FALSE(d->selectedFiles().isEmpty());
        // The proposed name uses the first filter's extension, .tif.
        EXPECT_EQ(QFileInfo(d->selectedFiles().front()).fileName(), "velmora.tif");
        d->selectFile(QString::fromStdString(target));
        static_cast<QDialog*>(d)->accept();  // QFileDialog::accept, which QFileDialog hides
    });
    // The accepted .tif path must hold the bytes of a direct TIFF write of base_image.
    EXPECT_TRUE(read_bytes(target) == direct_bytes(fx.dir, ".tif", w->base_image));

    std::filesystem::remove(target);
    // After target is removed, a rejected dialog must leave only the fixture's PNG in the
    // directory.
    answer_dialog(w->save_btn, [&](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(dir_entries(fx.dir.path()), std::vector<std::string>{"field.png"});
}

TEST(SaveWindow, WritesTheCommittedImageNeverThePreview) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    w->desat_stars->setChecked(true);
    // desat_stars makes processed differ from base_image; without it the two checks in the loop
    // could not tell them apart.
    ASSERT_FALSE(identical(w->processed, w->base_image));  // the preview shows an adjustment

    for (const std::string ext : {".tif", ".png", ".jpg", ".fits"}) {
        SCOPED_TRACE(ext);
        const std::string path = fx.dir.file("saved" + ext);
        w->save_to_path(QString::fromStdString(path));
        const std::string saved = read_bytes(path);
        // The file must match the loaded image and differ from the adjusted preview, in every
        // format.
        EXPECT_TRUE(saved == direct_bytes(fx.dir, ext, fx.loaded));
        EXPECT_TRUE(saved != direct_bytes(fx.dir, ext, w->processed));
    }
    // The loaded 16-bit samples come back unchanged.
    EXPECT_TRUE(identical(cv::imread(fx.dir.file("saved.tif"), cv::IMREAD_UNCHANGED),
                          cv::imread(fx.path, cv::IMREAD_UNCHANGED)));

    // After Apply the adjusted image is what gets saved.
    w->apply_btn->click();
    // clone takes a deep copy, so later changes to the window cannot alter the expected image.
    const WorkingImage committed = w->base_image.clone();
    ASSERT_FALSE(identical(committed, fx.loaded));
    // An upper-case .FIT extension still saves as FITS, with the same bytes as a ".fits" direct
    // write.
    w->save_to_path(QString::fromStdString(fx.dir.file("applied.FIT")));
    EXPECT_TRUE(read_bytes(fx.dir.file("applied.FIT")) == direct_bytes(fx.dir, ".fits", committed));
}

TEST(SaveWindow, FailuresEndAtTheSlotAndWriteNothing) {
    PngFixture fx;
    auto empty = test::shown_window();
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    const std::string keep = fx.dir.file("keep.png");
    test::write_bytes(keep, "an older file");

    // Every one is a line on standard error from the action's guard, a raster
    // write the encoder refused included.
    const std::pair<SKLM*, std::string> cases[] = {{empty.get(), "nothing.png"},   {w.get(), "noextension"},
                                                   {w.get(), "odd.xyz"},           {w.get(), "missing/dir.fits"},
                                                   {w.get(), "missing/dir.png"},   {empty.get(), "keep.png"}};
    for (const auto& [window, name] : cases) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(window->save_to_path(QString::fromStdString(fx.dir.file(name))));
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 returns 0 only when err starts with the prefix, so the line must
        // begin with the action's name and the path.
        EXPECT_EQ(err.rfind("skyloom: save_image: " + fx.dir.file(name), 0), 0u) << err;
        // After every case only the two original files exist, so no partial or temporary file is
        // left behind.
        EXPECT_EQ(dir_entries(fx.dir.path()), (std::vector<std::string>{"field.png", "keep.png"}));
    }
    // The empty-window case aimed at keep.png must not have touched its contents.
    EXPECT_EQ(read_bytes(keep), "an older file");

    // An encoder that fails half-way is reported and leaves the old file as it was.
    {
        // FileSizeLimit holds only within this block; its limit makes the PNG encoder fail
        // part-way.
        test::FileSizeLimit limit(1024);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(w->save_to_path(QString::fromStdString(keep)));
        const std::string err = testing::internal::GetCapturedStderr();  // the encoder's own lines too
        // The encoder may print lines of its own, so only lines starting with "skyloom: " are
        // counted, and there must be exactly one.
        const std::vector<std::string> ours = test::lines_starting(err, "skyloom: ");
        ASSERT_EQ(ours.size(), 1u) << err;
        EXPECT_EQ(ours[0].rfind("skyloom: save_image: " + keep, 0), 0u) << err;
    }
    EXPECT_EQ(read_bytes(keep), "an older file");
    EXPECT_EQ(dir_entries(fx.dir.path()), (std::vector<std::string>{"field.png", "keep.png"}));

    // The window goes on working.
    EXPECT_TRUE(w->save_to_path(QString::fromStdString(keep)));
    EXPECT_TRUE(read_bytes(keep) == direct_bytes(fx.dir, ".png", fx.loaded));
}

}  // namespace
}  // namespace skyloom
