/*
 * Keeps running totals of an engine's use, such as exposures, plate loads, laser-on time and
 * exposed area, and has a thread of its own write them to a file. Update() without arguments opens
 * a session and loads the stored totals the first time; it must come before any counting, which is
 * otherwise refused. The counting methods change the totals and call StartSave(), which leaves a
 * request in m_OpCode and sets the wake-up event for run(). m_Lock orders the session calls and
 * their flags, while m_ValuesLock guards the totals shared with the thread. Where both are needed,
 * m_Lock is taken first.
 */
#include "EngineStats.h"

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

#include "EngineStatsFolder.h"
#include "KxFileUtils.h"
#include "LogMod.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT e_StatsNotLoaded = KxErrorT(33541);
constexpr KxErrorT e_ObjectBusy = KxErrorT(33542);
constexpr KxErrorT e_InvalidOpcode = KxErrorT(33543);
constexpr KxErrorT e_RegistryKeyInvalid = KxErrorT(9205);
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
constexpr unsigned kParamPrecision = 6;
constexpr long kParamFormat = 16;

// Marks a platform error with the 0x20000000 bit so that it stays apart from the engine's own
// codes: error 5 becomes 0x20000005. Zero stays e_NoError.
KxErrorT SystemError() {
    const uint32_t error = plat::last_error();
    return error ? KxErrorT(0x20000000 | static_cast<int32_t>(error)) : KxErrors::e_NoError;
}

// An information line: text, the number of seconds and " seconds".
void LogSeconds(const char* where, const char* text, double seconds) {
    // The level is tested first, so no text is built for a line that would not be logged.
    if (!KxIsValidLevel(LogModNS::kInfoLevel)) return;
    std::ostringstream line;
    line << text << seconds << " seconds";
    LogModNS::LogInfo(where, line.str().c_str());
}

} // namespace

// --- time values ---------------------------------------------------------------

void KxEngineStatsC::AddTime(StatsTimeT& total, const StatsTimeT& more) {
    // Adds from the seconds upwards with a carry: 1:59:50 plus 0:00:15 gives 65 seconds, so 5 and
    // a carry, then 60 minutes, so 0 and a carry, and ends as 2:00:05. A carry of one is enough as
    // long as both times have minutes and seconds below 60, since 59 + 59 + 1 is 119.
    uint32_t seconds = uint32_t(total.seconds) + more.seconds;
    uint32_t carry = seconds >= 60 ? 1 : 0;
    total.seconds = static_cast<uint16_t>(seconds % 60);
    uint32_t minutes = uint32_t(total.minutes) + more.minutes + carry;
    carry = minutes >= 60 ? 1 : 0;
    total.minutes = static_cast<uint16_t>(minutes % 60);
    total.hours += more.hours + carry;
}

// Splits without loss: 3725 seconds become 1 hour, 2 minutes and 5 seconds.
CalibrationC::StatsTimeT KxEngineStatsC::FromSeconds(uint32_t seconds) {
    StatsTimeT time;
    time.hours = seconds / 3600;
    time.minutes = static_cast<uint16_t>((seconds / 60) % 60);
    time.seconds = static_cast<uint16_t>(seconds % 60);
    return time;
}

// This is also the form SaveTime() stores in files, so ParseTime() must be able to read whatever
// is written here. 3725 seconds give "00000001:02:05". The longest result, ten digits of hours and
// five each for the others, fits the buffer.
std::string KxEngineStatsC::TimeText(const StatsTimeT& time) {
    char text[40];
    std::snprintf(text, sizeof text, "%08u:%02u:%02u", static_cast<unsigned>(time.hours),
                  static_cast<unsigned>(time.minutes), static_cast<unsigned>(time.seconds));
    return text;
}

