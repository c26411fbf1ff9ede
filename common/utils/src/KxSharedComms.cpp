/*
 * Gives an object shared between threads a mutex made on first use, the name of its current holder
 * and a reference count, plus a pointer class that takes a reference when it attaches and drops it
 * when it detaches. IncrementReference and DecrementReference change the count while holding the
 * same mutex that callers take through Lock. The plain Lock does the waiting; the named overload
 * builds on it and records the owner, which Unlock clears again. Dropping the last reference of an
 * auto-delete object destroys the object, so a caller must not touch it after that call.
 */
#include "KxSharedComms.h"

#include <atomic>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "platform/error.h"
#include "platform/sync.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kForcedExit = KxErrors::KxErrorT(2049);
constexpr KxErrorT kTooManyReferences = KxErrors::KxErrorT(2102);
constexpr KxErrorT kAlreadyAttached = KxErrors::KxErrorT(2104);

// Sets KX_OS_ERROR_BIT on a system code so that it stays distinct from the library's own numbers;
// zero maps to e_NoError without the bit.
KxErrorT SystemError(uint32_t e) {
    return e == 0 ? KxErrors::e_NoError
                  : KxErrors::KxErrorT(static_cast<int32_t>(e) | KxErrors::KX_OS_ERROR_BIT);
}

// Goes through the std::ostream operator, which lets the log operator below use it without calling
// itself.
std::string TextOf(const KxCommObjectC& o) {
    std::ostringstream os;
    os << o;
    return os.str();
}

} // namespace

KxCommObjectC::KxCommObjectC(const char* name, bool autoDelete)
    : m_pName(name), m_bAutoDelete(autoDelete ? 1 : 0) {}

// The text is built before the mutex is deleted because it prints the mutex pointer.
KxCommObjectC::~KxCommObjectC() {
    KxLogStreamC log;
    KxSetMessageLevel(log, 15)._LogInfo()
        << "KxCommObjectC::~KxCommObjectC(): "
        << "deleting shared object: " << TextOf(*this) << std::endl;
    delete m_hMutex.load();
}

const char* KxCommObjectC::GetSafeOwnerName(const char* given) const {
    if (given) return given;
    return m_pCurrentOwnerName ? m_pCurrentOwnerName : "<unknown>";
}

KxErrorT KxCommObjectC::Lock(unsigned long timeoutMs, KxHandle killEvent) {
    KxLogStreamC log;
    // The first lock makes the mutex, owned by the caller. Two threads may
    // arrive together: one installs its mutex, the other waits on it.
    if (m_hMutex.load() == nullptr) {
        auto* fresh = new (std::nothrow) plat::Mutex(true);
        if (!fresh) {
            KxSetMessageLevel(log, 0) << "KxCommObjectC::Lock(a): ";
            log._LogError() << "object: " << GetSafeName() << " Failed to create mutex"
                            << std::endl;
            return KxErrors::e_ResourceAllocationFailed;
        }
        plat::Mutex* expected = nullptr;
        // If the pointer is still null, the caller already holds the mutex it installs, so neither
        // the timeout nor killEvent plays a part. The thread that loses the exchange deletes its
        // own mutex and goes on to wait for the one that was installed.
        if (m_hMutex.compare_exchange_strong(expected, fresh)) return KxErrors::e_NoError;
        delete fresh;
    }
    plat::Mutex* mutex = m_hMutex.load();
    // Where unsigned long has 64 bits, a larger value becomes an endless wait instead of losing
    // its upper half: 0x100000000 cut to 32 bits would be 0, which is no wait at all.
    const uint32_t ms =
        timeoutMs > 0xFFFFFFFFul ? plat::kInfinite : static_cast<uint32_t>(timeoutMs);
    const uint32_t r =
        killEvent ? plat::wait_multiple({mutex, killEvent}, false, ms) : plat::wait(*mutex, ms);
    // A mutex whose holder died counts as acquired, as every mutex wait of
    // this library takes it (so no failure is logged for it).
    if (r == plat::kWaitObject0 || r == plat::kWaitAbandoned0) return KxErrors::e_NoError;
    // Index 1 is killEvent in the list above. The mutex was not acquired on this path, so the
    // caller must not call Unlock.
    if (killEvent && (r == plat::kWaitObject0 + 1 || r == plat::kWaitAbandoned0 + 1))
        return kForcedExit;
    KxSetMessageLevel(log, 0) << "KxCommObjectC::Lock(a): ";
    if (r == plat::kWaitTimeout) {
        log._LogError() << "object: " << GetSafeName()
                        << "Timeout waiting on object already locked by: "
                        << GetSafeOwnerName(nullptr) << std::endl;
        return KxErrors::e_CommandTimedOut;
    }
    const uint32_t e = plat::last_error();
    log._LogError() << "object: " << GetSafeName()
                    << " waiting on mutex: " << KxErrToStr(SystemError(e)) << std::endl;
    return SystemError(e);
}

