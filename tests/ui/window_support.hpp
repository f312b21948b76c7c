#pragma once

#include <processing/pipeline.hpp>
#include <support/fixtures.hpp>
#include <ui/sklm.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <memory>

namespace skyloom::test {

inline std::unique_ptr<SKLM> shown_window() {
    auto w = std::make_unique<SKLM>();
    w->show();
    QApplication::processEvents();
    return w;
}

// The window's pipeline on an image, with the settings its controls hold now.
inline WorkingImage run_like(const SKLM& w, const WorkingImage& img) {
    struct Silent final : StageReporter {
        void report(Stage, double) override {}
    } quiet;
    return process(img, w.read_settings(), quiet);
}

// A star field written as a 16-bit PNG, and what loading it must give.
struct PngFixture {
    TempDir dir;
    std::string path = dir.file("field.png");
    WorkingImage loaded;

    explicit PngFixture(int rows = 90, int cols = 120) {
        cv::Mat u16;
        star_field(rows, cols).convertTo(u16, CV_16U, 65535.0);
        cv::imwrite(path, u16);
        cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
        back.convertTo(loaded, CV_32F);
        for (int r = 0; r < loaded.rows; ++r) {
            float* q = loaded.ptr<float>(r);
            for (int i = 0; i < loaded.cols * 3; ++i) q[i] /= 65535.0f;
        }
    }
};

// Runs trigger and, once a modal Dialog it opens is up, hands the dialog to
// answer. False when no such dialog came up.
template <class Dialog>
bool answer_modal(const std::function<void()>& trigger, const std::function<void(Dialog*)>& answer) {
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible() || answered) return;
        answered = true;
        poll.stop();
        answer(d);
    });
    poll.start();
    trigger();
    return answered;
}

// The same for the file dialogs, which must come up.
inline void answer_dialog(const std::function<void()>& trigger, const std::function<void(QFileDialog*)>& answer) {
    EXPECT_TRUE(answer_modal<QFileDialog>(trigger, answer));
}

inline void answer_dialog(QPushButton* button, const std::function<void(QFileDialog*)>& answer) {
    answer_dialog([button] { button->click(); }, answer);
}

inline bool has_pixmap(const SKLM& w) { return !w.label->pixmap().isNull(); }

}  // namespace skyloom::test
