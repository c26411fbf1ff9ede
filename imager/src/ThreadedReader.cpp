// The threaded image reader (see ThreadedReader.h).
#include "ThreadedReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <mutex>
#include <new>
#include <string>

#include "Imager.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace {

struct SlotT {
    uint8_t* buffer = nullptr;
    uint32_t bytes = 0;
    uint8_t lastSlot = 0;
    uint8_t full = 0;
};

// The reader's private state: one instance per process.
struct ReaderState {
    FrConfigT* config = nullptr;
    std::unique_ptr<uint8_t[]> region;
    SlotT slots[kMaxReaderSlots];
    uint32_t slotCount = 0;
    uint32_t slotSize = 0;
    std::unique_ptr<plat::Semaphore> emptied;
    std::unique_ptr<plat::Semaphore> filled;
    std::unique_ptr<plat::Event> stopEvent;
    std::shared_ptr<plat::ThreadHandle> thread;
    std::mutex slotLock;
    // Held by the consumer's read, the start and the clean-up: the slots and
    // the kernel objects are released only while no read uses them.
    std::mutex life;
    // Guards the configuration pointer, the reader's handle and the start of
    // a stop, between the caller that stops and the stopper that cleans up.
    std::mutex control;
    // An image whose close waits for the stop in progress (see
    // ThreadedKxImageReaderCloseAfterStop).
    KxImageT closeAfterStop = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> readerError{false};
    int32_t lastEmpty = -1;
    int32_t lastFull = -1;
    // The consumer's partial slot.
    int32_t partialIndex = -1;
    uint32_t partialLeft = 0;
    uint32_t partialOffset = 0;
    bool endDelivered = false; // the consumer has taken the last slot
};

ReaderState rs;

JobEntryT* Ctx() {
    return rs.config ? rs.config->logContext : &g.process;
}

std::string ObjectName(const char* prefix, bool upper) {
    char name[96];
    std::snprintf(name, sizeof name, upper ? "%s%X_%08X" : "%s%X_%08x", prefix,
                  plat::current_thread_id(), plat::tick_count());
    return name;
}

int32_t ValidateReaderConfig(const FrConfigT* c) {
    if (!c) return 123;
    // No drive types here: every path has a root that qualifies, so only a
    // missing path is refused.
    if (!c->imagePath || !c->imagePath[0]) return 1000;
    if (c->slotCount == 0 || c->slotCount > kMaxReaderSlots || c->slotSize == 0) return 1004;
    if (c->priority < -2 || (c->priority > 2 && c->priority != 15)) return 1005;
    return 0;
}

void CleanPrivateData() {
    rs.thread.reset();
    if (rs.stopEvent) rs.stopEvent->reset();
    rs.stopEvent.reset();
    rs.emptied.reset();
    rs.filled.reset();
    rs.region.reset();
    for (SlotT& s : rs.slots)
        s = SlotT{};
    if (rs.config) rs.config->running = 0;
    rs.config = nullptr;
}

// Waits for the stop event or `sem`; the index of a slot whose full flag is
// `wantFull`, or -1.
int32_t NextSlot(plat::Semaphore& sem, bool wantFull, int32_t& last, const char* who) {
    LogInfo(Ctx(), 20, 0, "%s.Called\r\n", who);
    const uint32_t start = last < 0 ? 0 : (static_cast<uint32_t>(last) + 1) % rs.slotCount;
    const uint32_t w = plat::wait_multiple({rs.stopEvent.get(), &sem}, false, plat::kInfinite);
    if (w == plat::kWaitObject0) {
        LogInfo(Ctx(), 10, 0, "%s.Thread shut/shutting down - StopReaderThreadEventH\r\n", who);
        return -1;
    }
    if (w != plat::kWaitObject0 + 1) {
        LogInfo(Ctx(), 10, 0, "%s.Unexpected response - %u\r\n", who, w);
        return -1;
    }
    std::lock_guard<std::mutex> guard(rs.slotLock);
    for (uint32_t step = 0; step < rs.slotCount; ++step) {
        const uint32_t i = (start + step) % rs.slotCount;
        if ((rs.slots[i].full != 0) == wantFull) {
            last = static_cast<int32_t>(i);
            LogInfo(Ctx(), 20, 0, "%s.%s slot found at Index %u\r\n", who,
                    wantFull ? "Full" : "Empty", i);
            return static_cast<int32_t>(i);
        }
    }
    LogError(Ctx(), 0, "%s.Error - Slot %u signalled %s but not found in list\r\n", who, start,
             wantFull ? "full" : "free");
    return -1;
}