bool KxEngineStatsC::ParseTime(const std::string& text, StatsTimeT& time) {
    // The parts start from the caller's time, so one that is not found keeps its value. "12:30"
    // sets hours and minutes, leaves the seconds and returns false.
    unsigned long parts[3] = {time.hours, time.minutes, time.seconds};
    const char* p = text.c_str();
    int read = 0;
    for (; read < 3; ++read) {
        if (read) {
            if (*p != ':') break;
            ++p;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        // strtoul() leaves end at p when it finds no number. That stops the reading but keeps the
        // parts already taken.
        if (end == p) break;
        parts[read] = value;
        p = end;
    }
    time.hours = static_cast<uint32_t>(parts[0]);
    time.minutes = static_cast<uint16_t>(parts[1]);
    time.seconds = static_cast<uint16_t>(parts[2]);
    // True only if all three parts were read. The time has been changed as far as the text went
    // even when this is false, and text after the third number is ignored.
    return read == 3;
}

// --- construction -----------------------------------------------------------------

KxEngineStatsC::KxEngineStatsC(CtPDMAVideoDeviceC* video, GuidC& guid, ErrorListenerC* listener,
                               KxHandle hListenerDied)
    : CalibrationC(guid, ENGINE_STATS_CLASS_NAME, ENGINE_STATS_VERSION, ENGINE_STATS_TYPE),
      KxThreadC(ENGINE_STATS_CLASS_NAME, nullptr, kInfinite, 0),
      ErrorReflectorC(ENGINE_STATS_CLASS_NAME, 5, listener, hListenerDied), m_pVideo(video) {}

KxEngineStatsC::~KxEngineStatsC() {
    // Set before stopping, so a thread that wakes on a pending event during the stop takes the
    // saving branch and not an earlier sleep request.
    m_OpCode.store(OP_SAVE);
    (void)stop();
}

KxEngineStatsC& KxEngineStatsC::operator=(const KxEngineStatsC& other) {
    // Needed for more than speed: the lock below would otherwise be asked to take the same mutex
    // twice.
    if (this == &other) return *this;
    CalibrationC::operator=(other);
    // Takes both mutexes with deadlock avoidance, so a = b and b = a may run at once in two
    // threads. Thread state such as m_OpCode and m_bSaving is not copied and stays with each
    // object.
    std::scoped_lock hold(m_ValuesLock, other.m_ValuesLock);
    m_nReboots = other.m_nReboots;
    m_nGoodExposures = other.m_nGoodExposures;
    m_nBadExposures = other.m_nBadExposures;
    m_nGoodPlateLoads = other.m_nGoodPlateLoads;
    m_nBadPlateLoads = other.m_nBadPlateLoads;
    m_nGoodPlateUnloads = other.m_nGoodPlateUnloads;
    m_nBadPlateUnloads = other.m_nBadPlateUnloads;
    m_OperatingTime = other.m_OperatingTime;
    m_LaserOnTime = other.m_LaserOnTime;
    m_ExposeArea = other.m_ExposeArea;
    m_OperatingTimer = other.m_OperatingTimer;
    m_ExposureTimer = other.m_ExposureTimer;
    m_pVideo = other.m_pVideo;
    m_bLoaded = other.m_bLoaded;
    m_bReady = other.m_bReady;
    return *this;
}

// Each getter returns a copy made under the lock, so a time cannot be seen half updated. Two
// getters called in turn may still straddle a change; FormatToBuffer() shows how to take a
// consistent set.
#define STATS_GETTER(Type, Name, Field)                                                            \
    Type KxEngineStatsC::Name() const {                                                            \
        std::lock_guard<std::mutex> hold(m_ValuesLock);                                            \
        return Field;                                                                              \
    }
STATS_GETTER(uint32_t, GetReboots, m_nReboots)
STATS_GETTER(uint32_t, GetGoodExposures, m_nGoodExposures)
STATS_GETTER(uint32_t, GetBadExposures, m_nBadExposures)
STATS_GETTER(uint32_t, GetGoodPlateLoads, m_nGoodPlateLoads)
STATS_GETTER(uint32_t, GetBadPlateLoads, m_nBadPlateLoads)
STATS_GETTER(uint32_t, GetGoodPlateUnloads, m_nGoodPlateUnloads)
STATS_GETTER(uint32_t, GetBadPlateUnloads, m_nBadPlateUnloads)
STATS_GETTER(CalibrationC::StatsTimeT, GetOperatingTime, m_OperatingTime)
STATS_GETTER(CalibrationC::StatsTimeT, GetLaserOnTime, m_LaserOnTime)
STATS_GETTER(double, GetExposeArea, m_ExposeArea)
#undef STATS_GETTER

// --- requests to the thread -----------------------------------------------------------

KxErrorT KxEngineStatsC::StartThread() {
    return IsAlive() ? KxErrors::e_NoError : start();
}

KxErrorT KxEngineStatsC::GotoSleep() {
    // The request is stored before the event is set, because run() reads m_OpCode as soon as it
    // wakes. The other way round, it could act on the previous request.
    m_OpCode.store(OP_SLEEP);
    m_hWakeUpEvent.set();
    return StartThread();
}

// Opens a session: one exposure, one plate load and one plate unload may be counted until the next
// call. The thread is first sent to sleep, which ends its periodic saves until a later request.
KxErrorT KxEngineStatsC::Update() {
    static const char* const kWhere = "KxEngineStatsC::Update(void): ";
    const KxErrorT slept = GotoSleep();
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    const KxErrorT entered = user.EnterCriticalSection(kWhere, kInfinite);
    if (slept != KxErrors::e_NoError) return slept;
    if (entered != KxErrors::e_NoError) return entered;
    if (!m_bLoaded) {
        const KxErrorT loaded = LoadStats();
        // Set whether or not the load succeeded, so a missing file is not tried again at each
        // session and counting can go on. Only a successful load adds a reboot, so m_nReboots does
        // not rise with every session.
        m_bLoaded = 1;
        if (loaded == KxErrors::e_NoError) {
            std::lock_guard<std::mutex> hold(m_ValuesLock);
            ++m_nReboots;
        } else {
            LogModNS::LogWarning("KxEngineStatsC::Update(void)", "Ignoring", KxErrToStr(loaded));
        }
    }
    m_bReady = 1;
    m_bPlateLoadCounted = 0;
    m_bPlateUnloadCounted = 0;
    // The exposure time is measured from here to the Update() that records the exposure.
    m_ExposureTimer.Reset();
    return KxErrors::e_NoError;
}

KxErrorT KxEngineStatsC::WakeUp() {
    // Update() has just asked for sleep. m_OpCode holds a single request, so the wake-up below
    // replaces it, and the thread may see only the second.
    if (const KxErrorT result = Update(); result != KxErrors::e_NoError) return result;
    m_OpCode.store(OP_WAKE_UP);
    m_hWakeUpEvent.set();
    return StartThread();
}

// Asks for a save and returns without waiting for it to finish, so an error in the save itself
// does not show in the result here. The counting methods call this with m_Lock held, so other
// session calls wait as well while it is busy.
KxErrorT KxEngineStatsC::StartSave() {
    const RealSecondsC began;
    // Waits out a save already under way on request. A thread that has ended stops the wait at
    // once, and the time limit keeps a stuck save from blocking the caller for good.
    while (m_bSaving.load() && IsAlive()) {
        (void)SleepEx(0, false);
        if (began.Ago() * 1000.0 >= double(kBusyLimitMS)) {
            LogModNS::LogError(
                "KxEngineStatsC::StartSave()",
                ("still busy after " + std::to_string(kBusyLimitMS / 1000) + " seconds").c_str());
            return e_ObjectBusy;
        }
    }
    m_OpCode.store(OP_SAVE);
    m_hWakeUpEvent.set();
    // The request is already in place when a new thread starts. run() then begins with a wait of
    // zero, so it saves at once whether it finds the event set or times out.
    if (!IsAlive()) {
        LogModNS::LogInfo("KxEngineStatsC::StartSave()", "not running so starting up...");
        return start();
    }
    return KxErrors::e_NoError;
}

// --- counting ------------------------------------------------------------------------

KxErrorT KxEngineStatsC::UpdatePlate(const char* where, int good, uint32_t& goodCount,
                                     uint32_t& badCount, int& counted) {
    // Common body for loads and unloads. The caller passes the two totals and the session flag by
    // reference, so the checks and the order of steps are the same for both.
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection(where, kInfinite);
        entered != KxErrors::e_NoError)
        return entered;
    if (!m_bLoaded) {
        LogModNS::LogError(where, "un-initialised returning", KxErrToStr(e_StatsNotLoaded));
        return e_StatsNotLoaded;
    }
    // A repeated report in one session counts as success but changes nothing and starts no save.
    if (counted) {
        LogModNS::LogInfo(where, "already updated this session - so ignoring request to update");
        return KxErrors::e_NoError;
    }
    {
        // Held for the increment only. It must be free again before StartSave(), because the
        // thread takes the same mutex to copy the totals.
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        ++(good ? goodCount : badCount);
    }
    // Set before the save is requested, so a busy thread does not lead to the same plate being
    // counted twice when the caller tries again.
    counted = 1;
    SetLastModified();
    return StartSave();
}

