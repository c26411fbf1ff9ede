#pragma once
// The preload buffer log of a job: every state change of every transfer
// block with a high-resolution time stamp, dumped after the job's output as
// a table of block counts per state and the time each step took.
//
// Entries are added by the output thread; the log's lock guards the array
// against the dump and against any other adder.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"

struct JobEntryT;

enum BufferStateT : uint32_t {
    kBufUnused = 0,
    kBufEmpty = 1,
    kBufFilling = 2,
    kBufFull = 3,
    kBufEmptying = 4,
    kBufWaiting = 5,
    kBufWaited = 6,
};

struct BUFFER_LOG_ENTRY_ST {
    int32_t blockIndex;
    uint32_t state;
    int32_t endOfFile;
    int32_t error;
    int64_t counter;
    plat::SystemTime time;
};
static_assert(sizeof(BUFFER_LOG_ENTRY_ST) == 40);

struct BufferLogT {
    std::unique_ptr<BUFFER_LOG_ENTRY_ST[]> entries;
    uint32_t next = 0;
    int32_t on = 0;
    // The log's own lock, an unnamed in-process lock in place of a named
    // semaphore: a name made of the program name and the entry's number,
    // without the process id, would be shared by every imager, so each
    // imager's entry N would lock the others' entry N. Nothing outside the
    // process uses the lock, and making it cannot fail, so the semaphore's
    // creation-failure line has no counterpart here.
    std::mutex lock;
    uint32_t capacity = 0;
    uint32_t added = 0;
    uint32_t transferBlocks = 0;
};

int OpenBufferLog(JobEntryT* job, uint32_t transferBlocks);
void AddBufferLogEntry(JobEntryT* job, int32_t block, uint32_t state, int32_t endOfFile,
                       int32_t error);
void DumpBufferLogs(JobEntryT* job, int32_t result);
void CloseBufferLog(JobEntryT* job);
