#pragma once
// Holding the screen saver off while a program shows something the user is
// looking at (a blanked screen, ...), without ever writing the user's
// settings. Two holds, each tied to a connection of the program's own, so
// that each ends with the program however it ends, even killed:
//
// - the X server's screen-saver suspension (the MIT-SCREEN-SAVER extension's
//   Suspend) on a connection to the display named by DISPLAY: the server
//   stops its saver and its idle count while any client suspends it, and
//   drops a client's suspension when that client's connection closes;
// - where the session bus has an owner of org.freedesktop.ScreenSaver, its
//   Inhibit, made on a bus connection of its own: the service drops the
//   inhibition when the caller's connection goes (and UnInhibit is sent
//   when the hold ends normally).
//
// Nothing else is touched: the server's time-out and the desktop's saver
// settings stay as the user set them.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class ScreenSaverHold {
public:
    // Takes every hold this session offers; none is an error (no display, no
    // bus, no service): the hold then simply holds nothing.
    ScreenSaverHold(const std::string& application, const std::string& reason);
    ~ScreenSaverHold();
    ScreenSaverHold(const ScreenSaverHold&) = delete;
    ScreenSaverHold& operator=(const ScreenSaverHold&) = delete;

    // Whether the X server's saver is suspended by this hold.
    bool x_suspended() const;
    // Whether org.freedesktop.ScreenSaver granted an inhibition (its cookie).
    bool bus_inhibited() const;
    uint32_t bus_cookie() const;

private:
    struct X;
    struct Bus;
    std::unique_ptr<X> x_;
    std::unique_ptr<Bus> bus_;
};

// Whether a window system can be reached: a Wayland display is named, or the
// X server named by DISPLAY accepts a connection.
bool display_available();

} // namespace plat
