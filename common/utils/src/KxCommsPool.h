#pragma once
// The shared-memory pool of the message queue, as every process of the
// system maps it, and the list walks that both generations of the queue
// functions share. Callers hold the queue's mutex around every call.
//
// A pool may have been left half-changed by a holder that died: every index
// read from it is checked to be below 200 before it is used, and every walk
// stops after 200 steps, so a broken list ends a walk instead of looping.
// The next holder of a mutex whose holder died checks such a pool and
// repairs it before it uses it (IsSound, Repair).
#include <bit>
#include <cstddef>
#include <cstdint>

#include "KxMessageQueue.h"

namespace KxCommsPoolNS {

constexpr uint32_t kMagic = 0x27111996;
constexpr unsigned kSlots = 200;
constexpr unsigned kTextSize = 256;
constexpr unsigned kOverloaded = 180;
constexpr const char* kMappingName = "Vandrel_Comms_Queue";
constexpr const char* kMutexName = kVdCommsMutexName;
constexpr const char* kEventName = "Vandrel_Comms_Event";

struct SlotT {
    char text[kTextSize];
    uint16_t destId;
    uint16_t reserved1;
    int32_t inUse;
    uint16_t next;
    uint16_t prev;
    uint16_t self;
    uint16_t reserved2;
};

struct PoolT {
    uint16_t nMessages;
    uint16_t reserved;
    uint32_t magic;
    uint16_t start_of_list;
    uint16_t end_of_list;
    SlotT slots[kSlots];
};

static_assert(std::endian::native == std::endian::little, "the pool is little-endian");
static_assert(sizeof(SlotT) == 272);
static_assert(offsetof(SlotT, destId) == 256 && offsetof(SlotT, inUse) == 260 &&
              offsetof(SlotT, next) == 264 && offsetof(SlotT, prev) == 266 &&
              offsetof(SlotT, self) == 268);
static_assert(offsetof(PoolT, magic) == 4 && offsetof(PoolT, start_of_list) == 8 &&
              offsetof(PoolT, end_of_list) == 10 && offsetof(PoolT, slots) == 12);
static_assert(sizeof(PoolT) == 54412);

// Fresh pool: all zero and the magic.
void Initialise(PoolT& pool);

// The count as another process may be changing it (read without the mutex).
unsigned SnapshotCount(const PoolT& pool);

// Lowest free slot, or -1 when all 200 are in use.
int FindFreeSlot(const PoolT& pool);

// True when the list head is out of range or names a free slot: the list
// holds no message then, whatever the count says.
bool HeadFree(const PoolT& pool);

// True when the pool keeps its invariants: the count is the number of slots
// in use; with none, both list indexes are 0; otherwise the list runs from
// `start_of_list` to `end_of_list` through every slot in use once, each
// slot's own index right, its previous index naming the slot before it (the
// oldest its own) and its next index the slot after it (the newest its own).
bool IsSound(const PoolT& pool);

// Leaves a sound pool as it is (byte for byte) and returns false. Otherwise
// rebuilds the list from the slots in use: first the run of slots reached
// from `start_of_list` through next indexes, then the remaining runs (a run
// whose oldest slot names the last placed slot as its previous one first,
// then by slot number). Links to free, out-of-range or already placed slots
// are dropped; no slot in use is. Then the count, both list indexes and every
// listed slot's links and own index are rewritten; free slots are not
// touched. Returns true.
bool Repair(PoolT& pool);

// Puts `text` (at most 255 characters) into free slot `i` addressed to
// `destId` and appends it to the list; a list whose head is free counts as
// empty, so the slot starts a new list.
void Append(PoolT& pool, int i, const char* text, uint16_t destId);

// Walks the list from its oldest message and returns the first slot for
// `id`, or -1. With `dropZero`, slots addressed to 0 met on the way are freed
// (`emptied` tells whether the pool became empty); without it the walk also
// ends at the first slot not in use.
int FindFor(PoolT& pool, uint16_t id, bool dropZero, bool& emptied);

// Copies slot i's text into `out` (at most size - 1 characters and a zero;
// size at least 1), frees and unlinks it. A text with the wide-text mark
// gets three zeros (at most size - 3 characters). True when the pool became
// empty.
bool Take(PoolT& pool, int i, char* out, std::size_t size);

// Frees and unlinks slot i. True when the pool became empty.
bool Unlink(PoolT& pool, int i);

// The slots of the list from its oldest message, at most 200, for a dump.
// Calls `line` for each (always at least the start slot).
template <typename F> void ForEachListed(const PoolT& pool, F line) {
    unsigned i = pool.start_of_list;
    for (unsigned steps = 0; steps < kSlots && i < kSlots; ++steps) {
        line(pool.slots[i]);
        if (i == pool.end_of_list) break;
        i = pool.slots[i].next;
    }
}

// Calls `visit` for each slot in use of the list, oldest first, until it
// returns true; true when it did.
template <typename F> bool AnyListed(const PoolT& pool, F visit) {
    unsigned i = pool.start_of_list;
    for (unsigned steps = 0; steps < kSlots && i < kSlots && pool.slots[i].inUse; ++steps) {
        if (visit(pool.slots[i])) return true;
        if (i == pool.end_of_list) break;
        i = pool.slots[i].next;
    }
    return false;
}

} // namespace KxCommsPoolNS
