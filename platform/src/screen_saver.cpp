/*
 * Keeps the screen saver off while a ScreenSaverHold exists, by two independent routes: a suspend
 * request to the X server and an Inhibit call on the session bus. Each route has its own
 * connection, opened in the constructor and closed in the destructor, and either may fail without
 * an error to the caller. The accessors tell which of them took effect. display_available stands
 * apart and only tests whether a display can be reached.
 */
#include "platform/screen_saver.h"

#include <dbus/dbus.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace plat {

namespace {

constexpr const char* kSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
// Limits each blocking call in milliseconds, so a silent service can hold up the constructor's
// Inhibit, and later the destructor's UnInhibit, for 5 seconds each.
constexpr int kBusCallMs = 5000;

bool Named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

} // namespace

// The suspension lives as long as this connection: the server forgets it
// when the connection closes, which the kernel does for a killed process.
struct ScreenSaverHold::X {
    xcb_connection_t* c = nullptr;
    bool suspended = false;

    X() {
        if (!Named("DISPLAY")) return;
        c = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so `c` is kept and the destructor
        // still disconnects it.
        if (xcb_connection_has_error(c)) return;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
        // Requests of an extension the server lacks would break the connection, so its presence is
        // checked first.
        if (!ext || !ext->present) return;
        // The checked form waits for the server's answer, so `suspended` reflects what really
        // happened. A null error means success, and free accepts it.
        xcb_generic_error_t* error = xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1));
        suspended = error == nullptr;
        std::free(error);
    }
    ~X() {
        // Undone only if it was done, and before the connection closes.
        if (suspended) {
            xcb_generic_error_t* error =
                xcb_request_check(c, xcb_screensaver_suspend_checked(c, 0));
            std::free(error);
        }
        if (c) xcb_disconnect(c);
    }
};

// A private bus connection, so that the inhibition belongs to a name that
// vanishes with this process and with nothing else.
struct ScreenSaverHold::Bus {
    DBusConnection* c = nullptr;
    bool inhibited = false;
    uint32_t cookie = 0;

    Bus(const std::string& application, const std::string& reason) {
        if (!Named("DBUS_SESSION_BUS_ADDRESS")) return;
        DBusError error;
        dbus_error_init(&error);
        c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        if (!c) {
            dbus_error_free(&error);
            return;
        }
        // A bus that goes away must not end the program.
        dbus_connection_set_exit_on_disconnect(c, FALSE);
        // Without an owner of the name there is nobody to ask, and the call is not sent. `c` stays
        // open until the destructor closes it.
        if (!dbus_bus_name_has_owner(c, kSaverName, &error)) {
            dbus_error_free(&error);
            return;
        }
        DBusMessage* call =
            dbus_message_new_method_call(kSaverName, kSaverPath, kSaverName, "Inhibit");
        if (!call) return;
        // The append call takes the address of a char pointer for a string, hence these named
        // variables.
        const char* app = application.c_str();
        const char* why = reason.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &why,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kBusCallMs, &error);
        dbus_message_unref(call);
        if (reply) {
            dbus_uint32_t value = 0;
            // A reply of another shape leaves `inhibited` false, so no meaningless cookie is sent
            // back later.
            if (dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
                inhibited = true;
                cookie = value;
            }
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
    }
    ~Bus() {
        if (!c) return;
        if (inhibited) {
            if (DBusMessage* call =
                    dbus_message_new_method_call(kSaverName, kSaverPath, kSaverName, "UnInhibit")) {
                dbus_uint32_t value = cookie;
                // The cookie tells the service which inhibition to end, so it must be the one that
                // Inhibit returned.
                dbus_message_append_args(call, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
                DBusError error;
                dbus_error_init(&error);
                if (DBusMessage* reply =
                        dbus_connection_send_with_reply_and_block(c, call, kBusCallMs, &error))
                    dbus_message_unref(reply);
                dbus_error_free(&error);
                dbus_message_unref(call);
            }
        }
        // A private connection has to be closed explicitly before its last reference is dropped; a
        // shared one must not be.
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};

ScreenSaverHold::ScreenSaverHold(const std::string& application, const std::string& reason)
    : x_(std::make_unique<X>()), bus_(std::make_unique<Bus>(application, reason)) {}

ScreenSaverHold::~ScreenSaverHold() = default;

bool ScreenSaverHold::x_suspended() const {
    return x_->suspended;
}

bool ScreenSaverHold::bus_inhibited() const {
    return bus_->inhibited;
}

// Has a meaning only while bus_inhibited() is true; otherwise it is 0, which does not by itself
// show failure.
uint32_t ScreenSaverHold::bus_cookie() const {
    return bus_->cookie;
}

bool display_available() {
    // For Wayland the variable alone is enough, while an X display is tested by connecting to it.
    if (Named("WAYLAND_DISPLAY")) return true;
    if (!Named("DISPLAY")) return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    // Needed after a failed connect too, because the connection object still has to be freed.
    xcb_disconnect(c);
    return ok;
}

} // namespace plat
