// Error objects and the process-wide error stack.
//
// The stack is a doubly linked list from m_pStack (oldest) along m_pNext to
// the newest error; m_pStack is NoError when the list is empty. One process
// mutex (m_hMutex, created once by the first Initialise) guards every change
// of the list and every walk of it made here; it is recursive, so ToString
// can clear the stack while it holds the lock. Error handles outside the
// stack are owned by their callers and not locked.
#include "KxErrorC.h"

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "platform/sync.h"

using KxErrors::KxErrorT;

namespace {

// The two static handles exist from load to unload; constant initialisation
// makes them valid before any other library's constructors run.
constinit KxErrorC g_noError;
constinit KxErrorC g_errCreateKxErr;

constexpr uint32_t kStackLockTimeoutMs = 60000;

void LogError(const char* where, const char* what) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << " ERROR: " << where << what << std::endl;
}

} // namespace

KxErrorC* const KxErrorC::NoError = &g_noError;
KxErrorC* const KxErrorC::ErrCreateKxErr = &g_errCreateKxErr;
KxErrorC* KxErrorC::m_pStack = &g_noError;
std::atomic<plat::Mutex*> KxErrorC::m_hMutex{nullptr};

KxErrorC::KxErrorC(const KxErrorC& other) : KxObjectC() {
    TakeTexts(CopyString(other.m_pLocation), other.m_Error, CopyString(other.m_pReason));
    m_Time = other.m_Time;
}

KxErrorC& KxErrorC::operator=(const KxErrorC& other) {
    if (this != &other) {
        FreeTexts();
        TakeTexts(CopyString(other.m_pLocation), other.m_Error, CopyString(other.m_pReason));
        m_Time = other.m_Time;
    }
    return *this;
}

KxErrorC::~KxErrorC() {
    FreeTexts();
}

void KxErrorC::FreeTexts() {
    delete[] m_pLocation;
    m_pLocation = nullptr;
    delete[] m_pReason;
    m_pReason = nullptr;
}

void KxErrorC::TakeTexts(char* location, KxErrorT code, char* reason) {
    m_pLocation = location;
    m_Error = code;
    m_pReason = reason;
}

