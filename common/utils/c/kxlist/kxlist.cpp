/*
 * Links, splices, sorts and releases doubly linked lists whose header sits in the caller's
 * elements. A list is either plain, with null at both ends, or a ring, and most operations serve
 * both through KxGetListHead and KxGetListTail, which take the element given as the head of a ring
 * and its predecessor as the tail. Nothing is allocated here; elements are released only by the
 * callback passed to the delete calls. The links carry no lock, so callers must keep other threads
 * away from a list while it is changed.
 */
#include "kxlist.h"

#include <atomic>

#include "KxErrors.h"
#include "KxInternal.h"

namespace kxsup {
namespace {

constexpr int32_t kNullObject = 2100;
constexpr int32_t kAddToEmptyList = 2119;
constexpr int32_t kCannotMakeCircular = 2120;
constexpr int32_t kCannotMakeNormal = 2121;
constexpr int32_t kUnknownError = 20;

std::atomic<bool> g_append_driver_form{false};

// The null test comes first because the size is read through the pointer.
bool HeaderOk(const Kx_LISTHDR* e) {
    return KX_REQUIRE(e != nullptr) && KX_REQUIRE(e->HdrSize == kKxListHdrSize);
}

// Swaps `e` with its next neighbour.
void SwapWithNext(Kx_LISTHDR* e) {
    // Needs a next neighbour, which the loop in KxListSort checks. With a, e, n, b the result is
    // a, n, e, b; the link from n to b must be read before n is pointed back at e.
    Kx_LISTHDR* n = e->pNext;
    if (e->pPrev) e->pPrev->pNext = n;
    n->pPrev = e->pPrev;
    e->pPrev = n;
    e->pNext = n->pNext;
    if (n->pNext) n->pNext->pPrev = e;
    n->pNext = e;
}

} // namespace

bool IsKxList(const Kx_LISTHDR* element) {
    return element != nullptr && element->magic == kKxListMagic;
}

int32_t KxSetList(Kx_LISTHDR** ppList, Kx_LISTHDR* element) {
    if (!KX_REQUIRE(ppList != nullptr)) return kNullObject;
    if (element) {
        // Clearing both links cuts the element off from a chain it belonged to; KxAddSubList keeps
        // the chain. A null element empties the list without releasing anything.
        element->pNext = nullptr;
        element->pPrev = nullptr;
    }
    *ppList = element;
    return 0;
}

int32_t KxAddListElement(Kx_LISTHDR** ppList, Kx_LISTHDR* element) {
    if (!KX_REQUIRE(ppList != nullptr)) return kNullObject;
    // Only the first element passes through KxSetList and loses its links; on a list that has
    // elements the whole chain around the new one is appended.
    if (*ppList == nullptr) return KxSetList(ppList, element);
    return KxAppendList(*ppList, element);
}

int32_t KxAddSubList(Kx_LISTHDR** ppList, Kx_LISTHDR* element) {
    if (!element || !KX_REQUIRE(ppList != nullptr)) return kNullObject;
    if (*ppList == nullptr) {
        *ppList = element;
        return 0;
    }
    return KxAppendList(*ppList, element);
}

void KxAppendListSetDriverForm(bool on) {
    g_append_driver_form.store(on);
}

int32_t KxAppendList(Kx_LISTHDR* pList, Kx_LISTHDR* element) {
    // Read once, so that the check made and the error code returned belong to the same form even
    // if the switch changes meanwhile. The driver form skips the header size check and reports 20
    // instead of 2119.
    const bool driver = g_append_driver_form.load();
    if (driver ? !KX_REQUIRE(element != nullptr) : !HeaderOk(element)) return kNullObject;
    Kx_LISTHDR* tail = KxGetListTail(pList);
    if (!tail) {
        KxDBprintf(0, 2, "KxAppendList ERROR: Appending to non-existent list\r\n");
        return driver ? kUnknownError : kAddToEmptyList;
    }
    Kx_LISTHDR* first = KxGetListHead(element);
    Kx_LISTHDR* last = KxGetListTail(element);
    // In a plain list this is null. In a ring it is pList itself, so the run goes in just before
    // pList: ring a, b, c given a, with x, becomes a, b, c, x and back to a.
    last->pNext = tail->pNext;
    if (last->pNext) last->pNext->pPrev = last;
    tail->pNext = first;
    // Tested before the next assignment, which would set this link on an element that heads its
    // run and make the warning appear each time.
    if (element->pPrev)
        KxDBprintf(0, 2, "KxAppendList WARNING: appending list element @%p with pPrev = %p\r\n",
                   static_cast<void*>(element), static_cast<void*>(element->pPrev));
    first->pPrev = tail;
    return 0;
}

int32_t KxPrependList(Kx_LISTHDR* pList, Kx_LISTHDR* element) {
    if (!HeaderOk(element)) return kNullObject;
    Kx_LISTHDR* head = KxGetListHead(pList);
    if (!head) {
        KxDBprintf(0, 2, "KxPrependList ERROR: Prepending to non-existent list\r\n");
        return kAddToEmptyList;
    }
    Kx_LISTHDR* first = KxGetListHead(element);
    Kx_LISTHDR* last = KxGetListTail(element);
    // The mirror of the append: for a ring the old predecessor of head now leads to the new run,
    // for a plain list this is null.
    first->pPrev = head->pPrev;
    if (first->pPrev) first->pPrev->pNext = first;
    head->pPrev = last;
    if (element->pNext)
        KxDBprintf(0, 2, "KxPrependList WARNING: prepending list element @%p with pNext = %p\r\n",
                   static_cast<void*>(element), static_cast<void*>(element->pNext));
    last->pNext = head;
    return 0;
}

int32_t KxInsertIntoList(Kx_LISTHDR* pList, Kx_LISTHDR* pNew) {
    if (!pList || !pNew) return kNullObject;
    if (!HeaderOk(pNew)) return kNullObject;
    // Kept because the next line overwrites it. A chain hanging behind pNew goes in whole: a, d
    // with b, c inserted after a gives a, b, c, d.
    Kx_LISTHDR* oldNext = pList->pNext;
    pList->pNext = pNew;
    Kx_LISTHDR* last = KxGetListTail(pNew);
    if (oldNext) oldNext->pPrev = last;
    last->pNext = oldNext;
    pNew->pPrev = pList;
    return 0;
}

int32_t KxDeleteFromList(Kx_LISTHDR** ppList, KxListFreeFn freeFn, uintptr_t user) {
    if (!KX_REQUIRE(ppList != nullptr) || !KX_REQUIRE(*ppList != nullptr)) return kNullObject;
    Kx_LISTHDR* e = *ppList;
    // A ring of one is linked to itself, so the steps below would leave *ppList on the removed
    // element.
    const bool onlyInRing = e->pNext == e && e->pPrev == e;
    if (e->pPrev) {
        *ppList = e->pPrev;
        e->pPrev->pNext = e->pNext;
    }
    // The next element wins over the previous one as the new *ppList; the previous remains only
    // when the tail was removed.
    if (e->pNext) {
        *ppList = e->pNext;
        e->pNext->pPrev = e->pPrev;
    }
    if ((!e->pPrev && !e->pNext) || onlyInRing) *ppList = nullptr;
    // The element still holds its old links when the callback gets it. Without a callback it is
    // merely unlinked and remains the caller's.
    return freeFn ? freeFn(e, user) : 0;
}

// The replaced element is not released and keeps its old links. As *ppList is overwritten, the
// caller needs its own pointer to it.
int32_t KxListSubstitute(Kx_LISTHDR** ppList, Kx_LISTHDR* pNew) {
    if (!KX_REQUIRE(ppList != nullptr) || !KX_REQUIRE(*ppList != nullptr) ||
        !KX_REQUIRE(pNew != nullptr))
        return kNullObject;
    Kx_LISTHDR* old = *ppList;
    // The only member of a ring: taking over its links as they are would leave the new
    // element linked to the old one (and the old one pointed back at it), a ring of two
    // holding the replaced element; the new element forms a ring of its own instead.
    if (old->pNext == old) {
        pNew->pNext = pNew;
        pNew->pPrev = pNew;
    } else {
        pNew->pNext = old->pNext;
        pNew->pPrev = old->pPrev;
        if (pNew->pNext) pNew->pNext->pPrev = pNew;
        if (pNew->pPrev) pNew->pPrev->pNext = pNew;
    }
    *ppList = pNew;
    return 0;
}

int32_t KxDestroyList(Kx_LISTHDR** ppList, KxListFreeFn freeFn, uintptr_t user) {
    if (!KX_REQUIRE(ppList != nullptr)) return kNullObject;
    if (*ppList == nullptr) return 0;
    KX_REQUIRE(freeFn != nullptr);
    KX_REQUIRE(*ppList == KxGetListHead(*ppList));
    int32_t result = 0;
    // Elements go from the tail backwards, and the result returned is that of the last callback
    // made, so an earlier failure code is not kept.
    Kx_LISTHDR* e = KxGetListTail(*ppList);
    while (e) {
        KX_REQUIRE(IsKxList(e));
        // Read before the callback, which may free the element.
        Kx_LISTHDR* prev = e->pPrev;
        Kx_LISTHDR* local = e;
        result = KxDeleteFromList(&local, freeFn, user);
        // Null means the last element has gone. In a ring this is what ends the loop, since the
        // saved predecessor is never null there.
        if (!local) break;
        e = prev;
    }
    *ppList = nullptr;
    return result;
}

int32_t KxDeleteSubList(Kx_LISTHDR** ppList, Kx_LISTHDR* first, Kx_LISTHDR* last,
                        KxListFreeFn freeFn, uintptr_t user) {
    if (!ppList || !*ppList || !first || !last) return KxErrors::e_BadCommandLineArguments;
    KX_REQUIRE(freeFn != nullptr);
    KX_REQUIRE(*ppList == KxGetListHead(*ppList));
    // The run must lead from first to last along pNext.
    // Mend: in a ring the walk from first comes round to it again; a last
    // element not met before that is refused (2006) where the walk used to go
    // round for ever.
    for (Kx_LISTHDR* e = first; e != last; e = e->pNext) {
        if (!e->pNext || e->pNext == first) return KxErrors::e_BadCommandLineArguments;
    }
    Kx_LISTHDR* stop = first->pPrev;
    if (last == stop) {
        *ppList = stop;
        return 0;
    }
    // Saved before the run is released, from last back to first. Removing b and c from a, b, c, d
    // leaves *ppList at a; removing a and b leaves it at c.
    Kx_LISTHDR* after = last->pNext;
    int32_t result = 0;
    Kx_LISTHDR* e = last;
    bool emptied = false;
    for (;;) {
        KX_REQUIRE(IsKxList(e));
        Kx_LISTHDR* prev = e->pPrev;
        Kx_LISTHDR* local = e;
        // Noted before the callback may free the element.
        const bool wasFirst = e == first;
        result = KxDeleteFromList(&local, freeFn, user);
        if (!local) emptied = true;
        if (wasFirst || emptied) break;
        e = prev;
    }
    if (emptied)
        *ppList = nullptr;
    else
        *ppList = stop ? stop : after;
    return result;
}

int32_t KxListSort(Kx_LISTHDR** ppList, KxListCompareFn compare, uintptr_t user) {
    if (!KX_REQUIRE(ppList != nullptr) || !*ppList) return 1; // nothing to sort
    if (!KX_REQUIRE(IsKxList(*ppList)) || !KX_REQUIRE(compare != nullptr)) return 1;
    Kx_LISTHDR* start = *ppList;
    // Mend: a ring is opened at the element given, sorted and closed again. Sorted
    // in place with the element given as the end mark, the sort never ended once
    // that element was swapped on: it kept being compared with its next neighbour
    // round the ring and the pass never reached the end mark (a ring of two whose
    // first element sorts after the second swapped the same pair for ever).
    const bool ring = start->pPrev != nullptr && KxGetListHead(start) == start;
    // A plain list is sorted whole even when a middle element is given, and *ppList receives the
    // new head.
    Kx_LISTHDR* first = ring ? start : KxGetListHead(start);
    if (ring) {
        first->pPrev->pNext = nullptr;
        first->pPrev = nullptr;
    }
    bool swapped = true;
    while (swapped) {
        swapped = false;
        Kx_LISTHDR* cur = first;
        while (cur->pNext) {
            // A true result means the pair is out of order. It must be false for equal elements,
            // or they would be swapped for ever. After a swap cur stays and meets its new
            // neighbour: 3, 1, 2 becomes 1, 3, 2 and then 1, 2, 3 in one pass; a second pass
            // without swaps ends the sort.
            if (compare(cur, cur->pNext, user)) {
                Kx_LISTHDR* next = cur->pNext;
                SwapWithNext(cur);
                // No predecessor means the swap reached the front, which also holds for the opened
                // ring.
                if (next->pPrev == nullptr) first = next;
                swapped = true;
            } else {
                cur = cur->pNext;
            }
        }
    }
    if (ring) {
        Kx_LISTHDR* last = KxGetListTail(first);
        last->pNext = first;
        first->pPrev = last;
    }
    *ppList = first;
    return 1;
}

int32_t KxListMakeCircular(Kx_LISTHDR* element) {
    if (!element) return kCannotMakeCircular;
    Kx_LISTHDR* head = KxGetListHead(element);
    Kx_LISTHDR* tail = KxGetListTail(element);
    if (head->pPrev && tail->pNext) return 0;
    // A single element ends up linked to itself, which the delete and substitute calls treat as a
    // ring of one.
    if (!head->pPrev && !tail->pNext) {
        head->pPrev = tail;
        tail->pNext = head;
        return 0;
    }
    KX_REQUIRE(!"half-made ring");
    return kCannotMakeCircular;
}

int32_t KxListMakeNormal(Kx_LISTHDR* element) {
    if (!element) return kCannotMakeNormal;
    Kx_LISTHDR* head = KxGetListHead(element);
    Kx_LISTHDR* tail = KxGetListTail(element);
    if (!head->pPrev && !tail->pNext) return 0;
    if (head->pPrev && tail->pNext) {
        // The ring opens in front of the element given: a, b, c opened at b becomes the plain list
        // b, c, a.
        head->pPrev = nullptr;
        tail->pNext = nullptr;
        return 0;
    }
    KX_REQUIRE(!"half-made ring");
    return kCannotMakeNormal;
}

Kx_LISTHDR* KxGetListHead(Kx_LISTHDR* element) {
    if (!element) return nullptr;
    Kx_LISTHDR* e = element;
    // The second test ends the walk once it has gone round a ring.
    while (e->pPrev && e->pPrev != element)
        e = e->pPrev;
    return e->pPrev == element ? element : e;
}

Kx_LISTHDR* KxGetListTail(Kx_LISTHDR* element) {
    if (!element) return nullptr;
    Kx_LISTHDR* e = element;
    while (e->pNext && e->pNext != element)
        e = e->pNext;
    return e;
}

// Counts from zero at the head, or at the element given in a ring. An index past the end yields
// the last element: index 7 of three gives the third.
Kx_LISTHDR* KxGetListElement(Kx_LISTHDR* element, uint32_t index) {
    Kx_LISTHDR* head = KxGetListHead(element);
    if (!head) return nullptr;
    Kx_LISTHDR* e = head;
    for (uint32_t i = 0; i < index && e->pNext && e->pNext != head; ++i)
        e = e->pNext;
    return e;
}

uint32_t KxListCount(Kx_LISTHDR* element, uint32_t mode) {
    if (!element) return 0;
    // For a, b, c, d given b, mode 0 counts 4, mode 2 counts b and a, and other modes count b, c
    // and d. In a ring all of them count the full round.
    Kx_LISTHDR* start = mode == 0 ? KxGetListHead(element) : element;
    uint32_t n = 0;
    Kx_LISTHDR* e = start;
    do {
        ++n;
        e = mode == 2 ? e->pPrev : e->pNext;
    } while (e && e != start);
    return n;
}

} // namespace kxsup
