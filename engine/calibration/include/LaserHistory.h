#pragma once
// The laser history: the laser diode current measured by each laser
// calibration, kept as
//   - a ring of the last 200 readings (in memory),
//   - a running average in "<history>/laseravg.xml" (every logging pass),
//   - one line a day of the average and its number of readings in
//     "<history>/laser.hst" (at most 730 lines),
// where <history> is "<EngineStatsDir>/history".
//
// Thread: a logging pass runs every PassPeriodMS (60 s) while logging is on,
// when asked (EnableLogging) and once more as the thread ends. Switching
// logging is synchronous: the caller hands the request over through
// m_hOperateEvent and waits for the thread's answer through m_CallBack; one
// request at a time.
//
// Locks: callers (SetCurrentValue, EnableLogging) and the thread meet under
// m_Lock; the ring's own lock is always taken inside m_Lock, never before it.
//
// An average file found damaged when the history is created (one that does
// not read back) is left as it is: Create fails with the reading's code and
// the running average starts again from the readings of this run. A history
// file whose last line lost its line end gets one before the next daily line.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CallBack.h"
#include "KxCString.h"
#include "KxCallBack.h"
#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxHistory.h"
#include "KxRegistry.h"
#include "KxThread.h"
#include "KxTime.h"
#include "platform/sync.h"

// A fixed-depth ring of doubles with its own lock.
class KxRingC {
public:
    KxRingC();
    KxRingC(const KxRingC&) = delete;
    KxRingC& operator=(const KxRingC&) = delete;
    ~KxRingC();

    // Allocates depth values once (a ring already made stays as it is); 2006
    // for depth 0, 2001 without memory.
    KxErrors::KxErrorT Create(unsigned depth);
    unsigned GetRingDepth() const { return m_nDepth; }
    int IsFull() const { return m_bFull; }
    // Appends; on a full ring waits for room (33338 when endEvent is set,
    // 2013 after the time-out). 9413 before Create.
    KxErrors::KxErrorT Write(const double& value, KxHandle endEvent, unsigned long timeOutMS);
    // Drops the oldest value; 2007 when the ring stays empty.
    KxErrors::KxErrorT Read(unsigned long timeOutMS);
    // The index-th oldest value; 2007 past the values held.
    KxErrors::KxErrorT Peek(unsigned index, double& value, unsigned long timeOutMS);

private:
    unsigned HeldLocked() const;

    std::unique_ptr<double[]> m_pData;
    unsigned m_nDepth = 0;
    KxCriticalSectionC m_Lock;
    plat::Event m_hNotEmpty{false, false};
    plat::Event m_hNotFull{false, false};
    unsigned m_nRead = 0;
    unsigned m_nWrite = 0;
    int m_bFull = 0;
    int m_bEmpty = 1;
};

// The base of the engine's history files: finds the history folder from the
// registry.
class ZadHistoryC : public KxHistoryC, public KxRegistryC {
public:
    static constexpr const char* HISTORY_DIR = "history";

    // GetHistoryPath, then Create with that folder.
    KxErrors::KxErrorT Create();
    // "<EngineStatsDir>/history", made with its parents. 9205 when the
    // value is missing.
    KxErrors::KxErrorT GetHistoryPath(KxCString& folder);

protected:
    using KxHistoryC::Create;
    virtual KxErrors::KxErrorT Create(const char* folder) = 0;
};

class LaserHistoryC : public ZadHistoryC, public KxThreadC, public CallBackC {
public:
    static constexpr const char* LASER_HISTORY_FILE = "laser.hst";
    static constexpr const char* LASER_RUNNING_AVERAGE_FILE = "laseravg.xml";
    static constexpr const char* LASER_AVERAGE_OBJECT = "LaserAverage";
    static constexpr const char* LASER_AVERAGE_VALUE = "value";
    static constexpr const char* LASER_HISTORY_HEADER = "current\tnSamples";
    static constexpr unsigned AVERAGE_DEPTH = 200;
    static constexpr uint32_t LASER_HISTORY_LIMIT_LINES = 730;
    static constexpr uint64_t LASER_HISTORY_CB_MAGIC = 0x4C41534552484953ull;
    static constexpr unsigned long kPassPeriodMS = 60000;

    class EntryC {
    public:
        EntryC() = default;
        explicit EntryC(const char* line) { (void)FromString(line); }
        KxErrors::KxErrorT FromString(const char*) { return KxErrors::e_NoError; }
    };

    class LaserHistoryEnumeratorC : public KxHistoryC::HistoryEnumeratorC {
    public:
        explicit LaserHistoryEnumeratorC(const char* path) : HistoryEnumeratorC(path) {}
        KxErrors::KxErrorT NextElement(EntryC& entry);
        using HistoryEnumeratorC::NextElement;
    };

    LaserHistoryC();
    LaserHistoryC(const LaserHistoryC&) = delete;
    LaserHistoryC& operator=(const LaserHistoryC&) = delete;
    ~LaserHistoryC() override;

    using ZadHistoryC::Create;
    KxErrors::KxErrorT SetCurrentValue(double reading);
    KxErrors::KxErrorT EnableLogging(int enable);
    LaserHistoryEnumeratorC GetEnumerator();

    uint64_t GetUserCallBackMagic() const override { return LASER_HISTORY_CB_MAGIC; }
    const char* MyName() const override { return "LaserHistoryC"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override {
        return static_cast<KxErrors::KxErrorT>(error);
    }

    // Shortens the period of the logging passes for tests; the default is the
    // constant kPassPeriodMS (60 000 ms), which nothing else changes.
    void SetPassPeriodMS(unsigned long ms) { m_PassPeriodMS.store(ms); }
    int IsCreated() const { return m_bCreated; }
    double GetRunningAverage() const { return m_RunningAverage; }
    int IsAverageValid() const { return m_bAverageValid; }
    // Completed logging passes (for waiting on the thread).
    uint32_t GetPassCount() const { return m_nPasses.load(); }

protected:
    KxErrors::KxErrorT Create(const char* folder) override;
    KxErrors::KxErrorT run() override;
    int DayHasChanged();
    KxErrors::KxErrorT GetAverage(double& average, unsigned& readings);
    KxErrors::KxErrorT LoadRunningAverage();
    KxErrors::KxErrorT SaveRunningAverage() const;

    KxRingC m_Ring;
    KxCriticalSectionC m_Lock;
    SYSTEMTIME m_LastLogTime{};
    std::unique_ptr<plat::Event> m_hOperateEvent;
    std::atomic<int> m_bLoggingDisabled{0};
    double m_RunningAverage = 0.0;
    int m_bCreated = 0;
    int m_bAverageValid = 0;
    KxCallBackC m_CallBack{"LaserHistoryCallBack", 0};
    std::string m_Folder;

private:
    std::atomic<unsigned long> m_PassPeriodMS{kPassPeriodMS};
    std::atomic<uint32_t> m_nPasses{0};
};
