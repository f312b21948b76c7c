// Renders the README's picture of the window: a synthetic star field loaded
// the way Load Image loads a file, adjusted through the window's own controls.
// Run by scripts/screenshot under Xvfb, so the picture follows the window.

#include "synthetic.hpp"

#include <imageio/save.hpp>
#include <ui/sklm.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QPixmap>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>

#include <iostream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::cerr << "usage: skyloom-screenshot OUTPUT.png\n";
        return 2;
    }

    QTemporaryDir dir;
    const QString field = dir.filePath("star-field.tif");
    if (!dir.isValid() || !skyloom::write_image_file(field.toStdString(), skyloom::synthetic::star_field(720, 960, 7)).written) {
        std::cerr << "skyloom-screenshot: cannot write the star field\n";
        return 1;
    }

    skyloom::SKLM w;
    w.show();
    // Let the layout settle first: the preview is scaled to the label's size when it is drawn.
    QApplication::processEvents();

    w.load_from_path(field);
    if (w.base_image.empty()) {
        std::cerr << "skyloom-screenshot: the star field did not load\n";
        return 1;
    }
    w.enable_bg->setChecked(true);
    w.bg_slider->setValue(100);
    w.rb_lowmid->setChecked(true);
    w.b_slider->setValue(6);
    w.cb_lum->setChecked(true);
    w.curve_slider->setValue(135);
    w.enable_sat->setChecked(true);
    w.sat_slider->setValue(160);
    QApplication::processEvents();

    if (!w.grab().save(args[1], "PNG")) {
        std::cerr << "skyloom-screenshot: cannot write " << args[1].toStdString() << "\n";
        return 1;
    }
    return 0;
}
