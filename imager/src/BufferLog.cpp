// The preload buffer log (see BufferLog.h).
#include "BufferLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "Imager.h"

namespace {

// Nanoseconds on a steady clock, so durations are not upset when the system time is changed.
// kFrequency must match this unit.
int64_t Counter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
constexpr double kFrequency = 1e9;

// The order follows the numeric state values, 0 to 6. Names are padded to one width so that the
// columns after them line up.
const char* StateName(uint32_t state) {
    static const char* const names[] = {"Unused   ", "Empty    ", "Filling  ", "Full     ",
                                        "Emptying ", "Waiting  ", "Waited   "};
    return state < 7 ? names[state] : "Unused   ";
}

} // namespace

// Gives the job a fresh log, freeing an earlier one first. The job must not be null. With 100
// blocks the table gets a capacity of 1400.
int OpenBufferLog(JobEntryT* job, uint32_t transferBlocks) {
    CloseBufferLog(job);
    auto log = std::make_unique<BufferLogT>();
    // Capacity from the job's raster block count. Mends an overflow: the
    // product is kept within the 32-bit capacity field (a table that cannot
    // be had is reported below and the job goes on without it).
    const uint64_t capacity =
        std::min<uint64_t>(uint64_t(job->blockCount) * 14, std::numeric_limits<uint32_t>::max());
    // The nothrow form turns a failed allocation into a null that can be reported. At least one
    // element is requested, even for a job of zero blocks.
    log->entries.reset(new (std::nothrow) BUFFER_LOG_ENTRY_ST[capacity ? capacity : 1]());
    if (!log->entries) {
        LogInfo(job, 0, 0, "Failed to allocate space for log entry array - error %s\r\n",
                ErrText(2001).c_str());
        return 0;
    }
    log->capacity = static_cast<uint32_t>(capacity);
    log->transferBlocks = transferBlocks;
    log->on = 1;
    // The job owns the log from here until CloseBufferLog. After a failure above the pointer stays
    // null, and adding or dumping does nothing.
    job->bufferLog = log.release();
    return 1;
}

void AddBufferLogEntry(JobEntryT* job, int32_t block, uint32_t state, int32_t endOfFile,
                       int32_t error) {
    BufferLogT* log = job ? job->bufferLog : nullptr;
    if (!log || !log->on) return;
    std::lock_guard<std::mutex> guard(log->lock);
    // Counts refused entries as well, so the dump can show how many were tried; next counts those
    // stored.
    ++log->added;
    if (log->added >= log->capacity) {
        LogInfo(job, 1, 0, "Tried to add entry %u to list of size %u\r\n", log->added,
                log->capacity);
        return;
    }
    BUFFER_LOG_ENTRY_ST& e = log->entries[log->next++];
    e.blockIndex = block;
    e.state = state;
    e.endOfFile = endOfFile;
    e.error = error;
    // The counter serves for durations, the local time for display.
    e.counter = Counter();
    e.time = plat::local_time();
}

void DumpBufferLogs(JobEntryT* job, int32_t result) {
    BufferLogT* log = job ? job->bufferLog : nullptr;
    if (!log || !log->on) return;
    std::lock_guard<std::mutex> guard(log->lock);
    const uint32_t level = (result == 16640 || result == 16641) ? 0 : 5;
    LogInfo(job, level, 0, "Dumping buffer logs\r\n");
    LogInfo(job, level, 0, "Entries in list = %u, Max Entries = %u\r\n", log->added, log->capacity);
    // Blocks that are empty, filling, full and emptying, in that order. At the start they all
    // count as empty.
    int32_t counts[4] = {static_cast<int32_t>(log->transferBlocks), 0, 0, 0};
    // A counter that once fell below zero no longer means anything: it is
    // shown as 0 from then on.
    bool belowZero[4] = {false, false, false, false};
    // One start per kind, not per block: a Full entry is timed from the latest Filling entry in
    // the list.
    int64_t fillStart = 0, sendStart = 0, waitStart = 0;
    auto shown = [&](int i) { return belowZero[i] ? 0 : counts[i]; };
    for (uint32_t i = 0; i < log->next; ++i) {
        const BUFFER_LOG_ENTRY_ST& e = log->entries[i];
        if (i % 20 == 0) {
            LogInfo(job, level, 0, "timeStamp\t\tindex\tempty\tf'ing\tfull\te'ing\tstate\r\n");
            LogInfo(job, level, 0, "--:--:--:---:\t--\t%d\t%d\t%d\t%d\r\n", shown(0), shown(1),
                    shown(2), shown(3));
        }
        // With 4 blocks, one round goes from 4,0,0,0 to 3,1,0,0 at Filling, 3,0,1,0 at Full,
        // 3,0,0,1 at Emptying and back to 4,0,0,0 at Empty.
        auto move = [&](int from, int to) {
            if (--counts[from] < 0) belowZero[from] = true;
            ++counts[to];
        };
        switch (e.state) {
        case kBufEmpty:
            move(3, 0);
            break;
        case kBufFilling:
            move(0, 1);
            break;
        case kBufFull:
            move(1, 2);
            break;
        case kBufEmptying:
            move(2, 3);
            break;
        default:
            break;
        }
        // Waiting and Waited entries get a line though they move no counter; unused or unknown
        // states get none.
        if (e.state < kBufEmpty || e.state > kBufWaited) continue;
        char line[512];
        int n =
            std::snprintf(line, sizeof line, "%02d:%02d:%02d:%03d:\t%02d\t%d\t%d\t%d\t%d\t%s",
                          e.time.wHour, e.time.wMinute, e.time.wSecond, e.time.wMilliseconds,
                          e.blockIndex, shown(0), shown(1), shown(2), shown(3), StateName(e.state));
        // snprintf returns the length the text would have needed. Once n passes the buffer size,
        // later additions are skipped and the cut line is still printed.
        auto add = [&](const char* format, auto... args) {
            if (n >= 0 && n < static_cast<int>(sizeof line))
                n += std::snprintf(line + n, sizeof line - n, format, args...);
        };
        switch (e.state) {
        case kBufFilling:
            fillStart = e.counter;
            break;
        case kBufEmptying:
            sendStart = e.counter;
            break;
        case kBufWaiting:
            waitStart = e.counter;
            break;
        case kBufFull:
            add("\tTime Taken = %.4f seconds", (e.counter - fillStart) / kFrequency);
            break;
        case kBufEmpty:
            add("\tTime Taken = %.4f seconds", (e.counter - sendStart) / kFrequency);
            break;
        case kBufWaited:
            add("\tTime Wait  = %.4f seconds", (e.counter - waitStart) / kFrequency);
            break;
        default:
            break;
        }
        if (e.error) add("\t%s", ErrText(e.error).c_str());
        // The end-of-file mark belongs to the finished step: Empty closes a write, Full closes a
        // read.
        if (e.endOfFile && e.state == kBufEmpty) add("\tEOF Write");
        if (e.endOfFile && e.state == kBufFull) add("\tEOF Read");
        LogInfo(job, level, 0, "%s\r\n", line);
    }
    LogInfo(job, level, 0, "All samples analysed.\r\n");
}

// Takes no lock, so it must not run while another thread may still add or dump. Clearing the
// pointer makes a second call harmless.
void CloseBufferLog(JobEntryT* job) {
    if (!job || !job->bufferLog) return;
    delete job->bufferLog;
    job->bufferLog = nullptr;
}
