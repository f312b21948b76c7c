// A Qt generic plugin that the program tests load into the real skyloom
// (QT_QPA_GENERIC_PLUGINS=skyloomprobe): once the event loop runs, it writes
// what the program shows to the file named by SKYLOOM_PROBE_REPORT and ends
// the loop with status 0. A program that never reaches its event loop leaves
// no report.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace {

class Probe : public QObject {
public:
    Probe() { QTimer::singleShot(0, this, &Probe::report); }

private:
    void report() {
        QByteArray text;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            const auto* preview = w->findChild<QLabel*>("label");
            text += "window " + w->windowTitle().toUtf8() + " pixmap " +
                    (preview && !preview->pixmap().isNull() ? "yes" : "no") + "\n";
        }
        QFile out(QString::fromLocal8Bit(qgetenv("SKYLOOM_PROBE_REPORT")));
        if (out.open(QIODevice::WriteOnly)) out.write(text);
        QCoreApplication::exit(0);
    }
};

class ProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "window_probe.json")

public:
    QObject* create(const QString& key, const QString&) override {
        return key.compare("skyloomprobe", Qt::CaseInsensitive) == 0 ? new Probe : nullptr;
    }
};

}  // namespace

#include "window_probe.moc"
