#pragma once
// The load balancer's process log, its clock and its waits.
//
// Every log line carries a level, written only when it is at most
// DEBUG_LEVEL, and flags: 2 appends the text to "SPLogfile.log" in the spool
// home and writes it to standard output, 1 shows it in a "Warning" box
// through the platform notifier. Texts are written as given: formats end in
// "%s" with "\r\n" as the last argument, or continue the current line.
//
// The clock and every wait go through this module so that tests can set
// the local time and shorten the waits; the defaults are the real clock and
// the real waits.
#include <cstdint>
#include <functional>
#include <string>

#include "balancer/SPTypes.h"
#include "platform/clock.h"

namespace spreader {

// Waits of the process, in milliseconds.
struct SpreaderTimings {
    uint32_t worldLockMs = 50000;  // world lock, main loop and handler
    uint32_t loopSleepMs = 5000;   // after each main-loop iteration
    uint32_t idleSleepMs = 1000;   // nothing to balance
    uint32_t splitSettleMs = 1000; // before the renewal after a split request
    uint32_t renewPauseMs = 200;   // renewal after a balance pass
    uint32_t requestPauseMs = 100; // after each move, reorder or reassignment
    uint32_t commsRetryMs = 5000;  // after a failed pipe set-up
};
SpreaderTimings& SPTimings();

// The local wall clock as a file-time count. An empty function restores the
// real clock.
void SPSetLocalClock(std::function<uint64_t()> clock);
// Every sleep of the balancer; an empty function restores the real sleep.
void SPSetSleeper(std::function<void(uint32_t)> sleeper);
void SPSleep(uint32_t ms);

// Local time as a file-time count; logs "Failed to convert system time to
// filetime" when the clock's value cannot be converted.
void SPGetLocalFileTime(SPTime* out);
plat::SystemTime SPGetLocalSystemTime();
// Local time in whole minutes since 1601.
uint32_t SPGetTimeInMinutes();
// 1 when `minutes` have passed between the two times as the main loop and
// the purge count them (whole calendar fields, see the source).
int32_t SPTimeElapsed(const plat::SystemTime& earlier, const plat::SystemTime& later,
                      int32_t minutes);

void SPLogPrint(int32_t level, int32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t SPGetDebugLevel();
void SPSetDebugLevel(int32_t level);
void SPShowWarning(const char* text);

// Opens "SPLogfile.log" in the spool home, keeping at most its last
// SP_LOG_KEEP_BYTES bytes. Returns 1 when the file is open.
constexpr uint32_t SP_LOG_KEEP_BYTES = 35536;
int32_t SPOpenLogFile();
void SPCloseLogFile();
void SPWriteLogFile(const char* text);

// ProductVersion of the program's own file, at most 9 characters, or
// "Unknown". `out` holds at least 10 characters.
void SPGetProgramVersion(char* out);
bool SPGetFileVersion(const std::string& file, char* out);

// The spool home ("" when there is none).
const std::string& SPSpoolHome();

} // namespace spreader
