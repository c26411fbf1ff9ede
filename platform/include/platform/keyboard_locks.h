#pragma once
// The lock keys' state (Caps Lock, Num Lock, Scroll Lock) as the keyboard's
// indicators show it, for the status bar panes that mirror them. On X11 this
// is the core protocol's indicator mask of the display DISPLAY names:
// indicator 1 Caps Lock, 2 Num Lock, 3 Scroll Lock, as the keyboard
// extension's default map lays them out. One connection of the process's
// own serves every call; without a display every lock reads as off.
namespace plat {

struct KeyboardLocks {
    bool caps = false;
    bool num = false;
    bool scroll = false;
    bool operator==(const KeyboardLocks&) const = default;
};

KeyboardLocks keyboard_locks();

} // namespace plat
