// The output buffer pool of one expose area and its reader thread.
//
// The reader takes empty buffers, has the expose area's source fill them and
// appends them to the full list; the sender (the run) takes full buffers in
// order and hands each back. Before the sender starts the pool is filled
// once. The reader ends at the end of the data, at an error, or at the
// process's kill event, and then waits to be stopped. The sender's wait for
// a full buffer also ends at the kill event, since a killed reader delivers
// no more buffers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "ptlog.h"
#include "ptrun.h"
#include "ptscsi.h"

namespace prun {

using ptcore::logl;

namespace {

constexpr uint32_t kErrUnknown = 20;
constexpr uint32_t kErrMemory = 2001;
constexpr uint32_t kErrAborted = 2014;

struct Pool {
    AlignedBuffer* chain = nullptr;
    BufferList full{};
    BufferList empty{};
    std::atomic<int32_t> empty_count{0};
    std::atomic<int32_t> filling_count{0};
    std::atomic<int32_t> full_count{0};
    std::atomic<int32_t> sending_count{0};
    std::shared_ptr<plat::ThreadHandle> reader;
    std::unique_ptr<plat::Event> terminate;
    uint32_t flags = 0;
    uint32_t buffer_bytes = 0;
    std::map<const AlignedBuffer*, uint32_t> stamps; // sender side only
};

Pool g_pool;
int g_run_priority = 0;

void counter(int slot, uint32_t value) {
    if (uint32_t* c = PtCounters()) c[slot] = value;
}

void clear_counters(int last) {
    for (int slot = 1; slot <= last; ++slot)
        counter(slot, 0);
}

void free_pool() {
    if (g_pool.full.valid) DestroyBufList(&g_pool.full);
    if (g_pool.empty.valid) DestroyBufList(&g_pool.empty);
    g_pool.full = BufferList{};
    g_pool.empty = BufferList{};
    if (g_pool.chain) FreeBufferChain(g_pool.chain);
    g_pool.chain = nullptr;
    g_pool.stamps.clear();
    g_pool.empty_count = 0;
    g_pool.filling_count = 0;
    g_pool.full_count = 0;
    g_pool.sending_count = 0;
}

uint32_t ReadNextBuffer(ExposeSource* source, uint32_t* bytes) {
    *bytes = 0;
    if (plat::wait(PtGlobalKill(), 0) == plat::kWaitObject0) {
        logl(0, "ReadNextBuffer INFO: hEvGlobalKill seen");
        return kErrAborted;
    }
    AlignedBuffer* buffer = GetBuffer(&g_pool.empty, plat::kInfinite,
                                      g_pool.terminate ? g_pool.terminate.get() : nullptr);
    if (!buffer) {
        logl(0, "ReadNextBuffer ERROR: GetBuffer failed");
        return kErrUnknown;
    }
    --g_pool.empty_count;
    ++g_pool.filling_count;
    counter(kCounterEmpty, static_cast<uint32_t>(g_pool.empty_count.load()));
    const uint32_t start = plat::tick_count();

    uint32_t filled = 0;
    uint32_t status = source->fill(buffer->data, buffer->size, &filled);
    if (filled > buffer->size) filled = buffer->size;
    // Mends stale data on the plate: the engine takes whole blocks, so what
    // the data leave of the buffer is sent as padding; it is zeroed rather
    // than carrying what an earlier buffer held.
    if (filled < buffer->size) std::memset(buffer->data + filled, 0, buffer->size - filled);
    buffer->used = filled;
    buffer->flags = status;
    if (status == kEndOfData)
        logl(1, "ReadNextBuffer INFO: end of image data");
    else if (status)
        logl(0, "ReadNextBuffer ERROR: failed to read image data error: %d",
             static_cast<int>(status));
    *bytes = filled;

    if (!AppendBuffer(&g_pool.full, buffer)) {
        logl(0, "ReadNextBuffer ERROR: Append buffer failed");
        return kErrUnknown;
    }
    --g_pool.filling_count;
    ++g_pool.full_count;
    counter(kCounterFull, static_cast<uint32_t>(g_pool.full_count.load()));
    counter(kCounterFilledBytes, filled);
    counter(kCounterFillMs, plat::tick_count() - start);
    if (filled < buffer->size)
        logl(1, "ReadNextBuffer INFO: pBuf->Size = %ld", static_cast<long>(filled));
    if (status == kEndOfData) logl(1, "ReadNextBuffer INFO: End Of Data reached");
    return status;
}

uint32_t InitialiseReadData(ExposeSource* source, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t bytes = 0;
        const uint32_t result = ReadNextBuffer(source, &bytes);
        if (result) {
            std::this_thread::yield();
            if (result != kEndOfData) logl(0, "InitialiseReadData - ReadNextBuffer failed");
            return result;
        }
    }
    return 0;
}

uint32_t ReadDataThread(ExposeSource* source) {
    plat::set_current_thread_priority(g_run_priority);
    if (!source || !source->has_images()) {
        logl(0, "ReadDataThread WARNING: called with no images to process");
    } else {
        const uint32_t start = plat::tick_count();
        uint64_t total = 0;
        for (;;) {
            uint32_t bytes = 0;
            const uint32_t result = ReadNextBuffer(source, &bytes);
            if (result == 0 || result == kEndOfData) total += bytes;
            if (result) {
                source->stop_input();
                break;
            }
            std::this_thread::yield();
        }
        logl(1, "ReadDataThread %ld (%lX) bytes read in %d seconds", static_cast<long>(total),
             static_cast<unsigned long>(total),
             static_cast<int>((plat::tick_count() - start) / 1000));
    }
    clear_counters(kCounterSentBytes);
    logl(1, "ReadDataThread waiting to die");
    plat::wait_multiple({g_pool.terminate.get(), &PtGlobalKill()}, false, plat::kInfinite);
    logl(1, "ReadDataThread exiting");
    return 0;
}

bool StartReadData(ExposeSource* source) {
    g_pool.terminate = std::make_unique<plat::Event>(true, false);
    clear_counters(kCounterSendMs);
    g_pool.reader =
        plat::start_thread([source] { return ReadDataThread(source); }, "ReadData", g_run_priority);
    if (!g_pool.reader) {
        logl(0, "StartReadData,FAILED %s", "thread not started");
        g_pool.terminate.reset();
        return false;
    }
    logl(1, "INFO: ReadDataThread Started");
    return true;
}

void StopReadData() {
    if (!g_pool.reader) return;
    logl(1, "INFO:Stopping ReadDataThread ....");
    g_pool.terminate->set();
    plat::wait(*g_pool.reader, plat::kInfinite);
    clear_counters(kCounterSendMs);
    g_pool.reader.reset();
    g_pool.terminate.reset();
    logl(1, "INFO:ReadDataThread Stopped");
}

} // namespace