char* KxErrorC::CopyString(const char* text) {
    if (!text) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    char* copy = new (std::nothrow) char[size];
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

plat::FileTime KxErrorC::GetTime() {
    plat::FileTime time = 0;
    plat::system_time_to_file_time(plat::local_time(), time);
    return time;
}

void KxErrorC::CreateLock() {
    static std::once_flag once;
    std::call_once(once, [] {
        plat::Mutex* mutex = new (std::nothrow) plat::Mutex(false);
        if (!mutex) {
            LogError("KxErrorC::Initialise: ", "creating mutex");
            return;
        }
        // Never freed: threads may still lock the stack while the process
        // ends.
        m_hMutex.store(mutex, std::memory_order_release);
    });
}

void KxErrorC::Initialise(const char* location, KxErrorT code, const char* reason) {
    m_Time = GetTime();
    FreeTexts();
    TakeTexts(CopyString(location), code, CopyString(reason));
    CreateLock();
}

void KxErrorC::Initialise(const char* location, KxErrorT code, Kxstrstream& reason) {
    char* text = KxNewStringFromStream(reason);
    Initialise(location, code, text);
    delete[] text;
}

void KxErrorC::Initialise(const char* location, KxErrorT code, Kxostrstream& reason) {
    char* text = KxNewStringFromStream(reason);
    Initialise(location, code, text);
    delete[] text;
}

void KxErrorC::Clone(const KxErrorC& source) {
    Initialise(source.m_pLocation, source.m_Error, source.m_pReason);
    m_Time = source.m_Time;
}

// ---- error handles ----

template <class Reason, class WriteReason>
KxErrorC* KxErrorC::Create(const char* location, KxErrorT code, Reason&& reason, int log,
                           WriteReason writeReason) {
    KxErrorC* error = new (std::nothrow) KxErrorC;
    if (!error) return ErrCreateKxErr;
    error->Initialise(location, code, reason);
    if (log == 1) {
        KxLogStreamC stream;
        KxSetMessageLevel(stream, 0)
            << " ERROR: " << SafeString(location) << static_cast<int>(code) << " Reason: ";
        writeReason(stream);
        stream << std::endl;
    }
    return error;
}

KxErrorC* KxErrorC::Error(const char* location, KxErrorT code, const char* reason, int log) {
    return Create(location, code, reason, log,
                  [reason](KxLogStreamC& stream) { stream << SafeString(reason); });
}

KxErrorC* KxErrorC::Error(const char* location, KxErrorT code, Kxstrstream& reason, int log) {
    // The unread text, left unread.
    return Create(location, code, reason, log,
                  [&reason](KxLogStreamC& stream) { stream.PeekString(reason); });
}

KxErrorC* KxErrorC::Error(const char* location, KxErrorT code, Kxostrstream& reason, int log) {
    return Create(location, code, reason, log,
                  [&reason](KxLogStreamC& stream) { stream << reason.str(); });
}

void KxErrorC::DisposeHandle(KxErrorC* handle) {
    if (!handle || handle == NoError || handle == ErrCreateKxErr) return;
    if (handle->m_pPrev && handle->m_pPrev->m_pNext == handle) handle->m_pPrev->m_pNext = nullptr;
    while (handle) {
        KxErrorC* next = handle->m_pNext;
        handle->m_pNext = nullptr;
        handle->m_pPrev = nullptr;
        delete handle;
        handle = next;
    }
}

KxErrorC& KxErrorC::ToError(KxErrorC* handle) {
    // Mend: a null handle gives NoError; the object behind it would be a
    // null reference.
    return handle ? *handle : *NoError;
}

int KxErrorC::IsEmpty() {
    return m_pStack == NoError ? 1 : 0;
}

int KxErrorC::IsEmpty(const KxErrorC* handle) {
    return (!handle || handle == NoError) ? 1 : 0;
}

// ---- the stack ----

KxErrorT KxErrorC::LockStack() {
    plat::Mutex* mutex = m_hMutex.load(std::memory_order_acquire);
    if (!mutex) return KxErrors::e_NoError;
    const uint32_t result = plat::wait(*mutex, kStackLockTimeoutMs);
    // A mutex whose holder died counts as acquired, as every mutex wait of
    // this library takes it (so no failure is logged for it).
    if (result == plat::kWaitObject0 || result == plat::kWaitAbandoned0) return KxErrors::e_NoError;

    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << " ERROR: "
                              << "KxErrorC::LockStack(): " << 1;
    if (result == plat::kWaitTimeout) {
        log << "Timed out waiting for m_hMutex" << std::endl;
        return KxErrors::e_CommandTimedOut;
    }
    const KxErrorT error = KxErrors::KxOSErrorCode();
    log << "waiting for m_hMutex: " << KxErrToStr(error) << std::endl;
    return error;
}

KxErrorT KxErrorC::UnlockStack() {
    if (plat::Mutex* mutex = m_hMutex.load(std::memory_order_acquire)) mutex->release();
    return KxErrors::e_NoError;
}

KxErrorT KxErrorC::AddToStack(KxErrorC* error) {
    // Mend: the list is never changed without the lock: when the wait fails,
    // the lock's error is returned and the error being added is not put on
    // the stack (the callers delete it).
    const KxErrorT locked = LockStack();
    if (locked != KxErrors::e_NoError) return locked;
    if (m_pStack == NoError) {
        error->m_pPrev = nullptr;
        m_pStack = error;
    } else {
        KxErrorC* last = m_pStack;
        while (last->m_pNext)
            last = last->m_pNext;
        last->m_pNext = error;
        error->m_pPrev = last;
    }
    error->m_pNext = nullptr;
    UnlockStack();
    return KxErrors::e_NoError;
}

KxErrorT KxErrorC::PushNew(KxErrorC* error) {
    if (error == ErrCreateKxErr) return KxErrors::e_FailedToCreateKxErrorHandle;
    error->m_bOnStack = true;
    const KxErrorT result = AddToStack(error);
    if (result != KxErrors::e_NoError) delete error;
    return result;
}

KxErrorT KxErrorC::Stack(const char* location, KxErrorT code, const char* reason) {
    return PushNew(Error(location, code, reason, 0));
}

KxErrorT KxErrorC::Stack(const char* location, KxErrorT code, Kxstrstream& reason) {
    return PushNew(Error(location, code, reason, 0));
}

KxErrorT KxErrorC::Stack(const char* location, KxErrorT code, Kxostrstream& reason) {
    return PushNew(Error(location, code, reason, 0));
}

KxErrorT KxErrorC::Stack(KxErrorC* handle) {
    if (!handle || handle == NoError) return KxErrors::e_NoError;
    if (handle == ErrCreateKxErr) return KxErrors::e_FailedToCreateKxErrorHandle;
    for (KxErrorC* error = handle; error; error = error->m_pNext) {
        if (error->m_bOnStack) continue;
        KxErrorC* copy = new (std::nothrow) KxErrorC;
        if (!copy) {
            LogError("KxErrorC::Stack: ", "Allocating copy for stack");
            return KxErrors::e_MemoryAllocationFailed;
        }
        copy->Clone(*error);
        copy->m_pNext = nullptr;
        copy->m_pPrev = nullptr;
        copy->m_bOnStack = true;
        const KxErrorT result = AddToStack(copy);
        if (result != KxErrors::e_NoError) {
            delete copy;
            return result;
        }
        error->m_bOnStack = true;
    }
    return KxErrors::e_NoError;
}

void KxErrorC::ClearStack() {
    // Without the lock the stack is left as it is: freeing errors that
    // another thread may be linking would corrupt it.
    if (LockStack() != KxErrors::e_NoError) return;
    if (m_pStack != NoError) {
        KxErrorC* error = m_pStack;
        m_pStack = NoError;
        while (error) {
            KxErrorC* next = error->m_pNext;
            error->m_pNext = nullptr;
            error->m_pPrev = nullptr;
            delete error;
            error = next;
        }
    }
    UnlockStack();
}

char* KxErrorC::ToString(bool thisErrorOnly, bool clearStack) {
    // Mend: walking the whole stack takes its lock. Read without it, a
    // ClearStack on another thread could free the errors while they are
    // being written. When the lock cannot be had within its 60-second wait
    // (LockStack logs why), the caller gets an empty text.
    const bool walkStack = !thisErrorOnly;
    const bool locked = walkStack && LockStack() == KxErrors::e_NoError;
    if (walkStack && !locked) return CopyString("");

    const KxErrorC* start = walkStack ? m_pStack : this;
    std::ostringstream text;
    if (start == NoError) {
        text << "<Error Stack Empty>\n";
    } else {
        text << std::setfill('0');
        for (const KxErrorC* error = start; error; error = error->m_pNext) {
            plat::SystemTime st;
            plat::file_time_to_system_time(error->m_Time, st);
            text << std::dec << "At: " << std::setw(2) << st.wHour << ":" << std::setw(2)
                 << st.wMinute << ":" << std::setw(2) << st.wSecond << "." << std::setw(3)
                 << st.wMilliseconds << " on: " << std::setw(2) << st.wDay << "/" << std::setw(2)
                 << st.wMonth << "/" << std::setw(4) << st.wYear << ", ERROR: 0x" << std::hex
                 << std::nouppercase << std::setw(8) << static_cast<uint32_t>(error->m_Error)
                 << std::dec << " " << KxErrToStr(error->m_Error)
                 << ", in FUNCTION: " << SafeString(error->m_pLocation)
                 << " REASON: " << SafeString(error->m_pReason) << "\r\n";
            if (thisErrorOnly) break;
        }
    }
    if (clearStack) ClearStack();
    if (locked) UnlockStack();
    char* result = CopyString(text.str().c_str());
    return result ? result : CopyString("");
}
