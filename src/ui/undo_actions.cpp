#include "../processing/buffer_pool.hpp"
#include "message_label.hpp"
#include "sklm.hpp"

#include <QCloseEvent>
#include <QMessageBox>

namespace skyloom {

void SKLM::show_failure(const std::string& line) { message_label->show_line(line); }

void SKLM::commit(const WorkingImage& img, std::string step) {
    // Copied first, so that a failing copy leaves the history and base_image as they were.
    WorkingImage next = pool::copy_of(img);
    history.record(base_image);
    steps.record(std::move(step));
    base_image = std::move(next);
}

void SKLM::undo_step() {
    guarded("undo", [&] {
        if (!history.undo(base_image)) return;
        steps.undo();
        update_preview();
    });
}

void SKLM::redo_step() {
    guarded("redo", [&] {
        if (!history.redo(base_image)) return;
        steps.redo();
        update_preview();
    });
}

void SKLM::closeEvent(QCloseEvent* event) {
    if (!history.unsaved() || confirm_close())
        event->accept();
    else
        event->ignore();
}

bool SKLM::confirm_close() {
    QMessageBox box(QMessageBox::Warning, windowTitle(), "The image holds changes that have not been saved.",
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setObjectName("unsaved_box");
    box.setInformativeText("Save them before closing?");
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Save: return save_with_dialog();  // a cancelled or failed save keeps the window open
    case QMessageBox::Discard: return true;
    default: return false;
    }
}

}  // namespace skyloom
