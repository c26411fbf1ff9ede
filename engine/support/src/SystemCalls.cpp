// The logged system calls and the table of the handles they make.
//
// The table owns every mutex and event made here (keyed by the handle, with
// a count of opens and the name, if any) until the last CloseHandle. One
// lock guards the table; it is never held while waiting on an object.
#include "SystemCalls.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "LogMod.h"
#include "ValueTypes.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Wraps thread, mutex, event and wait calls so that a failure is logged under the caller's name
// and leaves an engine-form last error. Mutexes and events are created through Register, which
// stores them in one locked table, and callers receive the raw object address as the handle.
// CloseHandle looks that address up and drops the object when its open count reaches zero. The
// other calls use the handle directly without consulting the table, so a handle must stay open for
// as long as any thread uses it. Failure paths set the platform's last error first and then call
// Fail, which reads it.
struct HandleEntry {
    std::shared_ptr<plat::Waitable> object;
    unsigned opens = 0;
    std::string name;
};

// Each name in names points to an object that also has an entry in entries, so both maps must
// change together under the lock. Objects without a caller's name appear in entries only.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<plat::Waitable*, HandleEntry> entries;
    std::unordered_map<std::string, plat::Waitable*> names;
};

// The table is allocated once and never destroyed, so code running during process exit can still
// reach it. Initialising the local static is thread-safe in C++.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

std::atomic<unsigned> g_nameCounter{0};

// Reads the last error, writes caller's error line (text + e's text) and
// leaves the engine form of e as the thread's last error.
void Fail(const char* caller, const std::string& text, bool withError = true) {
    // Taken before the line is formatted and logged, since those calls could change the last
    // error.
    const uint32_t e = plat::last_error();
    std::ostringstream line;
    line << text;
    if (withError) line << LastErrorC(e);
    LogModNS::LogError(caller, line.str().c_str());
    // Setting the bit again on a code that already has it changes nothing, and zero stays zero.
    plat::set_last_error(e != 0 ? (e | 0x20000000u) : 0);
}

// Joins the caller, the thread id in hex and a running number: "Pool", thread 0x1a and counter 7
// give "Pool_0x1a_7". Because fetch_add is atomic, two threads cannot draw the same number at
// once.
std::string UniqueName(const char* caller) {
    std::ostringstream name;
    name << (caller ? caller : "") << "_0x" << std::hex << plat::current_thread_id() << std::dec
         << "_" << g_nameCounter.fetch_add(1);
    return name.str();
}

// Registers a new object or joins the one of the same name; existed tells
// which.
KxHandle Register(std::shared_ptr<plat::Waitable> made, const std::string& name, bool& existed) {
    // The lookup and the insertion happen under one lock, so two threads creating the same name at
    // once end up with one object and a count of 2.
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    existed = false;
    if (!name.empty()) {
        const auto found = table.names.find(name);
        if (found != table.names.end()) {
            // The object in made is not stored and goes away, so the initial state asked for in
            // this call has no effect on the existing one.
            existed = true;
            ++table.entries[found->second].opens;
            return found->second;
        }
    }
    // The address must be taken before made is moved into the entry, because the move leaves made
    // empty.
    plat::Waitable* handle = made.get();
    table.entries[handle] = HandleEntry{std::move(made), 1, name};
    if (!name.empty()) table.names[name] = handle;
    return handle;
}

const char* Bool(bool value) {
    return value ? "true" : "false";
}

// The largest 32-bit value stands for a wait without limit; any other value prints as decimal
// milliseconds.
std::string TimeOutText(unsigned long ms) {
    return ms == 0xFFFFFFFFul ? std::string("INFINITE") : std::to_string(ms);
}

// Names a wait result for the log. For a multiple wait the abandoned codes start at 0x80 and carry
// the index: with count 3, 0x82 gives "WAIT_ABANDONED_2", while 0x83 is out of range and prints as
// "0x83".
std::string ResultText(unsigned long result, bool multiple, unsigned long count) {
    // Tested before the abandoned range, so a timeout is never taken for an index.
    if (result == 0x102) return "WAIT_TIMEOUT";
    if (result == 0xFFFFFFFFul) return "WAIT_FAILED";
    if (!multiple && result == 0x80) return "WAIT_ABANDONED";
    if (multiple && result >= 0x80 && result < 0x80 + count)
        return "WAIT_ABANDONED_" + std::to_string(result - 0x80);
    std::ostringstream text;
    text << "0x" << std::hex << result;
    return text.str();
}

} // namespace

