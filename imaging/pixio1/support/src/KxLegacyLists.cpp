// The list operations of the legacy libraries' generation: the support
// library's operations, with 20 where that library has codes of its own.
#include "KxLegacy.h"

namespace kxlegacy {
using kxsup::Kx_LISTHDR;
namespace {
constexpr int32_t kBadArgument = 20;
}

int32_t KxAddSubList(Kx_LISTHDR** ppList, Kx_LISTHDR* sublist) {
    if (!sublist || !ppList) return kBadArgument;
    return kxsup::KxAddSubList(ppList, sublist);
}

int32_t KxListMakeCircular(Kx_LISTHDR* element) {
    if (!element) return kBadArgument;
    return kxsup::KxListMakeCircular(element) == 0 ? 0 : kBadArgument;
}

int32_t KxListMakeNormal(Kx_LISTHDR* element) {
    if (!element) return kBadArgument;
    return kxsup::KxListMakeNormal(element) == 0 ? 0 : kBadArgument;
}

int32_t KxInsertIntoList(Kx_LISTHDR* element, Kx_LISTHDR* list) {
    if (!element || !list) return kBadArgument;
    // The whole list goes in, from its head, whichever element names it.
    return kxsup::KxInsertIntoList(element, kxsup::KxGetListHead(list)) == 0 ? 0 : kBadArgument;
}

int32_t KxListSubstitute(Kx_LISTHDR** ppList, Kx_LISTHDR* pNew) {
    if (!ppList || !*ppList || !pNew) return kBadArgument;
    return kxsup::KxListSubstitute(ppList, pNew);
}

int32_t KxDestroyList(Kx_LISTHDR** ppList, kxsup::KxListFreeFn freeFn, uintptr_t user) {
    if (!ppList) return kBadArgument;
    return kxsup::KxDestroyList(ppList, freeFn, user);
}

int32_t KxDeleteFromList(Kx_LISTHDR** ppList, kxsup::KxListFreeFn freeFn, uintptr_t user) {
    if (!ppList || !*ppList) return kBadArgument;
    return kxsup::KxDeleteFromList(ppList, freeFn, user);
}

} // namespace kxlegacy
