#pragma once
// Logged wrappers of the system calls the engine library makes. Each takes
// the caller's name first (the where of its log line). On failure it reads
// the system's last error e at once, writes one error line naming the call
// and e's text, and sets the thread's last error to the engine form of e
// (e with bit 0x20000000 set; 0 stays 0), which LastErrorC turns into a
// KxErrorT.
//
// Handles are the waitable objects of platform/sync.h. Mutexes and events
// made here are objects of this process, kept in one handle table until
// CloseHandle; a name makes them findable again by a later create in the
// same process (which then reports last error 183).
#include <cstdint>

#include "KxCriticalSection.h"

struct SECURITY_ATTRIBUTES;

// Starts fn(arg) on a new thread (stack size rounded up to 4,096). Returns
// the thread handle (valid while the thread runs), or ~0 on failure.
uintptr_t BeginThread(const char* caller, void (*start)(void*), unsigned stackSize, void* arg);
constexpr uintptr_t kBeginThreadFailed = ~uintptr_t{0};

KxHandle CreateMutexA(const char* caller, SECURITY_ATTRIBUTES* sa, bool initialOwner,
                      const char* name);
// Hands back an existing event of that name too (logged as a failure).
KxHandle CreateEventA(const char* caller, SECURITY_ATTRIBUTES* sa, bool manualReset,
                      bool initialState, const char* name);
bool SetThreadPriority(const char* caller, KxHandle thread, int priority);
bool SetThreadPriority(const char* caller, int priority);
bool ResumeThread(const char* caller, KxHandle thread);
// A null handle is true at once; the handle is null afterwards.
bool CloseHandle(const char* caller, KxHandle& handle);
bool ReleaseMutex(const char* caller, KxHandle mutex);
bool SetEvent(const char* caller, KxHandle event);
bool ResetEvent(const char* caller, KxHandle event);
unsigned long WaitForSingleObject(const char* caller, KxHandle handle, unsigned long timeOutMS,
                                  bool timeOutExpected);
unsigned long WaitForMultipleObjects(const char* caller, unsigned long count,
                                     const KxHandle* handles, bool waitAll, unsigned long timeOutMS,
                                     bool timeOutExpected);
