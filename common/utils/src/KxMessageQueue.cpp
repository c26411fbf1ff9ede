// The message queue functions. Every pool access happens with the named
// mutex held; the event is set by every send and reset when a fetch empties
// the pool (see KxCommsPool.h for the layout and the list walks). Every take
// of the mutex is followed by TakenFrom, so a pool left half-changed by a
// holder that died is repaired before it is used.
#include "KxMessageQueue.h"

#include <cstring>

#include "KxCommsLink.h"
#include "KxLibrary.h"

using KxErrors::KxErrorT;
using namespace KxCommsPoolNS;

namespace {

constexpr uint32_t kOpenWaitMs = 20000;
constexpr KxErrorT kAborted = KxErrors::KxErrorT(2014);
constexpr uint32_t kCloseWaitMs = 2000;
constexpr uint32_t kPendingWaitMs = 5000;
constexpr const char* kEol = "\r\n";

LinkState& State() {
    static auto* s = new LinkState; // threads may still use it while statics go
    return *s;
}

// The mutex was just taken with wait result `r`: when its holder died, the
// pool is checked and repaired (CheckAbandoned) before it is used.
void TakenFrom(const Link& link, uint32_t r) {
    const RepairT repair = CheckAbandoned(link, r);
    if (!repair.repaired) return;
    const PoolT* pool = link.pool();
    KxDBprintf(1, 1,
               "Message pool repaired after its holder died: %u messages, first %u, last %u "
               "(were %u, %u, %u)%s",
               static_cast<unsigned>(pool->nMessages), static_cast<unsigned>(pool->start_of_list),
               static_cast<unsigned>(pool->end_of_list), repair.count, repair.first, repair.last,
               kEol);
}

// Takes the oldest message for the link's id (dropping those addressed to
// 0 on the way). Mutex held. 1 when a message came.
int VdFetchMsg(const Link& link, char* buffer, std::size_t size) {
    PoolT* pool = link.pool();
    bool emptied = false;
    const int i = FindFor(*pool, link.id, true, emptied);
    if (i >= 0) emptied = Take(*pool, i, buffer, size);
    if (emptied) link.event->reset();
    return i >= 0 ? 1 : 0;
}

void VdPurgePool(const Link& link) {
    if (!link.pool()) {
        KxDBprintf(1, 1, "No Pool to purged messages from!!%s", kEol);
        return;
    }
    KxDBprintf(5, 1, "Purging messages for destination ID %d%s", link.id, kEol);
    TakenFrom(link, plat::wait(*link.mutex, plat::kInfinite));
    char text[kTextSize];
    int count = 0;
    for (unsigned n = 0; n < kSlots && VdFetchMsg(link, text, sizeof text); ++n) {
        KxDBprintf(5, 1, "Message = <%s>%s", text, kEol);
        ++count;
    }
    link.mutex->release();
    KxDBprintf(5, 1, "Purged %d messages for destination ID %d%s", count, link.id, kEol);
}

void VdDumpMessage(const SlotT& slot) {
    char text[kTextSize];
    std::memcpy(text, slot.text, kTextSize);
    text[kTextSize - 1] = 0;
    KxDBprintf(5, 1, "DestID=%d, Taken=%d, Msg=<%s>%s", slot.destId, slot.inUse, text, kEol);
}

void VdDumpPool(const Link& link) {
    PoolT* pool = link.pool();
    if (!pool) {
        KxDBprintf(1, 1, "No Pool to dump messages from!!%s", kEol);
        return;
    }
    KxDBprintf(5, 1, "Dumping messages%s", kEol);
    TakenFrom(link, plat::wait(*link.mutex, plat::kInfinite));
    KxDBprintf(5, 1, "pChan->nMessages:     %d%s", pool->nMessages, kEol);
    KxDBprintf(5, 1, "pChan->start_of_list: %d%s", pool->start_of_list, kEol);
    KxDBprintf(5, 1, "pChan->end_of_list:   %d%s", pool->end_of_list, kEol);
    KxDBprintf(5, 1, "===========================%s", kEol);
    ForEachListed(*pool, VdDumpMessage);
    const int count = pool->nMessages;
    link.mutex->release();
    KxDBprintf(5, 1, "Dumped %d messages%s", count, kEol);
}

// The common start of a receive: an id, a buffer (made the empty text) and
// an open pool.
KxErrorT StartReceive(LinkState& state, const Link& link, char* buffer, int size) {
    if (link.id == 0) return kAborted;
    // Mend: a null buffer, or one without room for the terminating zero,
    // gives 124; the empty text was written into it regardless.
    if (!buffer || size < 1) return KxErrors::e_BufferTooSmall;
    buffer[0] = 0;
    return link.pool() ? KxErrors::e_NoError : ClosedPool(state);
}

// Closes the link's objects; the id stays.
void CloseLink(Link& link) {
    if (link.id == 0) return;
    if (!link.mutex) ClosedPool(State()); // closed before: the wait finds no handle
    const uint32_t r = link.mutex ? plat::wait(*link.mutex, kCloseWaitMs) : plat::kWaitFailed;
    if (Acquired(r)) {
        TakenFrom(link, r);
        VdPurgePool(link);
        link.mutex->release();
    }
    VdDumpPool(link);
    link.mapping.reset();
    link.mutex.reset();
    link.event.reset();
    State().Set(link);
}

} // namespace

