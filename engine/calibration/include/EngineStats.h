#pragma once
// KxEngineStatsC: the platesetter's lifetime statistics (starts, good and bad
// exposures, plate loads and unloads, operating time, laser-on time and
// exposed area), kept as a calibration record of its own class in the
// registry and in "<EngineStatsDir>/stats/enginestats.txt".
//
// Counting periods: Update() without arguments starts one (and on the first
// call loads the stored statistics and counts a start); each period allows
// one exposure count, one plate-load count and one plate-unload count.
//
// The saving thread: asleep (no periodic saves) after GotoSleep until WakeUp
// or a save request; awake it saves every SavePeriodMS (60 s) and after each
// request. Requests pass through m_OpCode and the auto-reset m_hWakeUpEvent;
// two requests between wake-ups leave only the last one. A failed save ends
// the thread and goes to the error listener; the next request starts the
// thread again. The destructor stops the thread, whose last pass saves.
//
// Locks: the counting operations run under m_Lock; StartSave runs with it
// held and waits at most 30 s for a save in progress, so the thread never
// takes m_Lock. The values themselves are guarded by m_ValuesLock, held only
// while they are changed or copied: a save writes one consistent copy.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "Calibration.h"
#include "ErrorReflector.h"
#include "KxCriticalSection.h"
#include "KxDMAVideoDevice.h"
#include "KxLogStream.h"
#include "KxThread.h"
#include "KxTime.h"

class KxEngineStatsC : public CalibrationC, public KxThreadC, public ErrorReflectorC {
public:
    static constexpr const char* ENGINE_STATS_CLASS_NAME = "Engine_Statistics";
    static constexpr const char* ENGINE_STATS_ARCHIVE_DIR = "stats";
    static constexpr const char* ENGINE_STATS_ARCHIVE = "enginestats.txt";
    static constexpr const char* CALIBRATIONS_DIR_KEY = "EngineStatsDir";
    static constexpr CalTypeT ENGINE_STATS_TYPE = static_cast<CalTypeT>(3);
    static constexpr unsigned ENGINE_STATS_VERSION = 1;
    static constexpr unsigned long kSavePeriodMS = 60000;
    static constexpr unsigned long kBusyLimitMS = 30000;

    enum OpCodeT : int32_t { OP_WAKE_UP = 0, OP_SLEEP = 1, OP_SAVE = 2 };

    KxEngineStatsC(CtPDMAVideoDeviceC* video, GuidC& guid, ErrorListenerC* listener,
                   KxHandle hListenerDied);
    KxEngineStatsC(const KxEngineStatsC&) = delete;
    ~KxEngineStatsC() override;
    // The calibration part and the statistics; the thread, event, locks,
    // log stream, request and per-period flags stay.
    KxEngineStatsC& operator=(const KxEngineStatsC& other);

    // Starts a counting period.
    KxErrors::KxErrorT Update();
    // Starts a counting period and lets the thread save periodically.
    KxErrors::KxErrorT WakeUp();
    KxErrors::KxErrorT UpdatePlateLoad(int good);
    KxErrors::KxErrorT UpdatePlateUnload(int good);
    // Counts the exposure of the period: the video fields of the record, the
    // positive-plate flag, the percentage of the page exposed and the result.
    KxErrors::KxErrorT Update(const CtPDMAVideoDeviceC::ZaDExposeDataC& data, int positivePlate,
                              double percent, int good);
    // The exposer's record form: any record with the video fields and
    // m_bPositivePlate.
    template <typename ExposeDataT>
    KxErrors::KxErrorT Update(const ExposeDataT& data, double percent, int good) {
        return Update(static_cast<const CtPDMAVideoDeviceC::ZaDExposeDataC&>(data),
                      data.m_bPositivePlate, percent, good);
    }

    std::ostream& FormatToBuffer(std::ostream& out) const;

    [[nodiscard]] KxErrors::KxErrorT LoadStats();
    [[nodiscard]] KxErrors::KxErrorT SaveStats();