// Starts start(arg) on a new thread and returns the address of its handle object as an integer, or
// kBeginThreadFailed. The pointer arg is passed on as it is, so what it points to must stay valid
// for as long as the new thread uses it.
uintptr_t BeginThread(const char* caller, void (*start)(void*), unsigned stackSize, void* arg) {
    if (stackSize == 0) {
        LogModNS::LogError(caller, "BeginThread(): Zero stack size");
        return kBeginThreadFailed;
    }
    // Clears any older code, so that the failure line below cannot report an error from an earlier
    // call.
    plat::set_last_error(0);
    // Rounds up to a multiple of 4096 for the failure text: 5000 becomes 8192. The size is not
    // passed to start_thread.
    const unsigned rounded = (stackSize + 4095u) & ~4095u;
    std::shared_ptr<plat::ThreadHandle> thread;
    // A null start leaves thread empty with an invalid parameter error, so it takes the same
    // failure path as a thread that could not be started.
    if (start != nullptr)
        thread = plat::start_thread([start, arg]() -> uint32_t {
            start(arg);
            return 0;
        });
    else
        plat::set_last_error(plat::kErrInvalidParameter);
    if (!thread) {
        std::ostringstream text;
        text << "_beginthread(" << reinterpret_cast<const void*>(start) << ", " << rounded << ", "
             << arg << "): ";
        Fail(caller, text.str());
        LogModNS::LogMachine();
        return kBeginThreadFailed;
    }
    return reinterpret_cast<uintptr_t>(thread.get());
}

// Creates a mutex or opens the one already registered under the name. initialOwner counts only for
// a new mutex, so a caller that needs to own it must check the last error for kErrAlreadyExists.
KxHandle CreateMutexA(const char* caller, SECURITY_ATTRIBUTES* sa, bool initialOwner,
                      const char* name) {
    // The made-up name serves the log line only; Register receives an empty name in that case.
    const std::string objectName = (name && *name) ? std::string(name) : UniqueName(caller);
    bool existed = false;
    // A name given by the caller may be found again; a made-up one never is.
    const KxHandle handle = Register(std::make_shared<plat::Mutex>(initialOwner),
                                     (name && *name) ? objectName : std::string(), existed);
    // Set on both paths, so zero reliably means that the mutex is new.
    plat::set_last_error(existed ? uint32_t{plat::kErrAlreadyExists} : 0u);
    std::ostringstream text;
    text << "Mutex: " << objectName << " " << static_cast<const void*>(handle);
    LogModNS::LogInfo(caller, text.str().c_str());
    return handle;
}

// Works like CreateMutexA, but an existing event is also logged as an error. The last error then
// carries the 0x20000000 mark, whereas CreateMutexA leaves the plain code.
KxHandle CreateEventA(const char* caller, SECURITY_ATTRIBUTES* sa, bool manualReset,
                      bool initialState, const char* name) {
    const std::string objectName = (name && *name) ? std::string(name) : UniqueName(caller);
    bool existed = false;
    const KxHandle handle = Register(std::make_shared<plat::Event>(manualReset, initialState),
                                     (name && *name) ? objectName : std::string(), existed);
    if (existed) {
        plat::set_last_error(plat::kErrAlreadyExists);
        std::ostringstream text;
        text << "CreateEvent(" << static_cast<const void*>(sa) << ", " << Bool(manualReset) << ", "
             << Bool(initialState) << ", " << objectName << "): ";
        // The existing event is handed back, with the failure logged and the
        // last error in its engine form.
        Fail(caller, text.str());
        return handle;
    }
    plat::set_last_error(0);
    return handle;
}