KxErrorT KxEngineStatsC::UpdatePlateLoad(int good) {
    return UpdatePlate("KxEngineStatsC::UpdatePlateLoad()", good, m_nGoodPlateLoads,
                       m_nBadPlateLoads, m_bPlateLoadCounted);
}

KxErrorT KxEngineStatsC::UpdatePlateUnload(int good) {
    return UpdatePlate("KxEngineStatsC::UpdatePlateUnload()", good, m_nGoodPlateUnloads,
                       m_nBadPlateUnloads, m_bPlateUnloadCounted);
}

// Records one exposure: its exposed area, an estimate of the laser-on time, and a good or bad
// count. The estimate shares the elapsed time out by area.
KxErrorT KxEngineStatsC::Update(const CtPDMAVideoDeviceC::ZaDExposeDataC& data, int positivePlate,
                                double percent, int good) {
    static const char* const kWhere = "KxEngineStatsC::Update()";
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection("KxEngineStatsC::Update(): ", kInfinite);
        entered != KxErrors::e_NoError)
        return entered;
    if (!m_bLoaded) {
        LogModNS::LogError(kWhere, "un-initialised returning", KxErrToStr(e_StatsNotLoaded));
        return e_StatsNotLoaded;
    }
    if (!m_bReady) {
        LogModNS::LogWarning(kWhere, "NOT ready.");
        return KxErrors::e_NoError;
    }
    // Cleared before the remaining checks, so a second call in the same session is ignored, also
    // after a call that failed for want of a video object.
    m_bReady = 0;
    if (!m_pVideo) {
        LogModNS::LogError(kWhere, "A NULL video object was supplied");
        return KxErrors::e_BadCommandLineArguments;
    }
    const double elapsed = m_ExposureTimer.Ago();
    LogSeconds(kWhere, "exposure elapsedTime = ", elapsed);
    const MachineTransformC& transform = m_pVideo->GetMachineTransform();
    // Converts a count of lines to millimetres. Negative counts become 0 first, since -1 cast to
    // unsigned would turn into more than four thousand million lines.
    auto lines = [&](int64_t count) {
        return transform.PixelsToMM(static_cast<unsigned>(count < 0 ? 0 : count), 0);
    };
    auto pixels = [&](int64_t count) {
        return transform.PixelsToMM(static_cast<unsigned>(count < 0 ? 0 : count), 1);
    };

    // The margins are signed pixel counts in unsigned fields.
    const int64_t top = static_cast<int32_t>(data.m_nTopMargin);
    const int64_t bottom = static_cast<int32_t>(data.m_nBottomMargin);
    const int64_t total = top + bottom + data.m_nLineCount;
    // The lines really exposed, as a share of all lines with both margins. With margins of 100, an
    // image of 800 and 50 percent, this is 500.
    int64_t left = static_cast<int64_t>(double(total) * percent * 0.01);
    // True when exactly one of the two sides holds. Plain video on a negative plate exposes the
    // margins; on a positive plate with m_bMarginColor zero it does not; inverse video on that
    // same plate does again.
    const bool marginsExposed =
        (data.m_bInverseVideo == 0) != (positivePlate && !data.m_bMarginColor);
    double marginWidth = 0.0;
    double totalLength = 0.0;
    // Hands out the remaining lines and reduces the rest, so the calls must run in the order top
    // margin, image, bottom margin. Of 500 lines with 100 on top, the image gets 400 and the
    // bottom nothing. If the margins are not exposed, the image takes all 500.
    auto take = [&](int64_t available) {
        const int64_t used = std::max<int64_t>(0, std::min(left, available));
        left -= used;
        return lines(used);
    };
    if (marginsExposed) {
        // The signed margins are added before the conversion, so a negative one reduces the other:
        // -10 and 30 give the width of 20 pixels.
        marginWidth = pixels(int64_t{static_cast<int32_t>(data.m_nLeftMargin)} +
                             static_cast<int32_t>(data.m_nRightMargin));
        totalLength += take(top);
    }
    const double imageLength = take(data.m_nLineCount);
    totalLength += imageLength;
    if (marginsExposed) totalLength += take(bottom);

    const double imageWidth = pixels(data.m_nPixelCount);
    const double totalWidth = imageWidth + marginWidth;
    // Lengths are in millimetres, so the factor turns the product into square metres, the unit of
    // m_ExposeArea.
    const double imageArea = imageWidth * imageLength * 0.000001;
    const double totalArea = totalWidth * totalLength * 0.000001;
    double laserOn = 0.0;
    // Nothing exposed gives an area of zero. The division is skipped then and the laser-on time
    // stays 0.
    if (totalArea != 0.0) {
        const double marginTime = elapsed * (totalArea - imageArea) / totalArea;
        // The margins count in full and the image at half its share. With a total of 1.0, an image
        // of 0.8 and 100 seconds, the margins give 20 and the image 40, so 60 in all.
        laserOn = marginTime + elapsed * imageArea / (2.0 * totalArea);
        LogSeconds(kWhere, "exposure marginTime = ", marginTime);
        LogSeconds(kWhere, "exposure laserOnTime = ", laserOn);
    }
    {
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        // The cast drops the fraction, so 60.9 seconds add 60. Time, count and area change under
        // one lock, so a save cannot catch only part of an exposure.
        AddTime(m_LaserOnTime, FromSeconds(static_cast<uint32_t>(laserOn)));
        ++(good ? m_nGoodExposures : m_nBadExposures);
        m_ExposeArea += totalArea;
    }
    SetLastModified();
    return StartSave();
}

