// Job output: the copies of a job, the connection to the personality and
// the hand-over of the raster, block by block, record by record.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BufferLog.h"
#include "Imager.h"
#include "PersonalityGlue.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/thread.h"

using namespace PersonalityGlue;

namespace {

// ConnectToSetter returns this for each failed step, while the step's own code travels through its
// out parameter. ImagerMain falls back on it when that code is 0, so a failed connection cannot
// end with 0.
constexpr int32_t kCancelError = 4;

// Works in millimetres and turns the results into lines (slow scan, y) and pixels (fast scan, x)
// through resolution / 25.4. With 2400 lines per inch, 24000 lines are 254 mm; centred in a window
// from 0 to 300 the image starts at 23 mm, which gives a topMargin of 2173. The casts cut the
// fraction off.
void ComputeImageMargins(JobEntryT* job, RECORD_INFO_ST& info) {
    const ControlRecordT& c = job->control;
    // A zero denominator gives resolution 0 instead of a division by zero; the image length and
    // the margins on that axis then come out as 0.
    const double x = info.xResDenominator ? double(info.xResNumerator) / info.xResDenominator : 0;
    const double y = info.yResDenominator ? double(info.yResNumerator) / info.yResDenominator : 0;
    const double length = y > 0 ? info.lines / y * 25.4 : 0;
    // Centring takes precedence over alignment. An image longer than its window gets a negative
    // shift when centred: 254 mm in a 200 mm window moves the start by -27 mm.
    double start = c.windowStartS;
    if (c.centreWindowS)
        start += (c.windowEndS - c.windowStartS - length) / 2;
    else if (c.alignRight)
        start += c.windowEndS - c.windowStartS - length;
    // What is left of the plate behind the image counts for a positive plate only; otherwise the
    // bottom margin is 0.
    const double trailing = c.positivePlate ? c.plateSizeS - (start + length) : 0;
    info.topMargin = static_cast<int32_t>(start * y / 25.4);
    info.bottomMargin = static_cast<int32_t>(trailing * y / 25.4);
    info.leftMargin = 0;
    const double width = x > 0 ? info.pixelsPerLine / x * 25.4 : 0;
    // The fast scan follows the same rules as the slow one, but its offset goes into rightMargin
    // while leftMargin stays 0.
    double offset = c.windowStartF;
    if (c.centreWindowF)
        offset += (c.windowEndF - c.windowStartF - width) / 2;
    else if (c.alignBottom)
        offset += c.windowEndF - c.windowStartF - width;
    info.rightMargin = static_cast<int32_t>(offset * x / 25.4);
}

// Goes through the set-up in steps and notes the last one that succeeded in connectState: 0
// nothing sent, 1 plate block accepted, 2 record initialised, 3 ready. A step already passed is
// skipped on another call, so the state has to be back at 0 before a new copy. On failure it
// returns kCancelError with the cause in *code. SetUp4CTS must have filled the plate, the info and
// the device reference first.
int32_t ConnectToSetter(JobEntryT* job, int32_t* code) {
    ConnectionT& cn = job->connection;
    *code = 0;
    // An image without lines is turned away before anything is sent to the device. No personality
    // call fills the error block here, so it is filled by hand for the report in ImagerMain.
    if (cn.info.lines == 0) {
        LogInfo(job, 0, 0, "ConnectToSetter: Cannot output an Image with ZERO lines of data!\r\n");
        *code = 965;
        KxFillError(&cn.error.record, static_cast<KxErrors::KxErrorT>(965), 0, __FILE__, __LINE__);
        return kCancelError;
    }
    if (cn.connectState == 0) {
        CMD_PLATE_ST block{&cn.plate, sizeof cn.plate};
        if (const int32_t r = SerialCmd(cn.deviceRef, kCmdPlateInfo, &block, &cn.error)) {
            *code = r;
            return kCancelError;
        }
        cn.connectState = 1;
    }
    if (cn.connectState < 2) {
        // Set before the call, not after it: if InitialiseRecord fails half way,
        // FinishDataTransfer still finds an open record and ends it.
        cn.recordOpen = 1;
        if (const int32_t r = InitialiseRecord(cn.deviceRef, &cn.info, &cn.error)) {
            *code = r;
            return kCancelError;
        }
        cn.connectState = 2;
    }
    LogInfo(job, 1, 0, "ConnectToSetter: Device is ready to begin imaging\r\n");
    cn.connectState = 3;
    cn.connected = 1;
    return 0;
}

// Ends the record in one of two ways: AbortRecord once the copy was given up, DeInitialiseRecord
// after a normal transfer. Without an open record or a device it does nothing and returns 0.
int32_t FinishDataTransfer(JobEntryT* job) {
    ConnectionT& cn = job->connection;
    if (!cn.recordOpen || !cn.deviceRef) return 0;
    int32_t r = 0;
    if (cn.abort) {
        r = AbortRecord(cn.deviceRef, &cn.error);
        if (r) ReportError(r, "AbortRecord", &cn.error);
    } else {
        r = DeInitialiseRecord(cn.deviceRef, &cn.error);
        if (r) {
            LogInfo(job, 0, 0, "FinishDataTransfer: DeinitialiseRecord failed(): Error %d\r\n", r);
            cn.errorFlag = 1;
        }
    }
    // Cleared even when the call failed, so the same record is not ended a second time.
    cn.recordOpen = 0;
    return r;
}

// Meant to be called repeatedly. The first call with an open record ends it and sets finishDone;
// the next finds finishState at 1, moves it to 2 and leaves finishDone alone. The caller clears
// finishDone before each call and takes a 0 there as the sign that nothing is left to do.
int32_t DisconnectSetter(JobEntryT* job) {
    ConnectionT& cn = job->connection;
    if (cn.finishState == 0 && cn.recordOpen) {
        cn.finishState = 1;
        const int32_t r = FinishDataTransfer(job);
        cn.finishDone = 1;
        return r;
    }
    cn.finishState = 2;
    return 0;
}

// Stops the job's reader and forgets what it had loaded into the ring (its
// own places only: a later job's preloaded places stay).
void ForgetLoadedBlocks(JobEntryT* job) {
    GetLock();
    // Preloading is forbidden under the lock and before the reader is stopped, so both changes
    // appear as one to other holders of the lock.
    job->preloadAllowed = 0;
    StopJobReader(job, true);
    ReleaseLock();
}

// The output thread's priority while a plate is streamed, and back after (a
// failure is logged as an error; the plate goes on at the priority it has).
void SetOutputPriority(JobEntryT* job, int priority, const char* what) {
    if (plat::set_current_thread_priority(priority))
        LogInfo(job, 5, 0, "ImagerMain(): SetThreadPriority(Imager) %s to %d\r\n", what, priority);
    else
        LogError(job, 0, "ImagerMain(): SetThreadPriority(Imager) failed - Error = %s\r\n",
                 ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u)).c_str());
}