bool SetThreadPriority(const char* caller, KxHandle thread, int priority) {
    // The cast gives null both for a null handle and for an object that is not a thread. It reads
    // the object's type, so the handle must still refer to a live object.
    auto* handle = dynamic_cast<plat::ThreadHandle*>(thread);
    // Set only when the cast failed; if set_priority fails, Fail reports the last error as that
    // call left it.
    if (handle == nullptr) plat::set_last_error(plat::kErrInvalidHandle);
    if (handle == nullptr || !handle->set_priority(priority)) {
        std::ostringstream text;
        text << "::SetThreadPriority(" << static_cast<const void*>(thread) << ", " << priority
             << ") failed: ";
        Fail(caller, text.str());
        return false;
    }
    return true;
}

// Acts on the calling thread and logs a warning line before each attempt, whether or not the
// change succeeds.
bool SetThreadPriority(const char* caller, int priority) {
    std::ostringstream text;
    text << "::SetThreadPriority(" << ThreadIdC() << ", " << priority << ")";
    LogModNS::LogWarning(caller, text.str().c_str());
    if (!plat::set_current_thread_priority(priority)) {
        std::ostringstream failed;
        failed << "::SetThreadPriority("
               << static_cast<const void*>(plat::current_thread_handle().get()) << ", " << priority
               << ") failed: ";
        Fail(caller, failed.str());
        return false;
    }
    return true;
}

// Returns true for a thread handle without acting on the thread; null or another kind of handle is
// logged as a failure.
bool ResumeThread(const char* caller, KxHandle thread) {
    // Threads here are never suspended by the system, so resuming a thread
    // handle only checks it.
    if (dynamic_cast<plat::ThreadHandle*>(thread) == nullptr) {
        plat::set_last_error(plat::kErrInvalidHandle);
        std::ostringstream text;
        text << "ResumeThread(" << static_cast<const void*>(thread) << ") failed: ";
        Fail(caller, text.str());
        return false;
    }
    return true;
}

// Drops one open of the handle and sets the caller's variable to null even on failure, so closing
// the same variable twice is harmless: the second call sees null and returns true. Other copies of
// the handle are not cleared.
bool CloseHandle(const char* caller, KxHandle& handle) {
    if (handle == nullptr) return true;
    bool closed = false;
    // Declared outside the locked block so that the object is released after the lock; its
    // destructor does not run while other threads wait for the table.
    std::shared_ptr<plat::Waitable> last;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        // The address is only compared as a key and not followed, so an unknown handle ends in the
        // failure path below.
        const auto found = table.entries.find(handle);
        if (found != table.entries.end()) {
            closed = true;
            // A name opened twice has a count of 2, so the first close leaves 1 and the object
            // stays.
            if (--found->second.opens == 0) {
                last = std::move(found->second.object);
                // The name must go before the entry, because it is read from that entry. Left
                // behind, it would lead a later create to an object that is gone.
                if (!found->second.name.empty()) table.names.erase(found->second.name);
                table.entries.erase(found);
            }
        }
    }
    if (!closed) {
        plat::set_last_error(plat::kErrInvalidHandle);
        std::ostringstream text;
        text << "CloseHandle(" << static_cast<const void*>(handle) << ") failed: ";
        Fail(caller, text.str());
    }
    handle = nullptr;
    return closed;
}

// Accepts both plat::Mutex and plat::NamedMutex. If release itself returns false, no error is set
// here and Fail reports what the platform left.
bool ReleaseMutex(const char* caller, KxHandle mutex) {
    bool released = false;
    if (auto* m = dynamic_cast<plat::Mutex*>(mutex))
        released = m->release();
    else if (auto* named = dynamic_cast<plat::NamedMutex*>(mutex))
        released = named->release();
    else
        plat::set_last_error(plat::kErrInvalidHandle);
    if (!released) {
        std::ostringstream text;
        text << "ReleaseMutex(" << static_cast<const void*>(mutex) << ") failed: ";
        Fail(caller, text.str());
    }
    return released;
}