// --- the saving thread ----------------------------------------------------------------

KxErrorT KxEngineStatsC::SaveNow() {
    {
        // The time since the last save is added and the timer restarted in one step, so no stretch
        // is counted twice. If the save fails, the time is already in m_OperatingTime and goes out
        // with the next one.
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        AddTime(m_OperatingTime, FromSeconds(static_cast<uint32_t>(m_OperatingTimer.Ago())));
        m_OperatingTimer.Reset();
    }
    const KxErrorT result = SaveStats();
    // Counts attempts, including failed ones.
    m_nSaves.fetch_add(1);
    return result;
}

// Each round waits for a request, the end event or the save period, saves if called for, and then
// looks for the end. Any error, from the wait or from a save, is reported through ReflectError()
// and ends the thread; StartSave() or StartThread() can start it again.
KxErrorT KxEngineStatsC::run() {
    static const char* const kWhere = "KxEngineStatsC::run()";
    // A thread started for sleep waits without limit. Otherwise the first wait returns at once, so
    // the request is served even if the event is no longer set.
    unsigned long wait = m_OpCode.load() == OP_SLEEP ? kInfinite : 0;
    LogModNS::LogInfo(kWhere, "started.");
    for (;;) {
        // Reached after each completed round, this lets a StartSave() waiting on the previous save
        // go on.
        m_bSaving.store(0);
        bool save = false;
        KxErrorT result = KxErrors::e_NoError;
        const unsigned long woke = WaitForSingleObject(&m_hWakeUpEvent, wait);
        if (woke == plat::kWaitObject0) {
            switch (m_OpCode.load()) {
            case OP_SAVE:
                LogModNS::LogInfo(kWhere, "saving...");
                // Raised only for a requested save. Periodic and wake-up saves leave it at 0, so
                // StartSave() does not wait for those.
                m_bSaving.store(1);
                [[fallthrough]];
            case OP_WAKE_UP:
                // After a save or wake-up request the thread keeps saving at this period until it
                // is told to sleep. The period is read again at each request, so a change takes
                // effect then.
                wait = m_SavePeriodMS.load();
                save = true;
                LogModNS::LogInfo(kWhere, "waking up...");
                break;
            case OP_SLEEP:
                // Going to sleep does not save.
                wait = kInfinite;
                LogModNS::LogInfo(kWhere, "going to sleep...");
                break;
            default:
                LogModNS::LogError(kWhere, "Invalid m_OpCode:", m_OpCode.load());
                result = e_InvalidOpcode;
                // The totals are still written, but the error in result then ends the thread.
                save = true;
                break;
            }
        } else if (woke == plat::kWaitObject0 + 1) {
            LogModNS::LogInfo(kWhere, "end event signalled so exiting");
            save = true;
        } else if (woke == plat::kWaitTimeout) {
            LogModNS::LogInfo(kWhere, "about to perform periodic save...");
            save = true;
        } else {
            result = SystemError();
            LogModNS::LogError(kWhere, "while waiting for m_hWakeUpEvent:", KxErrToStr(result));
        }
        KxErrorT saved = KxErrors::e_NoError;
        if (save) saved = SaveNow();
        // The first error wins: a failed save does not hide the reason already found above.
        if (result == KxErrors::e_NoError) result = saved;
        if (result != KxErrors::e_NoError) {
            m_bSaving.store(0);
            (void)ReflectError("KxEngineStatsC::run(): ", result, RealSecondsC());
            return result;
        }
        if (IsEndEventSignalled()) {
            // The end came while another save ran: what changed meanwhile is
            // kept by one last save.
            KxErrorT last = KxErrors::e_NoError;
            // If the end event itself woke the thread, the save above was already the last one and
            // is not repeated.
            if (woke != plat::kWaitObject0 + 1) last = SaveNow();
            m_bSaving.store(0);
            if (last != KxErrors::e_NoError)
                (void)ReflectError("KxEngineStatsC::run(): ", last, RealSecondsC());
            return last;
        }
    }
}

