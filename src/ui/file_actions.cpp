#include "sklm.hpp"

#include "../imageio/load.hpp"
#include "../imageio/save.hpp"
#include "busy_cursor.hpp"
#include "guard.hpp"

#include <QFile>
#include <QFileDialog>

#include <stdexcept>
#include <utility>

namespace skyloom {

void SKLM::load_image() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Open", QString(), "Images (*.tif *.tiff *.png *.jpg *.jpeg *.fit *.fits *.fts)");
    if (path.isEmpty()) return;
    load_from_path(path);
}

void SKLM::load_from_path(const QString& path) {
    // Outside the guard, so the cursor stays busy until a failure has been reported.
    const BusyCursor busy;
    guarded("load_image", [&] {
        std::optional<WorkingImage> img = read_image_file(QFile::encodeName(path).toStdString());
        if (!img) return;  // an undecodable raster file ends the action silently
        set_loaded_image(std::move(*img));
    });
}

void SKLM::save_image() {
    const QString path = QFileDialog::getSaveFileName(this, "Save", "velmora.tif",
                                                      "TIFF 16-bit (*.tif);;PNG 8-bit (*.png);;JPEG 8-bit (*.jpg);;FITS (*.fits *.fit *.fts)");
    if (path.isEmpty()) return;
    save_to_path(path);
}

void SKLM::save_to_path(const QString& path) {
    const BusyCursor busy;
    guarded("save_image", [&] {
        if (base_image.empty()) throw std::runtime_error("no image loaded");
        // A raster write the encoder refuses ends silently; nothing was replaced.
        write_image_file(QFile::encodeName(path).toStdString(), base_image);
    });
}

}  // namespace skyloom
