#pragma once
// The threaded image reader: one reader thread per process reads a job's
// image ahead, through the legacy image library, into a ring of slots; the
// output thread drains the slots with ThreadedKxImageRead.
//
// States: idle -> running (ThreadedKxImageReaderStart) -> the producer ends
// after the last slot, after a read error or on a stop -> stopping (a stopper
// thread waits for the producer and releases everything) -> idle.
//
// Locking: the slot table's flags and counts change only under the reader's
// slot lock; two semaphores count empty and full slots, and the stop event
// releases both sides' waits. The consumer's partial-slot state belongs to
// the consumer alone.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KxImage.h"
#include "platform/thread.h"

struct JobEntryT;

constexpr uint32_t kMaxReaderSlots = 20;
// How long a caller that needs the reader idle waits for a stop: the reader
// ends after the read it is in.
constexpr uint32_t kReaderStopWaitMs = 0xFFFFFFFFu;
// One step of a wait for a stop that must still see an abort.
constexpr uint32_t kReaderStopPollMs = 100;

// The reader configuration; the caller fills it and keeps it alive while the
// reader runs.
struct FrConfigT {
    uint32_t slotCount = 0;
    int32_t priority = 0;
    uint32_t bytesPerLine = 0;
    uint32_t slotSize = 0;
    uint32_t paddingMask = 0;
    JobEntryT* logContext = nullptr;
    const char* imagePath = nullptr;
    KxImageT image = nullptr;
    uint32_t compression = 0;
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> stopping{0};
    std::shared_ptr<plat::ThreadHandle> stopper;
};

[[nodiscard]] int32_t ThreadedKxImageReaderStart(FrConfigT* config);
[[nodiscard]] int32_t ThreadedKxImageRead(void* buffer, uint32_t requested, uint32_t* delivered);
int32_t ThreadedKxImageReaderStop();
// Waits until a stop in progress has released everything; at most `ms`
// milliseconds. True when the reader is idle (false at once while a reader
// runs that no stop was asked of).
bool ThreadedKxImageReaderWaitIdle(uint32_t ms);
// True while a reader (running or being stopped) reads `image`.
bool ThreadedKxImageReaderReads(KxImageT image);
// Hands `image` to the stop in progress of the reader that reads it: the
// stop closes it once that reader has ended. False when no stopping reader
// reads it (the caller closes it itself).
bool ThreadedKxImageReaderCloseAfterStop(KxImageT image);
