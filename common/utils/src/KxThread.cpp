#include "KxThread.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxLogStream.h"
#include "platform/clock.h"
#include "platform/error.h"

using namespace KxErrors;

KxThreadC* KxThreadC::m_pThreads = nullptr;
KxCriticalSectionC KxThreadC::m_PoolCS;

namespace {
constexpr unsigned long kPoolTimeout = 60000;
constexpr unsigned long kWaitIoCompletion = 192;
constexpr unsigned long kEndSignalled = 0xFFFFFFFFul;

void Log(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level);
    log << text.c_str() << std::endl;
}

std::string Hex(uint32_t v) {
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}

std::string OsText() {
    return KxErrToStr(KxOSErrorCode());
}
} // namespace

KxThreadC::KxThreadC(const char* name, KxThreadC* parent, unsigned long stop_timeout,
                     int auto_delete)
    : m_dwStopTimeOut(stop_timeout), m_pName(name), m_pParent(parent), m_bAutoDelete(auto_delete) {
    AppendToPool();
}

// A copy is a thread object of its own: same name, parent and settings, a
// place of its own in the pool, no thread yet.
KxThreadC::KxThreadC(const KxThreadC& other)
    : KxNodeC<KxThreadC>(), m_dwStopTimeOut(other.m_dwStopTimeOut), m_pName(other.m_pName),
      m_pParent(other.m_pParent), m_bAutoDelete(other.m_bAutoDelete) {
    AppendToPool();
}

void KxThreadC::AppendToPool() {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_PoolCS);
    (void)user.EnterCriticalSection("KxThreadC::KxThreadC(): ", kPoolTimeout);
    // Appended whatever the lock said.
    if (!m_pThreads) {
        m_pThreads = this;
    } else {
        KxThreadC* last = m_pThreads;
        while (last->m_pNext)
            last = last->m_pNext;
        last->m_pNext = this;
        m_pPrev = last;
    }
}

KxThreadC::~KxThreadC() {
    (void)RemoveThread(0);
    if (!m_bDeleted.load()) (void)stop();
    // A thread that a stop gave up on may still run: it must not write to
    // this object once it is freed.
    std::lock_guard<std::mutex> g(m_pLife->lock);
    m_pLife->gone = true;
}

KxErrorT KxThreadC::run() {
    Log(0,
        std::string(" ERROR: ") + "KxThreadC::run" + "No thread body for: " + GetSafeThreadName());
    return e_NoThreadBodyCode;
}

KxErrorT KxThreadC::CallRun() {
    (void)SleepEx(0, false);
    return run();
}

uint32_t KxThreadC::ThreadWrapper(KxThreadC* self) {
    // Wait until start() has stored the handle and identifier.
    (void)plat::wait(self->m_StartGate, plat::kInfinite);
    const std::shared_ptr<LifeT> life = self->m_pLife;
    const int autoDelete = self->m_bAutoDelete;
    (void)self->SleepEx(0, false);
    const KxErrorT result = self->run();
    if (autoDelete) {
        Log(20, std::string(" INFO: ") + "KxThreadC::ThreadWrapper(): " +
                    "automatically deleting thread object: " + self->GetSafeThreadName());
        self->m_bDeleted.store(1);
        delete self;
    } else {
        // Mend: the object may have been destroyed after a stop gave up on
        // this thread; the ended flag is then not written into freed memory.
        std::lock_guard<std::mutex> g(life->lock);
        if (!life->gone) self->m_bEnded.store(1);
    }
    return static_cast<uint32_t>(result);
}

bool KxThreadC::IsEndEventSignalled() const {
    // A missing end event counts as set: a wait on it does not time out.
    return !m_hEndEvent || plat::wait(*m_hEndEvent, 0) != plat::kWaitTimeout;
}

bool KxThreadC::IsAlive() const {
    return m_hThread && plat::wait(*m_hThread, 0) == plat::kWaitTimeout;
}
bool KxThreadC::IsDead() const {
    return m_hThread && plat::wait(*m_hThread, 0) == plat::kWaitObject0;
}
bool KxThreadC::IsStopping() const {
    return m_hEndEvent && m_hEndEvent->is_set() && IsAlive();
}