KxErrorT VdOpenComms(int commsId) {
    LinkState& state = State();
    Link link;
    link.id = static_cast<uint16_t>(commsId);
    state.Replace(link);
    if (link.id == 0) return KxErrors::e_NoError;

    link.mutex = plat::NamedMutex::create(kMutexName, false);
    if (!link.mutex) {
        state.StoreLastError();
        return KxErrors::e_ResourceAllocationFailed;
    }
    state.Set(link);
    const uint32_t r = plat::wait(*link.mutex, kOpenWaitMs);
    if (!Acquired(r)) {
        state.StoreLastError();
        return r == plat::kWaitTimeout ? KxErrors::e_CommandTimedOut : kAborted;
    }

    bool joined = false;
    const KxErrorT opened = OpenEventAndPool(link, state, joined);
    if (opened == KxErrors::e_BadMagicNumber) {
        // Not our pool: read nothing more of it and hold nothing open.
        link.mutex->release();
        link.mapping.reset();
        link.event.reset();
        link.mutex.reset();
        state.Set(link);
        return opened;
    }
    if (opened != KxErrors::e_NoError) {
        link.mutex->release();
        CloseLink(link);
        return opened;
    }
    TakenFrom(link, r);
    if (joined) VdPurgePool(link);
    state.Set(link);
    link.mutex->release();
    return KxErrors::e_NoError;
}

KxErrorT VdSendMessage(const char* text, uint32_t timeoutMs, uint32_t destId) {
    LinkState& state = State();
    const Link link = state.Get();
    const uint16_t dest = static_cast<uint16_t>(destId);
    if (link.id == 0 || dest == 0) return KxErrors::e_NoError;
    KxDBprintf(5, 1, "VdSendMessage: SrcID = %d, DestID = %d, Message = <%s>%s", link.id, dest,
               text ? text : "", kEol);
    if (!link.pool()) return ClosedPool(state);

    Remaining time(timeoutMs);
    for (;;) {
        const uint32_t start = plat::tick_count();
        const uint32_t r = plat::wait(*link.mutex, time.Left());
        state.StoreLastError();
        time.AfterWait(start);
        if (!Acquired(r)) return r == plat::kWaitTimeout ? KxErrors::e_CommandTimedOut : kAborted;
        TakenFrom(link, r);
        const int slot = FindFreeSlot(*link.pool());
        if (slot >= 0) {
            Append(*link.pool(), slot, text, dest);
            link.mutex->release();
            link.event->set();
            return KxErrors::e_NoError;
        }
        link.mutex->release();
        if (time.None()) return KxErrors::e_CommandTimedOut;
        time.Pause();
    }
}

