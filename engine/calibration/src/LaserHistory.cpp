/*
 * Averages readings held in a ring and keeps two files in one folder: the running average, and a
 * history that gains a line when the day changes. Callers hand readings to SetCurrentValue, and
 * the thread in run() averages them under the same m_Lock. EnableLogging switches the logging by
 * storing a flag and setting an event, then waits until the thread calls back with its result.
 * Create has to come first, as it loads the last running average and starts the thread that
 * answers. The ring has its own lock; where both are held, m_Lock is taken first.
 */
#include "LaserHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "EngineStatsFolder.h"
#include "KxFileUtils.h"
#include "KxLogStream.h"
#include "KxXml.h"
#include "LogMod.h"
#include "platform/clock.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

// Also the ring's answer when it has no value to give. GetAverage takes it as the normal end of
// its loop and run() does not count it as a failure.
constexpr KxErrorT e_EndOfFile = KxErrorT(2007);
constexpr KxErrorT e_RegistryKeyInvalid = KxErrorT(9205);
constexpr KxErrorT e_Uninitialised = KxErrorT(9413);
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// Limits the wait for room when a reading is written, and the wait for the ring's lock at each
// Peek of GetAverage.
constexpr unsigned long kRingWaitMS = 10000;
constexpr unsigned long kDropWaitMS = 1000;
constexpr unsigned long kPreviousRequestMS = 10000;
constexpr unsigned long kAnswerMS = 30000;
constexpr unsigned long kClaimMS = 5000;

// Marks the system's error code with 0x20000000, so that code 5 becomes 0x20000005. With no system
// error set it returns e_NoError, so a caller that knows something failed has to put an error of
// its own in place of the 0.
KxErrorT SystemError() {
    const uint32_t error = plat::last_error();
    return error ? KxErrorT(0x20000000 | static_cast<int32_t>(error)) : KxErrors::e_NoError;
}

// What is left of timeOut started at `start` (INFINITE stays).
unsigned long Remaining(const RealSecondsC& start, unsigned long timeOut) {
    if (timeOut == kInfinite) return kInfinite;
    const double spent = start.Ago() * 1000.0;
    // The comparison comes first because the subtraction is unsigned and would wrap round to a
    // huge wait once the time is used up. Spent time is cut to whole milliseconds: 2500.7 spent of
    // 10000 leaves 7500.
    return spent >= double(timeOut) ? 0 : timeOut - static_cast<unsigned long>(spent);
}

// where ": " text ": " and the error's text.
void Warn(const char* where, const char* text, KxErrorT error) {
    LogModNS::LogWarning(where, text, KxErrToStr(error));
}

// Mend: ends the last line of a history file that lost its line end (a power cut
// in the middle of an append), so that the next daily line starts a line of
// its own instead of running on into the cut one. An empty or unreadable
// file is left as it is.
void EndLastLine(const char* path) {
    if (!path || !*path) return;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return;
    int last = EOF;
    // Seeking to one byte before the end fails on an empty file, so last stays EOF and nothing is
    // appended.
    if (std::fseek(file, -1, SEEK_END) == 0) last = std::fgetc(file);
    std::fclose(file);
    if (last == EOF || last == '\r' || last == '\n') return;
    file = std::fopen(path, "ab");
    if (!file) return;
    std::fputs("\r\n", file);
    std::fclose(file);
}

} // namespace

// --- KxRingC ------------------------------------------------------------------------

KxRingC::KxRingC() = default;
KxRingC::~KxRingC() = default;

// The caller holds m_Lock. Equal read and write positions mean either full or empty, so the flags
// decide those cases first. Otherwise the depth is added before subtracting to keep the unsigned
// sum from wrapping: depth 8, read 6 and write 1 give (1 + 8 - 6) % 8 = 3 values.
unsigned KxRingC::HeldLocked() const {
    if (m_bFull) return m_nDepth;
    if (m_bEmpty || !m_nDepth) return 0;
    return (m_nWrite + m_nDepth - m_nRead) % m_nDepth;
}