// Outputs one copy: preload the ring, fill the connection block, connect, stream the raster, end
// the record. The result is 0 for a good copy, 2014 for an abort and otherwise an error code. A
// connection or streaming failure does not return at once but runs on to the disconnect loop, so
// that an opened record gets closed.
int32_t ImagerMain(JobEntryT* job) {
    ConnectionT& cn = job->connection;
    LogInfo(job, 1, 0, "ImagerMain(): In ImagerMain()\r\n");
    int32_t result = 0;
    // A job whose error was logged and recorded before its output (while it
    // was read ahead behind the job before it) ends at once with that error.
    if (int32_t code = 0; ErrorAlreadyReported(&code)) {
        LogError(job, 0, "ImagerMain(): Error already reported prior to preload start\r\n");
        return code;
    }
    // The end of every path: a failed copy stops the job's reader and
    // forgets what it loaded, saying whether the caller suspended or aborted.
    const auto finish = [&](int32_t result) {
        if (result) {
            if (g.cancelling)
                LogInfo(job, 10, 0, "ImagerMain(): Suspended by caller - stop reader thread\r\n");
            if (cn.abort || g.abortSet)
                LogError(job, 0, "ImagerMain(): Job Aborted - stop reader thread\r\n");
            ForgetLoadedBlocks(job);
        }
        // An abort overrides whatever the copy returned, even 0. In that case the clean-up above
        // was skipped, and OutputImage does it when it sees the 2014.
        return g.abortSet ? 2014 : result;
    };
    LogInfo(job, 5, 0, "ImagerMain(): About to call PreloadImageBuffers()\r\n");
    // The ring is filled before the device is connected, so a job whose data cannot be read fails
    // without the personality being called.
    if (const int32_t r = PreloadImageBuffers(job, true)) {
        LogError(job, 0, "ImagerMain(): %s whilst preloading image data\r\n",
                 r == 2014 ? "Abort" : "Error");
        ForgetLoadedBlocks(job);
        return finish(r);
    }
    // Asked a second time because an error may have been recorded while the preload was running.
    if (int32_t code = 0; ErrorAlreadyReported(&code)) {
        LogError(job, 0, "ImagerMain(): Error already reported prior to image output start\r\n");
        cn.abort = 1;
        ForgetLoadedBlocks(job);
        // Mends a failure reported as success: the copy ends with the error
        // already recorded for the job (no connection is tried), where it
        // would otherwise end with 0 as if it had been output.
        return finish(code);
    }
    JobMessage(job, 0, 132, 0, nullptr, nullptr);
    JobMessage(job, 0, 115, 0, "Connecting...", nullptr);
    Child_SendStatusMessage(0, 115, 0, "Connecting...", nullptr);
    // Must come before the connection: it copies the job's values into the connection block and
    // clears connected and recordOpen. If an abort then skips the connection, the disconnect loop
    // finds no open record and ends on its first pass.
    SetUp4CTS(job);
    bool tried = true, succeeded = false;
    if (!cn.connected) {
        cn.error.record.firstError = KxErrors::e_NoError;
        plat::sleep_ms(10);
    }
    if (!cn.connected && !g.abortSet) {
        int32_t code = 0;
        if (ConnectToSetter(job, &code) != 0) {
            LogInfo(job, 0, 0, "ImagerMain(): ConnectToSetter returned kCancelError.\r\n");
            // The personality's own record replaces the one in cn.error only if it could be
            // fetched and holds an error. Otherwise the cause found by ConnectToSetter, such as
            // 965 for an image without lines, stays for the report.
            PERSONALITY_ERROR_ST record{};
            if (GetRecordError(cn.deviceRef, &record) == 0 && record.record.error)
                cn.error = record;
            std::string message = "Error Starting Output. ";
            message += ErrText(cn.error.record.firstError);
            ReportTestError(job, code, message.c_str(), &cn.error);
            // Mends a failure reported as success: a record without an outer
            // code would store error 0, which reads as a good copy; the out
            // code is stored then.
            StoreRecordedError(job, cn.error.record.firstError ? cn.error.record.firstError : code,
                               message.c_str(), ErrText(cn.error.record.error).c_str(),
                               &cn.error.record.time);
            LogInfo(job, 0, 0, "ImagerMain(): Cancelling output of %s'.\r\n", job->imagePath);
            // Makes FinishDataTransfer choose AbortRecord if the record had already been opened.
            cn.abort = 1;
            ForgetLoadedBlocks(job);
            result = code ? code : kCancelError;
        } else {
            LogInfo(job, 2, 0, "ImagerMain(): ConnectToSetter returned OK.\r\n");
            succeeded = true;
            if (!cn.abort && !g.abortSet) {
                JobMessage(job, 0, 115, 0, "Imaging", nullptr);
                ReportProgress(job, 0);
                // The old priority is kept so that it can be put back after PlotImage, whether the
                // plate succeeded or failed.
                const int old = plat::current_thread_priority();
                SetOutputPriority(job, ThreadPriorityFromLevel(4), "set");
                LogInfo(job, 5, 0, "ImagerMain(): Sending image\r\n");
                job->imageBeingSent = 1;
                result = PlotImage(job);
                job->imageBeingSent = 0;
                SetOutputPriority(job, old, "restored");
            }
        }
    }
    if (tried) {
        // Back to 0 so that the first DisconnectSetter call ends the record. A good copy takes two
        // passes: the first ends the record and sets finishDone, the second finds nothing to do
        // and leaves the loop. After a failed connection one pass is enough, and an error from the
        // disconnect replaces the earlier result.
        cn.finishState = 0;
        for (;;) {
            plat::sleep_ms(10);
            cn.finishDone = 0;
            const int32_t r = DisconnectSetter(job);
            if (r) {
                LogError(job, 0, "ImagerMain(): DisconnectSetter returned an Error - %s.\r\n",
                         ErrText(r).c_str());
                ReportTestError(job, r, "Error Finishing output. ", &cn.error);
                // As at the connection: error 0 would read as a good copy.
                StoreRecordedError(job, cn.error.record.firstError ? cn.error.record.firstError : r,
                                   "Error Finishing output. ",
                                   ErrText(cn.error.record.error).c_str(), &cn.error.record.time);
                LogInfo(job, 0, 0, "ImagerMain(): Cancelling output of %s'.\r\n", job->imagePath);
                result = r;
                break;
            }
            if (!cn.finishDone) {
                LogInfo(job, 5, 0, "ImagerMain(): DisconnectSetter returned OK.\r\n");
                break;
            }
            if (!succeeded) break;
        }
    }
    cn.connected = 0;
    // Mends the next copy's start: without this reset the next copy finds
    // the state of this one and skips its plate block and record set-up.
    cn.connectState = 0;
    return finish(result);
}

