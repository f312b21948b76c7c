#include "../ui/sklm.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QStringList>

#include <iostream>
#include <optional>
#include <string_view>

namespace {

// --help and --version never open a window; given one of them, the program
// needs no display, unless a platform was asked for.
bool needs_no_display(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    bool text_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "-platform" || a == "--platform") return false;
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "-v" || a == "--version") text_only = true;
    }
    return text_only;
}

int usage_error(const QString& what) {
    std::cerr << "skyloom: error: " << what.toStdString() << " (see skyloom --help)" << std::endl;
    return 2;
}

// The argument Qt read as text, as the bytes it was given; Qt has taken its
// own options out of argv by then.
std::string raw_argument(int argc, char** argv, const QString& text) {
    for (int i = argc - 1; i >= 1; --i)
        if (QFile::decodeName(QByteArray(argv[i])) == text) return argv[i];
    return QFile::encodeName(text).toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    const bool headless = needs_no_display(argc, argv);
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own options (-platform, -style, ...) are taken out of the arguments here.
    QApplication app(argc, argv);
    QApplication::setApplicationName("skyloom");
    QApplication::setApplicationVersion(SKYLOOM_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription("Adjust the colour of astronomical images while sparing the stars.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption settings_option("settings", "Start with the controls of a settings file, as Ctrl+Shift+I imports it.",
                                             "FILE");
    parser.addOption(settings_option);
    parser.addPositionalArgument("file", "A FITS, TIFF, PNG or JPEG image to open, as Load Image opens it.", "[file]");
    const QStringList arguments = QApplication::arguments();
    // process() would end a bad command line with status 1; bad usage is 2 here, as for skyloom-batch.
    if (!parser.parse(arguments)) return usage_error(parser.errorText());
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) return usage_error("more than one file given");
    parser.process(arguments);  // --help, --help-all and --version print and exit here
    // Only when one of them was the value of a Qt option: no window that nobody could see.
    if (headless) return usage_error("--help and --version cannot be option values");

    // Read before the window exists: a bad file is a usage error, as in skyloom-batch.
    std::optional<skyloom::ControlValues> controls;
    if (parser.isSet(settings_option)) {
        controls.emplace();
        const std::string error = skyloom::read_settings_file(QFile::encodeName(parser.value(settings_option)).toStdString(), *controls);
        if (!error.empty()) return usage_error(QString::fromStdString(error));
    }

    skyloom::SKLM window;
    if (controls) window.set_control_values(*controls);
    window.show();
    // Before the event loop runs, so the window's first picture is the loaded image, not an empty one.
    // By the argument's own bytes, which a name that is not UTF-8 would lose as text.
    if (!files.isEmpty()) window.load_from_name(raw_argument(argc, argv, files.front()));
    return app.exec();
}