int32_t GetNextEmptySlot() {
    return NextSlot(*rs.emptied, false, rs.lastEmpty, "GetNextEmptySlot");
}
int32_t GetNextFullSlot() {
    return NextSlot(*rs.filled, true, rs.lastFull, "GetNextFullSlot");
}

void MarkSlotFilled(int32_t index, uint32_t bytes) {
    LogInfo(Ctx(), 20, 0, "MarkSlotFilled.Called\r\n");
    {
        std::lock_guard<std::mutex> guard(rs.slotLock);
        rs.slots[index].full = 1;
        rs.slots[index].bytes = bytes;
    }
    if (bytes < rs.slotSize)
        LogInfo(Ctx(), 20, 0, "MarkSlotFilled.Last slot filled at Index %d\r\n", index);
    else
        LogInfo(Ctx(), 20, 0, "MarkSlotFilled.Slot %d filled\r\n", index);
    if (!rs.filled->release(1))
        LogError(Ctx(), 0, "MarkSlotFilled.Error releasing SlotFilledSemaphore - Error %s\r\n",
                 ErrText(1009).c_str());
}

void MarkSlotEmptied(int32_t index) {
    LogInfo(Ctx(), 20, 0, "MarkSlotEmptied.Called\r\n");
    {
        std::lock_guard<std::mutex> guard(rs.slotLock);
        rs.slots[index].full = 0;
        rs.slots[index].bytes = 0;
    }
    LogInfo(Ctx(), 20, 0, "MarkSlotEmptied.Slot %d emptied\r\n", index);
    if (!rs.emptied->release(1))
        LogWarning(Ctx(), 0, 0,
                   "MarkSlotEmptied.Error releasing SlotEmptiedSemaphore - Error %s\r\n",
                   ErrText(1009).c_str());
}

int32_t ReadData(int32_t index, uint32_t* bytes) {
    SlotT& slot = rs.slots[index];
    *bytes = 0;
    const int32_t r = KxImageRead(rs.config->image, slot.buffer, rs.slotSize, bytes);
    if (r == 2007) {
        slot.lastSlot = 1;
    } else if (r != 0) {
        LogError(Ctx(), 0, "ReadData.KxImageRead(%u bytes, slot = %d) error - %s\r\n", rs.slotSize,
                 index, ErrText(r).c_str());
        return r;
    }
    *bytes = std::min(*bytes, rs.slotSize);
    LogInfo(Ctx(), 20, 0, "ReadData.KxImageRead(%u bytes, slot = %d) OK\r\n", *bytes, index);
    const uint32_t line = rs.config->bytesPerLine;
    if (rs.config->paddingMask != 0 && line != 0) {
        const uint8_t mask = static_cast<uint8_t>(rs.config->paddingMask & 0xFF);
        // Mends a write past the slot: a line end beyond the bytes read (a
        // slot shorter than a line, or one ending in part of a line) is left
        // alone instead of being ORed past the data, into the next slot or
        // past the last one.
        for (uint32_t end = line; end - line < *bytes && end <= *bytes; end += line)
            slot.buffer[end - 1] |= mask;
    }
    return 0;
}