KxErrorT KxRingC::Create(unsigned depth) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection("KxRingC::Create(): ", kInfinite);
        entered != KxErrors::e_NoError)
        return entered;
    // A second Create keeps the existing buffer and its values, even when it asks for another
    // depth.
    if (m_nDepth) return KxErrors::e_NoError;
    if (!depth) {
        LogModNS::LogError("KxRingC::Create()", "depth of 0");
        return KxErrors::e_BadCommandLineArguments;
    }
    m_pData.reset(new (std::nothrow) double[depth]);
    if (!m_pData) {
        LogModNS::LogError("KxRingC::Create()", "failed while allocating m_pData");
        return KxErrors::e_MemoryAllocationFailed;
    }
    // The depth is set only once the buffer exists, because the other methods take a depth other
    // than 0 as proof that m_pData can be used.
    m_nDepth = depth;
    m_nRead = m_nWrite = 0;
    m_bFull = 0;
    m_bEmpty = 1;
    return KxErrors::e_NoError;
}

// Adds a value behind the newest one, waiting for room while the ring is full. timeOutMS covers
// the whole call, the waits for the lock included, since each later wait gets only what Remaining
// leaves of it.
KxErrorT KxRingC::Write(const double& value, KxHandle endEvent, unsigned long timeOutMS) {
    static const char* const kWhere = "KxRingC::Write(): ";
    const RealSecondsC start;
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection(kWhere, timeOutMS);
        entered != KxErrors::e_NoError)
        return entered;
    if (!m_nDepth) {
        Warn("KxRingC::Write()", "ring used before Create", e_Uninitialised);
        return e_Uninitialised;
    }
    // The lock is left during the wait, as a reader needs it to make room. Being woken does not
    // prove that there is room, because another writer may have been quicker, so m_bFull is tested
    // again under the lock.
    while (m_bFull) {
        (void)user.LeaveCriticalSection(kWhere);
        // The order gives the wait result its meaning: the first object is room in the ring, the
        // second the request to end. Without an end event only the first entry is passed on, so
        // the null is never waited for.
        plat::Waitable* objects[2] = {&m_hNotFull, endEvent};
        const uint32_t woke =
            plat::wait_multiple(std::span<plat::Waitable* const>(objects, endEvent ? 2 : 1), false,
                                static_cast<uint32_t>(Remaining(start, timeOutMS)));
        KxErrorT result = KxErrors::e_NoError;
        if (woke == plat::kWaitObject0 + 1)
            result = KxErrors::e_Device_ToldToDie;
        else if (woke == plat::kWaitTimeout)
            result = KxErrors::e_CommandTimedOut;
        else if (woke != plat::kWaitObject0)
            result = SystemError();
        if (result != KxErrors::e_NoError) {
            Warn("KxRingC::Write()", "while waiting for room", result);
            return result;
        }
        if (const KxErrorT entered = user.EnterCriticalSection(kWhere, Remaining(start, timeOutMS));
            entered != KxErrors::e_NoError)
            return entered;
    }
    m_pData[m_nWrite] = value;
    m_nWrite = (m_nWrite + 1) % m_nDepth;
    // Positions that meet after a write mean a full ring; in Read the same meeting means an empty
    // one. Each method therefore sets its own flag from the comparison and clears the other.
    m_bFull = m_nWrite == m_nRead ? 1 : 0;
    m_bEmpty = 0;
    m_hNotEmpty.set();
    return KxErrors::e_NoError;
}

// Drops the oldest value without handing it out; a caller who wants the value has to Peek at index
// 0 first. An empty ring is waited for once, and if it is still empty then, the answer is
// e_EndOfFile.
KxErrorT KxRingC::Read(unsigned long timeOutMS) {
    static const char* const kWhere = "KxRingC::Read(): ";
    const RealSecondsC start;
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection(kWhere, timeOutMS);
        entered != KxErrors::e_NoError)
        return entered;
    if (!m_nDepth) {
        Warn("KxRingC::Read()", "ring used before Create", e_Uninitialised);
        return e_Uninitialised;
    }
    if (m_bEmpty) {
        (void)user.LeaveCriticalSection(kWhere);
        const uint32_t woke =
            plat::wait(m_hNotEmpty, static_cast<uint32_t>(Remaining(start, timeOutMS)));
        // A timeout is let through on purpose: the ring is looked at once more under the lock, and
        // a value that came at the last moment is still taken.
        if (woke != plat::kWaitObject0 && woke != plat::kWaitTimeout) {
            const KxErrorT result = SystemError();
            Warn("KxRingC::Read()", "while waiting for a value", result);
            return result;
        }
        if (const KxErrorT entered = user.EnterCriticalSection(kWhere, Remaining(start, timeOutMS));
            entered != KxErrors::e_NoError)
            return entered;
        if (m_bEmpty) return e_EndOfFile;
    }
    m_nRead = (m_nRead + 1) % m_nDepth;
    m_bEmpty = m_nRead == m_nWrite ? 1 : 0;
    m_bFull = 0;
    m_hNotFull.set();
    return KxErrors::e_NoError;
}