// --- the statistics file ----------------------------------------------------------------

KxErrorT KxEngineStatsC::StatsFolder(const char* where, std::string& folder) {
    // Finds the folder shared by loading and saving. A missing entry is logged here and turned
    // into an error of its own, so it can be told from a failed read. The folder argument is set
    // only on success.
    std::string base;
    bool present = false;
    if (const KxErrorT result = EngineStatsFolder::Read(base, present);
        result != KxErrors::e_NoError)
        return result;
    if (!present) {
        const std::string text = std::string("The registry key: ") +
                                 EngineStatsFolder::kCalibrationsKey + "\\" + CALIBRATIONS_DIR_KEY +
                                 " does not contain valid data.";
        LogModNS::LogWarning(where, text.c_str());
        return e_RegistryKeyInvalid;
    }
    folder = EngineStatsFolder::Join(base, ENGINE_STATS_ARCHIVE_DIR);
    return KxErrors::e_NoError;
}

// Any failure to find the folder or load the archive goes back to Update(), which logs it and
// carries on with the totals in memory.
KxErrorT KxEngineStatsC::LoadStats() {
    std::string folder;
    if (const KxErrorT result = StatsFolder("KxEngineStatsC::LoadStats()", folder);
        result != KxErrors::e_NoError)
        return result;
    return Load(EngineStatsFolder::Join(folder, ENGINE_STATS_ARCHIVE).c_str());
}

