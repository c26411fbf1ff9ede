/*
 * Runs one thread per test run and keeps the values it shows under a single mutex. Start resets
 * the values, makes a first refresh on the caller's thread and launches Run, which ticks until
 * Stop sets the flag. Run then closes in two steps: running goes false before the last refresh,
 * started only before the end callback. Callbacks are copied under the lock and called without it,
 * so they can call Snapshot although the mutex is not recursive. Start and Join wait for the
 * thread, so the end callback must not call them directly.
 */
#include "rigbenchcore/ElapsedTimer.h"

#include <chrono>

#include "KxLogStream.h"
#include "platform/thread.h"

namespace RigbenchHost {

CElapsedTimer::~CElapsedTimer() {
    // A std::thread destroyed while joinable ends the program, and Run uses the members until it
    // returns.
    Join();
}

void CElapsedTimer::SetCallbacks(RefreshFnT refresh, RefreshFnT openStatistics, EndFnT end) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Run copies the callbacks once, so a change during a run reaches its ticks only with the next
    // run, while OnPass uses it at once.
    m_Refresh = std::move(refresh);
    m_OpenStatistics = std::move(openStatistics);
    m_End = std::move(end);
}

bool CElapsedTimer::Start(const std::string& name, bool repeat, long count, bool showStatistics) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Values.started) return true;
    }
    // The thread of the last run has cleared "started": at most its end
    // callback is left to run.
    if (m_Thread.joinable()) m_Thread.join();
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Values.name = name;
        m_Values.repeat = repeat;
        m_Values.count = count;
        m_Values.result = 33542;
        m_Values.passIndex = repeat ? 1 : count;
        m_Values.start = m_Values.end = GetSystemTime();
        m_StartCount.Reset();
        m_Values.elapsed = m_Values.duration = 0;
        m_Values.started = m_Values.running = true;
        m_bShowStatistics = showStatistics;
        // A Stop for the last run is still set here and would end the new thread at its first
        // wait.
        m_bStop = false;
    }
    RefreshFnT refresh;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        refresh = m_Refresh;
    }
    if (refresh) refresh();
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (...) {
        // Without a thread nothing would clear these flags, and later starts would take the run
        // for a live one.
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Values.started = m_Values.running = false;
        return false;
    }
    return true;
}

void CElapsedTimer::Stop() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bStop = true;
    m_Wake.notify_all();
}

void CElapsedTimer::Join() {
    Stop();
    if (m_Thread.joinable()) m_Thread.join();
}

void CElapsedTimer::SetResult(int result) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Values.result = result;
}

void CElapsedTimer::OnPass(unsigned highWord, unsigned lowWord) {
    RefreshFnT refresh;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_Values.repeat) return;
        if (highWord == 0) m_Values.passIndex = static_cast<long>(lowWord);
        // With a count of 5, a low word of 5 becomes 4; an endless count (-1) is not capped.
        if (m_Values.count > 0 && m_Values.passIndex >= m_Values.count)
            m_Values.passIndex = m_Values.count - 1;
        refresh = m_Refresh;
    }
    if (refresh) refresh();
}

TimerSnapshot CElapsedTimer::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    TimerSnapshot s = m_Values;
    s.elapsed = s.running ? m_StartCount.Ago() : s.duration;
    return s;
}

bool CElapsedTimer::IsStarted() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Values.started;
}

void CElapsedTimer::Run() {
    plat::set_current_thread_name("KxElapsedTimer");
    RefreshFnT refresh, open;
    EndFnT end;
    bool show = false;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        refresh = m_Refresh;
        open = m_OpenStatistics;
        end = m_End;
        show = m_bShowStatistics;
    }
    if (show && open) open();
    for (;;) {
        std::unique_lock<std::mutex> lock(m_Lock);
        // True means stop, false a full tick. The flag is tested before waiting, so a Stop that
        // came before the thread got here is not lost.
        if (m_Wake.wait_for(lock, std::chrono::milliseconds(m_TickMS), [this] { return m_bStop; }))
            break;
        lock.unlock();
        if (refresh) refresh();
    }
    std::string name;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // From here Snapshot reports the fixed duration, not the running clock, so the last
        // refresh shows the final time.
        m_Values.running = false;
        m_Values.end = GetSystemTime();
        m_Values.duration = m_StartCount.Ago();
    }
    if (refresh) refresh();
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, 10) << " INFO: "
                                   << "CKxElapsedTimer::run: Thread exiting" << std::endl;
    }
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Values.started = false;
        name = m_Values.name;
    }
    if (end) end(name, 0);
}

} // namespace RigbenchHost
