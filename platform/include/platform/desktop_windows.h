#pragma once
// The desktop's top-level windows of any process, as the window system
// lists them: owner process, title, visibility; and the requests a program
// may make of another's window through the window manager's protocol
// (close, show normally, raise and activate, minimise, maximise). On X11
// this is the root window's client windows with their _NET_WM_PID.
//
// Without a display the list is empty and every request fails.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

struct DesktopWindow {
    uint32_t id = 0;
    int pid = 0;
    std::string title;
    bool visible = false;
    bool minimised = false;
};

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    virtual std::vector<DesktopWindow> list() = 0;
    virtual bool close(uint32_t id) = 0;
    virtual bool show_normal(uint32_t id) = 0;
    virtual bool raise(uint32_t id) = 0;
    virtual bool minimise(uint32_t id) = 0;
    virtual bool maximise(uint32_t id) = 0;
};

// The window system named by DISPLAY, or one without windows when there is
// no display or it cannot be reached.
std::unique_ptr<DesktopWindows> open_desktop_windows();

} // namespace plat
