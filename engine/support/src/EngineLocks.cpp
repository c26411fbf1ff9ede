// CriticalSectionC and the held-locks list; the lazy process-wide lock.
#include "EngineLocks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "LogMod.h"
#include "SystemCalls.h"
#include "ValueTypes.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"

using namespace KxErrors;

// ---- LazyLockC ----

void LazyLockC::Enter() {
    // The fast path: once the mutex exists, entering costs one atomic load and the lock itself,
    // without touching m_Spin.
    void* lock = m_pLock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        while (m_Spin.exchange(1, std::memory_order_acquire) != 0)
            plat::sleep_ms(0);
        // Another thread may have created the mutex while this one was spinning, so the pointer is
        // read again under m_Spin. Without this, two threads could lock two different mutexes.
        lock = m_pLock.load(std::memory_order_acquire);
        if (lock == nullptr) {
            lock = new std::recursive_mutex;
            // The release store pairs with the acquire loads, so a thread that sees the pointer
            // also sees a fully constructed mutex.
            m_pLock.store(lock, std::memory_order_release);
        }
        m_Spin.store(0, std::memory_order_release);
    }
    static_cast<std::recursive_mutex*>(lock)->lock();
}

void LazyLockC::Leave() {
    if (void* lock = m_pLock.load(std::memory_order_acquire))
        static_cast<std::recursive_mutex*>(lock)->unlock();
}

// ---- the held-locks list ----

namespace {

// Guards g_head, g_tail and the link pointers of the listed objects. It has to be recursive: the
// destructor holds it while UnLink takes it again.
LazyLockC g_heldLocksLock;
CriticalSectionC* g_head = nullptr;
CriticalSectionC* g_tail = nullptr;

std::atomic<KxHandle> g_interestingMutex{nullptr};
std::atomic<uint32_t> g_interestingThread{0};
std::atomic<KxHandle> g_interestingEvent{nullptr};
// The longest single wait, in milliseconds, before a blocked thread logs a warning and waits
// again.
std::atomic<unsigned long> g_sliceMS{5000};

class HeldLocksGuard {
public:
    HeldLocksGuard() { g_heldLocksLock.Enter(); }
    ~HeldLocksGuard() { g_heldLocksLock.Leave(); }
    HeldLocksGuard(const HeldLocksGuard&) = delete;
    HeldLocksGuard& operator=(const HeldLocksGuard&) = delete;
};

const char* StateText(CriticalSectionC::LockStateT state) {
    switch (state) {
    case CriticalSectionC::Waiting:
        return " is waiting for ";
    case CriticalSectionC::Acquired:
        return " acquired ";
    case CriticalSectionC::TimedOut:
        return " timed out waiting for ";
    case CriticalSectionC::AcquiredAbandoned:
        return " acquired abandoned mutex ";
    case CriticalSectionC::Failed:
        return " failed to acquire ";
    }
    return " ? ";
}

} // namespace

// Returns the previous slice. Zero is stored as 1 because DoConstruction takes a slice of 0 to
// mean that the caller's time is used up, which would end even an endless wait.
unsigned long SetLockWarningSliceMS(unsigned long ms) {
    return g_sliceMS.exchange(ms == 0 ? 1 : ms);
}

void SetInterestingEvent(KxHandle h) {
    g_interestingEvent = h;
}
KxHandle GetInterestingEvent() {
    return g_interestingEvent.load();
}
void CriticalSectionC::SetInterestingMutex(KxHandle h) {
    g_interestingMutex = h;
}
KxHandle CriticalSectionC::GetInterestingMutex() {
    return g_interestingMutex.load();
}
void CriticalSectionC::SetInterestingThread(uint32_t id) {
    g_interestingThread = id;
}
uint32_t CriticalSectionC::GetInterestingThread() {
    return g_interestingThread.load();
}

// ---- CriticalSectionC ----

CriticalSectionC::CriticalSectionC(KxHandle hMutex, const char* file, unsigned line,
                                   unsigned long timeOutMS)
    : m_hMutex(hMutex), m_ThreadId(plat::current_thread_id()), m_Line(line) {
    m_File[0] = '\0';
    if (file) {
        // strncpy leaves no terminator when the path fills the buffer, so the last byte is set by
        // hand and a long path is cut short.
        std::strncpy(m_File, file, sizeof(m_File) - 1);
        m_File[sizeof(m_File) - 1] = '\0';
    }
    DoConstruction(timeOutMS);
}

