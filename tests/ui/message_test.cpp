/*
 * Tests the message label that repeats a failure's line over the bottom of the preview: it appears
 * on failed saves, loads and processing runs, stays until the next success or until its
 * single-shot timer fires, and follows the preview's size. line_of captures the one "skyloom: "
 * line an action writes to standard error, and expect_shown checks that the label shows exactly
 * that line in the right place. ReadOnlyDir supplies a folder that refuses writes even for root
 * where the file system allows it. The label and its timer are found by the object names
 * "message_label" and "message_timer", so renaming either breaks these tests.
 */
#include "window_support.hpp"

#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

namespace skyloom {
namespace {

using test::dir_entries;
using test::PngFixture;

// A folder nothing can be written into, for root too (which ignores the
// permission bits): made immutable where the file system allows it.
class ReadOnlyDir {
public:
    // The folder gets read and search permission only, then the immutable flag, which blocks
    // writes even for root.
    explicit ReadOnlyDir(const std::filesystem::path& path) : path_(path) {
        std::filesystem::create_directory(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        set_immutable(true);
    }
    // Cleanup runs in reverse order because an immutable folder also refuses a permission change,
    // so the flag has to be cleared first.
    ~ReadOnlyDir() {
        set_immutable(false);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    // Probes with an exclusive create; any failure counts as refusal. A probe that succeeds is
    // removed so the folder stays empty for the listing checks.
    bool refuses_writes() const {
        const std::filesystem::path probe = path_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        ::close(fd);
        std::filesystem::remove(probe);
        return false;
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    // Errors are ignored: where the file system lacks the flag or the process lacks the right to
    // set it, only the permission bits remain, and refuses_writes tells the test whether they
    // suffice.
    void set_immutable(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    std::filesystem::path path_;
};

// Returns null when the window has no child with that object name.
QLabel* message_of(const SKLM& w) { return w.findChild<QLabel*>("message_label"); }

// Runs action and returns the one line of ours it wrote to standard error
// (OpenCV may add warnings of its own), without its newline.
std::string line_of(const std::function<void()>& action) {
    // When the action prints no line of ours, the expectation below records a failure and an empty
    // string is returned.
    testing::internal::CaptureStderr();
    action();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> ours = test::lines_starting(err, "skyloom: ");
    EXPECT_EQ(ours.size(), 1u) << err;
    return ours.empty() ? std::string() : ours.front();
}

// The message shows exactly line, across the bottom of the preview.
void expect_shown(const SKLM& w, const std::string& line) {
    // The label must be a child of the preview, exactly as wide as it, with its bottom on the
    // preview's last row (QRect's bottom is height minus 1), and under half its height.
    const QLabel* m = message_of(w);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isVisible());
    EXPECT_EQ(m->text().toStdString(), line);
    EXPECT_EQ(m->parentWidget(), w.label);
    EXPECT_EQ(m->width(), w.label->width());
    EXPECT_EQ(m->geometry().bottom(), w.label->height() - 1);
    EXPECT_GT(m->height(), 0);
    EXPECT_LT(m->height(), w.label->height() / 2);
}

TEST(Message, FailedSaveShowsItsLineOverThePreviewAndWritesNothing) {
    PngFixture fx;
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));
    ASSERT_NE(message_of(*w), nullptr);
    // No message is visible until something fails.
    EXPECT_FALSE(message_of(*w)->isVisible());
    // Both geometries are kept to check afterwards that showing the message moved no layout.
    const QRect preview = w->label->geometry();
    const QRect save = w->save_btn->geometry();

    const ReadOnlyDir locked(fx.dir.path() / "locked");
    // The failing saves cover a missing parent folder for two formats, an unknown extension and no
    // extension.
    std::vector<std::string> cases = {fx.dir.file("missing/out.png"), fx.dir.file("missing/out.fits"),
                                      fx.dir.file("out.xyz"), fx.dir.file("noextension")};
    // The locked cases run only where the folder really refuses writes; otherwise a note is
    // printed and they are left out.
    if (locked.refuses_writes())
        cases.insert(cases.end(), {locked.file("out.tif"), locked.file("out.fits")});
    else
        std::cout << "note: no folder here refuses writes; the read-only cases are left out\n";
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const std::string line = line_of([&] { EXPECT_FALSE(w->save_to_path(QString::fromStdString(path))); });
        EXPECT_EQ(line.rfind("skyloom: save_image: " + path, 0), 0u) << line;
        expect_shown(*w, line);
        EXPECT_TRUE(message_of(*w)->text().contains(QFileInfo(QString::fromStdString(path)).fileName()));
        // The listing must hold exactly the fixture and the locked folder, so a failed save may
        // leave no partial or temporary file behind.
        EXPECT_EQ(dir_entries(fx.dir.path()), (std::vector<std::string>{"field.png", "locked"}));
        EXPECT_TRUE(dir_entries(fx.dir.path() / "locked").empty());
    }
    // Shown without a layout moving.
    EXPECT_EQ(w->label->geometry(), preview);
    EXPECT_EQ(w->save_btn->geometry(), save);

