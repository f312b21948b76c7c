#include "message_label.hpp"
#include "sklm.hpp"

#include <QCloseEvent>
#include <QMessageBox>

namespace skyloom {

void SKLM::show_failure(const std::string& line) { message_label->show_line(line); }

void SKLM::commit(const WorkingImage& img, Step what) {
    history.record(std::move(what), base_image);
    // Shared, not copied: a committed image is only ever read, and processed
    // (Apply's source) is replaced, never written, by the refresh that follows.
    base_image = img;
}

void SKLM::undo_step() {
    guarded("undo", [&] {
        if (history.undo(base_image, original_image)) update_preview();
    });
}

void SKLM::redo_step() {
    guarded("redo", [&] {
        if (history.redo(base_image, original_image)) update_preview();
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