KxErrorT KxRingC::Peek(unsigned index, double& value, unsigned long timeOutMS) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT entered = user.EnterCriticalSection("KxRingC::Peek(): ", timeOutMS);
        entered != KxErrors::e_NoError)
        return entered;
    if (!m_nDepth) {
        Warn("KxRingC::Peek()", "ring used before Create", e_Uninitialised);
        return e_Uninitialised;
    }
    // The index counts from the oldest value, so any index from the number held upwards is past
    // the end. This also covers the empty ring, where index 0 is refused.
    if (index >= HeldLocked()) {
        // Past the values held of a ring that holds some: the end of them.
        if (KxIsValidLevel(20)) {
            if (m_bEmpty) {
                KxLogStreamC log;
                KxSetMessageLevel(log, 20) << " WARNING: KxRingC::Peek(): ring empty!" << std::endl;
            } else {
                LogModNS::LogValueLine(20, " WARNING: ", "KxRingC::Peek()", "ring empty!",
                                       KxErrToStr(e_EndOfFile));
            }
        }
        return e_EndOfFile;
    }
    // Wraps round the end of the buffer: with depth 8 and the read position at 6, index 0 is slot
    // 6 and index 3 is slot 1.
    value = m_pData[(m_nRead + index) % m_nDepth];
    return KxErrors::e_NoError;
}

// --- ZadHistoryC ------------------------------------------------------------------------

KxErrorT ZadHistoryC::GetHistoryPath(KxCString& folder) {
    std::string base;
    bool present = false;
    if (const KxErrorT result = EngineStatsFolder::Read(base, present);
        result != KxErrors::e_NoError)
        return result;
    // A value that is missing or empty can come back without an error, so it is turned into one
    // here; otherwise the history folder would be joined to an empty base.
    if (!present) {
        const std::string text = std::string("The registry key: ") +
                                 EngineStatsFolder::kCalibrationsKey + "\\" +
                                 EngineStatsFolder::kValueName + " does not contain valid data.";
        LogModNS::LogWarning("ZadHistoryC::GetHistoryPath()", text.c_str());
        return e_RegistryKeyInvalid;
    }
    const std::string path = EngineStatsFolder::Join(base, HISTORY_DIR);
    folder = path.c_str();
    return VuVuziUtilsC::MakeFolder(path.c_str());
}

KxErrorT ZadHistoryC::Create() {
    KxCString folder;
    if (const KxErrorT result = GetHistoryPath(folder); result != KxErrors::e_NoError)
        return result;
    return Create(static_cast<const char*>(folder));
}

// --- LaserHistoryC: set-up ---------------------------------------------------------------

LaserHistoryC::LaserHistoryC() : KxThreadC("LaserHistoryC", nullptr, kInfinite, 0) {}

// run() uses the ring, the lock and the operate event of this object, so the thread is stopped
// here, while those members still exist.
LaserHistoryC::~LaserHistoryC() {
    (void)stop();
}

LaserHistoryC::LaserHistoryEnumeratorC LaserHistoryC::GetEnumerator() {
    const KxCString path = GetFilePath();
    return LaserHistoryEnumeratorC(path.IsEmpty() ? nullptr : static_cast<const char*>(path));
}

KxErrorT LaserHistoryC::LaserHistoryEnumeratorC::NextElement(EntryC& entry) {
    KxCString line;
    const KxErrorT result = HistoryEnumeratorC::NextElement(line);
    if (result != KxErrors::e_NoError) return result;
    return entry.FromString(static_cast<const char*>(line));
}

