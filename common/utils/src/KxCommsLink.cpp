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

namespace {

std::atomic<uint32_t> g_pause_ms{100};
std::atomic<uint64_t> g_pauses{0};

} // namespace

void CheckPool(const Link& link, bool abandoned) {
    PoolT* pool = link.pool();
    if (!pool) return;
    // The cheap test every holder makes: an empty pool has both indexes at 0,
    // and any other list starts at a slot in use.
    const bool emptyForm =
        pool->nMessages == 0 && pool->start_of_list == 0 && pool->end_of_list == 0;
    if (!abandoned && !(HeadFree(*pool) && !emptyForm)) return;
    const unsigned count = pool->nMessages, first = pool->start_of_list, last = pool->end_of_list;
    const bool repaired = Repair(*pool);
    if (repaired)
        KxDBprintf(1, 1,
                   "Message pool repaired (%s): %u messages, first %u, last %u (were %u, %u, "
                   "%u)\r\n",
                   abandoned ? "its last holder died" : "its list started at a free slot",
                   pool->nMessages, pool->start_of_list, pool->end_of_list, count, first, last);
    if (!link.event || !(abandoned || repaired)) return;
    if (pool->nMessages > 0)
        link.event->set();
    else
        link.event->reset();
}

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
