#include "../ui/sklm.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    skyloom::SKLM window;
    window.show();
    return app.exec();
}