// Can be called again after a failure, and then goes through the steps once more without making a
// second event or starting a second thread. Of the failures in the later steps the first one is
// returned.
KxErrorT LaserHistoryC::Create(const char* folder) {
    static const char* const kWhere = "LaserHistoryC::Create()";
    if (m_bCreated) return KxErrors::e_NoError;
    // Guard: a null folder would be joined into the file's path and crash.
    if (!folder) return KxErrors::e_BadCommandLineArguments;
    if (!m_hOperateEvent) {
        m_hOperateEvent.reset(new (std::nothrow) plat::Event(false, false));
        if (!m_hOperateEvent) {
            const KxErrorT result = SystemError();
            Warn(kWhere, "While creating m_hOperateEvent", result);
            // Mend: with no system error set, 0 would report the failure as success.
            return result ? result : KxErrors::e_ResourceAllocationFailed;
        }
    }
    const std::string path = EngineStatsFolder::Join(folder, LASER_HISTORY_FILE);
    // Mend: a refused laseravg.xml no longer keeps the thread from starting.
    // Left unstarted, it has no end event, so every EnableLogging failed and
    // the exposer refused every exposure until the file was repaired. A
    // refused running average starts empty, and the refusal is still returned.
    KxErrorT refused = KxErrors::e_NoError;
    // The file's last write time becomes the day DayHasChanged compares with. A file last written
    // on the 14th and opened on the 15th makes the thread's first pass see a new day. The time is
    // read before the base class's Create can touch the file. Without a file, today counts as the
    // last day.
    if (VuVuziUtilsC::FileExists(path.c_str())) {
        plat::FileTime written{};
        if (const KxErrorT result = VuVuziUtilsC::GetLastWriteTime(path.c_str(), written);
            result != KxErrors::e_NoError)
            return result;
        plat::FileTime local{};
        if (!plat::file_time_to_local(written, local) ||
            !plat::file_time_to_system_time(local, m_LastLogTime)) {
            const KxErrorT result = SystemError();
            Warn(kWhere, "While transforming filetime to localtime:", result);
            // Mend: with no system error set, 0 would report the failure as success.
            return result ? result : KxErrors::e_UnknownError;
        }
    } else {
        m_LastLogTime = plat::local_time();
    }
    // Has to be set before LoadRunningAverage and before the thread starts, as both the loading
    // and the saving build their path from it.
    m_Folder = folder;
    // Mend: a history file that cannot be made (a folder that cannot be
    // written) is kept as the first failure and creation goes on, so that the
    // running average is loaded and the thread starts; returning here left
    // every EnableLogging failing and the exposer refusing every exposure.
    refused = KxHistoryC::Create(path.c_str(), LASER_HISTORY_HEADER, LASER_HISTORY_LIMIT_LINES);
    {
        // After a refusal the thread may already run (a second Create): the
        // average is loaded under the lock its passes take.
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
        KxErrorT result = user.EnterCriticalSection("LaserHistoryC::Create(): ", kInfinite);
        if (result == KxErrors::e_NoError) result = LoadRunningAverage();
        if (result != KxErrors::e_NoError && refused == KxErrors::e_NoError) refused = result;
    }
    if (!IsAlive())
        if (const KxErrorT result = start();
            result != KxErrors::e_NoError && refused == KxErrors::e_NoError)
            refused = result;
    // Stays 0 after any refusal, so that the next Create tries again instead of returning at once.
    m_bCreated = refused == KxErrors::e_NoError ? 1 : 0;
    return refused;
}

// --- requests ------------------------------------------------------------------------------

KxErrorT LaserHistoryC::SetCurrentValue(double reading) {
    static const char* const kWhere = "LaserHistoryC::SetCurrentValue()";
    if (KxIsValidLevel(6)) LogModNS::LogInfo(kWhere, "called with:", reading);
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    KxErrorT result = user.EnterCriticalSection("LaserHistoryC::SetCurrentValue(): ", kInfinite);
    // The ring is made with the first reading. Until then its depth is 0, which GetAverage answers
    // with e_EndOfFile.
    if (result == KxErrors::e_NoError && !m_Ring.GetRingDepth())
        result = m_Ring.Create(AVERAGE_DEPTH);
    // Room is made before writing because m_Lock is held here: if Write had to wait for room,
    // run() could not get the lock to drop a value, and both would stand until the timeout.
    if (result == KxErrors::e_NoError && m_Ring.IsFull()) result = m_Ring.Read(kDropWaitMS);
    if (result == KxErrors::e_NoError) result = m_Ring.Write(reading, GetEndEvent(), kRingWaitMS);
    if (result != KxErrors::e_NoError) Warn(kWhere, "returning", result);
    return result;
}