// Wraps one copy: clears the error left by the previous copy, resets the child error event, runs
// ImagerMain and cleans up after a failure. ProcessJobs calls it once per copy.
int32_t OutputImage(JobEntryT* job) {
    job->connection.error = PERSONALITY_ERROR_ST{};
    JobMessage(job, 0, 115, 0, "Initialising", nullptr);
    if (g.childErrorEvent) g.childErrorEvent->reset();
    const int32_t r = ImagerMain(job);
    if (r != 2051) DumpBufferLogs(job, r);
    if (r) {
        LogError(job, 0, "OutputImage(): ImagerMain error - stopping reader thread\r\n");
        ForgetLoadedBlocks(job);
        GetLock();
        // A failed job must not stay the one being output. The pointer moves to the next job, or
        // to the head of the queue after the last one, and only if it still names this job.
        // ProcessJobs later uses g.out to decide whose ring places survive.
        if (g.out == job) g.out = job->pNext ? job->pNext : g.head;
        ReleaseLock();
    }
    return r;
}

} // namespace

// Only the upper end is limited: 150 is sent as 100, while a negative value passes unchanged. A
// null job is ignored.
void ReportProgress(JobEntryT* job, int percent) {
    if (!job) return;
    char text[260];
    TranslateString(110, text);
    JobMessage(job, 0, 132, std::min(percent, 100), text, nullptr);
}

