/*
 * Gives the main window a dark theme through one Qt style sheet that its child widgets inherit,
 * then styles the brand label on its own.
 */
#include "sklm.hpp"

#include <QLabel>

namespace skyloom {

void SKLM::apply_style() {
    // Set on the window so that every child inherits it.
    setStyleSheet("QWidget { background-color: #1e1e1e; color: #cccccc; }\n"
                  "QPushButton { background-color: #2a2a2a; border: 1px solid #444; padding: 6px; }\n"
                  "QPushButton:hover { background-color: #3a3a3a; }\n"
                  "QSlider::handle:horizontal { background: #00bcd4; width: 12px; }\n"
                  "QRadioButton::indicator:checked { background-color: #00bcd4; }");
    // A sheet set on the label itself takes precedence over the window's inherited QWidget colour
    // rule.
    brand_label->setStyleSheet("color: #2ec4c7; font-style: italic; font-size: 16px;");
}

}  // namespace skyloom
