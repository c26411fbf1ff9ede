#include "KxCommsLink.h"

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

} // namespace KxCommsPoolNS
