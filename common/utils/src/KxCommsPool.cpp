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
    // Mend: a null text is sent as an empty one; the copy would crash on it.
    std::strncpy(s.text, text ? text : "", kTextSize - 1);
    s.text[kTextSize - 1] = 0;
    s.destId = destId;
    s.self = self;
    s.next = self;
    // Mend: a list whose head is a free slot counts as empty, so the new
    // message starts a list of its own; appended to it, it and every later
    // message would never be found. (A holder that died half-way through a
    // fetch leaves such a list; the next holder of its mutex repairs it, see
    // Repair, so only a pool that no repair saw gets here.)
    const bool empty = HeadFree(pool) || pool.end_of_list >= kSlots;
    s.prev = empty ? self : pool.end_of_list;
    // A holder that dies from here on leaves a whole message in a slot in
    // use, which the next holder's repair lists again.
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
    // Guard: a count already at 0 would wrap to 65535 and leave the pool
    // reporting overloaded for good.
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
    // Mend: a text that starts with the wide-text mark is read by the
    // message parser up to a zero pair on even offsets; copied whole it could
    // send the parser past the end of `out`. It is cut so that three zero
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

bool IsSound(const PoolT& pool) {
    unsigned used = 0;
    for (const SlotT& s : pool.slots)
        if (s.inUse) ++used;
    if (pool.nMessages != used) return false;
    if (used == 0) return pool.start_of_list == 0 && pool.end_of_list == 0;
    bool seen[kSlots] = {};
    unsigned i = pool.start_of_list;
    unsigned prev = i;
    unsigned listed = 0;
    for (;;) {
        if (i >= kSlots || seen[i]) return false;
        const SlotT& s = pool.slots[i];
        if (!s.inUse || s.self != i || s.prev != prev) return false;
        seen[i] = true;
        ++listed;
        if (s.next == i) break;
        prev = i;
        i = s.next;
    }
    return listed == used && i == pool.end_of_list;
}

bool Repair(PoolT& pool) {
    if (IsSound(pool)) return false;
    bool placed[kSlots] = {};
    uint16_t order[kSlots];
    unsigned n = 0;
    const auto usable = [&](unsigned j) { return j < kSlots && pool.slots[j].inUse && !placed[j]; };
    // Places slot i and the run that follows it through next indexes.
    const auto run = [&](unsigned i) {
        for (;;) {
            placed[i] = true;
            order[n++] = static_cast<uint16_t>(i);
            const unsigned next = pool.slots[i].next;
            if (next == i || !usable(next)) return;
            i = next;
        }
    };
    if (usable(pool.start_of_list)) run(pool.start_of_list);
    for (;;) {
        // The heads of the remaining runs: slots that no other unplaced slot
        // names as its next one.
        bool named[kSlots] = {};
        bool any = false;
        for (unsigned j = 0; j < kSlots; ++j) {
            if (!usable(j)) continue;
            any = true;
            const unsigned next = pool.slots[j].next;
            if (next != j && usable(next)) named[next] = true;
        }
        if (!any) break;
        // What the previous index of the next run's oldest slot should be:
        // the last placed slot, or its own index for the very first one.
        const auto follows = [&](unsigned j) {
            return pool.slots[j].prev == (n > 0 ? order[n - 1] : j);
        };
        int pick = -1;
        for (int pass = 0; pass < 4 && pick < 0; ++pass) {
            // Heads that follow, then any head, then (only loops remain) any
            // slot that follows, then any slot.
            const bool headsOnly = pass < 2;
            const bool mustFollow = pass % 2 == 0;
            for (unsigned j = 0; j < kSlots && pick < 0; ++j)
                if (usable(j) && (!headsOnly || !named[j]) && (!mustFollow || follows(j)))
                    pick = static_cast<int>(j);
        }
        run(static_cast<unsigned>(pick));
    }
    for (unsigned k = 0; k < n; ++k) {
        SlotT& s = pool.slots[order[k]];
        s.self = order[k];
        s.prev = k > 0 ? order[k - 1] : order[k];
        s.next = k + 1 < n ? order[k + 1] : order[k];
    }
    pool.nMessages = static_cast<uint16_t>(n);
    pool.start_of_list = n > 0 ? order[0] : 0;
    pool.end_of_list = n > 0 ? order[n - 1] : 0;
    return true;
}

} // namespace KxCommsPoolNS