// Tries the two event types in turn. Null fails both casts, so it is reported as an invalid handle
// like any other kind of object.
bool SetEvent(const char* caller, KxHandle event) {
    if (auto* e = dynamic_cast<plat::Event*>(event)) {
        e->set();
        return true;
    }
    if (auto* named = dynamic_cast<plat::NamedEvent*>(event)) {
        named->set();
        return true;
    }
    plat::set_last_error(plat::kErrInvalidHandle);
    std::ostringstream text;
    text << "SetEvent(" << static_cast<const void*>(event) << ") failed: ";
    Fail(caller, text.str());
    return false;
}

// The counterpart of SetEvent, with the same two types and the same failure path.
bool ResetEvent(const char* caller, KxHandle event) {
    if (auto* e = dynamic_cast<plat::Event*>(event)) {
        e->reset();
        return true;
    }
    if (auto* named = dynamic_cast<plat::NamedEvent*>(event)) {
        named->reset();
        return true;
    }
    plat::set_last_error(plat::kErrInvalidHandle);
    std::ostringstream text;
    text << "ResetEvent(" << static_cast<const void*>(event) << ") failed: ";
    Fail(caller, text.str());
    return false;
}

// Returns the wait result unchanged in every case; timeOutExpected only decides whether a timeout
// is logged as an error.
unsigned long WaitForSingleObject(const char* caller, KxHandle handle, unsigned long timeOutMS,
                                  bool timeOutExpected) {
    // Starts as failed, so a null handle falls through to the logging below without a wait.
    unsigned long result = plat::kWaitFailed;
    if (handle == nullptr)
        plat::set_last_error(plat::kErrInvalidHandle);
    else
        result = plat::wait(*handle, static_cast<uint32_t>(timeOutMS));
    if (result == 0 || (result == plat::kWaitTimeout && timeOutExpected)) return result;
    // Only a failed wait has a meaningful error code. For a timeout or an abandoned mutex it is
    // reset to zero, so that an older code is not printed as the cause.
    const uint32_t e = result == plat::kWaitFailed ? plat::last_error() : 0;
    plat::set_last_error(e);
    std::ostringstream text;
    text << "WaitForSingleObject(" << static_cast<const void*>(handle) << ", "
         << TimeOutText(timeOutMS) << ") = " << ResultText(result, false, 1) << ", e=";
    Fail(caller, text.str());
    return result;
}

// Waits for one or all of the handles. A result below count is quiet success, as is a timeout the
// caller expects; with count 3, a result of 0x81 is logged as "WAIT_ABANDONED_1" and still
// returned.
unsigned long WaitForMultipleObjects(const char* caller, unsigned long count,
                                     const KxHandle* handles, bool waitAll, unsigned long timeOutMS,
                                     bool timeOutExpected) {
    unsigned long result = plat::kWaitFailed;
    bool valid = handles != nullptr && count != 0 && count <= plat::kMaximumWaitObjects;
    // The check of the array and count comes first and guards this loop, so a null array is not
    // read; the loop stops at the first null handle.
    for (unsigned long i = 0; valid && i < count; ++i)
        valid = handles[i] != nullptr;
    // A bad array or count gives an invalid parameter, and a null handle inside a valid array
    // gives an invalid handle.
    if (!valid)
        plat::set_last_error(handles == nullptr || count == 0 || count > plat::kMaximumWaitObjects
                                 ? plat::kErrInvalidParameter
                                 : plat::kErrInvalidHandle);
    else
        result = plat::wait_multiple(std::span<plat::Waitable* const>(handles, count), waitAll,
                                     static_cast<uint32_t>(timeOutMS));
    if (result < count || (result == plat::kWaitTimeout && timeOutExpected)) return result;
    const uint32_t e = result == plat::kWaitFailed ? plat::last_error() : 0;
    plat::set_last_error(e);
    std::ostringstream text;
    text << "WaitForMultipleObjects([";
    // Repeats the limit because this also runs after a rejected call: a null array prints an empty
    // list, and an oversized count is cut at the maximum.
    for (unsigned long i = 0; handles != nullptr && i < count && i < plat::kMaximumWaitObjects; ++i)
        text << " " << static_cast<const void*>(handles[i]);
    text << (waitAll ? "], WaitAll, " : "], WaitAny, ") << TimeOutText(timeOutMS)
         << ") = " << ResultText(result, true, count) << ", e=";
    Fail(caller, text.str());
    return result;
}
