#include "KxCommsPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace KxCommsPoolNS {

namespace {

// Keeps the compiler from moving the pool's stores across this point, so
// that a process killed at any moment leaves them in the order written.
inline void StoreBarrier() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

void Initialise(PoolT& pool) {
    std::memset(&pool, 0, sizeof pool);
    pool.magic = kMagic;
}

unsigned SnapshotCount(const PoolT& pool) {
    return __atomic_load_n(&pool.nMessages, __ATOMIC_RELAXED);
}

int FindFreeSlot(const PoolT& pool) {
    for (unsigned i = 0; i < kSlots; ++i)
        if (!pool.slots[i].inUse) return static_cast<int>(i);
    return -1;
}

bool HeadFree(const PoolT& pool) {
    return pool.start_of_list >= kSlots || !pool.slots[pool.start_of_list].inUse;
}

void Append(PoolT& pool, int i, const char* text, uint16_t destId) {
    SlotT& s = pool.slots[i];
    const uint16_t self = static_cast<uint16_t>(i);
    std::strncpy(s.text, text ? text : "", kTextSize - 1);
    s.text[kTextSize - 1] = 0;
    s.destId = destId;
    s.self = self;
    s.next = self;
    // Mend: a list whose head is a free slot (a holder died half-way through
    // a fetch) counts as empty, so the new message starts a list of its own;
    // appended to it, it and every later message would never be found.
    const bool empty = HeadFree(pool) || pool.end_of_list >= kSlots;
    s.prev = empty ? self : pool.end_of_list;
    // A holder that dies from here on leaves a whole message in a slot in
    // use.
    StoreBarrier();
    s.inUse = 1;
    StoreBarrier();
    if (empty) {
        pool.start_of_list = self;
        pool.nMessages = 1;
    } else {
        pool.slots[pool.end_of_list].next = self;
        ++pool.nMessages;
    }
    pool.end_of_list = self;
}

bool Unlink(PoolT& pool, int index) {
    const uint16_t i = static_cast<uint16_t>(index);
    SlotT& s = pool.slots[i];
    s.inUse = 0;
    StoreBarrier();
    const uint16_t next = s.next < kSlots ? s.next : i;
    const uint16_t prev = s.prev < kSlots ? s.prev : i;
    if (i == pool.start_of_list) {
        pool.start_of_list = next;
        pool.slots[next].prev = next;
    } else {
        pool.slots[next].prev = prev;
    }
    if (i == pool.end_of_list) {
        pool.end_of_list = prev;
        pool.slots[prev].next = prev;
    } else {
        pool.slots[prev].next = next;
    }
    if (pool.nMessages > 0) --pool.nMessages;
    if (pool.nMessages == 0) {
        pool.start_of_list = 0;
        pool.end_of_list = 0;
        return true;
    }
    return false;
}

int FindFor(PoolT& pool, uint16_t id, bool dropZero, bool& emptied) {
    emptied = false;
    unsigned i = pool.start_of_list;
    for (unsigned steps = 0; steps < kSlots && i < kSlots && pool.slots[i].inUse; ++steps) {
        SlotT& s = pool.slots[i];
        const bool last = i == pool.end_of_list;
        const unsigned next = s.next;
        if (s.destId == id) return static_cast<int>(i);
        if (dropZero && s.destId == 0) {
            if (Unlink(pool, static_cast<int>(i))) emptied = true;
            if (emptied) break;
        }
        if (last) break;
        i = next;
    }
    return -1;
}

bool Take(PoolT& pool, int i, char* out, std::size_t size) {
    SlotT& s = pool.slots[i];
    // A text that starts with the wide-text mark is read by the message
    // parser up to a zero pair on even offsets: it is cut so that three zero
    // bytes follow it inside `out`, whatever the rest of `out` held.
    const bool wide = static_cast<unsigned char>(s.text[0]) == 0xFF &&
                      static_cast<unsigned char>(s.text[1]) == 0xFE;
    const std::size_t limit = wide ? (size > 3 ? size - 3 : 0) : size - 1;
    std::size_t n = 0;
    while (n < limit && n < kTextSize && s.text[n])
        ++n;
    std::memcpy(out, s.text, n);
    const std::size_t zeros = wide ? std::min<std::size_t>(3, size - n) : 1;
    std::memset(out + n, 0, zeros);
    return Unlink(pool, i);
}

} // namespace KxCommsPoolNS
