#include "KxCommsLink.h"

#include "KxLibrary.h"

namespace KxCommsPoolNS {

KxErrors::KxErrorT OpenEventAndPool(Link& link, LinkState& state, bool& joined) {
    joined = false;
    link.event = plat::NamedEvent::create(kEventName, true, false);
    if (!link.event) {
        state.StoreLastError();
        return KxErrors::e_ResourceAllocationFailed;
    }
    std::shared_ptr<plat::NamedMapping> mapping =
        plat::NamedMapping::create(kMappingName, sizeof(PoolT));
    state.StoreLastError();
    if (!mapping || mapping->size() < sizeof(PoolT)) return KxErrors::KxErrorT(2012);
    link.mapping = mapping;
    if (!mapping->existed()) {
        Initialise(*link.pool());
        return KxErrors::e_NoError;
    }
    if (link.pool()->magic != kMagic) return KxErrors::e_BadMagicNumber;
    joined = true;
    return KxErrors::e_NoError;
}

RepairT CheckAbandoned(const Link& link, uint32_t waitResult) {
    RepairT result;
    PoolT* pool = link.pool();
    if (!pool || !Abandoned(waitResult)) return result;
    // Mend: a holder that died half-way through a fetch or a send leaves the
    // pool half-changed (a list head on a freed slot, a count one too high, a
    // slot in use that no link reaches). Used as it was left, every message
    // behind the break is lost with its slot for the life of the pool, and
    // the count and the event no longer tell whether messages wait. The next
    // holder lists every slot in use again in the order its links give and
    // makes the count and the event agree with it.
    result.count = pool->nMessages;
    result.first = pool->start_of_list;
    result.last = pool->end_of_list;
    result.repaired = Repair(*pool);
    if (link.event) {
        if (pool->nMessages > 0)
            link.event->set();
        else
            link.event->reset();
    }
    return result;
}

namespace {

std::atomic<uint32_t> g_pause_ms{100};
std::atomic<uint64_t> g_pauses{0};

} // namespace

void SetPauseMs(uint32_t ms) {
    g_pause_ms.store(ms);
}

uint32_t PauseMs() {
    return g_pause_ms.load();
}

void Pause(uint32_t ms) {
    g_pauses.fetch_add(1);
    plat::sleep_ms(ms);
}

uint64_t PauseCount() {
    return g_pauses.load();
}

} // namespace KxCommsPoolNS