// Hands the thread a request and returns its answer. The one m_CallBack serves all requests, so an
// earlier request has to be finished before this one can claim it.
KxErrorT LaserHistoryC::EnableLogging(int enable) {
    static const char* const kWhere = "LaserHistoryC::EnableLogging()";
    if (KxIsValidLevel(30)) LogModNS::LogInfo(kWhere, "called with:", enable ? "TRUE" : "FALSE");
    const RealSecondsC start;
    while (m_CallBack.IsWaiting()) {
        // The time left is worked out anew in each round, so all rounds together stay within
        // kPreviousRequestMS.
        const unsigned long left = Remaining(start, kPreviousRequestMS);
        KxErrorT result = KxErrors::e_NoError;
        if (!left) {
            result = KxErrors::e_CommandTimedOut;
        } else {
            const unsigned long woke = WaitForSingleObject(m_CallBack.GetEvent(), left);
            if (woke == plat::kWaitObject0 + 1)
                // The thread was told to end: it answers no more requests, and
                // with the end event set every further wait would return at
                // once until the time had passed.
                result = KxErrors::e_Device_ToldToDie;
            else if (woke == plat::kWaitTimeout)
                result = KxErrors::e_CommandTimedOut;
            else if (woke != plat::kWaitObject0)
                result = SystemError();
        }
        if (result != KxErrors::e_NoError) {
            Warn(kWhere, "While waiting for previous operation to complete", result);
            return result;
        }
    }
    const char* failing = nullptr;
    KxErrorT result = KxErrors::e_NoError;
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
        result = user.EnterCriticalSection("LaserHistoryC::EnableLogging(): ", kInfinite);
        if (result == KxErrors::e_NoError) {
            m_CallBack.SetTimeOut(kAnswerMS);
            result = m_CallBack.SetWaiting(GetEndEvent(), GetUserCallBackMagic(),
                                           StopAndCallBackImmediately, kClaimMS);
        }
        if (result == KxErrors::e_NoError) result = Acceptable(m_CallBack);
        if (result == KxErrors::e_NoError) {
            SetCallBack(m_CallBack);
            // The flag is stored before the event is set, so the thread finds the new setting when
            // it wakes.
            m_bLoggingDisabled.store(enable ? 0 : 1);
            if (!m_hOperateEvent) {
                // Setting an event that does not exist fails as the system
                // fails it: an invalid handle.
                failing = "While setting m_hOperateEvent";
                result = KxErrorT(0x20000000 | static_cast<int32_t>(plat::kErrInvalidHandle));
            } else {
                m_hOperateEvent->set();
            }
        }
    }
    // The wait comes after m_Lock has been left. The thread may need that lock for a pass before
    // it calls back, and would otherwise be blocked by the very caller waiting for it.
    if (result == KxErrors::e_NoError) result = m_CallBack.WaitForResult();
    if (result != KxErrors::e_NoError) {
        (void)m_CallBack.SetIdle(0);
        Warn(kWhere, failing ? failing : "exiting with", result);
        return result;
    }
    return KxErrors::e_NoError;
}

// --- the thread -------------------------------------------------------------------------------

int LaserHistoryC::DayHasChanged() {
    // Reports a change once: the new day is remembered at the same time, so the caller has to act
    // on the 1 it gets. The time is local, as is the file time Create starts from.
    const SYSTEMTIME now = plat::local_time();
    if (now.wDay == m_LastLogTime.wDay) return 0;
    m_LastLogTime = now;
    return 1;
}

