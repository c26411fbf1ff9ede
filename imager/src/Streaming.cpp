// Block streaming: the ring of transfer blocks, the preloading of a job's
// raster into it through the threaded reader, and the hand-over of each
// block to the personality with its completion.
//
// Ring places: free (length 0) -> loaded (PreloadImageBuffers) -> handed
// over (RecordData) -> completed (RecordDataComplete 0; length back to 0) or
// cleaned up. Per copy: preloaded up to the ring size -> streamed with
// refills -> all data handed over (the reader stops; the next copy of the
// job loads into the places that complete) -> all blocks completed.
//
// The ring belongs to the main thread. The reader fills its own slots; the
// personality signals the place events and the child error event from its
// threads; the listener may raise the abort event at any time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BufferLog.h"
#include "Imager.h"
#include "KxDBContext.h"
#include "PersonalityGlue.h"
#include "ThreadedReader.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"

using namespace PersonalityGlue;

namespace {

struct RingT {
    RECORD_DATA_ST places[kMaxTransferBlocks] = {};
    std::unique_ptr<plat::Event> events[kMaxTransferBlocks];
    uint32_t count = 0; // places in use (MaxXferBlocks, bounded)
    uint32_t size = 0;  // bytes per buffer (MaxXferSize)
};
RingT ring;
FrConfigT readerConfig;

uint32_t RingCount() {
    return ring.count ? ring.count : 1;
}

struct CMD_PROVIDER_OPEN_ST {
    void* (*allocate)(uint32_t);
    int (*release)(void*, uint32_t);
    void* provider;
};
struct CMD_PROVIDER_CLOSE_ST {
    void* provider;
};
struct CMD_PROVIDER_ALLOCATE_ST {
    void* provider;
    uint32_t size;
    void* buffer;
};
struct CMD_PROVIDER_FREE_ST {
    void* provider;
    void* buffer;
    uint32_t size;
};

int32_t Serial(uint32_t code, void* block) {
    PERSONALITY_ERROR_ST error{};
    return SerialCmd(g.process.deviceRef, code, block, &error);
}

} // namespace

// ---- video memory buffer provider calls ------------------------------------

int32_t OpenVideoMemoryBufferProvider(void** provider, void* (*allocate)(uint32_t),
                                      int (*release)(void*, uint32_t)) {
    LogInfo(&g.process, 50, 0,
            "OpenVideoMemoryBufferProvider(): Fetching video buffer provider\r\n");
    CMD_PROVIDER_OPEN_ST block{allocate, release, nullptr};
    const int32_t r = Serial(2010, &block);
    *provider = r == 0 ? block.provider : nullptr;
    // Mends a failure reported as success: a personality that ignored the
    // command gave no provider to allocate from.
    if (r == 0 && !block.provider) return 2011;
    return r;
}

int32_t CloseVideoMemoryBufferProvider(void* provider) {
    LogInfo(&g.process, 50, 0,
            "CloseVideoMemoryBufferProvider(): Fetching video buffer provider\r\n");
    CMD_PROVIDER_CLOSE_ST block{provider};
    return Serial(2011, &block);
}

int32_t AllocateVideoBuffer(void* provider, uint32_t size, void** buffer) {
    LogInfo(&g.process, 50, 0,
            "OpenVideoMemoryBufferProvider(): Fetching video buffer provider\r\n");
    CMD_PROVIDER_ALLOCATE_ST block{provider, size, nullptr};
    const int32_t r = Serial(2012, &block);
    *buffer = r == 0 ? block.buffer : nullptr;
    // Mends a failure reported as success: a provider that gives no buffer
    // is an allocation failure, not a block at address 0.
    if (r == 0 && !block.buffer) return 2001;
    return r;
}

int32_t FreeVideoBuffer(void* provider, void* buffer, uint32_t size) {
    LogInfo(&g.process, 50, 0,
            "CloseVideoMemoryBufferProvider(): Fetching video buffer provider\r\n");
    CMD_PROVIDER_FREE_ST block{provider, buffer, size};
    return Serial(2013, &block);
}

char* MakePath(const char* folder, const char* name, char* out, std::size_t size) {
    std::snprintf(out, size, "%s/%s", folder, name);
    return out;
}

void CopyDefaultPreferences(ControlRecordT* record) {
    *record = ControlRecordT{};
}

// ---- block geometry ----------------------------------------------------------