KxErrorT KxEngineStatsC::SaveStats() {
    std::string folder;
    if (const KxErrorT result = StatsFolder("KxEngineStatsC::Save()", folder);
        result != KxErrors::e_NoError)
        return result;
    // The folder must exist before it can be hidden or written to. Each step that fails ends the
    // save before the archive is touched.
    if (const KxErrorT result = VuVuziUtilsC::MakeFolder(folder.c_str());
        result != KxErrors::e_NoError)
        return result;
    if (const KxErrorT result = VuVuziUtilsC::HideFile(folder.c_str(), 1);
        result != KxErrors::e_NoError)
        return result;
    return Save(EngineStatsFolder::Join(folder, ENGINE_STATS_ARCHIVE).c_str());
}

KxErrorT KxEngineStatsC::SaveTime(const char* name, const StatsTimeT& time) {
    // An EEPROM takes the time as its 8 raw bytes, 4 for the hours and 2 each for minutes and
    // seconds; files take text. LoadTime() must make the same choice.
    if (bIsEEpromLoadSave()) return SaveMemParam(name, time, 8);
    // Zeroed because the whole array is handed over by size, so nothing undefined follows the
    // text.
    char text[64] = {};
    const std::string formatted = TimeText(time);
    std::snprintf(text, sizeof text, "%s", formatted.c_str());
    return SaveParameter(name, text, sizeof text, kParamPrecision, kParamFormat);
}

