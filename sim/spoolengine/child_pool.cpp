/*
 * Implements a doubly linked message queue inside a named shared mapping, so that separate
 * processes can exchange texts. open() joins or initialises the pool, send() appends at the tail,
 * and take() walks from the head and unlinks the first message for its id. Links are slot numbers
 * rather than pointers, since each process may map the memory at another address. The named mutex
 * is held while the list changes; the event is set after a send and reset when the pool runs
 * empty.
 */
#include "child_pool.h"

#include <cstring>

#include "platform/sync.h"

namespace spoolengine {

namespace {

constexpr uint32_t kMagic = 0x27111996;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kSlotBytes = 272;
// Valid indices are 0 to 199; 200 itself means "no slot" in send().
constexpr uint16_t kSlots = 200;
constexpr std::size_t kTextBytes = 256;
// Offsets in the header and in a slot.
constexpr std::size_t kCount = 0, kMagicAt = 4, kFirst = 8, kLast = 10;
constexpr std::size_t kDest = 256, kInUse = 260, kNext = 264, kPrev = 266, kSelf = 268;

static_assert(kHeader + kSlots * kSlotBytes == ChildPool::kPoolBytes);

std::size_t slot_at(uint16_t i) {
    return kHeader + std::size_t(i) * kSlotBytes;
}

} // namespace

uint8_t* ChildPool::at(std::size_t offset) const {
    return static_cast<uint8_t*>(mapping_->data()) + offset;
}

uint16_t ChildPool::u16(std::size_t offset) const {
    const uint8_t* p = at(offset);
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t ChildPool::u32(std::size_t offset) const {
    const uint8_t* p = at(offset);
    // Each byte is widened before its shift, since p[3] << 24 as an int could run into the sign
    // bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void ChildPool::put16(std::size_t offset, uint16_t v) {
    uint8_t* p = at(offset);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void ChildPool::put32(std::size_t offset, uint32_t v) {
    uint8_t* p = at(offset);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool ChildPool::lock(uint32_t ms) {
    const uint32_t r = plat::wait(*mutex_, ms);
    // A holder that died hands the mutex on; the pool is used as it is.
    return r == plat::kWaitObject0 || r == plat::kWaitAbandoned0;
}

bool ChildPool::open(uint16_t id) {
    close();
    mutex_ = plat::NamedMutex::create("Vandrel_Comms_Mutex", false);
    event_ = plat::NamedEvent::create("Vandrel_Comms_Event", true, false);
    if (!mutex_ || !event_ || !lock(20000)) {
        close();
        return false;
    }
    // Created under the mutex, so that a process following the same locking does not find the pool
    // half zeroed or without its magic.
    mapping_ = plat::NamedMapping::create("Vandrel_Comms_Queue", kPoolBytes);
    if (!mapping_ || mapping_->size() < kPoolBytes) {
        mutex_->release();
        close();
        return false;
    }
    if (!mapping_->existed()) {
        std::memset(mapping_->data(), 0, kPoolBytes);
        put32(kMagicAt, kMagic);
    } else if (u32(kMagicAt) != kMagic) {
        mutex_->release();
        close();
        return false;
    }
    // Must be set before the drain below, because take() filters by it. The mutex is released
    // first because take() locks for itself.
    id_ = id;
    mutex_->release();
    while (take()) {
    }
    return true;
}

void ChildPool::close() {
    mapping_.reset();
    event_.reset();
    mutex_.reset();
}

bool ChildPool::send(const std::string& text, uint16_t dest) {
    if (!is_open() || !lock(1000)) return false;
    uint16_t free_slot = kSlots;
    for (uint16_t i = 0; i < kSlots && free_slot == kSlots; ++i)
        if (u32(slot_at(i) + kInUse) == 0) free_slot = i;
    if (free_slot == kSlots) {
        mutex_->release();
        return false;
    }
    const std::size_t s = slot_at(free_slot);
    // Clearing the field and copying at most 255 bytes leaves a terminating zero.
    std::memset(at(s), 0, kTextBytes);
    std::memcpy(at(s), text.data(), std::min(text.size(), kTextBytes - 1));
    put16(s + kDest, dest);
    put32(s + kInUse, 1);
    put16(s + kSelf, free_slot);
    // A link to itself marks an end of the list. With slot 0 queued alone, a send into slot 1 sets
    // its prev to 0, slot 0's next to 1, last to 1 and count to 2.
    put16(s + kNext, free_slot);
    if (u16(kCount) == 0) {
        put16(s + kPrev, free_slot);
        put16(kFirst, free_slot);
    } else {
        const uint16_t last = u16(kLast);
        put16(s + kPrev, last);
        put16(slot_at(last) + kNext, free_slot);
    }
    put16(kLast, free_slot);
    put16(kCount, uint16_t(u16(kCount) + 1));
    mutex_->release();
    event_->set();
    return true;
}

// The caller must hold the mutex. From the list 3, 7, 9: removing 7 links 3 and 9 to each other,
// removing 3 makes 7 the first with prev 7, and removing 9 makes 7 the last with next 7. Neighbour
// indices of 200 or more are not followed.
void ChildPool::unlink(uint16_t i) {
    const std::size_t s = slot_at(i);
    const uint16_t next = u16(s + kNext), prev = u16(s + kPrev);
    if (u16(kFirst) == i) {
        put16(kFirst, next);
        if (next < kSlots) put16(slot_at(next) + kPrev, next);
    } else if (next < kSlots) {
        put16(slot_at(next) + kPrev, prev);
    }
    if (u16(kLast) == i) {
        put16(kLast, prev);
        if (prev < kSlots) put16(slot_at(prev) + kNext, prev);
    } else if (prev < kSlots) {
        put16(slot_at(prev) + kNext, next);
    }
    put32(s + kInUse, 0);
    const uint16_t count = u16(kCount);
    put16(kCount, count > 0 ? uint16_t(count - 1) : 0);
    if (u16(kCount) == 0) {
        put16(kFirst, 0);
        put16(kLast, 0);
        event_->reset();
    }
}

std::optional<std::string> ChildPool::take() {
    // A busy mutex gives the same empty result as no message.
    if (!is_open() || !lock(100)) return std::nullopt;
    std::optional<std::string> out;
    uint16_t i = u16(kFirst);
    // Bounded by the slot count, so a broken list cannot hold the engine.
    for (int walked = 0; walked < kSlots && i < kSlots; ++walked) {
        const std::size_t s = slot_at(i);
        // Also ends the walk on an empty pool, where first is 0 and slot 0 is not in use.
        if (u32(s + kInUse) != 1) break;
        if (u16(s + kDest) == id_) {
            const char* text = reinterpret_cast<const char*>(at(s));
            // Copied while the mutex is held, as a sender may reuse the slot once it is free.
            // strnlen copes with a text that fills all 256 bytes.
            out = std::string(text, strnlen(text, kTextBytes));
            unlink(i);
            break;
        }
        if (i == u16(kLast)) break;
        i = u16(s + kNext);
    }
    mutex_->release();
    return out;
}

} // namespace spoolengine