void SetBlock(JobEntryT* job) {
    const uint32_t bpl = std::max<uint32_t>(job->info.bytesPerLine, 1);
    const uint32_t size = job->info.imageSize;
    const uint32_t max = std::max<uint32_t>(g.process.control.maxXferSize, 1);
    // Blocks of whole groups of four lines where they fit; a line no shorter
    // than a transfer buffer goes in blocks of the buffer's size, its lines
    // split across blocks. Mends a block size of 0 (and a division by it)
    // where a line fits but four do not: blocks of whole lines then.
    auto multiLine = [&] {
        uint32_t b = max / (4 * bpl) * 4 * bpl;
        if (b == 0) b = max > bpl ? max / bpl * bpl : max;
        return b;
    };
    uint32_t padding = 0;
    if (max >= size) {
        job->blockSize = max;
        job->blockCount = size ? 1 : 0;
        const uint32_t lines = size / bpl;
        // A block exactly the image's size has no padding.
        if (max > size && bpl % 4 != 0 && lines % 4 != 0) {
            padding = (4 - lines % 4) * bpl;
            // Mends an overrun: a padded block longer than its transfer
            // buffer is split into blocks of whole lines instead.
            if (size + padding > max) {
                job->blockSize = multiLine();
                job->blockCount = (size + job->blockSize - 1) / job->blockSize;
                padding = 0;
            }
        }
    } else {
        job->blockSize = multiLine();
        job->blockCount = (size + job->blockSize - 1) / job->blockSize;
    }
    if (job->blockCount > 1 && bpl % 4 != 0 && uint64_t(job->blockCount) * job->blockSize > size) {
        const uint32_t lines = (size - (job->blockCount - 1) * job->blockSize) / bpl;
        if (lines % 4 != 0) padding = (4 - lines % 4) * bpl;
    }
    job->lastBlockPadding = padding;
    LogInfo(job, 5, 0, "SetBlock(): Bytes per line = %u\r\n", bpl);
    LogInfo(job, 5, 0, "SetBlock(): Image size in bytes = %u\r\n", size);
    LogInfo(job, 5, 0, "SetBlock(): Job requires a total of %u data blocks\r\n", job->blockCount);
    LogInfo(job, 5, 0, "SetBlock(): Will use %u data blocks of %u bytes\r\n",
            std::min(job->blockCount, g.process.control.maxXferBlocks), job->blockSize);
    LogInfo(job, 5, 0,
            "SetBlock(): Last block requires %u bytes of padding for 32-bit alignment\r\n",
            padding);
    if (!OpenBufferLog(job, std::min(job->blockCount, g.process.control.maxXferBlocks)))
        LogWarning(job, 0, 0,
                   "SetBlock(): Failed to allocate buffers for logging data throughput\r\n");
}

void SetPaddingMask(JobEntryT* job) {
    job->paddingMask = 0;
    if (!job->control.packLastByte) return;
    const uint32_t bits = (8 - job->info.pixelsPerLine % 8) % 8;
    job->paddingMask = (1u << bits) - 1;
    LogInfo(job, 10, 0, "SetPaddingMask(): Bits in Mask = %u\r\n", bits);
}

// ---- the ring ----------------------------------------------------------------

int32_t FreeBuffers() {
    if (!ring.count) return 0;
    void* provider = nullptr;
    if (const int32_t r = OpenVideoMemoryBufferProvider(&provider, vdGetMemory, vdFreeMemory))
        return r;
    int32_t result = 0;
    for (uint32_t i = 0; i < kMaxTransferBlocks; ++i) {
        RECORD_DATA_ST& p = ring.places[i];
        if (p.buffer) {
            const int32_t r = FreeVideoBuffer(provider, p.buffer, ring.size);
            if (r && !result) result = r;
        }
        p = RECORD_DATA_ST{};
        ring.events[i].reset();
    }
    ring.count = 0;
    const int32_t r = CloseVideoMemoryBufferProvider(provider);
    return result ? result : r;
}

int32_t AllocateBuffers() {
    if (ring.count) return 0;
    const ControlRecordT& c = g.process.control;
    // The setting that gives the count is kept within the table where it
    // is read.
    const uint32_t count = c.maxXferBlocks;
    const uint32_t size = c.maxXferSize;
    void* provider = nullptr;
    if (const int32_t r = OpenVideoMemoryBufferProvider(&provider, vdGetMemory, vdFreeMemory))
        return r;
    ring.count = count;
    ring.size = size;
    for (uint32_t i = 0; i < count; ++i) {
        RECORD_DATA_ST& p = ring.places[i];
        void* buffer = nullptr;
        if (const int32_t r = AllocateVideoBuffer(provider, size, &buffer)) {
            LogError(&g.process, 0,
                     "AllocateBuffers(): Failed to allocate data buffer for block %u\r\n", i);
            // Mends a provider left open: this path closes it too, before
            // the places taken so far are given back the usual way.
            (void)CloseVideoMemoryBufferProvider(provider);
            (void)FreeBuffers();
            return r;
        }
        p.buffer = static_cast<uint8_t*>(buffer);
        p.byteCount = 0;
        // The place's event is an unnamed in-process event: its name would
        // hold this thread's id, so nothing outside the process could open
        // it, and making an unnamed in-process event cannot fail. The
        // event-creation failure line and its 2011 therefore have no
        // counterpart here.
        ring.events[i] = std::make_unique<plat::Event>(true, false);
        p.overlapped = plat::Completion{};
        p.overlapped.event = ring.events[i].get();
    }
    return CloseVideoMemoryBufferProvider(provider);
}

namespace {

void ClearPlace(uint32_t i) {
    ring.places[i].byteCount = 0;
    if (ring.events[i]) ring.events[i]->reset();
}

// Forgets how far a copy's loading had come: the next call of
// PreloadImageBuffers starts it afresh.
void ForgetPreloadProgress(JobEntryT* job) {
    job->blocksLoaded = 0;
    job->bytesLoaded = 0;
    job->preloadBlocksInUse = 0;
    job->preloadInfoSet = 0;
    job->lastBuffer = 0;
}

} // namespace

