#pragma once
// KxThreadC: the named thread of the class-based code. A derived class
// overrides run(); the body ends when its end event is set (see stop()).
//
// States: constructed (in the pool, ended 1, no handle) -> start() ->
// starting (ended 0) -> alive -> run() returns -> ended (ended 1; the handle
// stays until stop() closes it) -> stop() -> stopped (handle closed, end
// event reset; start() may run it again).
//
// All thread objects of a process are kept in one pool list, in order of
// construction, guarded by m_PoolCS (entered with a 60000 ms time-out). The
// pool makes the threads a tree through their parents: stopping a thread
// first tells all its children to end, then stops each of them, then itself.
// A thread is never killed: stop() gives up after the stop time-out, logs it,
// closes the handle and returns 0; the thread goes on running. Destroying
// the object then frees it without waiting, so a body must end when told:
// the library writes nothing to an object that is gone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxNode.h"
#include "platform/sync.h"
#include "platform/thread.h"

class KxThreadC : public KxNodeC<KxThreadC> {
public:
    explicit KxThreadC(const char* name = nullptr, KxThreadC* parent = nullptr,
                       unsigned long stop_timeout = 0xFFFFFFFFul, int auto_delete = 0);
    KxThreadC(const KxThreadC& other);
    KxThreadC& operator=(const KxThreadC&) = delete;
    ~KxThreadC() override;

    virtual KxErrors::KxErrorT run();

    KxErrors::KxErrorT start();
    KxErrors::KxErrorT stop();
    static KxErrors::KxErrorT stopAll();
    KxErrors::KxErrorT RemoveThread(int delete_it);

    void SetParent(KxThreadC* parent) { m_pParent = parent; }
    KxThreadC* GetParent() const { return m_pParent; }
    bool bIsParent() const { return m_pParent == nullptr; }
    KxThreadC* FindChild(KxThreadC* after);

    const char* GetSafeThreadName() const { return m_pName ? m_pName : "Unknown"; }
    KxHandle GetThread() const { return m_hThread.get(); }
    uint32_t GetThreadID() const { return m_dwThreadID; }
    KxHandle GetEndEvent() const { return m_hEndEvent.get(); }
    bool IsEndEventSignalled() const;
    bool IsAlive() const;
    bool IsDead() const;
    bool HasEnded() const { return m_bEnded.load() != 0; }
    // A system thread was once made for this object.
    bool WasStarted() const { return m_bStarted.load(); }

    // Waits for the thread body; each ends early when the end event is set.
    unsigned long Sleep(unsigned long ms) { return SleepEx(ms, false); }
    unsigned long SleepEx(unsigned long ms, bool alertable);
    unsigned long WaitForSingleObject(KxHandle handle, unsigned long ms);
    unsigned long WaitForMultipleObjects(unsigned long count, const KxHandle* handles, int wait_all,
                                         unsigned long ms);

    // Suspension is cooperative: a suspended body stops at its next wait
    // above until it is resumed (or told to end).
    unsigned long SuspendThread();
    unsigned long ResumeThread();
    static int SetThreadPriority(KxHandle thread, int priority);
    int SetThreadPriority(int priority) { return SetThreadPriority(GetThread(), priority); }

    static KxThreadC* m_pThreads;
    static KxCriticalSectionC m_PoolCS;

protected:
    KxErrors::KxErrorT NotifyEnd();

private:
    static uint32_t ThreadWrapper(KxThreadC* self);
    // A yield, then the body; threads start through ThreadWrapper instead.
    KxErrors::KxErrorT CallRun();
    bool IsStopping() const;
    void HoldWhileSuspended();
    void AppendToPool();

    uint32_t m_dwThreadID = 0;
    std::shared_ptr<plat::ThreadHandle> m_hThread;
    unsigned long m_dwStopTimeOut;
    std::unique_ptr<plat::Event> m_hEndEvent;
    const char* m_pName;
    KxThreadC* m_pParent;
    int m_bAutoDelete;
    std::atomic<int> m_bDeleted{0};
    // Stops under way on this object from other threads: it is not deleted
    // (RemoveThread) while one still looks at it.
    std::atomic<int> m_StopHolds{0};
    std::atomic<int> m_bEnded{1};
    std::atomic<bool> m_bStarted{false};
    std::atomic<long> m_SuspendCount{0};
    plat::Event m_Resumed{true, true};
    plat::Event m_StartGate{true, false}; // set by start() once the handle is stored
    // Shared with the running thread, which outlives the object when a stop
    // gave up on it: the destructor marks it, and the thread's last write
    // (the ended flag) is then left out.
    struct LifeT {
        std::mutex lock;
        bool gone = false;
    };
    std::shared_ptr<LifeT> m_pLife = std::make_shared<LifeT>();
};
