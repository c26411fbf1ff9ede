#pragma once
// Bounded waits of the tests: the window thread's events are processed
// while waiting.
#include <QCoreApplication>
#include <functional>

#include "platform/clock.h"

inline bool WaitUntil(const std::function<bool()>& done, uint32_t ms = 20000) {
    const uint64_t end = plat::tick_count64() + ms;
    for (;;) {
        QCoreApplication::processEvents();
        if (done()) return true;
        if (plat::tick_count64() > end) return false;
        plat::sleep_ms(5);
    }
}
