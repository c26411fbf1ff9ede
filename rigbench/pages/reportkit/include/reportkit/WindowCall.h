#pragma once
// A call that a page's test thread makes on the page's window thread (a
// message box, a file dialog, a look at the window's settings), waiting for
// it as a blocking queued call would, except that a call the window thread
// has not begun within a grace time after the test's end is given up: the
// window thread may itself be waiting for the test thread to end (a page
// deleted, or its test stopped from the window thread, during a run), and a
// blocking call would then wait for ever, the two threads each waiting for
// the other. A window thread that is free begins the call well within the
// grace time, also after a cancel.
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace reportkit {

// How long a call may wait to begin once the test has ended.
constexpr unsigned long kWindowCallGraceMs = 5000;

// Runs `call` on `target`'s thread and waits for it to return. From any
// other thread the wait is given up when the call has not begun graceMs
// after `ended` first reported the test's end; the call is then never made.
// True when the call was made.
inline bool CallOnWindowThread(QObject* target, const std::function<void()>& call,
                               const std::function<bool()>& ended,
                               unsigned long graceMs = kWindowCallGraceMs) {
    if (QThread::currentThread() == target->thread()) {
        call();
        return true;
    }
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool begun = false, done = false, abandoned = false;
    };
    auto state = std::make_shared<State>();
    const std::function<void()>* pending = &call;
    QMetaObject::invokeMethod(
        target,
        [state, pending] {
            {
                std::lock_guard<std::mutex> hold(state->lock);
                if (state->abandoned) return; // `pending` is gone with its caller
                state->begun = true;
            }
            (*pending)();
            std::lock_guard<std::mutex> hold(state->lock);
            state->done = true;
            state->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(state->lock);
    bool endSeen = false;
    std::chrono::steady_clock::time_point endedAt;
    while (!state->done) {
        if (!state->begun && ended()) {
            const auto now = std::chrono::steady_clock::now();
            if (!endSeen) {
                endSeen = true;
                endedAt = now;
            } else if (now - endedAt >= std::chrono::milliseconds(graceMs)) {
                state->abandoned = true;
                return false;
            }
        }
        state->changed.wait_for(hold, std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace reportkit
