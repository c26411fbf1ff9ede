// The lock keys' indicators through xcb.
#include "platform/keyboard_locks.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace plat {

namespace {

// The one X connection, kept between calls; the mutex guards its use and its replacement.
struct Connection {
    std::mutex mutex;
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

Connection& Shared() {
    static Connection connection;
    return connection;
}

} // namespace

// When the state cannot be learned (no display, no connection, no reply), the default
// KeyboardLocks is returned. The lock is held through the round trip to the server.
KeyboardLocks keyboard_locks() {
    KeyboardLocks locks;
    Connection& shared = Shared();
    std::lock_guard<std::mutex> hold(shared.mutex);
    // A connection the server broke is made again on the next call.
    if (shared.c && xcb_connection_has_error(shared.c)) {
        xcb_disconnect(shared.c);
        shared.c = nullptr;
    }
    if (!shared.c) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return locks;
        xcb_connection_t* c = xcb_connect(display, nullptr);
        if (!c || xcb_connection_has_error(c)) {
            // xcb_connect returns an object even when it fails, and that still has to be released.
            if (c) xcb_disconnect(c);
            return locks;
        }
        shared.c = c;
    }
    // The reply is memory from malloc that the caller owns, hence the deleter.
    std::unique_ptr<xcb_get_keyboard_control_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_control_reply(shared.c, xcb_get_keyboard_control(shared.c), nullptr),
        &std::free);
    if (!reply) return locks;
    locks.caps = (reply->led_mask & 0x1) != 0;
    locks.num = (reply->led_mask & 0x2) != 0;
    locks.scroll = (reply->led_mask & 0x4) != 0;
    return locks;
}

} // namespace plat