CriticalSectionC::CriticalSectionC(KxHandle hMutex, unsigned long timeOutMS)
    : CriticalSectionC(hMutex, nullptr, 0, timeOutMS) {}

// Waits in slices so that a long block shows up in the log while it lasts. With no time limit and
// the default slice of 5000, a warning and the related locks are logged about every 5 seconds
// until the mutex is obtained or the wait fails. The constructor returns in every outcome, so
// callers must check the state before touching what the mutex protects.
void CriticalSectionC::DoConstruction(unsigned long timeOutMS) {
    std::string where = "CriticalSectionC::DoConstruction(";
    if (m_File[0] != '\0') where += std::string(m_File) + ", " + std::to_string(m_Line);
    where += ")";
    // Linked before the wait, so the list shows waiting threads as well as owners. Link drops the
    // list lock again before the wait starts; waiting with it held would stop the owner's
    // destructor from releasing the mutex.
    Link();
    m_Time.Reset();
    if (m_hMutex == g_interestingMutex.load())
        LogModNS::LogInfo(where.c_str(), "Called with interesting mutex",
                          static_cast<const void*>(m_hMutex));
    if (m_ThreadId == g_interestingThread.load())
        LogModNS::LogInfo(where.c_str(), "Called by interesting thread", m_ThreadId);

    const RealSecondsC start;
    for (;;) {
        const unsigned long cap = g_sliceMS.load();
        // 0xFFFFFFFF means no time limit, so only the cap applies. Otherwise the slice is the
        // smaller of NextTimeOut's answer and the cap. The cap is read afresh each round, so a
        // change reaches threads already waiting.
        const unsigned long slice =
            timeOutMS == 0xFFFFFFFFul ? cap : std::min(start.NextTimeOut(timeOutMS), cap);
        uint32_t result = plat::kWaitFailed;
        if (m_hMutex == nullptr)
            plat::set_last_error(plat::kErrInvalidHandle);
        else
            result = plat::wait(*m_hMutex, static_cast<uint32_t>(slice));
        if (result == plat::kWaitObject0) {
            // From here the printed time refers to the acquisition instead of the start of the
            // wait.
            m_Time.Reset();
            m_State = Acquired;
            return;
        }
        std::ostringstream text;
        text << "Thread " << ThreadIdC(m_ThreadId);
        // An abandoned mutex is owned by this thread once the wait returns, so it gets a state of
        // its own that the destructor also releases.
        if (result == plat::kWaitAbandoned0) {
            text << " waiting for " << static_cast<const void*>(m_hMutex)
                 << " and it was abandoned";
            LogModNS::LogError(where.c_str(), text.str().c_str());
            LogRelevantLocks();
            m_State = AcquiredAbandoned;
            return;
        }
        if (result == plat::kWaitTimeout) {
            text << " is waiting for " << static_cast<const void*>(m_hMutex);
            // A timeout on a nonzero slice only ends that slice; a zero slice means that the limit
            // has been reached.
            if (slice == 0) {
                LogModNS::LogError(where.c_str(), text.str().c_str());
                LogRelevantLocks();
                m_State = TimedOut;
                return;
            }
            LogModNS::LogWarning(where.c_str(), text.str().c_str());
            LogRelevantLocks();
            continue;
        }
        // The wait itself failed: report it to the caller through the Failed
        // state instead of ending a thread that may hold other locks.
        m_Error = LastErrorC();
        text << " waiting for " << static_cast<const void*>(m_hMutex) << " got Ans=0x" << std::hex
             << result << std::dec << ", LastError:" << m_Error;
        LogModNS::LogError(where.c_str(), text.str().c_str());
        m_State = Failed;
        return;
    }
}

// Unlinking and releasing happen under one hold of the list lock, so no other thread can list this
// object as an owner after the mutex has gone to someone else. In the TimedOut and Failed states
// the mutex was not obtained and must not be released.
CriticalSectionC::~CriticalSectionC() {
    HeldLocksGuard guard;
    const bool wasOnList = UnLink();
    if (!wasOnList) {
        LogModNS::LogError("CriticalSectionC::~CriticalSectionC()", "Not on list", *this);
        return;
    }
    if (m_State == Acquired || m_State == AcquiredAbandoned) {
        if (!ReleaseMutex("CriticalSectionC::~CriticalSectionC()", m_hMutex))
            LogModNS::LogError("CriticalSectionC::~CriticalSectionC()", "ReleaseMutex() failed",
                               LastErrorC());
    }
}

