#include "sklm.hpp"

#include "../imageio/load.hpp"
#include "guard.hpp"

#include <QFile>
#include <QFileDialog>

namespace skyloom {

void SKLM::load_image() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Open", QString(), "Images (*.tif *.tiff *.png *.jpg *.jpeg *.fit *.fits *.fts)");
    if (path.isEmpty()) return;
    load_from_path(path);
}

void SKLM::load_from_path(const QString& path) {
    guarded("load_image", [&] {
        std::optional<WorkingImage> img = read_image_file(QFile::encodeName(path).toStdString());
        if (!img) return;  // an undecodable raster file ends the action silently
        set_loaded_image(*img);
    });
}

void SKLM::save_image() {}

void SKLM::save_to_path(const QString&) {}

}  // namespace skyloom