KxErrorT KxThreadC::start() {
    if (!m_hEndEvent) {
        m_hEndEvent.reset(new (std::nothrow) plat::Event(true, false));
        if (!m_hEndEvent) {
            Log(0, std::string(" ERROR: ") + "while creating m_hEndEvent: " + OsText());
            return e_ResourceAllocationFailed;
        }
    }
    // What is logged is taken now: an auto-deleting object may be gone as
    // soon as its body has been let through the start gate.
    const std::string name = GetSafeThreadName();
    const bool auto_delete = m_bAutoDelete != 0;
    uint32_t id = m_dwThreadID;
    bool created = false;
    if (!IsAlive()) {
        m_bEnded.store(0);
        m_hEndEvent->reset();
        m_StartGate.reset();
        m_hThread = plat::start_thread([this] { return ThreadWrapper(this); },
                                       m_pName ? std::string(m_pName) : std::string());
        if (!m_hThread) {
            m_bEnded.store(1);
            Log(0, std::string(" ERROR: ") + "_beginthreadex() failed: " + OsText());
            return e_ResourceAllocationFailed;
        }
        m_dwThreadID = id = m_hThread->id();
        m_bStarted.store(true);
        created = true;
        m_StartGate.set();
    }
    Log(1, std::string(" INFO: ") + "_beginthreadex() succeeded for Thread: " + name + ", id = 0x" +
               Hex(id));
    if (KxLogStreamC::GetDebugLevel() > 19)
        Log(20, std::string(" INFO: ") + "waiting for thread: " + name + ", id = 0x" + Hex(id) +
                    " to begin.");
    if (created && auto_delete) return e_NoError;
    if (m_bEnded.load()) return e_NoError;
    for (int i = 0; i < 100; ++i) {
        if (IsAlive() || m_bEnded.load()) return e_NoError;
        (void)SleepEx(100, false);
    }
    Log(0, std::string(" ERROR: ") + "KxThreadC::start(): " + "thread " + name + ", id = 0x" +
               Hex(id) + " failed to start");
    return e_FailedToStartThread;
}

KxErrorT KxThreadC::NotifyEnd() {
    if (!m_hEndEvent) {
        Log(0, std::string(" ERROR: ") +
                   "KxThreadC::NotifyEnd(): " + "m_hEndEvent = 0 invalid handle.");
        return e_ResourceAllocationFailed;
    }
    m_hEndEvent->set();
    unsigned long previous;
    do {
        previous = ResumeThread();
        if (previous > 1 && previous != 0xFFFFFFFFul)
            Log(20, std::string(" INFO: ") + "KxThreadC::NotifyEnd(): " + "suspendCount for :" +
                        GetSafeThreadName() + " is: " + std::to_string(previous));
    } while (previous > 1 && previous != 0xFFFFFFFFul);
    return previous == 0xFFFFFFFFul ? e_FailedToResumeThread : e_NoError;
}

KxErrorT KxThreadC::stop() {
    const char* const where = "KxThreadC::stop(): ";
    // Held for the whole stop: a thread that ends meanwhile may be removed
    // by its owner, which waits for the hold to go before deleting it.
    ++m_StopHolds;
    struct Release {
        std::atomic<int>& holds;
        ~Release() { --holds; }
    } release{m_StopHolds};
    KxErrorT first;
    std::vector<KxThreadC*> children;
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_PoolCS);
        first = user.EnterCriticalSection(where, kPoolTimeout);
        if (m_hThread && plat::current_thread_id() == m_dwThreadID && !m_bDeleted.load()) {
            Log(20, std::string(" WARNING: ") + where +
                        "Cannot stop() thread from within itself ignoring request");
            return first;
        }
        for (KxThreadC* p = m_pThreads; p; p = p->m_pNext) {
            if (p->m_pParent != this) continue;
            // Held under the pool's lock, so that the child cannot be
            // removed between this list and its own stop below.
            ++p->m_StopHolds;
            children.push_back(p);
            const KxErrorT err = p->NotifyEnd();
            if (first == e_NoError) first = err;
            plat::sleep_ms(0);
        }
        const KxErrorT left = user.LeaveCriticalSection(where);
        if (first == e_NoError) first = left;
    }
    // Children are stopped one by one, grandchildren first (through their
    // own stop), outside the pool lock: the ones held above, each let go
    // once its stop has returned. Mend: the pool is not walked again here:
    // without its lock the walk could meet a child being removed.
    for (KxThreadC* p : children) {
        const KxErrorT err = p->stop();
        --p->m_StopHolds;
        if (first == e_NoError) first = err;
        plat::sleep_ms(0);
    }
    if (IsAlive()) {
        const KxErrorT err = NotifyEnd();
        if (err != e_NoError) return err;
    }
    const uint64_t started = plat::tick_count64();
    int polls = 0;
    while (!m_bDeleted.load() && IsAlive()) {
        plat::sleep_ms(200);
        if (m_bDeleted.load() || !IsAlive()) break;
        if (++polls % 10 == 0)
            Log(0, std::string(where) + "Waiting for thread " + GetSafeThreadName() + " id 0x" +
                       Hex(m_dwThreadID) + " to die...");
        if (m_dwStopTimeOut != 0xFFFFFFFFul && plat::tick_count64() - started > m_dwStopTimeOut) {
            Log(0, "KxThreadC::stop(): ERROR: Could not stop thread. Thread being killed, this "
                   "could leave dangling "
                   "resources.");
            Log(0, "KxThreadC::stop(): DON'T KNOW HOW TO KILL THREADS!!!!!!!");
            // Giving up is no error: the handle is closed below and the
            // thread goes on running.
            break;
        }
    }
    if (!m_bDeleted.load()) {
        m_hThread.reset();
        if (m_hEndEvent) m_hEndEvent->reset();
    }
    return first;
}