    CalTypeT VerifySubClassType(CalTypeT) const override { return ENGINE_STATS_TYPE; }
    unsigned VerifySubClassVersion(unsigned) const override { return ENGINE_STATS_VERSION; }

    // Shortens the period of the periodic save for tests; the default is the
    // constant kSavePeriodMS (60 000 ms), which nothing else changes.
    void SetSavePeriodMS(unsigned long ms) { m_SavePeriodMS.store(ms); }

    // Read access for displays and tests (a consistent copy of each value).
    uint32_t GetReboots() const;
    uint32_t GetGoodExposures() const;
    uint32_t GetBadExposures() const;
    uint32_t GetGoodPlateLoads() const;
    uint32_t GetBadPlateLoads() const;
    uint32_t GetGoodPlateUnloads() const;
    uint32_t GetBadPlateUnloads() const;
    StatsTimeT GetOperatingTime() const;
    StatsTimeT GetLaserOnTime() const;
    double GetExposeArea() const;
    int IsLoaded() const { return m_bLoaded; }
    // Completed saves of the thread (for waiting on it).
    uint32_t GetSaveCount() const { return m_nSaves.load(); }

    static void AddTime(StatsTimeT& total, const StatsTimeT& more);
    static StatsTimeT FromSeconds(uint32_t seconds);
    // "hhhhhhhh:mm:ss". Reading takes hours, ":", minutes, ":", seconds in
    // any widths, in order up to the first field that does not parse; the
    // fields not reached keep the value `time` holds. True when all three
    // were read.
    static std::string TimeText(const StatsTimeT& time);
    static bool ParseTime(const std::string& text, StatsTimeT& time);

protected:
    KxErrors::KxErrorT GotoSleep();
    KxErrors::KxErrorT StartSave();
    KxErrors::KxErrorT run() override;
    [[nodiscard]] KxErrors::KxErrorT SaveParameters() override;
    [[nodiscard]] KxErrors::KxErrorT LoadParameters() override;
    [[nodiscard]] KxErrors::KxErrorT LoadParameters2();

    KxLogStreamC m_LogStream;
    uint32_t m_nReboots = 0;
    uint32_t m_nGoodExposures = 0;
    uint32_t m_nBadExposures = 0;
    uint32_t m_nGoodPlateLoads = 0;
    uint32_t m_nBadPlateLoads = 0;
    uint32_t m_nGoodPlateUnloads = 0;
    uint32_t m_nBadPlateUnloads = 0;
    StatsTimeT m_OperatingTime;
    StatsTimeT m_LaserOnTime;
    double m_ExposeArea = 0.0;
    RealSecondsC m_OperatingTimer;
    RealSecondsC m_ExposureTimer;
    CtPDMAVideoDeviceC* m_pVideo;
    int m_bLoaded = 0;
    int m_bReady = 0;
    plat::Event m_hWakeUpEvent{false, true};
    std::atomic<int> m_bSaving{0};
    std::atomic<int32_t> m_OpCode{OP_WAKE_UP};
    KxCriticalSectionC m_Lock;
    int m_bPlateLoadCounted = 1;
    int m_bPlateUnloadCounted = 1;

private:
    KxErrors::KxErrorT StartThread();
    KxErrors::KxErrorT UpdatePlate(const char* where, int good, uint32_t& goodCount,
                                   uint32_t& badCount, int& counted);
    KxErrors::KxErrorT StatsFolder(const char* where, std::string& folder);
    KxErrors::KxErrorT SaveTime(const char* name, const StatsTimeT& time);
    KxErrors::KxErrorT LoadTime(const char* name, StatsTimeT& time);
    // One save of the thread: the operating time so far, then the file.
    KxErrors::KxErrorT SaveNow();

    mutable std::mutex m_ValuesLock;
    std::atomic<unsigned long> m_SavePeriodMS{kSavePeriodMS};
    std::atomic<uint32_t> m_nSaves{0};
};

std::ostream& operator<<(std::ostream& os, const KxEngineStatsC& stats);
KxLogStreamC& operator<<(KxLogStreamC& log, const KxEngineStatsC& stats);