void CriticalSectionC::Link() {
    HeldLocksGuard guard;
    m_pPrev = nullptr;
    m_pNext = g_head;
    if (g_head)
        g_head->m_pPrev = this;
    else
        g_tail = this;
    g_head = this;
}

// Searches from the head instead of trusting this object's own pointers, so an object that is not
// listed yields false and leaves the list unchanged.
bool CriticalSectionC::UnLink() {
    HeldLocksGuard guard;
    for (CriticalSectionC* c = g_head; c; c = c->m_pNext) {
        if (c != this) continue;
        if (m_pPrev)
            m_pPrev->m_pNext = m_pNext;
        else
            g_head = m_pNext;
        if (m_pNext)
            m_pNext->m_pPrev = m_pPrev;
        else
            g_tail = m_pPrev;
        m_pPrev = m_pNext = nullptr;
        return true;
    }
    return false;
}

// Logs the locks that may explain a block. It starts from entries sharing this object's thread or
// mutex and spreads until nothing new is marked. Say thread 1 waits for A, thread 2 owns A and
// waits for B, and thread 3 owns B. The first pass marks (1,A) and (2,A); the spread adds (2,B) by
// thread, then (3,B) by mutex. An unrelated (4,C) stays unmarked.
void CriticalSectionC::LogRelevantLocks() {
    HeldLocksGuard guard;
    unsigned total = 0;
    for (CriticalSectionC* c = g_head; c; c = c->m_pNext) {
        c->m_Interesting = c->m_ThreadId == m_ThreadId || c->m_hMutex == m_hMutex;
        ++total;
    }
    // Marks are only ever added in this loop, so it must end. It repeats because an entry marked
    // late can make one passed over earlier relevant.
    for (bool changed = true; changed;) {
        changed = false;
        for (CriticalSectionC* x = g_head; x; x = x->m_pNext) {
            if (!x->m_Interesting) continue;
            for (CriticalSectionC* y = g_head; y; y = y->m_pNext) {
                if (y->m_Interesting) continue;
                if (y->m_ThreadId == x->m_ThreadId || y->m_hMutex == x->m_hMutex) {
                    y->m_Interesting = true;
                    changed = true;
                }
            }
        }
    }
    unsigned n = 0;
    for (CriticalSectionC* c = g_head; c; c = c->m_pNext)
        n += c->m_Interesting ? 1 : 0;
    std::ostringstream text;
    text << n << " interesting locks relating to thread " << ThreadIdC(m_ThreadId) << ", mutex "
         << static_cast<const void*>(m_hMutex) << ", out of " << total << " locks";
    LogModNS::LogInfo("CriticalSectionC::LogRelevantLocks()", text.str().c_str());
    for (CriticalSectionC* c = g_head; c; c = c->m_pNext) {
        // The calling object normally counts itself, so n is 0 only if it is not linked; then the
        // whole list is printed.
        if (n == 0)
            LogModNS::LogInfo("CriticalSectionC::LogRelevantLocks()", "Interesting lock?", *c);
        else if (c->m_Interesting)
            LogModNS::LogInfo("CriticalSectionC::LogRelevantLocks()", "Interesting lock", *c);
    }
}

std::ostream& operator<<(std::ostream& os, const CriticalSectionC& lock) {
    os << "tid " << ThreadIdC(lock.m_ThreadId) << StateText(lock.m_State)
       << static_cast<const void*>(lock.m_hMutex) << " at " << lock.m_Time;
    if (lock.m_File[0] != '\0')
        os << " from (" << lock.m_File << ", " << std::dec << lock.m_Line << ")";
    return os;
}

// Gives e_NoError only for a normal acquisition. AcquiredAbandoned is refused although the mutex
// is owned, and the destructor still releases it. A failed wait yields the saved system error, or
// e_SystemError if that was 0.
KxErrorT CriticalSectionC::Refused() const {
    switch (m_State) {
    case Acquired:
        return e_NoError;
    case TimedOut:
        return e_CommandTimedOut;
    case Failed:
        return m_Error ? m_Error : e_SystemError;
    case Waiting:
    case AcquiredAbandoned:
        break;
    }
    return e_SystemError;
}