// Looks at the current job in g.cur, not at a job handed in. *code is written only when the answer
// is true, and is then never 0, so a caller can return it as a failure.
bool ErrorAlreadyReported(int32_t* code) {
    JobEntryT* job = g.cur;
    // Only an error that was recorded counts: a logged error line alone
    // would end the job with no code, as if it had been output.
    if (g.queued <= 0 || !job || !job->errorDumped || !job->recorded.stored || !job->recorded.code)
        return false;
    *code = job->recorded.code;
    return true;
}

// Gives up the copy from outside ImagerMain's own flow. recordOpen is left as it is, so a later
// FinishDataTransfer still takes its abort branch.
void AbortOutput(JobEntryT* job, int reason) {
    ConnectionT& cn = job->connection;
    cn.abort = 1;
    // Reason 1 stops the output without marking it as an error; other reasons set the flag.
    if (reason != 1) cn.errorFlag = 1;
    // A separate block receives the result of the abort, so the error that caused it stays intact
    // in cn.error.
    PERSONALITY_ERROR_ST record{};
    if (const int32_t r = AbortRecord(cn.deviceRef, &record))
        ReportTestError(job, r, "AbortRecord() reported the following error", &record);
}

namespace {

// One line of the set-up report: the name in a column of its own.
void SetUpLine(JobEntryT* job, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats the value first and then pads the name to 22 characters, so the equals signs line up. A
// value longer than 299 characters is cut.
void SetUpLine(JobEntryT* job, const char* name, const char* format, ...) {
    char value[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    LogInfo(job, 4, 0, "SetUp4CTS: %-22s= %s%s", name, value, "\r\n");
}

const char* TrueFalse(uint32_t flag) {
    return flag ? "True" : "False";
}

// What the job's connection hands the personality, value by value.
void ReportSetUp(JobEntryT* job) {
    const ConnectionT& cn = job->connection;
    const RECORD_INFO_ST& info = cn.info;
    const PLATE_INFO_ST& p = cn.plate;
    LogInfo(job, 4, 0, "SetUp4CTS: ImToCts report\r\n");
    SetUpLine(job, "CardName", "'%s'", cn.personality);
    SetUpLine(job, "RefNum", "0x%08x", cn.deviceRef);
    SetUpLine(job, "RetryLimit", "%d", cn.retryLimit);
    SetUpLine(job, "ImagePixels", "%u", info.pixelsPerLine);
    SetUpLine(job, "TopMargin", "%d", info.topMargin);
    SetUpLine(job, "LeftMargin", "%d", info.leftMargin);
    SetUpLine(job, "BottomMargin", "%d", info.bottomMargin);
    SetUpLine(job, "RightMargin", "%d", info.rightMargin);
    SetUpLine(job, "TrueRightMargin", "%s", TrueFalse(info.trueRightMargin));
    SetUpLine(job, "MarginColour", "%u", info.marginColour);
    SetUpLine(job, "PosPlate", "%s", TrueFalse(p.positivePlate));
    SetUpLine(job, "PlateTypeID", "%u", p.plateTypeId);
    SetUpLine(job, "PlateThickness_MM", "%.2f", p.plateThicknessMM);
    SetUpLine(job, "PlateSizeFast_MM", "%.2f", p.fastScanSizeMM);
    SetUpLine(job, "PlateSizeSlow_MM", "%.2f", p.slowScanSizeMM);
    SetUpLine(job, "ExtraScrubDistance_MM", "%.2f", p.extraScrubMM);
    SetUpLine(job, "LaserPower", "%.2f", p.laserPowerPercent);
    // Pairs each printed name with its value so that one loop can write them all. A flag added to
    // the plate block needs a row here to appear in the report.
    const struct {
        const char* name;
        uint32_t value;
    } flags[] = {
        {"NoLoadPlate", p.NoLoadPlate},
        {"NoUnloadPlate", p.NoUnloadPlate},
        {"NoNewPlate", p.NoNewPlate},
        {"IgnoreUserLoadPlate", p.IgnoreUserLoadPlate},
        {"NoFlyback", p.NoFlyback},
        {"NoArmClamp", p.NoArmClamp},
        {"NoAutoUnloader", p.NoAutoUnloader},
        {"NoBallScrew", p.NoBallScrew},
        {"NoBridge", p.NoBridge},
        {"NoCrossBar", p.NoCrossBar},
        {"NoLaser", p.NoLaser},
        {"NoOffsetTimer", p.NoOffsetTimer},
        {"NoPlateHandler", p.NoPlateHandler},
        {"NoRoller", p.NoRoller},
        {"NoPws", p.NoPws},
        {"NoShutter", p.NoShutter},
        {"NoSpinner", p.NoSpinner},
        {"NoTiltTable", p.NoTiltTable},
        {"NoVacuum", p.NoVacuum},
        {"NoVacuumSequencer", p.NoVacuumSequencer},
        {"IgnoreUnknownLimits", p.IgnoreUnknownLimits},
        {"IgnoreSizeChecking", p.IgnoreSizeChecking},
        {"IgnoreSpuriousErrors", p.IgnoreSpuriousErrors},
        {"NoRecoverEngine", p.NoRecoverEngine},
        {"IgnoreClamp", p.IgnoreClamp},
        {"AlwaysCycleVacSequencer", p.AlwaysCycleVacSequencer},
        {"AlwaysCycleClamp", p.AlwaysCycleClamp},
    };
    for (const auto& f : flags)
        SetUpLine(job, f.name, "%s", TrueFalse(f.value));
}

} // namespace

// Translates the job's control record into the record and plate blocks that ConnectToSetter sends.
// It runs anew for each copy and makes no call to the device itself.
void SetUp4CTS(JobEntryT* job) {
    ConnectionT& cn = job->connection;
    const ControlRecordT& c = job->control;
    std::snprintf(cn.personality, sizeof cn.personality, "%.139s", g.personality);
    cn.deviceRef = g.process.deviceRef;
    cn.recordOpen = 0;
    cn.connected = 0;
    // Works on a copy. The inversions below flip the value they find, so applying them to
    // job->info would turn the second copy of a job back to the opposite polarity.
    cn.info = job->info;
    RECORD_INFO_ST& info = cn.info;
    // A positive plate flips the video, and the margin gets the opposite of the flipped value:
    // inverseVideo 0 becomes 1 with margin 0, and 1 becomes 0 with margin 1. On other plates the
    // margin simply follows inverseVideo.
    if (c.positivePlate) {
        info.inverseVideo = info.inverseVideo == 0 ? 1 : 0;
        info.marginColour = info.inverseVideo == 0 ? 1 : 0;
    } else {
        info.marginColour = info.inverseVideo;
    }
    // Comes after the margin colour was chosen, so inverting the image leaves the margin as it
    // was: 0 and 0 become video 1 with margin 0.
    if (c.invertImage) info.inverseVideo = info.inverseVideo ? 0 : 1;
    // A forced colour replaces the derived one and is combined with the final inverseVideo, so it
    // has to follow both flips. Colour 1 with inverted video is sent as 0, and with normal video
    // as 1.
    if (c.forceMarginColour)
        info.marginColour = static_cast<uint32_t>(c.marginColour ? 1 : 0) ^ info.inverseVideo;
    ComputeImageMargins(job, info);
    info.trueRightMargin = static_cast<uint32_t>(c.trueRightMargin);
    PLATE_INFO_ST& p = cn.plate;
    // Cleared first, so a field that is not assigned below goes out as 0 and not as a leftover of
    // an earlier copy.
    std::memset(&p, 0, sizeof p);
    p.version = 1;
    p.plateTypeId = c.plateTypeId;
    p.positivePlate = static_cast<uint32_t>(c.positivePlate);
    p.plateThicknessMM = c.plateThickness;
    p.fastScanSizeMM = c.plateSizeF;
    p.slowScanSizeMM = c.plateSizeS;
    p.extraScrubMM = c.extraScrubDistance;
    p.NoLoadPlate = static_cast<uint32_t>(c.noLoadPlate);
    p.NoUnloadPlate = static_cast<uint32_t>(c.noUnloadPlate);
    p.NoNewPlate = static_cast<uint32_t>(c.noNewPlate);
    p.IgnoreUserLoadPlate = static_cast<uint32_t>(c.ignoreUserPlateLoad);
    p.NoFlyback = static_cast<uint32_t>(c.noFlyBack);
    p.laserPowerPercent = c.laserPower;
    p.NoArmClamp = static_cast<uint32_t>(c.NoArmClamp);
    p.NoAutoUnloader = static_cast<uint32_t>(c.NoAutoUnloader);
    p.NoBallScrew = static_cast<uint32_t>(c.NoBallScrew);
    p.NoBridge = static_cast<uint32_t>(c.NoBridge);
    p.NoCrossBar = static_cast<uint32_t>(c.NoCrossBar);
    p.NoLaser = static_cast<uint32_t>(c.NoLaser);
    p.NoOffsetTimer = static_cast<uint32_t>(c.NoOffsetTimer);
    p.NoPlateHandler = static_cast<uint32_t>(c.NoPlateHandler);
    p.NoRoller = static_cast<uint32_t>(c.NoRoller);
    p.NoPws = static_cast<uint32_t>(c.NoPws);
    p.NoShutter = static_cast<uint32_t>(c.NoShutter);
    p.NoSpinner = static_cast<uint32_t>(c.NoSpinner);
    p.NoTiltTable = static_cast<uint32_t>(c.NoTiltTable);
    p.NoVacuum = static_cast<uint32_t>(c.NoVacuum);
    p.NoVacuumSequencer = static_cast<uint32_t>(c.NoVacuumSequencer);
    p.IgnoreUnknownLimits = c.ignoreUnknownLimits;
    p.IgnoreSizeChecking = c.ignoreSizeChecking;
    p.IgnoreSpuriousErrors = c.ignoreSpuriousExposeErrors;
    p.NoRecoverEngine = c.noRecoverEngine;
    p.IgnoreClamp = c.ignoreClamp;
    p.AlwaysCycleVacSequencer = c.alwaysCycleVacSequencer;
    p.AlwaysCycleClamp = c.alwaysCycleClamp;
    // Either the job's or the global level is enough; 4 is also the level at which the report
    // lines are logged.
    if (job->debugLevel >= 4 || g.debugLevel >= 4) ReportSetUp(job);
}

// Runs the current job from copy count to clean-up; g.cur must be set. Returns 0 when the job is
// done, 2051 when the user aborted it, and otherwise the code of the failed copy. The clean-up at
// the end is shared by all three outcomes.
int32_t ProcessJobs() {
    JobEntryT* job = g.cur;
    JobMessage(job, 0, 131, 0, nullptr, nullptr);
    if (job->commsOffset && !job->copyInfoReceived) {
        uint32_t waited = 0;
        // Waits in steps of 100 ms, so the limit is rounded up: 250 allows 300 ms. An abort ends
        // the wait early, and a limit of 0 means no wait at all.
        while (!job->copyInfoReceived && !g.abortSet && waited < g.copyInfoWaitMs) {
            plat::sleep_ms(100);
            waited += 100;
        }
        if (!job->copyInfoReceived && !g.abortSet) {
            LogWarning(job, 0, 0, "ProcessJobs(): %s\r\n",
                       "Failed to get Copy Information from Engine - assuming single copy");
            job->copiesDone = 0;
            job->totalCopies = 1;
            job->firstCopy = 1;
        }
    }
    int32_t result = 0;
    bool complete = false;
    // An abort before the first copy skips the output loop. The error is stored here because no
    // copy will run to record it.
    if (g.abortSet) {
        StoreRecordedError(job, 2051, "Aborted by User.", nullptr, nullptr);
        CloseTargetFile(&job->image);
        if (g.abortEvent) g.abortEvent->reset();
        result = 2051;
    } else {
        // One pass per copy, and the count is tested after the output, so at least one copy is
        // attempted even when the total is 0. With a total of 3, message 145 carries "1" and then
        // "2", and the third copy ends with "OK".
        for (;;) {
            LogInfo(job, 0, 0, "########## BEGIN IMAGE EXPOSE ##########\r\n");
            LogTimeStamp(job, " Image output started at ", 3);
            result = OutputImage(job);
            LogTimeStamp(job, " Image output stopped at ", 3);
            LogInfo(job, 0, 0, "##########  END  IMAGE EXPOSE ##########\r\n");
            if (result) {
                // 2014 is the internal sign for an abort and gets no error report; it is turned
                // into 2051 after the loop. For other failures the report and the recorded code
                // must be taken before ClearRecordedError.
                if (result != 2014) {
                    ReportRecordedError(job);
                    // The copy's own code stays when nothing was recorded:
                    // the report's 0 would end a failed copy whose failure
                    // was never stored as a job done.
                    result = job->recorded.stored ? job->recorded.code : result;
                }
                ClearRecordedError(job);
                break;
            }
            ++job->copiesDone;
            ++job->copiesOutput;
            LogInfo(job, 5, 0, "ProcessJobs(): Completed Copy %d of %d\r\n", job->copiesDone,
                    job->totalCopies);
            // A suspension lets the running copy finish and then ends the job as complete, even if
            // copies are still outstanding.
            if (job->copiesDone >= job->totalCopies || g.cancelling) {
                JobMessage(job, 0, 115, 0, "OK", nullptr);
                complete = true;
                break;
            }
            char done[16];
            std::snprintf(done, sizeof done, "%d", job->copiesDone);
            JobMessage(job, 0, 145, 0, done, nullptr);
        }
        if (result == 2014) {
            result = 2051;
            JobMessage(job, 1, 2051, 2051, "Aborted by User", nullptr);
        }
    }
    // OutputImage stops the reader only after a failure, so a job that ended well during a
    // suspension needs it done here.
    if (complete && g.cancelling) {
        JobMessage(job, 0, 115, 0, "OK", nullptr);
        LogInfo(job, 5, 0,
                "ProcessJobs(): Job is complete and the system is suspended - stop reader "
                "thread\r\n");
        ForgetLoadedBlocks(job);
    }
    // Nothing of this job stays in the ring; the places of a later job that
    // is being read ahead stay. Mends a stall: a place this job loaded but
    // never handed over (an error or an abort mid-copy) keeps its length,
    // and the next job's preload takes such a place for a full ring, loads
    // nothing and waits for completions that never come.
    GetLock();
    // The next job's places are kept only if g.out names another job that HoldsQueuedJob accepts;
    // with nullptr no job is excepted.
    ClearRingExcept(g.out != job && HoldsQueuedJob(g.out) ? g.out : nullptr);
    ReleaseLock();
    CloseTargetFile(&job->image);
    if (job->ticket) kxsup::JT_FreeTicket(&job->ticket);
    // Sent only for a completed job; after an error or an abort, complete is still false.
    if (complete) JobMessage(job, 0, 133, 0, nullptr, nullptr);
    CloseBufferLog(job);
    return result;
}