uint32_t ReaderThread() {
    LogInfo(Ctx(), 10, 0, "ReaderThread.Created ReaderThread 0x%x\r\n", plat::current_thread_id());
    LogInfo(Ctx(), 10, 0, "ReaderThread.Started\r\n");
    rs.config->running = 1;
    uint32_t exitCode = 0;
    uint64_t total = 0;
    bool gotSlot = true;
    while (!rs.stop) {
        const int32_t index = GetNextEmptySlot();
        if (index < 0) {
            gotSlot = false;
            break;
        }
        LogInfo(Ctx(), 20, 0, "ReaderThread.Read Index Number %d\r\n", index);
        if (rs.stop) break;
        uint32_t bytes = 0;
        const int32_t r = ReadData(index, &bytes);
        MarkSlotFilled(index, bytes);
        if (r != 0) {
            LogError(Ctx(), 0, "ReaderThread.Internal read error *********\r\n");
            rs.readerError = true;
            exitCode = static_cast<uint32_t>(r);
            break;
        }
        total += bytes;
        LogInfo(Ctx(), 20, 0, "ReaderThread.Total file bytes read - %llu\r\n",
                static_cast<unsigned long long>(total));
        if (rs.slots[index].lastSlot || rs.stop) break;
    }
    if (!gotSlot && !rs.stop) {
        LogError(Ctx(), 0, "ReaderThread.Internal slot error *********\r\n");
        rs.readerError = true;
        exitCode = 1011;
    }
    rs.lastEmpty = -1;
    LogInfo(Ctx(), 10, 0, "ReaderThread.Exited\r\n");
    return exitCode;
}

void StopReaderThread(bool asThread) {
    std::shared_ptr<plat::ThreadHandle> reader;
    JobEntryT* ctx = nullptr;
    {
        std::lock_guard<std::mutex> control(rs.control);
        reader = rs.thread;
        ctx = Ctx();
    }
    LogInfo(ctx, 10, 0, "StopReaderThread: Waiting for thread to stop\r\n");
    if (reader) (void)plat::wait(*reader, plat::kInfinite);
    KxImageT close = nullptr;
    {
        std::lock_guard<std::mutex> life(rs.life);
        std::lock_guard<std::mutex> control(rs.control);
        FrConfigT* config = rs.config;
        CleanPrivateData();
        close = std::exchange(rs.closeAfterStop, nullptr);
        if (config) {
            if (asThread) config->stopper.reset();
            config->stopping = 0;
        }
    }
    if (close) KxImageCloseHandle(close);
    LogInfo(ctx, 10, 0, "StopReaderThread: Stopped\r\n");
}

} // namespace