KxErrorT KxEngineStatsC::LoadTime(const char* name, StatsTimeT& time) {
    if (bIsEEpromLoadSave()) return LoadMemParam(name, time, 8);
    // Read into a stream and then parsed, so a part that is missing keeps what the caller passed
    // in.
    Kxstrstream text;
    if (const KxErrorT result = LoadParameter(name, text); result != KxErrors::e_NoError)
        return result;
    // Mend: a stored time that does not parse is read as far as it parses and
    // the load goes on. Refused, it failed the whole load, and the next save
    // then wrote zeros over every stored value.
    (void)ParseTime(KxStreamText(text), time);
    return KxErrors::e_NoError;
}

KxErrorT KxEngineStatsC::SaveParameters() {
    // One copy of the values, so a count made during the save is written whole
    // by the next one.
    uint32_t counts[7];
    StatsTimeT operating, laserOn;
    double area;
    {
        // The lock covers the copy only. The writing below may be slow, and counting and the
        // getters need not wait for it.
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        operating = m_OperatingTime;
        laserOn = m_LaserOnTime;
        area = m_ExposeArea;
        // The order must match kCountNames below, as the two are paired by index; swapping one
        // entry alone would store a total under another's name.
        const uint32_t values[7] = {m_nGoodExposures,  m_nBadExposures,  m_nReboots,
                                    m_nGoodPlateLoads, m_nBadPlateLoads, m_nGoodPlateUnloads,
                                    m_nBadPlateUnloads};
        std::copy(values, values + 7, counts);
    }
    static const char* const kCountNames[7] = {
        "m_nGoodExposures", "m_nBadExposures",     "m_nReboots",        "m_nGoodPlateLoads",
        "m_nBadPlateLoads", "m_nGoodPlateUnloads", "m_nBadPlateUnloads"};
    // Times, area and counts go out in the order LoadParameters() and LoadParameters2() read them.
    // Keep the two sides in step, above all for the EEPROM form, where values are handled as raw
    // bytes.
    if (const KxErrorT result = SaveTime("m_OperatingTime", operating);
        result != KxErrors::e_NoError)
        return result;
    if (const KxErrorT result = SaveTime("m_LaserOnTime", laserOn); result != KxErrors::e_NoError)
        return result;
    if (const KxErrorT result =
            SaveParameter("m_ExposeArea", area, 8, kParamPrecision, kParamFormat);
        result != KxErrors::e_NoError)
        return result;
    for (int i = 0; i < 7; ++i)
        if (const KxErrorT result =
                SaveParameter(kCountNames[i], counts[i], 4, kParamPrecision, kParamFormat);
            result != KxErrors::e_NoError)
            return result;
    return KxErrors::e_NoError;
}

KxErrorT KxEngineStatsC::LoadParameters() {
    // Both times are read before either is stored, so a failure in the second leaves both totals
    // as they were.
    StatsTimeT operating, laserOn;
    if (const KxErrorT result = LoadTime("m_OperatingTime", operating);
        result != KxErrors::e_NoError)
        return result;
    if (const KxErrorT result = LoadTime("m_LaserOnTime", laserOn); result != KxErrors::e_NoError)
        return result;
    {
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        m_OperatingTime = operating;
        m_LaserOnTime = laserOn;
    }
    return LoadParameters2();
}

