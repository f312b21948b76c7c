/*
 * Shows a failure line as a plain-text child label of the preview, pinned to the preview's bottom
 * edge. The constructor styles and hides the label and connects a single-shot timer to dismiss.
 * show_line sets the text, places the label, shows and raises it, and restarts that timer, so a
 * new line gets the full shown_ms again. The filter installed on the preview places the label
 * again on each resize.
 */
#include "message_label.hpp"

#include <QEvent>
#include <QTimer>

#include <algorithm>

namespace skyloom {

MessageLabel::MessageLabel(QWidget* preview) : QLabel(preview), hide_timer(new QTimer(this)) {
    setObjectName("message_label");
    // Plain text: a file name may hold characters that rich text would read as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet("QLabel#message_label { background-color: rgba(120, 24, 24, 225); color: #ffffff; padding: 6px; }");
    hide();

    hide_timer->setObjectName("message_timer");
    hide_timer->setSingleShot(true);
    hide_timer->setInterval(shown_ms);
    connect(hide_timer, &QTimer::timeout, this, &MessageLabel::dismiss);
    // Watching the parent is what lets place() follow the preview's size. eventFilter acts only on
    // the parent's Resize and passes every event on.
    preview->installEventFilter(this);
}

void MessageLabel::show_line(const std::string& line) {
    if (line.empty()) return;
    setText(QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
    place();
    show();
    raise();
    hide_timer->start();
}

void MessageLabel::dismiss() {
    hide_timer->stop();
    hide();
}

bool MessageLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QLabel::eventFilter(watched, event);
}

void MessageLabel::place() {
    const QWidget* preview = parentWidget();
    const int width = preview->width();
    // heightForWidth gives the wrapped text's height at the preview's full width. Capping it at
    // the preview's height keeps the label's top inside the preview when the text is long.
    const int height = std::min(heightForWidth(width), preview->height());
    setGeometry(0, preview->height() - height, width, height);
}

}  // namespace skyloom
