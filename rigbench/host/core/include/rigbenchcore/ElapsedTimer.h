#pragma once
// The elapsed-time display's clock: a thread named "KxElapsedTimer" that
// ticks once a second while a test runs and tells its page when the run has
// ended. The page's window shows what the callbacks report; every value is
// read through Snapshot, under the timer's lock, so the page and the
// statistics window never read a value while the timer thread writes it.
//
// At the end the timer is marked not started before the end callback runs:
// a start that the end message makes possible always gets a new timer.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "KxTime.h"
#include "rigbenchcore/HostLogic.h"

namespace RigbenchHost {

class CElapsedTimer {
public:
    // Called on the timer thread: each tick and at the start and end
    // (refresh), once when the run starts with the statistics flag (open
    // statistics), and after the end (name, cancel flag 0).
    using RefreshFnT = std::function<void()>;
    using EndFnT = std::function<void(const std::string& name, int cancel)>;

    CElapsedTimer() = default;
    ~CElapsedTimer();
    CElapsedTimer(const CElapsedTimer&) = delete;
    CElapsedTimer& operator=(const CElapsedTimer&) = delete;

    void SetCallbacks(RefreshFnT refresh, RefreshFnT openStatistics, EndFnT end);

    // Starts the clock for a run (count -1: endless). True when it runs
    // (also when it was running already).
    bool Start(const std::string& name, bool repeat, long count, bool showStatistics);
    // The page's stop event: the thread ends at its next wait.
    void Stop();
    // Stops and waits for the thread.
    void Join();

    // 33542 running, 0 completed, 20 failed, 2050 cancelled.
    void SetResult(int result);
    // The pass message: in repeat mode a high word of 0 sets the pass index
    // to the low word, kept below the count.
    void OnPass(unsigned highWord, unsigned lowWord);

    TimerSnapshot Snapshot() const;
    bool IsStarted() const;

    // The tick (1000 ms; tests shorten it).
    void SetTickMS(unsigned ms) { m_TickMS = ms; }

private:
    void Run();

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::thread m_Thread;
    bool m_bStop = false;
    bool m_bShowStatistics = false;
    TimerSnapshot m_Values;
    RealSecondsC m_StartCount;
    unsigned m_TickMS = 1000;
    RefreshFnT m_Refresh, m_OpenStatistics;
    EndFnT m_End;
};

} // namespace RigbenchHost