int32_t ThreadedKxImageReaderStart(FrConfigT* config) {
    LogInfo(config ? config->logContext : &g.process, 20, 0,
            "ThreadedKxImageReaderStart.Called\r\n");
    if (const int32_t v = ValidateReaderConfig(config)) return v;
    std::lock_guard<std::mutex> life(rs.life);
    std::unique_lock<std::mutex> control(rs.control);
    // Mends a second start while a reader runs, which would take over the
    // running reader's slots and objects: one reader per process.
    if (rs.thread) return 1006;
    rs.config = config;
    control.unlock();
    const uint64_t size = uint64_t(config->slotCount) * config->slotSize;
    rs.region.reset(new (std::nothrow) uint8_t[size]);
    if (!rs.region) {
        LogError(Ctx(), 0, "ThreadedKxImageReaderStart.VirtualAlloc(%llu bytes) - Error %s\r\n",
                 static_cast<unsigned long long>(size), ErrText(2001).c_str());
        return 2001;
    }
    for (SlotT& s : rs.slots)
        s = SlotT{};
    for (uint32_t i = 0; i < config->slotCount; ++i)
        rs.slots[i].buffer = rs.region.get() + uint64_t(i) * config->slotSize;
    rs.slotCount = config->slotCount;
    rs.slotSize = config->slotSize;
    const long count = static_cast<long>(config->slotCount);
    // The two semaphores and the stop event are unnamed in-process objects:
    // their names (thread id and tick count) are unique to this process, so
    // nothing outside it could open them, and making an unnamed in-process
    // object cannot fail. The names are only logged, and the creation-failure
    // lines (1009, 107) therefore have no counterpart here.
    rs.emptied = std::make_unique<plat::Semaphore>(count, count);
    LogInfo(Ctx(), 10, 0,
            "ThreadedKxImageReaderStart.Created SlotEmptiedSemaphores ( %s ) - %p\r\n",
            ObjectName("SlotEmptiedSem", true).c_str(), static_cast<void*>(rs.emptied.get()));
    rs.filled = std::make_unique<plat::Semaphore>(0, count);
    LogInfo(Ctx(), 10, 0, "ThreadedKxImageReaderStart.Created SlotFilledSemaphore ( %s ) - %p\r\n",
            ObjectName("SlotFilledSem", true).c_str(), static_cast<void*>(rs.filled.get()));
    rs.stopEvent = std::make_unique<plat::Event>(true, false);
    LogInfo(
        Ctx(), 10, 0, "ThreadedKxImageReaderStart.Created StopReaderThreadEventH ( %s ) - %p\r\n",
        ObjectName("StopRdrThreadEvent", false).c_str(), static_cast<void*>(rs.stopEvent.get()));
    rs.stop = false;
    rs.readerError = false;
    rs.partialIndex = -1;
    rs.partialLeft = rs.partialOffset = 0;
    rs.endDelivered = false;
    rs.lastEmpty = rs.lastFull = -1;
    config->running = 1;
    control.lock();
    rs.thread = plat::start_thread(ReaderThread, "ImageReader", config->priority);
    control.unlock();
    if (!rs.thread) {
        LogError(Ctx(), 0, "ThreadedKxImageReaderStart.CreateThread (ReaderThreadH) - Error %s\r\n",
                 ErrText(1006).c_str());
        control.lock();
        CleanPrivateData();
        return 1006;
    }
    return 0;
}

int32_t ThreadedKxImageRead(void* buffer, uint32_t requested, uint32_t* delivered) {
    std::lock_guard<std::mutex> life(rs.life);
    LogInfo(Ctx(), 20, 0, "ThreadedKxImageRead.Called\r\n");
    *delivered = 0;
    if (!rs.filled) return 1010;
    auto* out = static_cast<uint8_t*>(buffer);
    // Mends a hang: after the last slot was delivered no slot will come, and
    // a further read ends at once with nothing.
    if (rs.endDelivered && rs.partialLeft == 0) return 0;
    bool last = false;
    if (rs.partialLeft > 0) {
        SlotT& slot = rs.slots[rs.partialIndex];
        if (requested < rs.partialLeft) {
            std::memcpy(out, slot.buffer + rs.partialOffset, requested);
            rs.partialOffset += requested;
            rs.partialLeft -= requested;
            *delivered = requested;
            return 0;
        }
        std::memcpy(out, slot.buffer + rs.partialOffset, rs.partialLeft);
        *delivered = rs.partialLeft;
        last = slot.lastSlot != 0;
        rs.endDelivered = last;
        rs.partialLeft = rs.partialOffset = 0;
        MarkSlotEmptied(rs.partialIndex);
        if (*delivered == requested || last) return 0;
    }
    while (!last && *delivered < requested) {
        // Mends a hang: after a read error the producer has ended, and once
        // the slots it filled are drained no slot will come.
        if (rs.readerError && rs.filled->count() == 0) break;
        const int32_t index = GetNextFullSlot();
        LogInfo(Ctx(), 20, 0, "ThreadedKxImageRead.GetNextFullSlot returned Index Number %d\r\n",
                index);
        if (index < 0) {
            LogError(Ctx(), 0, "ThreadedKxImageRead.Threaded reader error *********\r\n");
            return 1010;
        }
        SlotT& slot = rs.slots[index];
        const uint32_t want = requested - *delivered;
        const uint32_t n = std::min(slot.bytes, want);
        std::memcpy(out + *delivered, slot.buffer, n);
        *delivered += n;
        last = slot.lastSlot != 0;
        rs.endDelivered = last;
        rs.partialIndex = index;
        if (slot.bytes > want) {
            rs.partialLeft = slot.bytes - n;
            rs.partialOffset = n;
        } else {
            MarkSlotEmptied(index);
        }
        if (rs.readerError) break;
    }
    if (rs.readerError && *delivered < requested && !last) {
        LogError(Ctx(), 0, "ThreadedKxImageRead.bReaderThreadError outside slot loop\r\n");
        return 1010;
    }
    if (*delivered == requested || last) return 0;
    LogError(Ctx(), 0, "ThreadedKxImageRead.Error: Request for %u bytes got %u bytes\r\n",
             requested, *delivered);
    LogInfo(Ctx(), 0, 0, "ThreadedKxImageRead.Slot position on error was %d\r\n", rs.partialIndex);
    for (uint32_t i = 0; i < rs.slotCount; ++i)
        LogInfo(Ctx(), 0, 0,
                "ThreadedKxImageRead.Slot%02u : BufferPtr %p, Bytes %u, LastSlot:%u, Full %u\r\n",
                i, static_cast<void*>(rs.slots[i].buffer), rs.slots[i].bytes, rs.slots[i].lastSlot,
                rs.slots[i].full);
    return 1010;
}