void ResetPreloadState(JobEntryT* job) {
    ForgetPreloadProgress(job);
    job->firstBlockIndex = 0;
    job->outputBlocksInUse = 0;
    job->preloadAllowed = 1;
    job->copiesPreloaded = 0;
}

namespace {

bool ReaderBelongsTo(const JobEntryT* job) {
    return job && readerConfig.logContext == job && readerConfig.running;
}

} // namespace

bool HoldsQueuedJob(const JobEntryT* entry) {
    return entry && entry->queuedJob;
}

bool ReaderReadsFor(const JobEntryT* job) {
    return ReaderBelongsTo(job);
}

void ClearRingExcept(const JobEntryT* keep) {
    const uint32_t count = RingCount();
    uint32_t from = 0, length = 0;
    if (keep && keep->preloadBlocksInUse) {
        from = keep->firstBlockIndex % count;
        length = std::min(keep->preloadBlocksInUse, count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if ((i + count - from) % count < length) continue;
        ClearPlace(i);
    }
}

void ClearLoadedBlocks(JobEntryT* job) {
    if (!job) return;
    const uint32_t count = RingCount();
    if (job->preloadBlocksInUse) {
        LogInfo(job, 5, 0, "ClearLoadedBlocks(): ClearLoadedBlocks: Clearing %u preload blocks\r\n",
                job->preloadBlocksInUse);
        uint32_t i = job->firstBlockIndex % count;
        for (uint32_t left = std::min(job->preloadBlocksInUse, count); left > 0; --left) {
            if (ring.places[i].byteCount)
                LogInfo(job, 5, 0, "ClearLoadedBlocks(): Block %u, Length = %u\r\n", i,
                        ring.places[i].byteCount);
            ClearPlace(i);
            i = (i + 1) % count;
        }
        job->preloadBlocksInUse = 0;
    }
    if (KxDBGetContextLevel(job->logId ? job->logId : g.process.logId) >= 3) {
        LogInfo(job, 3, 0, "ClearLoadedBlocks(): ClearLoadedBlocks: Dumping block list\r\n");
        for (uint32_t i = 0; i < ring.count; ++i)
            LogInfo(job, 3, 0, "ClearLoadedBlocks(): Block %u, Length = %u\r\n", i,
                    ring.places[i].byteCount);
    }
}

// Stops the job's own reader (a reader reading another job's image goes
// on). With clearBlocks, once a running reader is stopped, the places the
// job has loaded and not handed over are freed and its loading starts
// afresh when it is next asked for.
void StopJobReader(JobEntryT* job, bool clearBlocks) {
    if (!job) return;
    const bool active = ReaderBelongsTo(job);
    LogInfo(job, 5, 0, "StopReaderThread(): Called (Active = %s)\r\n", active ? "Yes" : "No");
    if (active) {
        LogInfo(job, 5, 0, "StopReaderThread(): Stopping Reader Thread\r\n");
        if (const int32_t r = ThreadedKxImageReaderStop())
            LogWarning(job, 0, 0, "StopReaderThread(): Error Stopping Reader Thread - %s\r\n",
                       ErrText(r).c_str());
        if (clearBlocks) {
            ClearLoadedBlocks(job);
            // Mends a copy reported as output with nothing exposed: the
            // places just freed would still count as loaded, and a further
            // copy of a job cancelled while it was preloaded would hand the
            // empty places over as its raster. The copy's loading starts
            // afresh instead.
            ForgetPreloadProgress(job);
        }
    }
    LogInfo(job, 5, 0, "StopReaderThread(): Exiting\r\n");
}

namespace {

// Where a copy's streaming stands: the place of its first block, the
// blocks handed over, completed and outstanding (handed over, not yet
// completed), and whether the whole copy has been handed over.
struct StreamT {
    uint32_t first = 0;
    uint32_t sent = 0;
    uint32_t outstanding = 0;
    uint32_t completed = 0;
    uint64_t bytesCompleted = 0;
    bool tail = false;
};

// Completes or drops the places of `job` from `block`: `outstanding` ones
// handed over are completed with the personality, the `inUse` loaded ones
// after them are forgotten. Places that other jobs have loaded stay.
void CleanUp(JobEntryT* job, uint32_t block, uint32_t inUse, uint32_t outstanding) {
    const uint32_t count = RingCount();
    ConnectionT& cn = job->connection;
    LogInfo(job, 5, 0, "CleanUp(): Clearing out %u active blocks\r\n", outstanding);
    uint32_t i = block % count;
    for (uint32_t k = 0; k < std::min(outstanding, count); ++k, i = (i + 1) % count) {
        RECORD_DATA_ST& p = ring.places[i];
        if (p.byteCount) {
            LogInfo(job, 5, 0, "CleanUp(): Block %u: Length = %u\r\n", i, p.byteCount);
            PERSONALITY_ERROR_ST error{};
            if (const int32_t r = RecordDataComplete(cn.deviceRef, &p, &error); r && r != 7)
                LogInfo(job, 5, 0, "CleanUp(): Block %u: RecordDataComplete() Error %d\r\n", i, r);
        }
        ClearPlace(i);
    }
    LogInfo(job, 1, 0, "CleanUp(): Clearing out %u blocks in use\r\n", inUse);
    for (uint32_t k = 0; k < std::min(inUse, count); ++k, i = (i + 1) % count) {
        if (ring.places[i].byteCount)
            LogInfo(job, 2, 0, "CleanUp(): Block %u: Length = %u\r\n", i, ring.places[i].byteCount);
        ClearPlace(i);
    }
    job->preloadBlocksInUse = 0;
    job->outputBlocksInUse = 0;
}

JobEntryT* SuccessorOrHead(JobEntryT* job) {
    return job && job->pNext ? job->pNext : g.head;
}

// After an abort or an error of the current copy: its places are completed
// or dropped. A later job being preloaded goes on while the copy's tail
// still has blocks out; a further copy of this job being preloaded is
// stopped, and the preloading moves on to the next job.
int32_t DoCleanUp(int32_t result, JobEntryT* job, const StreamT& st) {
    const uint32_t count = RingCount();
    const uint32_t unsent = st.tail
                                ? job->preloadBlocksInUse
                                : (job->blocksLoaded > st.sent ? job->blocksLoaded - st.sent : 0);
    // The cases below go by the counts as the failure found them.
    const uint32_t outputInUse = job->outputBlocksInUse;
    const uint32_t preloadInUse = job->preloadBlocksInUse;
    CleanUp(job, (st.first + st.completed) % count, unsent, st.outstanding);
    DumpJobList("Cleaning up after PlotImage Abort/Error");
    GetLock();
    JobEntryT* const out = g.out;
    auto stopPreloading = [&]() {
        job->preloadAllowed = 0;
        LogInfo(out ? out : job, 5, 0,
                "DoCleanUp(): Stopping reader thread after error of some kind\r\n");
        StopJobReader(job, false);
    };
    if (out != job) {
        if (outputInUse == 0) {
            stopPreloading();
            g.out = SuccessorOrHead(job);
        }
    } else if (outputInUse != 0) {
        if (preloadInUse != 0) stopPreloading();
        g.out = SuccessorOrHead(job);
    } else {
        stopPreloading();
        g.out = SuccessorOrHead(job);
    }
    ReleaseLock();
    DumpJobList("After Cleanup in PlotImage");
    return result;
}

int32_t ErrorCleanUp(JobEntryT* job, const char* format, uint32_t block, const StreamT& st,
                     bool useRecord) {
    ConnectionT& cn = job->connection;
    char message[256];
    std::snprintf(message, sizeof message, format, block);
    PERSONALITY_ERROR_ST record{};
    const int32_t got = GetRecordError(cn.deviceRef, &record);
    if (got == 0) cn.error = record;
    ReportTestError(job, record.record.error, message, useRecord ? &record : nullptr);
    AbortOutput(job, 0);
    std::string text = message;
    int32_t code = 0;
    if (got != 0) {
        text += "Unable to determine reason for failure: ";
        ReportTestError(job, got, text.c_str(), &record);
        LogError(job, 0, "ErrorCleanUp(): GetRecordError. %s\r\n", text.c_str());
        StoreRecordedError(job, got, text.c_str(), nullptr, nullptr);
        code = got;
    } else {
        ReportTestError(job, record.record.error, message, &record);
        text += ErrText(record.record.firstError);
        // Mends a failure reported as success: a record without an inner
        // code would store 0 and the job would count as output.
        code = record.record.error ? record.record.error : 6;
        StoreRecordedError(job, code, text.c_str(), ErrText(code).c_str(), &record.record.time);
    }
    return DoCleanUp(code, job, st);
}

// Waits for place `block`: its completion, the user's abort or the engine's
// error. 0 completed, 7 not complete yet, else the job's result.
int32_t HandleSignalledObject(JobEntryT* job, uint32_t block, StreamT& st) {
    ConnectionT& cn = job->connection;
    std::vector<plat::Waitable*> handles{ring.events[block].get()};
    if (g.abortEvent) handles.push_back(g.abortEvent.get());
    if (g.childErrorEvent) handles.push_back(g.childErrorEvent.get());
    LogInfo(job, 10, 0, "HandleSignalledObject(): Waiting for block %u\r\n", block);
    AddBufferLogEntry(job, static_cast<int32_t>(block), kBufWaiting, 0, 0);
    const uint32_t w = plat::wait_multiple(handles, false, plat::kInfinite);
    AddBufferLogEntry(job, static_cast<int32_t>(block), kBufWaited, 0, 0);
    plat::Waitable* signalled = w < handles.size() ? handles[w] : nullptr;
    if (signalled && signalled == g.abortEvent.get()) {
        AddBufferLogEntry(job, static_cast<int32_t>(block), kBufEmpty, 0, 2014);
        g.abortEvent->reset();
        ring.events[block]->reset();
        LogError(job, 0,
                 "HandleSignalledObject(): User Abort received while waiting for block %u\r\n",
                 block);
        AbortOutput(job, 1);
        return DoCleanUp(2014, job, st);
    }
    if (!signalled) {
        AddBufferLogEntry(job, static_cast<int32_t>(block), kBufEmpty, 0, 2014);
        LogError(job, 0,
                 "HandleSignalledObject(): WaitForMultipleObjects failed with bad code (%u)\r\n",
                 w);
        LogError(job, 0, "HandleSignalledObject(): Aborting job\r\n");
        AbortOutput(job, 1);
        return DoCleanUp(2014, job, st);
    }
    LogInfo(job, 10, 0, "HandleSignalledObject(): Block %u signalled (Either OK, or Error)\r\n",
            block);
    ring.events[block]->reset();
    if (signalled == g.childErrorEvent.get()) {
        LogError(
            job, 0,
            "HandleSignalledObject(): Exposer reported an error while waiting for block %u.\r\n",
            block);
        const int32_t r = ErrorCleanUp(job, "Output failed while exposing. ", block, st, false);
        AddBufferLogEntry(job, static_cast<int32_t>(block), kBufEmpty, 0, r);
        return r;
    }
    LogInfo(job, 10, 0, "HandleSignalledObject(): Checking Transfer Status of Block %u\r\n", block);
    RECORD_DATA_ST& p = ring.places[block];
    const int32_t r = RecordDataComplete(cn.deviceRef, &p, &cn.error);
    if (r == 7) return 7;
    if (r != 0) {
        LogError(job, 0, "HandleSignalledObject(): Output failed while waiting for block %u.\r\n",
                 block);
        const int32_t e = ErrorCleanUp(job, "Output failed while exposing. ", block, st, true);
        AddBufferLogEntry(job, static_cast<int32_t>(block), kBufEmpty, 0, e);
        return e;
    }
    ++st.completed;
    AddBufferLogEntry(job, static_cast<int32_t>(block), kBufEmpty,
                      st.completed >= job->blockCount ? 1 : 0, 0);
    st.bytesCompleted += p.byteCount;
    p.byteCount = 0;
    if (st.outstanding) --st.outstanding;
    LogInfo(job, 5, 0,
            "HandleSignalledObject(): IO Block %u complete. %llu bytes completed of %u\r\n", block,
            static_cast<unsigned long long>(st.bytesCompleted), job->info.imageSize);
    return 0;
}

// Hands place `i` to the personality. A failure names block `named` in its
// text: the copy's first block index while the loaded blocks are sent, the
// place just freed while the ring is refilled.
int32_t WriteBlock(JobEntryT* job, uint32_t i, uint32_t named, StreamT& st) {
    ConnectionT& cn = job->connection;
    RECORD_DATA_ST& p = ring.places[i];
    LogInfo(job, 10, 0, "PlotImage(): Writing Block %u, %u bytes\r\n", i, p.byteCount);
    ring.events[i]->reset();
    p.overlapped.status = 0;
    p.overlapped.bytes_done = 0;
    p.overlapped.event = ring.events[i].get();
    const int32_t r = RecordData(cn.deviceRef, &p, 1, &cn.error);
    AddBufferLogEntry(job, static_cast<int32_t>(i), kBufEmptying, st.sent + 1 >= job->blockCount,
                      r);
    if (r) return ErrorCleanUp(job, "Output failed writing block %u.", named, st, true);
    LogInfo(job, 10, 0, "PlotImage(): Block %u written OK\r\n", i);
    ++st.outstanding;
    ++st.sent;
    return 0;
}

} // namespace

int32_t PreloadImageBuffers(JobEntryT* job, bool reportProgress) {
    LogInfo(job, 1000, 0, "PreloadImageBuffers(): In PreloadImageBuffers()\r\n");
    if (!job || !job->preloadAllowed || job->blockCount == 0 ||
        (job->preloadInfoSet && job->lastBuffer)) {
        LogInfo(job, 1000, 0, "PreloadImageBuffers(): Preloading not allowed/ignored.\r\n");
        return 0;
    }
    if (readerConfig.stopping) {
        LogInfo(job, 1000, 0,
                "PreloadImageBuffers(): Reader thread stopping after previous output.\r\n");
        // The stopper releases the last reader on its own thread: the next
        // one reads once it has. Mends a hang: returning at once with nothing
        // loaded would start a copy whose PlotImage then waits for good on a
        // place that nothing fills, so the stop is awaited here. That stop
        // waits for the read the reader is in, which may never return (a
        // file that stopped giving data), so the wait goes in short steps and
        // ends with nothing loaded when the user aborts, the imager quits or
        // the job's preloading is withdrawn.
        // The general lock is let go meanwhile (a block's completion calls
        // this holding it): quit, abort and cancel take it before they set
        // what ends this wait, and would otherwise hang on it for as long as
        // that read does. The job is checked again once the lock is back.
        const int held = SuspendLock();
        bool idle = false;
        for (;;) {
            idle = !readerConfig.stopping || ThreadedKxImageReaderWaitIdle(kReaderStopPollMs);
            if (idle || g.abortSet || g.quit) break;
            ResumeLock(held);
            const bool allowed = job->preloadAllowed != 0;
            (void)SuspendLock();
            if (!allowed) break;
        }
        ResumeLock(held);
        if (!idle || !job->preloadAllowed) return 0;
    }
    const uint32_t ringCount = RingCount();
    // Formatted only when it is written: this runs at every block completion.
    if (LogLevelOn(job, 1000)) {
        const char* fn = "PreloadImageBuffers(): ";
        const std::pair<const char*, long long> state[] = {
            {"PreloadAllowed", job->preloadAllowed},
            {"PreloadBlocksInUse", job->preloadBlocksInUse},
            {"OutputBlocksInUse", job->outputBlocksInUse},
            {"PreloadInfoSet", job->preloadInfoSet},
            {"ReaderStarted", ReaderBelongsTo(job) && readerConfig.running},
            {"LastBuffer", job->lastBuffer},
            {"FirstBlockIndex", job->firstBlockIndex},
            {"BlocksLoaded", job->blocksLoaded},
            {"BytesLoaded", static_cast<long long>(job->bytesLoaded)}};
        for (const auto& [name, value] : state)
            LogInfo(job, 1000, 0, "%s%s = %lld\r\n", fn, name, value);
        for (uint32_t i = 0; i < ring.count; ++i)
            LogInfo(job, 1000, 0, "%sIOData [ %ld ].buffLen = %ld\r\n", fn, static_cast<long>(i),
                    static_cast<long>(ring.places[i].byteCount));
    }
    if (job->bytesLoaded == 0 && !job->preloadInfoSet) {
        // One reader per process: a job whose turn comes while another job's
        // reader still runs starts at a later completion. Starting a second
        // reader here would take the running one's configuration from under
        // it and mix the two jobs' data in its slots.
        if (readerConfig.running && readerConfig.logContext != job) {
            LogInfo(job, 10, 0, "PreloadImageBuffers(): Reader thread busy with another job.\r\n");
            return 0;
        }
        if (const int32_t r = KxImageResetImage(job->image)) {
            const char* text = "Failed to reset to start of image data:";
            StoreRecordedError(job, r, text, nullptr, nullptr);
            LogError(job, 0, "PreloadImageBuffers(): %s ( %s )\r\n", text,
                     ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u)).c_str());
            CloseTargetFile(&job->image);
            return r;
        }
        LogInfo(job, 1000, 0, "PreloadImageBuffers(): Preloading Image Buffers\r\n");
        LogInfo(job, 1000, 0,
                "PreloadImageBuffers(): Transfer size = %u bytes (Max = %u bytes).\r\n",
                job->blockSize, ring.size);
        // The copy's first place: right after what the job being output
        // has loaded (its next copy goes after its whole current copy).
        const JobEntryT* cur = g.cur && g.cur != job ? g.cur : nullptr;
        if (cur)
            job->firstBlockIndex = (cur->firstBlockIndex + cur->blocksLoaded) % ringCount;
        else if (job->copiesPreloaded > 0)
            job->firstBlockIndex = (job->firstBlockIndex + job->blockCount) % ringCount;
        else
            job->firstBlockIndex = (job->firstBlockIndex + job->blocksLoaded) % ringCount;
        LogInfo(job, 10, 0, "PreloadImageBuffers(): First block index = %u\r\n",
                job->firstBlockIndex);
        job->lastBuffer = 0;
        job->preloadBlocksInUse = 0;
        job->blocksLoaded = 0;
        if (cur) JobMessage(job, 0, 131, 0, nullptr, nullptr);
        if (job->copiesPreloaded == 0) JobMessage(job, 0, 115, 0, "Preloading", nullptr);
        if (!readerConfig.running) {
            readerConfig.slotCount = g.process.control.numReaderBuffs;
            readerConfig.priority = ThreadPriorityFromLevel(g.process.control.readerPriority);
            readerConfig.bytesPerLine = job->info.bytesPerLine;
            readerConfig.slotSize = job->blockSize;
            readerConfig.paddingMask = job->paddingMask;
            readerConfig.logContext = job;
            readerConfig.imagePath = job->imagePath;
            readerConfig.image = job->image;
            readerConfig.compression = KxImageGetCompression(job->image);
            readerConfig.stopping = 0;
            LogInfo(job, 10, 0, "PreloadImageBuffers(): Starting Reader Thread\r\n");
            if (const int32_t r = ThreadedKxImageReaderStart(&readerConfig)) {
                const char* text = "Failed to start reader thread:";
                LogError(job, 0, "PreloadImageBuffers(): %s - %s\r\n", text, ErrText(r).c_str());
                StoreRecordedError(job, r, text, ErrText(r).c_str(), nullptr);
                CloseTargetFile(&job->image);
                return r;
            }
        }
        job->preloadInfoSet = 1;
    } else if (job->bytesLoaded == 0) {
        LogInfo(job, 1000, 0,
                "PreloadImageBuffers(): BytesLoaded == 0L but PreloadSet == True\r\n");
    }
    int32_t result = 0;
    bool error = false;
    const uint32_t size = job->info.imageSize;
    while (!job->lastBuffer) {
        const uint32_t i = (job->firstBlockIndex + job->blocksLoaded) % ringCount;
        if (ring.places[i].byteCount != 0) break; // the ring is full
        LogInfo(job, 10, 0, "PreloadImageBuffers(): Preload - loading block %u\r\n", i);
        if (g.abortSet || !job->preloadAllowed) {
            error = true;
            break;
        }
        AddBufferLogEntry(job, static_cast<int32_t>(i), kBufFilling, 0, 0);
        uint32_t bytes = job->blockSize;
        uint32_t padding = 0;
        if (job->bytesLoaded + job->blockSize >= size) {
            bytes = static_cast<uint32_t>(size - job->bytesLoaded);
            padding = job->lastBlockPadding;
            job->lastBuffer = 1;
            LogInfo(job, 10, 0, "PreloadImageBuffers(): Block %u flagged as last.\r\n", i);
        }
        LogInfo(
            job, 10, 0,
            "PreloadImageBuffers(): ThreadedKxImageRead(bytes = %u, padding = %u, block = %u) - "
            "Loading\r\n",
            bytes, padding, i);
        uint32_t got = 0;
        RECORD_DATA_ST& p = ring.places[i];
        if (ThreadedKxImageRead(p.buffer, bytes, &got) != 0) {
            AddBufferLogEntry(job, static_cast<int32_t>(i), kBufFull, job->lastBuffer, 1010);
            LogInfo(job, 0, 0,
                    "PreloadImageBuffers(): ThreadedKxImageRead(bytes = %u, padding = %u, block = "
                    "%u) - Error %d\r\n",
                    bytes, padding, i, 1010);
            result = 1010;
            error = true;
            break;
        }
        AddBufferLogEntry(job, static_cast<int32_t>(i), kBufFull, job->lastBuffer, 0);
        LogInfo(
            job, 10, 0,
            "PreloadImageBuffers(): ThreadedKxImageRead(bytes = %u, padding = %u, block = %u) - "
            "Loaded\r\n",
            bytes, padding, i);
        if (got < bytes) {
            LogInfo(job, 3, 0,
                    "PreloadImageBuffers(): WARNING: Wanted to read %u bytes, actually read %u "
                    "bytes\r\n",
                    bytes, got);
            // Mends a plainly wrong result: the image's data end before its
            // last line, and a plate with the rest left blank would be a
            // wrong plate, so the job fails with 2042.
            const uint64_t end = job->bytesLoaded + got;
            const uint32_t bpl = std::max<uint32_t>(job->info.bytesPerLine, 1);
            char text[160];
            std::snprintf(text, sizeof text,
                          "The image data end at line %llu of %u (%llu of %u bytes):",
                          static_cast<unsigned long long>(end / bpl), job->info.lines,
                          static_cast<unsigned long long>(end), size);
            LogError(job, 0, "PreloadImageBuffers(): %s %s\r\n", text, job->imagePath);
            AddBufferLogEntry(job, static_cast<int32_t>(i), kBufFull, job->lastBuffer,
                              kPrematureImageEnd);
            StoreRecordedError(job, kPrematureImageEnd, text, job->imagePath, nullptr);
            p.byteCount = 0;
            error = true;
            result = kPrematureImageEnd;
            break;
        }
        // The padding lines are blank.
        std::memset(p.buffer + got, 0, bytes + padding - got);
        p.byteCount = bytes + padding;
        job->bytesLoaded += bytes + padding;
        ++job->blocksLoaded;
        ++job->preloadBlocksInUse;
        if (reportProgress) {
            const uint32_t of = std::max<uint32_t>(std::min(ringCount, job->blockCount), 1);
            JobMessage(job, 0, 132, static_cast<int>(job->preloadBlocksInUse * 100 / of),
                       "Preloading", nullptr);
        }
        if (job->lastBuffer) {
            LogInfo(job, 5, 0, "PreloadImageBuffers(): Last block (%u) has been filled\r\n", i);
            job->preloadAllowed = 0;
        }
    }
    if (!error) return 0;
    job->preloadAllowed = 0;
    LogInfo(job, 3, 0, "PreloadImageBuffers(): Stopping reader thread due error of some kind\r\n");
    StopJobReader(job, false);
    if (g.abortSet) return 2014;
    if (result) StoreRecordedError(job, result, ErrText(result).c_str(), job->imagePath, nullptr);
    return result;
}

