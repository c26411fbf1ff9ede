#pragma once
// The splash screen, bitmap drawing and window placement of the plain-
// function programs.
//
// Splash screen. Widgets live on the application's (GUI) thread, so the
// splash window is made there: ShowSplashScreen called on another thread
// queues the work to it. The window shows the record's splash bitmap in a
// frameless window centred on the work area until its time-out, a left click
// (or double click) or StopSplashScreen. Stopping is cooperative: from the
// GUI thread the window closes at once; from another thread the close is
// queued and StopSplashScreen waits up to 500 ms for it, never ending a
// thread by force. One splash at a time.
#include <cstdint>

#include "KxCustomise.h"
#include "KxUiHandles.h"

namespace kxsup {

// 1 when the splash was shown or queued; 0 without an instance, a record
// with a loaded splash bitmap, or an application object. Time-out 0 means
// 3000 ms.
int32_t ShowSplashScreen(HINSTANCE instance, const KxCustomisation* record, uint32_t timeoutMs,
                         int32_t doubleClicks);
void StopSplashScreen();
// Registers the splash window's kind once per process (the double-click
// choice of the first registration holds); false without an application.
bool RegisterSplashScreenClass(HINSTANCE instance, int32_t doubleClicks);
// True while a splash window is shown.
bool SplashScreenShowing();

// Draws the bitmap from its top-left corner at x, y; a largest width or
// height of 1 or more limits the size drawn.
void DrawBitmapEx(HDC dc, HBITMAP bitmap, int32_t x, int32_t y, int32_t largestWidth,
                  int32_t largestHeight);
void DrawBitmap(HDC dc, HBITMAP bitmap, int32_t x, int32_t y);
// The same at x + 1, y + 1 inside a one-pixel frame: left and top edges in
// the palette's button-shadow colour, right and bottom in its light colour.
void DrawFramedBitmapEx(HDC dc, HBITMAP bitmap, int32_t x, int32_t y, int32_t largestWidth,
                        int32_t largestHeight);
void DrawFramedBitmap(HDC dc, HBITMAP bitmap, int32_t x, int32_t y);
// The two drawings with a painter on the window; for a widget's paint event.
void PaintBitmap(HWND window, HBITMAP bitmap, int32_t x, int32_t y);
void PaintFramedBitmap(HWND window, HBITMAP bitmap, int32_t x, int32_t y);

// Centres the window (size kept) on its screen's work area, or on the whole
// screen when there is no work area.
void CentreWindow(HWND window);
constexpr uint32_t kKxInitDialog = 0x0110;
// On kKxInitDialog centres the dialog and returns 1; 0 for every other message.
intptr_t CentreDialogProc(HWND dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Enables or disables every direct child widget, in stacking order.
void EnableChildWindows(HWND window);
void DisableChildWindows(HWND window);
// The control (found by its dialog id, KxSetDlgCtrlID) in the dialog's
// client coordinates; 0 when there is no such control.
int32_t GetDlgItemPosition(HWND dialog, uint32_t id, KxPoint* point);
int32_t GetDlgItemRect(HWND dialog, uint32_t id, KxRect* rect);

} // namespace kxsup
