#pragma once
// A call that a page's test thread makes on the page's window thread (a
// message box, a file dialog), waiting for it as a blocking queued call
// would, except that the test's end gives it up while the call has not
// begun: the window thread may itself be waiting for the test thread to
// end (a page closed, or its test stopped, during a run), and a blocking
// call would then wait for it for ever, the two threads each waiting for
// the other.
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace reportkit {

// Runs `call` on `target`'s thread and waits for it to return. From any
// other thread the wait is given up when `ended` reports the test's end
// before the call has begun; the call is then never made. True when the
// call was made.
inline bool CallOnWindowThread(QObject* target, const std::function<void()>& call,
                               const std::function<bool()>& ended) {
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
    while (!state->done) {
        if (!state->begun && ended()) {
            state->abandoned = true;
            return false;
        }
        state->changed.wait_for(hold, std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace reportkit
