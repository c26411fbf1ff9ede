#include "KxCommsPool.h"

#include <cstring>

namespace KxCommsPoolNS {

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

void Append(PoolT& pool, int i, const char* text, uint16_t destId) {
    SlotT& s = pool.slots[i];
    std::strncpy(s.text, text ? text : "", kTextSize - 1);
    s.text[kTextSize - 1] = 0;
    s.destId = destId;
    s.inUse = 1;
    s.self = static_cast<uint16_t>(i);
    s.next = static_cast<uint16_t>(i);
    // With no message listed the new one starts the list. (In a sound pool it
    // is slot 0 then, where the list already starts.)
    if (pool.nMessages == 0 || pool.end_of_list >= kSlots) {
        s.prev = static_cast<uint16_t>(i);
        pool.start_of_list = static_cast<uint16_t>(i);
    } else {
        s.prev = pool.end_of_list;
        pool.slots[pool.end_of_list].next = static_cast<uint16_t>(i);
    }
    pool.end_of_list = static_cast<uint16_t>(i);
    ++pool.nMessages;
}

bool Unlink(PoolT& pool, int index) {
    const uint16_t i = static_cast<uint16_t>(index);
    SlotT& s = pool.slots[i];
    s.inUse = 0;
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
    std::size_t n = 0;
    while (n + 1 < size && n < kTextSize && s.text[n])
        ++n;
    std::memcpy(out, s.text, n);
    out[n] = 0;
    return Unlink(pool, i);
}

} // namespace KxCommsPoolNS
