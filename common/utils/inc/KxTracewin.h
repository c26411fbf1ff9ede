#pragma once
// Client of the outside debug window program "tracewin".
//
// The window program owns a semaphore "KxDebugSemaphore" (count 1), a shared
// area "TracewinSharedData" of at least 2052 bytes and a window of class
// "TracewindowClass", title "Debug Window" (a plat::MessagePort). To
// pass a text the client waits on the semaphore, writes the text with its
// terminator at the start of the shared area and posts the registered
// message "DebugMsgDisplay" (a title: "TracewindowTitle"); the window
// program takes the text out and releases the semaphore. The client never
// releases it.
//
// When the window is not running, the client starts "tracewin" from the
// current folder (an argument vector, no shell)
// and waits up to 5000 ms (SetTracewindowStartWait) for its window.
#include <cstdint>

namespace kxsup {

void StartTracewindow(const char* title);
// True when a debug window (class "TracewindowClass", title "Debug Window")
// is running; starts and connects nothing.
bool TracewindowRunning();
// Closes the window program when this process started it, after a delay
// that lets it show the last lines (10000 ms unless changed).
void StopTracewindow();
// Changes the delay of StopTracewindow; returns the previous one.
uint32_t SetTracewindowCloseDelay(uint32_t ms);
// Changes how long StartTracewindow waits for a window program it started
// to show its window; returns the previous wait.
uint32_t SetTracewindowStartWait(uint32_t ms);

} // namespace kxsup
