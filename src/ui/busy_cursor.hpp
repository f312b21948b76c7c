#pragma once

#include <QGuiApplication>

namespace skyloom {

// Shows the wait cursor for as long as it lives; whichever way the scope is
// left, the cursor that was there before comes back.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace skyloom