KxErrorT KxThreadC::stopAll() {
    KxErrorT first = e_NoError;
    for (KxThreadC* p = m_pThreads; p; p = p->m_pNext) {
        if (p->m_pParent) continue;
        const KxErrorT err = p->stop();
        if (first == e_NoError) first = err;
        plat::sleep_ms(0);
    }
    return first;
}

KxThreadC* KxThreadC::FindChild(KxThreadC* after) {
    if (!m_pThreads) return nullptr;
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_PoolCS);
    if (user.EnterCriticalSection("KxThreadC::FindChild(): ", kPoolTimeout) != e_NoError)
        return nullptr;
    for (KxThreadC* p = after ? after : m_pThreads; p; p = p->m_pNext)
        if (p != after && p->m_pParent == this) return p;
    return nullptr;
}

KxErrorT KxThreadC::RemoveThread(int delete_it) {
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_PoolCS);
        const KxErrorT entered =
            user.EnterCriticalSection("KxThreadC::RemoveThread(): ", kPoolTimeout);
        if (entered != e_NoError) {
            Log(0, std::string(" WARNING: ") +
                       "KxThreadC::RemoveThread(): failed to obtain lock so not removing thread "
                       "from pool - this could "
                       "result in memory leaks! Reason for failure:" +
                       KxErrToStr(entered));
            return entered;
        }
        bool in_list = m_pThreads == this || m_pPrev || m_pNext;
        if (in_list) {
            if (m_pPrev) m_pPrev->m_pNext = m_pNext;
            if (m_pNext) m_pNext->m_pPrev = m_pPrev;
            if (m_pThreads == this) m_pThreads = m_pNext;
            m_pNext = m_pPrev = nullptr;
        }
        const KxErrorT left = user.LeaveCriticalSection("KxThreadC::RemoveThread(): ");
        if (left != e_NoError) {
            Log(0, std::string(" WARNING: ") +
                       "KxThreadC::RemoveThread(): failed to leave lock! Deleting thread as it is "
                       "removed from the "
                       "pool - this could result in memory leaks! Reason for failure:" +
                       KxErrToStr(left));
            return left;
        }
    }
    // A stop under way on another thread finishes first, whether or not
    // the thread has ended yet (the stop still looks at this object); the
    // thread itself (an object deleting itself) must not wait for its own
    // end.
    while ((IsStopping() || m_StopHolds.load() > 0) && plat::current_thread_id() != m_dwThreadID)
        plat::sleep_ms(100);
    // An object deleting itself on its own thread waits only for the stops
    // that still hold it: each sees it deleted and returns.
    while (m_bDeleted.load() && m_StopHolds.load() > 0 && plat::current_thread_id() == m_dwThreadID)
        plat::sleep_ms(10);
    if (delete_it) delete this;
    return e_NoError;
}

void KxThreadC::HoldWhileSuspended() {
    if (plat::current_thread_id() != m_dwThreadID) return;
    while (m_SuspendCount.load() > 0 && !(m_hEndEvent && m_hEndEvent->is_set())) {
        plat::Waitable* objects[2] = {&m_Resumed, m_hEndEvent.get()};
        (void)plat::wait_multiple(std::span<plat::Waitable* const>(objects, m_hEndEvent ? 2 : 1),
                                  false, 100);
    }
}

unsigned long KxThreadC::SleepEx(unsigned long ms, bool alertable) {
    HoldWhileSuspended();
    (void)alertable; // no asynchronous completions are queued to threads here
    // Plain sleeps: the end event is looked at after each 10000 ms piece and
    // after the rest, so a body told to end mid-piece wakes at the piece's
    // end. Without an end event every look at it "succeeds".
    const auto told = [this] { return !m_hEndEvent || m_hEndEvent->is_set(); };
    while (ms > 10000) {
        plat::sleep_ms(10000);
        if (told()) return kEndSignalled;
        ms -= 10000;
    }
    if (ms == 0)
        std::this_thread::yield();
    else
        plat::sleep_ms(static_cast<uint32_t>(ms));
    if (told()) return kEndSignalled;
    (void)kWaitIoCompletion;
    return 0;
}