// Averages the readings held without removing them, then blends the result into the running
// average. run() calls it with m_Lock held, so no reading is added or dropped between two Peeks.
KxErrorT LaserHistoryC::GetAverage(double& average, unsigned& readings) {
    static const char* const kWhere = "LaserHistoryC::GetAverage()";
    average = 0.0;
    readings = 0;
    if (!m_Ring.GetRingDepth()) return e_EndOfFile;
    double sum = 0.0;
    KxErrorT result = KxErrors::e_NoError;
    for (unsigned i = 0;; ++i) {
        double value = 0.0;
        result = m_Ring.Peek(i, value, kRingWaitMS);
        if (result != KxErrors::e_NoError) break;
        if (KxLogStreamC::GetDebugLevel() > 30) LogModNS::LogInfo(kWhere, "reading:", value);
        sum += value;
        ++readings;
    }
    // With no reading the running average stays untouched, and the Peek's error is returned,
    // e_EndOfFile for an empty ring.
    if (!readings) {
        LogModNS::LogWarning(kWhere, "too few readings to log average current");
        return result;
    }
    if (result == e_EndOfFile) result = KxErrors::e_NoError;
    average = sum / readings;
    // The first average is taken as it is, since there is nothing to blend it with. After that the
    // new mean and the old average count half each: 20.0 followed by a mean of 22.0 gives 21.0,
    // and a further mean of 23.0 gives 22.0.
    if (!m_bAverageValid) {
        m_RunningAverage = average;
        m_bAverageValid = 1;
    } else {
        average = (average + m_RunningAverage) * 0.5;
        m_RunningAverage = average;
    }
    if (KxLogStreamC::GetDebugLevel() > 30) {
        std::ostringstream text;
        text << ", nReadings = " << readings << ", average=" << average;
        LogModNS::LogInfo(kWhere, text.str().c_str());
    }
    if (result != KxErrors::e_NoError) Warn(kWhere, "Exiting with:", result);
    return result;
}

// Each round waits for a request, the end event or the pass period, makes a pass if one is due,
// and only then answers. kept carries the error from round to round and is what the callback and
// the thread's exit report.
KxErrorT LaserHistoryC::run() {
    static const char* const kWhere = "LaserHistoryC::run()";
    unsigned long wait = m_PassPeriodMS.load();
    KxErrorT kept = KxErrors::e_NoError;
    for (;;) {
        bool exiting = false;
        bool answer = false;
        bool waitFailed = false;
        bool logging = true;
        const unsigned long woke = WaitForSingleObject(m_hOperateEvent.get(), wait);
        if (woke == plat::kWaitObject0) {
            answer = true;
            if (m_bLoggingDisabled.load()) {
                // While logging is disabled there is no periodic work, so the thread sleeps until
                // the next request or the end event.
                wait = kInfinite;
                logging = false;
            } else {
                wait = m_PassPeriodMS.load();
                LogModNS::LogInfo(kWhere, "awakened...");
            }
        } else if (woke == plat::kWaitObject0 + 1) {
            // logging stays true on this path, so the thread makes one last pass and the readings
            // still in the ring reach the running average.
            exiting = true;
        } else if (woke != plat::kWaitTimeout) {
            if (kept == KxErrors::e_NoError) kept = SystemError();
            exiting = true;
            waitFailed = true;
        }
        if (logging && !waitFailed) {
            // Called ahead of the condition below, so that the remembered day moves on even when a
            // full ring or the exit would already cause the pass.
            const bool dayChanged = DayHasChanged() != 0;
            if (exiting || dayChanged || m_Ring.IsFull()) {
                KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
                KxErrorT result = user.EnterCriticalSection("LaserHistoryC::run(): ", kInfinite);
                if (result != KxErrors::e_NoError) {
                    kept = result;
                    exiting = true;
                } else {
                    double average = 0.0;
                    unsigned readings = 0;
                    // After a full ring has been averaged its oldest reading is dropped. The ring
                    // is then no longer full, and the next pass for that reason waits for a new
                    // reading instead of averaging the same ones again.
                    const bool wasFull = m_Ring.IsFull() != 0;
                    result = GetAverage(average, readings);
                    if (result == KxErrors::e_NoError && wasFull) result = m_Ring.Read(kDropWaitMS);
                    (void)user.LeaveCriticalSection("LaserHistoryC::run(): ");
                    // The files are written after m_Lock has been left, so a slow disk does not
                    // hold up SetCurrentValue.
                    if (result == KxErrors::e_NoError) {
                        // Replaces what was kept, so a good save also clears an error from an
                        // earlier round.
                        kept = SaveRunningAverage();
                        if (dayChanged) {
                            EndLastLine(static_cast<const char*>(GetFilePath()));
                            char line[64];
                            // An average of 21.0 over 8 readings gives 21.000000, a tab and 8.
                            std::snprintf(line, sizeof line, "%f\t%d", average,
                                          static_cast<int>(readings));
                            (void)LogIt(line);
                        }
                    } else if (result != e_EndOfFile && kept == KxErrors::e_NoError) {
                        // The first error is held on to, and an empty ring is not counted as one.
                        kept = result;
                    }
                }
                m_nPasses.fetch_add(1);
            }
        }
        if (answer) {
            LogModNS::LogInfo(kWhere, "About to perform callback");
            // Comes after the pass, so the caller waiting in EnableLogging also learns of an error
            // from the pass its request set off.
            DoCallBack(kept);
        } else {
            LogModNS::LogInfo(kWhere, "NOT performing callback as bDoCallBack == FALSE");
        }
        if (exiting) {
            if (kept != KxErrors::e_NoError) Warn(kWhere, "exiting with", kept);
            return kept;
        }
    }
}

