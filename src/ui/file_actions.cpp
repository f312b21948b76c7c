#include "sklm.hpp"

#include "../imageio/fits_header.hpp"
#include "../imageio/load.hpp"
#include "../imageio/save.hpp"
#include "busy_cursor.hpp"
#include "file_names.hpp"
#include "guard.hpp"
#include "message_label.hpp"

#include <QFile>
#include <QFileDialog>

#include <string>
#include <utility>

namespace skyloom {

void SKLM::load_image() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Open", QString(), "Images (*.tif *.tiff *.png *.jpg *.jpeg *.fit *.fits *.fts)");
    if (path.isEmpty()) return;
    load_from_path(path);
}

void SKLM::load_from_path(const QString& path) { load_from_name(native_name(path)); }

void SKLM::load_from_name(const std::string& name) {
    // Outside the guard, so the cursor stays busy until a failure has been reported.
    const BusyCursor busy;
    guarded("load_image", [&] {
        ImageOrigin from;
        std::optional<WorkingImage> img = read_image_file(name, from);
        // Said, not silent: with an image already held, the preview would look as if it had loaded.
        if (!img) throw LoadError(name + ": the file could not be read as an image");
        message_label->dismiss();
        set_loaded_image(std::move(*img), std::move(from));
    });
}

void SKLM::save_image() { save_with_dialog(); }

bool SKLM::save_with_dialog() {
    const QString path = QFileDialog::getSaveFileName(this, "Save", "velmora.tif",
                                                      "TIFF 16-bit (*.tif);;PNG 8-bit (*.png);;JPEG 8-bit (*.jpg);;FITS (*.fits *.fit *.fts)");
    if (path.isEmpty()) return false;
    return save_to_path(path);
}

bool SKLM::save_to_path(const QString& path) {
    const BusyCursor busy;
    bool written = false;
    guarded("save_image", [&] {
        const std::string name = native_name(path);
        if (base_image.empty()) throw SaveError(name + ": no image loaded");
        // A write the encoder refused replaced nothing, and must not pass for one that did.
        // An image from a FITS file takes its header, and the steps behind it, along.
        std::vector<std::string> steps;
        for (const Step* s : history.steps_to_current()) steps.push_back(describe(*s));
        const FitsHeader header = saved_fits_header(origin, steps);
        const SaveOutcome outcome = write_image_file(name, base_image, origin.fits ? &header : nullptr);
        if (!outcome.written) throw SaveError(outcome.problem);
        written = true;
        history.mark_written();
        message_label->dismiss();
    });
    return written;
}

}  // namespace skyloom