int32_t PlotImage(JobEntryT* job) {
    const uint32_t ringCount = RingCount();
    StreamT st;
    st.first = job->firstBlockIndex;
    const uint32_t first = st.first;
    LogInfo(job, 10, 0, "PlotImage(): Sending %u blocks of Preloaded data\r\n", job->blocksLoaded);
    auto sendLoaded = [&](uint32_t named) -> int32_t {
        while (st.sent < job->blocksLoaded) {
            const uint32_t i = (first + st.sent) % ringCount;
            if (g.abortSet) {
                LogError(job, 0, "PlotImage(): User Abort received while writing block %u\r\n", i);
                AbortOutput(job, 1);
                return DoCleanUp(2014, job, st);
            }
            if (const int32_t r = WriteBlock(job, i, named, st)) return r;
        }
        return 0;
    };
    if (const int32_t r = sendLoaded(first)) return r;
    if (st.sent < job->blockCount)
        LogInfo(job, 10, 0, "PlotImage(): Written preloaded data - more data to write\r\n");
    while (st.sent < job->blockCount) {
        const uint32_t w = (first + st.completed) % ringCount;
        if (st.outstanding == 0) {
            // Nothing in the personality's hands and nothing loaded: no
            // completion can come, so waiting for one would hang the imager
            // for good; the copy fails with 1010 instead.
            LogError(job, 0, "PlotImage(): No data could be loaded for block %u\r\n", w);
            StoreRecordedError(job, 1010, ErrText(1010).c_str(), job->imagePath, nullptr);
            AbortOutput(job, 0);
            return DoCleanUp(1010, job, st);
        }
        LogInfo(job, 10, 0, "PlotImage(): Waiting for block %u to free-up\r\n", w);
        int32_t r;
        while ((r = HandleSignalledObject(job, w, st)) == 7) {
        }
        if (r) return r;
        // Mends a wrong count in the tail: preload blocks in use drops here,
        // as a loaded place is freed for the next block, not at each
        // completion, where the tail's completions would count down the
        // places the next copy or job has loaded meanwhile.
        if (job->preloadBlocksInUse) --job->preloadBlocksInUse;
        if ((r = PreloadImageBuffers(job, false)) != 0) {
            if (r == 2014)
                LogError(
                    job, 0,
                    "PlotImage(): User abort requested while preloading data into block %u.\r\n",
                    w);
            else
                LogError(job, 0,
                         "PlotImage(): Output failed while preloading data into block %u. %s\r\n",
                         w, ErrText(r).c_str());
            AbortOutput(job, r == 2014 ? 1 : 0);
            return DoCleanUp(r, job, st);
        }
        if ((r = sendLoaded(w)) != 0) return r;
    }
    // All data handed over: the reader is done with this copy, and the places
    // that complete from now on take the next copy or the next job.
    const bool allPreloaded = st.completed == 0 && st.sent == job->blocksLoaded;
    if (allPreloaded)
        LogInfo(job, 10, 0, "PlotImage(): Written all preloaded data - no more to be written\r\n");
    LogInfo(job, 10, 0, "PlotImage(): All image data loaded, waiting for %u blocks to complete\r\n",
            job->preloadBlocksInUse);
    LogInfo(job, 10, 0, "PlotImage(): Last write block %u, Current imaging block %u\r\n",
            // Written in the preload: one past the last block; else the
            // last block written.
            (first + job->blockCount + (allPreloaded ? 0 : ringCount - 1)) % ringCount,
            (first + st.completed) % ringCount);
    LogInfo(job, 10, 0, "PlotImage(): Stopping reader thread.\r\n");
    StopJobReader(job, false);
    st.tail = true;
    job->outputBlocksInUse = job->preloadBlocksInUse;
    job->preloadBlocksInUse = 0;
    job->bytesLoaded = 0;
    job->preloadInfoSet = 0;
    ++job->copiesPreloaded;
    GetLock();
    if (job->copiesDone + 1 < job->totalCopies) {
        LogInfo(job, 10, 0, "PlotImage(): Preloading another copy of the current image.\r\n");
        job->preloadAllowed = 1;
    } else {
        g.out = SuccessorOrHead(job);
        if (g.process.control.maxActiveJobs > 1 && g.out != job && HoldsQueuedJob(g.out))
            LogInfo(g.out, 2, 0, "PlotImage(): Preloading next image.\r\n");
    }
    ReleaseLock();
    while (st.completed < job->blockCount) {
        const uint32_t c = (first + st.completed) % ringCount;
        LogInfo(job, 10, 0, "PlotImage(): Waiting for block %u to finish\r\n", c);
        int32_t r;
        while ((r = HandleSignalledObject(job, c, st)) == 7) {
        }
        if (r) return r;
        // Mends a cancel stopping the copy being output: output blocks in use
        // drops as each block of the tail completes. Left at its first value
        // it would still be non-zero while the next copy is output, and a
        // cancel would take that copy's own reader for a further copy's.
        if (job->outputBlocksInUse) --job->outputBlocksInUse;
        // The freed place takes the next copy, or the next job when one is
        // queued. The listener may cancel that job meanwhile: the list lock
        // keeps it whole while it loads.
        GetLock();
        JobEntryT* out = g.out;
        if (out && (out == job || HoldsQueuedJob(out))) {
            g.preloadContext = 1;
            const int32_t p = PreloadImageBuffers(out, out != job);
            g.preloadContext = 0;
            if (p) {
                out->preloadAllowed = 0;
                if (!g.abortSet) {
                    LogInfo(out, 0, 0,
                            "PlotImage(): Error while preloading - cleaning preloaded blocks\r\n");
                    CleanUp(out, out->firstBlockIndex, out->preloadBlocksInUse, 0);
                }
            }
        }
        ReleaseLock();
    }
    return 0;
}