int32_t ThreadedKxImageReaderStop() {
    std::unique_lock<std::mutex> control(rs.control);
    LogInfo(Ctx(), 15, 0, "ThreadedKxImageReaderStop.Called\r\n");
    if (!rs.thread) {
        control.unlock();
        std::lock_guard<std::mutex> life(rs.life);
        std::lock_guard<std::mutex> again(rs.control);
        if (!rs.thread) CleanPrivateData();
        return 0;
    }
    FrConfigT* config = rs.config;
    // Mends a second stopper for one reader: a stop already under way is
    // left to end.
    if (config && config->stopping) return 0;
    if (config) config->stopping = 1;
    rs.stop = true;
    rs.stopEvent->set();
    // The stopper waits for the reader and releases everything, so that the
    // caller goes on at once.
    std::shared_ptr<plat::ThreadHandle> stopper = plat::start_thread(
        [] {
            StopReaderThread(true);
            return 0u;
        },
        "ReaderStopper");
    if (stopper) {
        if (config) config->stopper = stopper;
        return 0;
    }
    LogError(Ctx(), 0, "ThreadedKxImageReaderStop.Create StopReaderThread failed - Error %s\r\n",
             ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u)).c_str());
    control.unlock();
    StopReaderThread(false);
    return 0;
}

bool ThreadedKxImageReaderWaitIdle(uint32_t ms) {
    std::shared_ptr<plat::ThreadHandle> stopper, reader;
    {
        std::lock_guard<std::mutex> control(rs.control);
        if (!rs.thread) return true;
        if (!rs.config || !rs.config->stopping) return false;
        stopper = rs.config->stopper;
        reader = rs.thread;
    }
    if (stopper) {
        if (plat::wait(*stopper, ms) != plat::kWaitObject0) return false;
    } else {
        // The stop runs in another caller's thread: its end is polled.
        const uint64_t end = plat::tick_count64() + ms;
        for (;;) {
            {
                std::lock_guard<std::mutex> control(rs.control);
                if (!rs.thread) break;
            }
            if (plat::tick_count64() >= end) return false;
            plat::sleep_ms(1);
        }
    }
    std::lock_guard<std::mutex> control(rs.control);
    return !rs.thread;
}

bool ThreadedKxImageReaderReads(KxImageT image) {
    std::lock_guard<std::mutex> control(rs.control);
    return image && rs.thread && rs.config && rs.config->image == image;
}

bool ThreadedKxImageReaderCloseAfterStop(KxImageT image) {
    std::lock_guard<std::mutex> control(rs.control);
    if (!image || !rs.thread || !rs.config || rs.config->image != image || !rs.config->stopping)
        return false;
    rs.closeAfterStop = image;
    return true;
}
