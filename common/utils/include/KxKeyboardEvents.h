#pragma once
// Keyboard events of the process: an event wraps one window message; an
// object that wants to hear about keys implements
// IKxWindowsKeyboardEventListener and registers itself with the application
// utilities (CKxAppUtils::AddKeyboardEventListener), which keep every
// listener of the process in one multicaster. The application turns its
// keyboard messages into events and fires them through that multicaster;
// listeners are called on the firing thread.
#include <cstdint>
#include <ostream>

#include "KxEvents.h"

struct KxPOINT {
    int32_t x = 0;
    int32_t y = 0;
};

// One window message as the system's message record holds it.
struct KxMSG {
    void* hwnd = nullptr; // the window it was sent to
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0; // tick count when it was posted
    KxPOINT pt;        // cursor position then
};

inline bool operator==(const KxMSG& a, const KxMSG& b) {
    return a.hwnd == b.hwnd && a.message == b.message && a.wParam == b.wParam &&
           a.lParam == b.lParam && a.time == b.time && a.pt.x == b.pt.x && a.pt.y == b.pt.y;
}

// Key messages of the system's numbering.
enum : uint32_t {
    KX_WM_KEYDOWN = 0x0100,
    KX_WM_KEYUP = 0x0101,
    KX_WM_CHAR = 0x0102,
    KX_WM_SYSKEYDOWN = 0x0104,
    KX_WM_SYSKEYUP = 0x0105,
};

class KxWindowsKeyboardEventC : public KxObjectEventC {
public:
    explicit KxWindowsKeyboardEventC(const KxMSG& message) : m_Msg(message) {}
    // A null pointer leaves an empty message.
    explicit KxWindowsKeyboardEventC(const KxMSG* message) {
        if (message) m_Msg = *message;
    }
    ~KxWindowsKeyboardEventC() override = default;

    operator KxMSG() const { return m_Msg; }
    const KxMSG& GetMessage() const { return m_Msg; }

    const KxRuntimeClass* GetRuntimeClass() const override { return &classKxWindowsKeyboardEventC; }
    std::ostream& ToString(std::ostream& os) override;

    static const KxRuntimeClass classKxWindowsKeyboardEventC;

private:
    KxMSG m_Msg;
};

class IKxWindowsKeyboardEventListener {
public:
    IKxWindowsKeyboardEventListener() = default;
    IKxWindowsKeyboardEventListener(const IKxWindowsKeyboardEventListener&) = default;
    IKxWindowsKeyboardEventListener& operator=(const IKxWindowsKeyboardEventListener&) = default;
    virtual ~IKxWindowsKeyboardEventListener() = default;
    virtual void NotifyKeyboardEvent(KxWindowsKeyboardEventC& event) = 0;
};

// The multicaster's delivery (found by argument-dependent lookup).
inline void KxNotifyListener(IKxWindowsKeyboardEventListener& listener,
                             KxWindowsKeyboardEventC& event) {
    listener.NotifyKeyboardEvent(event);
}

using KxWindowsKeyboardEventMultiCasterC = KxEventMulticasterC<IKxWindowsKeyboardEventListener>;