// --- the running average file -------------------------------------------------------------------

KxErrorT LaserHistoryC::SaveRunningAverage() const {
    KxXmlC document(LASER_AVERAGE_OBJECT);
    std::ostringstream value;
    // The stream writes six significant digits by default, so 21.123456 is saved as 21.1235 and a
    // restart goes on from the rounded value.
    value << m_RunningAverage;
    KxErrorT result = document.AddProperty(LASER_AVERAGE_VALUE, value.str().c_str());
    if (result == KxErrors::e_NoError)
        result =
            document.Save(EngineStatsFolder::Join(m_Folder, LASER_RUNNING_AVERAGE_FILE).c_str());
    if (result != KxErrors::e_NoError)
        Warn("LaserHistoryC::SaveRunningAverage()", "exiting with", result);
    else
        LogModNS::LogInfo("LaserHistoryC::SaveRunningAverage()",
                          "saved value = ", m_RunningAverage);
    return result;
}

KxErrorT LaserHistoryC::LoadRunningAverage() {
    static const char* const kWhere = "LaserHistoryC::LoadRunningAverage()";
    // Cleared first, so that after a missing or refused file the next GetAverage starts from its
    // own mean instead of blending in an old value.
    m_bAverageValid = 0;
    const std::string path = EngineStatsFolder::Join(m_Folder, LASER_RUNNING_AVERAGE_FILE);
    if (!VuVuziUtilsC::FileExists(path.c_str())) return KxErrors::e_NoError;
    KxXmlC document;
    KxErrorT result = document.Load(path.c_str());
    std::ostringstream name;
    document.GetObjectName(name);
    // The name is read up to its terminating 0, which the stream holds too.
    const std::string found = name.str().c_str();
    if (result == KxErrors::e_NoError && found != LASER_AVERAGE_OBJECT) {
        LogModNS::LogWarning(kWhere, (found + " not found in file:" + path).c_str());
        result = e_Uninitialised;
    }
    double average = 0.0;
    if (result == KxErrors::e_NoError) {
        std::ostringstream text;
        result = document.GetProperty(LASER_AVERAGE_VALUE, text);
        if (result == KxErrors::e_NoError) {
            // A damaged value (empty, cut short or not a number) would be read as 0
            // and averaged with the next readings as if the diode current had been
            // measured so: the file is refused as badly formed instead.
            const std::string value = text.str().c_str();
            char* end = nullptr;
            errno = 0;
            average = std::strtod(value.c_str(), &end);
            // strtod stops at the first character it cannot use, so 21.5x leaves end at the x and
            // is refused. ERANGE catches numbers a double cannot hold, such as 1e999.
            if (value.empty() || *end || errno == ERANGE) result = KxErrors::e_BadlyFormedXml;
        }
    }
    if (result != KxErrors::e_NoError) {
        Warn(kWhere, "exiting with", result);
        return result;
    }
    // The members change only after all checks have passed, so a refused file never leaves its
    // value behind.
    m_RunningAverage = average;
    m_bAverageValid = 1;
    LogModNS::LogInfo(kWhere, "loaded value = ", m_RunningAverage);
    return KxErrors::e_NoError;
}
