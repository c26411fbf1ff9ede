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
