#pragma once
// The console's long-lived worker threads: started through the registry,
// they share one stop event (manual reset), which they poll; at close-down
// StopRegisteredThreads signals it and waits a bounded time for all of them.
// A thread cannot be ended from outside: one that is still running after the
// wait is logged and left to end on its own. The registry is used from one
// thread (the console's main thread); workers only read the stop event.
//
// SystemErrorText turns an operating-system error number into one line.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"
#include "platform/thread.h"

namespace plugincomms {

// Room in the registry (the limit of one wait for several objects).
constexpr std::size_t kMaxRegisteredThreads = 64;

using RegisteredThreadFunction = uint32_t (*)(void* argument);

// Makes the stop event not signalled (the same event object stays, so that
// a worker of an earlier run never polls a freed one) and empties the
// registry.
void CreateStopEvent();
// Starts a registered thread; null when it could not be started or the
// registry is full (finished threads are removed first).
std::shared_ptr<plat::ThreadHandle> StartRegisteredThread(RegisteredThreadFunction function,
                                                          void* argument, int priority);
// The event that workers poll; made on first use when CreateStopEvent was
// not called.
plat::Event& StopEvent();
// Signals the stop event, waits for every registered thread (at most the
// stop wait, 1000 ms unless shortened), logs those still running, and
// empties the registry.
void StopRegisteredThreads();
void SetRegisteredThreadsStopWait(uint32_t ms);
// Threads now in the registry (finished ones are removed first).
std::size_t RegisteredThreadCount();

// "System error %ld (0x%lX): " and the system's text for the code, on one
// line and within 1024 characters; "Format message failed.  Error: %d" for
// a code without a text.
std::string SystemErrorText(uint32_t code);

} // namespace plugincomms