KxErrorT KxCommObjectC::Lock(const char* ownerName, unsigned long timeoutMs, KxHandle killEvent) {
    const KxErrorT r = Lock(timeoutMs, killEvent);
    if (r != KxErrors::e_NoError) return r;
    // A name can still be here when the last holder died without calling Unlock, since the wait
    // counts an abandoned mutex as acquired.
    const char* previous = m_pCurrentOwnerName;
    // Written only once the mutex is held. Just the pointer is kept, so the caller's string must
    // stay valid for as long as the lock is held.
    m_pCurrentOwnerName = ownerName;
    KxLogStreamC log;
    KxSetMessageLevel(log, 15)._LogInfo()
        << "KxCommObjectC::Lock(b): "
        << "previous owner=" << (previous ? previous : "<unknown>") << ", " << TextOf(*this)
        << std::endl;
    return KxErrors::e_NoError;
}

KxErrorT KxCommObjectC::Unlock() {
    // Cleared before the release: afterwards the next holder may already have stored its name, and
    // this line would wipe it.
    m_pCurrentOwnerName = nullptr;
    plat::Mutex* mutex = m_hMutex.load();
    if (mutex && mutex->release()) return KxErrors::e_NoError;
    // No mutex yet: releasing a handle that does not exist fails as the
    // system fails it, with the invalid-handle error.
    const uint32_t e = mutex ? plat::last_error() : uint32_t{plat::kErrInvalidHandle};
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError()
        << "KxCommObjectC::Unlock(): "
        << "object: " << GetSafeName() << " releasing mutex: " << KxErrToStr(SystemError(e))
        << std::endl;
    return SystemError(e);
}

KxErrorT KxCommObjectC::IncrementReference() {
    KxErrorT result = Lock(0xFFFFFFFFul);
    if (result != KxErrors::e_NoError) return result;
    KxLogStreamC log;
    // The highest count reported as success is 0x7FFFFFFE. Going from 0x7FFFFFFD to 0x7FFFFFFE
    // passes; going from 0x7FFFFFFE to 0x7FFFFFFF is counted but returns kTooManyReferences; at
    // 0x7FFFFFFF the count no longer moves.
    if (m_nRefCount == 0x7FFFFFFF) {
        // The count stays at its limit; one more would overflow it.
        result = kTooManyReferences;
    } else if (++m_nRefCount > 0x7FFFFFFE) {
        result = kTooManyReferences;
    }
    if (result != KxErrors::e_NoError) {
        KxSetMessageLevel(log, 0) << "KxCommObjectC::IncrementReference(): ";
        log._LogError() << "object: " << GetSafeName() << " too many references to object"
                        << std::endl;
    }
    KxSetMessageLevel(log, 15)._LogInfo()
        << "KxCommObjectC::IncrementReference(): " << TextOf(*this) << std::endl;
    const KxErrorT unlocked = Unlock();
    // A failed unlock outranks the count error, so the caller sees kTooManyReferences only if the
    // mutex was released.
    return unlocked != KxErrors::e_NoError ? unlocked : result;
}

KxErrorT KxCommObjectC::DecrementReference() {
    if (const KxErrorT r = Lock(0xFFFFFFFFul)) return r;
    KxLogStreamC log;
    // The test uses the value before the decrement, so only the step from 1 to 0 can delete.
    // Without auto-delete the count still falls to 0 and the object stays.
    if (m_nRefCount-- == 1 && m_bAutoDelete) {
        KxSetMessageLevel(log, 15) << "KxCommObjectC::DecrementReference(): "
                                   << "About to delete: " << TextOf(*this) << std::endl;
        // The object must have come from new. Its mutex goes with it, so this path returns without
        // calling Unlock and without reading a member.
        delete this;
        return KxErrors::e_NoError;
    }
    KxSetMessageLevel(log, 15)._LogInfo()
        << "KxCommObjectC::DecrementReference(): " << TextOf(*this) << std::endl;
    return Unlock();
}

// Takes no lock, so if another thread is changing the object, the printed fields may belong to
// different moments.
std::ostream& operator<<(std::ostream& os, const KxCommObjectC& o) {
    os << "KxCommObjectC(\"" << o.GetSafeName() << "\") = { "
       << "m_pCurrentOwnerName=" << (o.m_pCurrentOwnerName ? o.m_pCurrentOwnerName : "<unknown>")
       << ", "
       << "m_nRefCount"
       << "=" << o.m_nRefCount << " "
       << "m_hMutex"
       << "=" << static_cast<const void*>(o.m_hMutex.load()) << " "
       << "m_bAutoDelete"
       << "=" << (o.m_bAutoDelete ? "true" : "false") << " "
       << "}";
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxCommObjectC& o) {
    // The text is built only when the current level is active, which spares the formatting for
    // messages that would be dropped.
    if (log.IsValidDebugLevel()) log << TextOf(o);
    return log;
}

KxErrorT KxCommObjectPtrC::Attach(KxCommObjectC& object) {
    // Attaching twice to one object is refused, because a second increment would have only one
    // Detach to balance it.
    if (&object == m_pObject) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError()
            << "KxCommObjectPtrC::Attach(): "
            << "Already attached to :" << TextOf(object) << std::endl;
        return kAlreadyAttached;
    }
    if (m_pObject) Detach();
    m_pObject = &object;
    return object.IncrementReference();
}

KxErrorT KxCommObjectPtrC::Detach() {
    if (!m_pObject) return KxErrors::e_NoError;
    KxCommObjectC* object = m_pObject;
    // Cleared before the decrement, which may delete the object. A repeated Detach then finds null
    // and returns e_NoError without dropping a second reference.
    m_pObject = nullptr;
    return object->DecrementReference();
}