unsigned long KxThreadC::WaitForSingleObject(KxHandle handle, unsigned long ms) {
    HoldWhileSuspended();
    if (!handle) {
        plat::set_last_error(plat::kErrInvalidHandle);
        return plat::kWaitFailed;
    }
    if (!m_hEndEvent) return plat::wait(*handle, static_cast<uint32_t>(ms));
    plat::Waitable* objects[2] = {handle, m_hEndEvent.get()};
    return plat::wait_multiple(std::span<plat::Waitable* const>(objects, 2), false,
                               static_cast<uint32_t>(ms));
}

unsigned long KxThreadC::WaitForMultipleObjects(unsigned long count, const KxHandle* handles,
                                                int wait_all, unsigned long ms) {
    HoldWhileSuspended();
    // A missing list is refused as the system's wait refuses it; how many
    // handles one wait takes is the system wait's own limit (the wait on
    // all takes them one by one).
    if (!handles && count) {
        plat::set_last_error(plat::kErrInvalidParameter);
        return plat::kWaitFailed;
    }
    const bool trace = KxLogStreamC::GetDebugLevel() > 20;
    auto list = [&] {
        std::ostringstream os;
        for (unsigned long i = 0; i < count; ++i)
            os << (i ? " " : "") << static_cast<const void*>(handles[i]);
        return os.str();
    };
    if (!wait_all) {
        std::vector<plat::Waitable*> objects(handles, handles + count);
        if (m_hEndEvent) objects.push_back(m_hEndEvent.get());
        if (trace)
            Log(20, std::string("KxThreadC::WaitForMultipleObjects( ANY ): ") +
                        GetSafeThreadName() + ", id=0x" + Hex(m_dwThreadID) + " waiting on " +
                        std::to_string(count) + " objects[" + list() +
                        "], timeout = " + std::to_string(ms));
        const uint32_t result = plat::wait_multiple(objects, false, static_cast<uint32_t>(ms));
        if (trace) {
            std::ostringstream os;
            os << "KxThreadC::WaitForMultipleObjects( ANY ): returning: ";
            if (result < plat::kWaitAbandoned0)
                os << " Object " << result << " was signalled ";
            else if (result < plat::kWaitAbandoned0 + objects.size())
                os << " Object " << result - plat::kWaitAbandoned0 << " was abandoned ";
            else
                os << " Timed out ";
            os << ", Objects[" << list() << "]";
            Log(20, os.str());
        }
        return result;
    }
    if (trace)
        Log(20, std::string("KxThreadC::WaitForMultipleObjects( ALL ): ") + "waiting on " +
                    std::to_string(count) + " objects: " + list());
    const uint64_t started = plat::tick_count64();
    for (unsigned long i = 0; i < count; ++i) {
        unsigned long left = ms;
        if (ms != plat::kInfinite) {
            const uint64_t spent = plat::tick_count64() - started;
            left = spent >= ms ? 0 : ms - static_cast<unsigned long>(spent);
        }
        const unsigned long result = WaitForSingleObject(handles[i], left);
        if (result == plat::kWaitObject0) continue;
        if (result == plat::kWaitObject0 + 1) return count;
        if (result == plat::kWaitAbandoned0) return plat::kWaitAbandoned0 + i;
        return result;
    }
    return count - 1;
}

unsigned long KxThreadC::SuspendThread() {
    if (!m_hThread || !IsAlive()) {
        plat::set_last_error(plat::kErrInvalidHandle);
        Log(0, std::string(" ERROR: ") + "KxThreadC::SuspendThread(): " +
                   "suspend failed on thread: " + GetSafeThreadName() + " Reason: " + OsText());
        return 0xFFFFFFFFul;
    }
    const long previous = m_SuspendCount.fetch_add(1);
    m_Resumed.reset();
    return static_cast<unsigned long>(previous);
}

unsigned long KxThreadC::ResumeThread() {
    if (!m_hThread) return 0; // an invalid handle counts as not suspended
    long previous = m_SuspendCount.load();
    while (previous > 0 && !m_SuspendCount.compare_exchange_weak(previous, previous - 1)) {
    }
    if (previous <= 1) m_Resumed.set();
    return static_cast<unsigned long>(previous < 0 ? 0 : previous);
}

int KxThreadC::SetThreadPriority(KxHandle thread, int priority) {
    auto* handle = dynamic_cast<plat::ThreadHandle*>(thread);
    if (handle && handle->set_priority(priority)) return 1;
    if (!handle) plat::set_last_error(plat::kErrInvalidHandle);
    std::ostringstream os;
    os << " ERROR: "
       << "KxThreadC::SetThreadPriority(): "
       << "SetThreadPriority failed on thread: " << static_cast<const void*>(thread)
       << ", Reason: " << OsText();
    Log(0, os.str());
    return 0;
}