// Reads the area and then the counts, storing each as soon as it is read. A failure halfway
// therefore leaves the earlier totals new and the later ones unchanged.
KxErrorT KxEngineStatsC::LoadParameters2() {
    double area = 0.0;
    if (const KxErrorT result = LoadParameter("m_ExposeArea", area, 8, kParamFormat);
        result != KxErrors::e_NoError)
        return result;
    {
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        m_ExposeArea = area;
    }
    // Ties each stored name to its field, in the order SaveParameters() writes them. A new count
    // has to be added in both places.
    struct {
        const char* name;
        uint32_t* field;
    } const counts[7] = {{"m_nGoodExposures", &m_nGoodExposures},
                         {"m_nBadExposures", &m_nBadExposures},
                         {"m_nReboots", &m_nReboots},
                         {"m_nGoodPlateLoads", &m_nGoodPlateLoads},
                         {"m_nBadPlateLoads", &m_nBadPlateLoads},
                         {"m_nGoodPlateUnloads", &m_nGoodPlateUnloads},
                         {"m_nBadPlateUnloads", &m_nBadPlateUnloads}};
    for (const auto& count : counts) {
        uint32_t value = 0;
        if (const KxErrorT result = LoadParameter(count.name, value, 4, kParamFormat);
            result != KxErrors::e_NoError)
            return result;
        // Taken anew for each count, so it is not held while the next one is read.
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        *count.field = value;
    }
    return KxErrors::e_NoError;
}

// --- text forms -----------------------------------------------------------------------

std::ostream& KxEngineStatsC::FormatToBuffer(std::ostream& out) const {
    uint32_t reboots, goodExp, badExp, goodLoad, badLoad, goodUnload, badUnload;
    StatsTimeT operating, laserOn;
    double area;
    {
        // All figures are copied under one lock, so the text shows a single moment even while the
        // thread or a count changes them. The lock is released before any output.
        std::lock_guard<std::mutex> hold(m_ValuesLock);
        reboots = m_nReboots;
        goodExp = m_nGoodExposures;
        badExp = m_nBadExposures;
        goodLoad = m_nGoodPlateLoads;
        badLoad = m_nBadPlateLoads;
        goodUnload = m_nGoodPlateUnloads;
        badUnload = m_nBadPlateUnloads;
        operating = m_OperatingTime;
        laserOn = m_LaserOnTime;
        area = m_ExposeArea;
    }
    CalibrationC::FormatToBuffer(out);
    out << ", ";
    out << "m_OperatingTime = " << TimeText(operating) << " seconds, ";
    out << "m_LaserOnTime = " << TimeText(laserOn) << " seconds, ";
    out << "m_nReboots = " << reboots << " , ";
    // Mend of a plainly wrong figure: the total is kept in square metres,
    // the scale the stored files hold, and the text names square
    // millimetres, so the text gives it in those.
    out << "m_ExposeArea = " << area * 1.0e6 << " Square mm, ";
    out << "m_nGoodExposures = " << goodExp << " , ";
    out << "m_nGoodPlateLoads = " << goodLoad << " , ";
    out << "m_nGoodPlateUnloads = " << goodUnload << " , ";
    out << "m_nBadExposures = " << badExp << " , ";
    out << "m_nBadPlateLoads = " << badLoad << " , ";
    out << "m_nBadPlateUnloads = " << badUnload << " , ";
    return out;
}

std::ostream& operator<<(std::ostream& os, const KxEngineStatsC& stats) {
    // The cast selects the base class's output. Without it, this operator would call itself
    // without end.
    os << static_cast<const CalibrationC&>(stats) << std::endl;
    os << "m_OperatingTime" << KxEngineStatsC::TimeText(stats.GetOperatingTime()) << " seconds"
       << std::endl;
    os << "m_LaserOnTime" << KxEngineStatsC::TimeText(stats.GetLaserOnTime()) << " seconds"
       << std::endl;
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxEngineStatsC& stats) {
    // Below the debug level nothing is formatted and the log is returned unchanged.
    if (log.GetBuffer().IsValidDebugLevel()) log.GetOstream() << stats;
    return log;
}
