// The typed edits of the foundation's window library take typed text in on
// their window's typing timer. Header only: include it where the window
// library is linked.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "KxQtWindow.h"
#include "platetest/dialogs.h"

namespace platetest {

// Waits until the typed edit over `field` has taken the typed text in: its
// typing timer has fired (no timer of the edit's window runs any more) and
// the notices it posted are delivered. A field without a typed edit has
// nothing to take in.
inline bool TakenIn(QLineEdit* field) {
    KxQtWindowC* window = KxQtWindowC::FromWidget(field);
    const bool idle = !window || WaitFor(
                                     [&] {
                                         for (QTimer* t : window->findChildren<QTimer*>())
                                             if (t->isActive()) return false;
                                         return true;
                                     },
                                     60000);
    QApplication::processEvents();
    return idle;
}

} // namespace platetest