void SetRunThreadPriority(int priority) {
    g_run_priority = priority;
}

uint32_t PlotBufferBytes() {
    return g_pool.buffer_bytes;
}

uint32_t SetupPlotBuffers(ExposeSource* source, const RunParams& params, uint32_t block_size) {
    g_pool.flags = params.flags;
    const bool engine = !(params.flags & kRunNoScsi);
    // Without an engine no adapter is open, and the query gives a mask of 0.
    uint32_t mask = 0, limit = 0;
    if (ptScsiGetAlignment(&mask, &limit)) {
        logl(0, "Failed to get scsi alignment");
        return kErrUnknown;
    }
    uint32_t alignment = mask ? mask + 1 : 0;
    if (alignment < block_size) alignment = block_size;
    // Mends a division by zero: an engine that reports no block size gives
    // no buffer either.
    if (block_size == 0) {
        logl(0, "buffer blocks = %d too small", 0);
        return kErrUnknown;
    }
    const uint32_t blocks = params.buffer_size / block_size;
    if (blocks < 2) {
        logl(0, "buffer blocks = %d too small", static_cast<int>(blocks));
        return kErrUnknown;
    }
    const uint32_t bytes = blocks * block_size;
    g_pool.buffer_bytes = bytes;
    g_pool.chain = ptGetAlignedBuffers(alignment, block_size, bytes, params.buffer_count);
    if (!g_pool.chain) {
        logl(0, "ptGetAlignedBuffers - failed");
        return kErrMemory;
    }
    logl(2, "FullList @%p", static_cast<void*>(&g_pool.full));
    uint32_t priming = 0;
    if (engine) {
        const uint64_t whole = source->image_bytes() / bytes;
        priming = static_cast<uint32_t>(std::min<uint64_t>(whole, params.buffer_count));
    }
    if (!InitialiseBufList(&g_pool.full, nullptr, 0, priming)) {
        free_pool();
        return kErrUnknown;
    }
    logl(2, "EmptyList @%p", static_cast<void*>(&g_pool.empty));
    if (!InitialiseBufList(&g_pool.empty, g_pool.chain, 0, 0)) {
        free_pool();
        return kErrUnknown;
    }
    g_pool.empty_count = static_cast<int32_t>(params.buffer_count);

    const uint32_t start = plat::tick_count();
    const uint32_t filled = InitialiseReadData(source, params.buffer_count);
    if (filled && filled != kEndOfData) {
        free_pool();
        return filled;
    }
    logl(1, "%ld bytes filled in %g seconds",
         static_cast<long>(static_cast<uint64_t>(bytes) * params.buffer_count),
         (plat::tick_count() - start) * 0.001);
    if (!StartReadData(source)) {
        free_pool();
        return kErrUnknown;
    }
    return 0;
}

uint32_t FreePlotBuffers() {
    StopReadData();
    free_pool();
    clear_counters(kCounterSendMs);
    return 0;
}

AlignedBuffer* GetFullPlotBuffer(uint32_t timeout_ms, plat::Waitable* abort_event) {
    if (abort_event && plat::wait(*abort_event, 0) == plat::kWaitObject0) return nullptr;
    // Mends a hang: a killed reader appends no further buffer, so the kill
    // event ends the wait as well as the abort event.
    AlignedBuffer* buffer = GetBuffer(&g_pool.full, timeout_ms, abort_event, &PtGlobalKill());
    if (!buffer) return nullptr;
    g_pool.stamps[buffer] = plat::tick_count();
    --g_pool.full_count;
    ++g_pool.sending_count;
    counter(kCounterFull, static_cast<uint32_t>(g_pool.full_count.load()));
    return buffer;
}

int PutEmptyPlotBuffer(AlignedBuffer* buffer) {
    if (!buffer) return 0;
    --g_pool.sending_count;
    ++g_pool.empty_count;
    counter(kCounterEmpty, static_cast<uint32_t>(g_pool.empty_count.load()));
    counter(kCounterSentBytes, buffer->used);
    const auto stamp = g_pool.stamps.find(buffer);
    counter(kCounterSendMs, stamp == g_pool.stamps.end() ? 0 : plat::tick_count() - stamp->second);
    return AppendBuffer(&g_pool.empty, buffer);
}

} // namespace prun
