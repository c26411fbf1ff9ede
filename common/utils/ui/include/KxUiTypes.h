#pragma once
// Common ground of the dialog controls of groundwork_ui.
//
// Each control is a plain class that holds the behaviour (values, limits,
// units, time-outs, what is told to the parent) and talks to its window only
// through KxWindowI. The Qt side (KxQtWindow.h) implements KxWindowI over a
// widget and feeds the widget's events (text changes, focus, paint, timers)
// back into the control; tests drive the plain classes through a window of
// their own without a display.
//
// Notices to the parent: a control posts a notice (the system's WM_COMMAND
// with a notification code); when it is delivered it is first offered back
// to the control (the reflection of the window framework), and only when the
// control does not keep it does the parent's KxCommandTargetI see it.
#include <cstdint>

#include "KxCString.h"

using UINT = unsigned int;
using BOOL = int;
using DWORD = uint32_t;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Notification codes of the system's numbering.
enum : UINT {
    KX_BN_CLICKED = 0,
    KX_BN_DOUBLECLICKED = 5,
    KX_EN_KILLFOCUS = 0x0200,
    KX_EN_CHANGE = 0x0300,
    KX_CBN_SELCHANGE = 1,
    KX_CBN_DROPDOWN = 7,
};

// Dialog result codes and the standard button ids.
enum : int {
    KX_IDOK = 1,
    KX_IDCANCEL = 2,
    KX_ID_HELP = 57670,
};

// What a control needs of its window.
class KxWindowI {
public:
    virtual ~KxWindowI() = default;
    virtual KxCString GetWindowText() const = 0;
    // Setting a text tells the control of the change at once (as the
    // system's edit control does), also when the text is the same.
    virtual void SetWindowText(const char* text) = 0;
    virtual UINT GetDlgCtrlID() const = 0;
    // The tip shown for the window; an empty text shows none.
    virtual void SetToolTipText(const char* text) = 0;
    // Caret behind the last character (edit windows).
    virtual void SetCaretToEnd() {}
    // A timer that calls the control's OnTimer(id) every `ms` until killed.
    // Returns the id, 0 when there is no window to run it.
    virtual UINT SetTimer(UINT id, unsigned long ms) = 0;
    virtual void KillTimer(UINT id) = 0;
    // Posts the notice `code`; see the header comment.
    virtual void PostNotify(UINT code) = 0;
    // Repaints the whole window (erasing its background).
    virtual void Invalidate() = 0;
    // Draws the operator's eye to the window once.
    virtual void FlashWindow() = 0;
    // Colours as 0xBBGGRR values; -1 keeps the window's own.
    virtual void SetColours(int32_t text, int32_t background) {}
    // The text shortened in its middle with an ellipsis to the window's
    // width (the whole text when it fits).
    virtual KxCString CompactPath(const char* text) const { return KxCString(text); }
    // Buttons: the pushed look and the check state.
    virtual void SetState(BOOL pushed) {}
    virtual void SetCheck(int check) {}
    // Combo boxes: the selected entry (-1: none); setting it tells nobody.
    virtual int GetCurSel() const { return -1; }
    virtual void SetCurSel(int index) {}
    // The control attached to the window, if any.
    virtual class KxControlI* GetControl() const { return nullptr; }
};

// What a window tells its control. Each has a default that does nothing.
class KxControlI {
public:
    virtual ~KxControlI() = default;
    // A notice of the window (a change of its text, a click, the loss of the
    // focus ...) offered to the control first; TRUE keeps it from the parent.
    virtual BOOL OnReflect(UINT code) { return FALSE; }
    // Before the window paints.
    virtual void OnPaint() {}
    virtual void OnTimer(UINT id) {}
    virtual void OnLButtonDblClk() {}
};

// A parent that wants notices of its controls.
class KxCommandTargetI {
public:
    virtual ~KxCommandTargetI() = default;
    virtual void OnControlNotify(UINT id, UINT code) = 0;
};

// The short alert sound of a bad input (the system's MessageBeep with the
// simple beep), through the platform's sound layer.
void KxMessageBeep();