KxErrorT VdReceiveMessage(char* buffer, int size, uint32_t timeoutMs) {
    LinkState& state = State();
    const Link link = state.Get();
    if (const KxErrorT r = StartReceive(state, link, buffer, size)) return r;

    Remaining time(timeoutMs);
    for (;;) {
        const uint32_t start = plat::tick_count();
        const uint32_t r =
            plat::wait_multiple({link.event.get(), link.mutex.get()}, true, time.Left());
        state.StoreLastError();
        time.AfterWait(start);
        if (!Acquired(r)) return r == plat::kWaitTimeout ? KxErrors::e_CommandTimedOut : kAborted;
        TakenFrom(link, r);
        const int got = VdFetchMsg(link, buffer, static_cast<std::size_t>(size));
        link.mutex->release();
        if (got) return KxErrors::e_NoError;
        if (time.None()) return KxErrors::e_CommandTimedOut;
        time.Pause();
    }
}

KxErrorT VdReceiveMultipleMessages(char* buffer, int size, uint32_t timeoutMs) {
    LinkState& state = State();
    const Link link = state.Get();
    if (const KxErrorT r = StartReceive(state, link, buffer, size)) return r;

    const std::size_t capacity = static_cast<std::size_t>(size);
    Remaining time(timeoutMs);
    for (bool first = true;; first = false) {
        uint32_t start = plat::tick_count();
        uint32_t r = plat::wait(*link.event, time.Left());
        state.StoreLastError();
        time.AfterWait(start);
        if (r == plat::kWaitTimeout) return KxErrors::e_NoError;
        if (!Acquired(r)) return kAborted;
        start = plat::tick_count();
        r = plat::wait(*link.mutex, time.Left());
        state.StoreLastError();
        time.AfterWait(start);
        if (r == plat::kWaitTimeout)
            return first ? KxErrors::e_CommandTimedOut : KxErrors::e_NoError;
        if (!Acquired(r)) return kAborted;
        TakenFrom(link, r);

        PoolT* pool = link.pool();
        std::size_t used = 0;
        int taken = 0;
        for (unsigned n = 0; n < kSlots; ++n) {
            bool emptied = false;
            const int i = FindFor(*pool, link.id, true, emptied);
            if (emptied) link.event->reset();
            if (i < 0) break;
            const std::size_t len = strnlen(pool->slots[i].text, kTextSize - 1);
            // Mend: a text that does not fit the space left stays in the pool
            // for the next receive, instead of being cut and its slot freed
            // (its end lost); room is kept for its zero and the empty text
            // that ends the list. A first message that can never fit is
            // taken cut short.
            if (used + len + 2 > capacity && taken > 0) break;
            const std::size_t room = capacity - used >= 2 ? capacity - used - 1 : 1;
            if (Take(*pool, i, buffer + used, room)) link.event->reset();
            used += strlen(buffer + used) + 1;
            ++taken;
            if (used >= capacity) break;
        }
        if (used < capacity) buffer[used] = 0;
        link.mutex->release();
        if (taken > 0 || time.None()) return KxErrors::e_NoError;
        time.Pause();
    }
}

int VdHavePendingMessage(VdPendingPredicateT predicate, int userValue) {
    LinkState& state = State();
    const Link link = state.Get();
    if (link.id == 0) return 0;
    if (!link.pool()) {
        ClosedPool(state);
        return 0;
    }
    // Mend: no predicate, nothing to test (a null one was called).
    if (!predicate) return 0;
    const uint32_t r = plat::wait(*link.mutex, kPendingWaitMs);
    if (!Acquired(r)) return 0;
    TakenFrom(link, r);
    // Mend: the copy ends in three zero bytes, so that a predicate that
    // parses a wide-marked text up to a zero pair stays inside it.
    char text[kTextSize + 2] = {};
    const bool found = AnyListed(*link.pool(), [&](const SlotT& slot) {
        if (slot.destId != link.id) return false;
        std::memcpy(text, slot.text, kTextSize);
        text[kTextSize - 1] = 0;
        return predicate(text, userValue) != 0;
    });
    link.mutex->release();
    return found ? 1 : 0;
}

int VdIsOverloaded() {
    const Link link = State().Get();
    return link.pool() && SnapshotCount(*link.pool()) >= kOverloaded ? 1 : 0;
}

void VdCloseComms() {
    Link link = State().Get();
    CloseLink(link);
}

int VdGetCommsOSError() {
    return State().OsError();
}
