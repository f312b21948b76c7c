#pragma once

#include <QLabel>

#include <string>

class QTimer;

namespace skyloom {

// The line of a failed action, shown over the bottom of the preview for a few
// seconds. It is a child of the preview, outside every layout, so showing it
// moves nothing; it follows the preview's size and lets the mouse through.
class MessageLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr int shown_ms = 8000;

    explicit MessageLabel(QWidget* preview);

    // Shows line (nothing for an empty one) and starts the time it stays.
    void show_line(const std::string& line);
    void dismiss();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QTimer* hide_timer;
};

}  // namespace skyloom
