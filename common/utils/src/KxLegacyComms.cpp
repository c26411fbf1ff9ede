// The older generation of the queue functions, on the same pool and named
// objects as KxMessageQueue.cpp. Its receive polls: 100 ms for the event,
// 100 ms for the mutex, a 100 ms sleep after each look (a successful one
// too, and a mutex wait that timed out); it gives 2013 when its steps run
// out or a mutex wait times out. Its
// fetch leaves messages for other ids, 0 included, where they are.
// A mutex left abandoned by a holder that died counts as acquired; each take
// of the mutex is followed by the same check of the pool as in the newer
// functions (TakenFrom, CheckAbandoned), so both repair a pool alike.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KxCommsLink.h"
#include "KxLibrary.h"
#include "KxMessageQueue.h"

using KxErrors::KxErrorT;
using namespace KxCommsPoolNS;

namespace {

constexpr uint32_t kOpenWaitMs = 20000;
constexpr uint32_t kStepMs = 100;
constexpr int kSendAttempts = 21;
constexpr const char* kEol = "\r\n";
constexpr KxErrorT kAborted = KxErrors::KxErrorT(2014);

// The queue's own trace lines (purges, the pool dump at close, each send),
// written at level 1 through the program's own debug print unless switched
// off. A program that never starts its debug print (the reference child
// processes) writes them nowhere; one that starts it finds them in its log.
// PlaterunW switches them off: its log carries none of the queue's lines.
std::atomic<bool> g_trace{true};
std::atomic<KxLegacyCommsNS::VdTraceSinkT> g_sink{nullptr};

__attribute__((format(printf, 1, 2))) void LegacyTraceLine(const char* format, ...) {
    char line[2052];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (const KxLegacyCommsNS::VdTraceSinkT sink = g_sink.load())
        sink(line);
    else
        KxDBprintf(1, 1, "%s", line);
}

#define LEGACY_TRACE(...)                                                                          \
    do {                                                                                           \
        if (g_trace.load(std::memory_order_relaxed)) LegacyTraceLine(__VA_ARGS__);                 \
    } while (0)

LinkState& State() {
    static auto* s = new LinkState;
    return *s;
}

// The mutex was just taken with wait result `r`: when its holder died, the
// pool is checked and repaired (CheckAbandoned) before it is used. The
// repair is logged with the queue's own trace lines.
void TakenFrom(const Link& link, uint32_t r) {
    const RepairT repair = CheckAbandoned(link, r);
    if (!repair.repaired) return;
    const PoolT* pool = link.pool();
    LEGACY_TRACE("Message pool repaired after its holder died: %u messages, first %u, last %u "
                 "(were %u, %u, %u)%s",
                 static_cast<unsigned>(pool->nMessages), static_cast<unsigned>(pool->start_of_list),
                 static_cast<unsigned>(pool->end_of_list), repair.count, repair.first, repair.last,
                 kEol);
}

int VdFetchMsg(const Link& link, char* buffer, std::size_t size) {
    PoolT* pool = link.pool();
    bool emptied = false;
    const int i = FindFor(*pool, link.id, false, emptied);
    if (i < 0) return 0;
    if (Take(*pool, i, buffer, size)) link.event->reset();
    return 1;
}

// Mutex held.
void PurgeOwn(const Link& link) {
    LEGACY_TRACE("Purging messages for destination ID %d%s", link.id, kEol);
    char text[kTextSize];
    int count = 0;
    for (unsigned n = 0; n < kSlots && VdFetchMsg(link, text, sizeof text); ++n) {
        LEGACY_TRACE("Message = <%s>%s", text, kEol);
        ++count;
    }
    LEGACY_TRACE("Purged %d messages for destination ID %d%s", count, link.id, kEol);
}

void DumpPool(const Link& link) {
    // With the trace off the lines go nowhere, but the close still takes the
    // mutex without a time limit for the walk.
    PoolT* pool = link.pool();
    if (!pool) {
        LEGACY_TRACE("No Pool to dump messages from!!%s", kEol);
        return;
    }
    LEGACY_TRACE("Dumping messages%s", kEol);
    TakenFrom(link, plat::wait(*link.mutex, plat::kInfinite));
    LEGACY_TRACE("pChan->nMessages:     %d%s", pool->nMessages, kEol);
    LEGACY_TRACE("pChan->start_of_list: %d%s", pool->start_of_list, kEol);
    LEGACY_TRACE("pChan->end_of_list:   %d%s", pool->end_of_list, kEol);
    LEGACY_TRACE("===========================%s", kEol);
    ForEachListed(*pool, [](const SlotT& slot) {
        char text[kTextSize];
        std::memcpy(text, slot.text, kTextSize);
        text[kTextSize - 1] = 0;
        LEGACY_TRACE("DestID=%d, Taken=%d, Msg=<%s>%s", slot.destId, slot.inUse, text, kEol);
    });
    const int count = pool->nMessages;
    link.mutex->release();
    LEGACY_TRACE("Dumped %d messages%s", count, kEol);
}

void CloseAll(Link& link) {
    DumpPool(link);
    link.mapping.reset();
    link.mutex.reset();
    link.event.reset();
    State().Set(link);
}

// A failed open closes what it opened. A mutex it holds is released first:
// a handle closed while its mutex is owned would keep every other process
// out until this thread ends.
KxErrorT FailOpen(Link& link, bool holding, KxErrorT code) {
    if (holding) link.mutex->release();
    CloseAll(link);
    return code;
}

} // namespace