    // A save that writes takes the message away; a cancelled dialog brings none.
    EXPECT_TRUE(w->save_to_path(QString::fromStdString(fx.dir.file("out.png"))));
    EXPECT_FALSE(message_of(*w)->isVisible());
    testing::internal::CaptureStderr();
    // A rejected dialog is not a failure, so it must print nothing and show no message.
    test::answer_dialog(w->save_btn, [](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(message_of(*w)->isVisible());

    // Through the dialog as well.
    const std::string missing = fx.dir.file("missing/chosen.png");
    // A failure through the dialog must show a line naming the chosen file, just as a direct save
    // does.
    const std::string line = line_of([&] {
        test::answer_dialog(w->save_btn, [&](QFileDialog* d) {
            d->selectFile(QString::fromStdString(missing));
            static_cast<QDialog*>(d)->accept();
        });
    });
    expect_shown(*w, line);
    EXPECT_NE(line.find("chosen.png"), std::string::npos) << line;
}

TEST(Message, FailedLoadsAndOtherActionsShowTheirLineUntilTheNextSuccess) {
    PngFixture fx;
    test::write_bytes(fx.dir.file("broken.fits"), "SIMPLE  = nonsense");
    test::write_bytes(fx.dir.file("broken.png"), "no png here");
    auto w = test::shown_window();
    w->load_from_path(QString::fromStdString(fx.path));

    // A FITS file that cannot be parsed, a raster file the decoder cannot read, a missing file.
    for (const char* name : {"broken.fits", "broken.png", "gone.png"}) {
        SCOPED_TRACE(name);
        const std::string path = fx.dir.file(name);
        const std::string line = line_of([&] { w->load_from_path(QString::fromStdString(path)); });
        EXPECT_EQ(line.rfind("skyloom: load_image: " + path, 0), 0u) << line;
        expect_shown(*w, line);
        w->load_from_path(QString::fromStdString(fx.path));
        EXPECT_FALSE(message_of(*w)->isVisible());
    }

    // Any action's failure: a processing run refusing its image.
    const std::string line = line_of([&] { w->set_loaded_image(cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))); });
    // A single-channel image is refused by processing, and its line comes from update_preview
    // rather than from loading.
    EXPECT_EQ(line.rfind("skyloom: update_preview: ", 0), 0u) << line;
    expect_shown(*w, line);

    // The message follows the preview's size.
    w->resize(1800, 1000);
    // Events are processed so the resize reaches the preview and the message before their geometry
    // is checked.
    QApplication::processEvents();
    expect_shown(*w, line);
}

TEST(Message, HidesItselfAfterEightSeconds) {
    PngFixture fx;
    auto w = test::shown_window();
    auto* timer = message_of(*w)->findChild<QTimer*>("message_timer");
    ASSERT_NE(timer, nullptr);
    // The timer lasts eight seconds, fires once, and stays idle until a message is shown.
    EXPECT_EQ(timer->interval(), 8000);
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());

    timer->setInterval(50);  // the same path, sooner
    const std::string line = line_of([&] { w->load_from_path(QString::fromStdString(fx.dir.file("gone.png"))); });
    expect_shown(*w, line);
    // Showing the message is what starts the timer.
    EXPECT_TRUE(timer->isActive());
    // Waits up to five seconds for the 50 ms timer to hide the message.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !message_of(*w)->isVisible(); }, 5000));
}

}  // namespace
}  // namespace skyloom