namespace KxLegacyCommsNS {

bool VdSetTrace(bool on) {
    return g_trace.exchange(on);
}

VdTraceSinkT VdSetTraceSink(VdTraceSinkT sink) {
    return g_sink.exchange(sink);
}

namespace {

// The open, with the result of a wait for the mutex that the caller made
// itself and still holds (kWaitObject0 when it holds none).
KxErrorT Open(int commsId, uint32_t heldWait) {
    LinkState& state = State();
    Link link;
    link.id = static_cast<uint16_t>(commsId);
    state.Replace(link);

    link.mutex = plat::NamedMutex::create(kMutexName, false);
    if (!link.mutex) {
        state.StoreLastError();
        return FailOpen(link, false, KxErrors::e_ResourceAllocationFailed);
    }
    const uint32_t r = plat::wait(*link.mutex, kOpenWaitMs);
    if (!Acquired(r)) {
        state.StoreLastError();
        return FailOpen(link, false,
                        r == plat::kWaitTimeout ? KxErrors::e_CommandTimedOut : kAborted);
    }
    bool joined = false;
    if (const KxErrorT r = OpenEventAndPool(link, state, joined)) {
        // Mend: a mapping under the queue's name that is not our pool is
        // let go before the close. The close's dump takes the mutex, and a
        // take from a dead holder repairs the pool: it would write our
        // links and count into memory laid out otherwise.
        if (r == KxErrors::e_BadMagicNumber) link.mapping.reset();
        return FailOpen(link, true, r);
    }
    // A caller that holds the mutex already took it from a dead holder, if
    // anyone did: this wait was only a second take of its own.
    TakenFrom(link, Abandoned(heldWait) ? heldWait : r);
    if (joined) PurgeOwn(link);
    state.Set(link);
    link.mutex->release();
    return KxErrors::e_NoError;
}

} // namespace

KxErrorT VdOpenComms(int commsId) {
    return Open(commsId, plat::kWaitObject0);
}

KxErrorT VdOpenCommsHolding(int commsId, uint32_t heldWait) {
    return Open(commsId, heldWait);
}

KxErrorT VdSendMessage(const char* text, uint32_t timeoutMs, uint32_t destId) {
    LinkState& state = State();
    const Link link = state.Get();
    const uint16_t dest = static_cast<uint16_t>(destId);
    LEGACY_TRACE("VdSendMessage: SrcID = %d, DestID = %d, Message = <%s>%s", link.id, dest,
                 text ? text : "", kEol);
    if (!link.pool()) return ClosedPool(state);
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        const uint32_t r = plat::wait(*link.mutex, timeoutMs);
        if (!Acquired(r)) {
            state.StoreLastError(); // recorded at a failing step only
            return r == plat::kWaitTimeout ? KxErrors::e_CommandTimedOut : kAborted;
        }
        TakenFrom(link, r);
        const int slot = FindFreeSlot(*link.pool());
        if (slot >= 0) {
            Append(*link.pool(), slot, text, dest);
            link.mutex->release();
            link.event->set();
            return KxErrors::e_NoError;
        }
        link.mutex->release();
        // A full pool: with no time-out the answer is 2013 at once; other
        // time-outs pause and try again, 21 tries in all, with no pause
        // after the last one.
        if (timeoutMs == 0 || attempt + 1 == kSendAttempts) break;
        Pause(PauseMs());
    }
    return KxErrors::e_CommandTimedOut;
}

KxErrorT VdReceiveMessage(char* buffer, int size, uint32_t timeoutMs) {
    LinkState& state = State();
    const Link link = state.Get();
    // Mend: a null buffer, or one without room for the terminating zero,
    // gives 124; the empty text was written into it regardless.
    if (!buffer || size < 1) return KxErrors::e_BufferTooSmall;
    buffer[0] = 0;
    if (!link.pool()) return ClosedPool(state);
    // Time is counted in steps of 100 ms; 0xFFFFFFFF has no limit.
    const uint64_t limit = timeoutMs == plat::kInfinite ? UINT64_MAX : timeoutMs;
    uint64_t t = 0;
    while (t <= limit) {
        uint32_t r = plat::wait(*link.event, kStepMs);
        if (r == plat::kWaitFailed) {
            state.StoreLastError();
            return kAborted;
        }
        if (r == plat::kWaitObject0) {
            // The event stays set while any process's message lies in the
            // pool: look again under the mutex, step by step, until a
            // message for this process comes or the time runs out.
            while (t <= limit) {
                r = plat::wait(*link.mutex, kStepMs);
                if (r == plat::kWaitTimeout) {
                    // A mutex busy for a whole step: the usual pause, then 2013.
                    state.StoreLastError();
                    Pause(PauseMs());
                    return KxErrors::e_CommandTimedOut;
                }
                if (!Acquired(r)) {
                    state.StoreLastError();
                    return kAborted;
                }
                TakenFrom(link, r);
                const int got = VdFetchMsg(link, buffer, static_cast<std::size_t>(size));
                link.mutex->release();
                // The sleep follows every look, a successful one too.
                Pause(PauseMs());
                if (got) return KxErrors::e_NoError;
                t += kStepMs;
            }
        }
        state.StoreLastError();
        Pause(PauseMs());
        t += kStepMs;
    }
    return KxErrors::e_CommandTimedOut;
}

void VdCloseComms() {
    Link link = State().Get();
    CloseAll(link);
}

int VdGetCommsOSError() {
    return State().OsError();
}

} // namespace KxLegacyCommsNS
