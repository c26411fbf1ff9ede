#pragma once
// Intrusive doubly linked lists and growable heap strings of the support
// library.
//
// Any heap record whose first member is a Kx_LISTHDR can be chained. The
// creator allocates the record zero-filled and sets HdrSize and magic; the
// list functions only relink headers and never allocate or free an element
// (the deleting functions hand each unlinked element to a free callback).
//
// A list is known by a list pointer: one of its elements, normally the head,
// null for an empty list. Functions that may move it take its address. A
// ring is a list whose tail links back to its head; every walk over a ring
// starts at the element given and stops when it comes back.
//
// Everything lives in namespace kxsup (see KxDBWIN.h for why).
#include <cstdarg>
#include <cstdint>

namespace kxsup {

struct Kx_LISTHDR {
    uint32_t reserved; // never read or written by the list functions
    uint32_t HdrSize;  // kKxListHdrSize
    uint32_t magic;    // kKxListMagic
    Kx_LISTHDR* pNext;
    Kx_LISTHDR* pPrev;
};

// The header's size in this build. Records of the 32-bit layout carried 20;
// elements here carry the native size, which the adding functions check.
constexpr uint32_t kKxListHdrSize = sizeof(Kx_LISTHDR);
constexpr uint32_t kKxListMagic = 0x03021999;

// Sets HdrSize and magic of a zero-filled element.
inline void KxInitListHdr(Kx_LISTHDR* element) {
    element->HdrSize = kKxListHdrSize;
    element->magic = kKxListMagic;
}

// Called once for every element a deleting function unlinks.
using KxListFreeFn = int32_t (*)(Kx_LISTHDR* element, uintptr_t user);
// Nonzero when `first` must come after `second`.
using KxListCompareFn = int32_t (*)(Kx_LISTHDR* first, Kx_LISTHDR* second, uintptr_t user);

// Results are 0 or a code of the system error table: 2100 null object,
// 2119 add to an empty list, 2120/2121 half-made ring, 2006 bad arguments.
bool IsKxList(const Kx_LISTHDR* element);
int32_t KxSetList(Kx_LISTHDR** ppList, Kx_LISTHDR* element);
int32_t KxAddListElement(Kx_LISTHDR** ppList, Kx_LISTHDR* element);
int32_t KxAddSubList(Kx_LISTHDR** ppList, Kx_LISTHDR* element);
int32_t KxAppendList(Kx_LISTHDR* pList, Kx_LISTHDR* element);
// The plate output driver's form of KxAppendList, for the whole process:
// the element's header size is not checked and appending to a list that
// does not exist gives 20 (unknown error) instead of 2119. Off by default.
void KxAppendListSetDriverForm(bool on);
int32_t KxPrependList(Kx_LISTHDR* pList, Kx_LISTHDR* element);
int32_t KxInsertIntoList(Kx_LISTHDR* pList, Kx_LISTHDR* pNew);
int32_t KxDeleteFromList(Kx_LISTHDR** ppList, KxListFreeFn freeFn, uintptr_t user);
int32_t KxListSubstitute(Kx_LISTHDR** ppList, Kx_LISTHDR* pNew);
int32_t KxDestroyList(Kx_LISTHDR** ppList, KxListFreeFn freeFn, uintptr_t user);
int32_t KxDeleteSubList(Kx_LISTHDR** ppList, Kx_LISTHDR* first, Kx_LISTHDR* last,
                        KxListFreeFn freeFn, uintptr_t user);
// Stable exchange sort; runs its passes in a loop, so long lists cost no
// stack. Returns 1.
int32_t KxListSort(Kx_LISTHDR** ppList, KxListCompareFn compare, uintptr_t user);
int32_t KxListMakeCircular(Kx_LISTHDR* element);
int32_t KxListMakeNormal(Kx_LISTHDR* element);
Kx_LISTHDR* KxGetListHead(Kx_LISTHDR* element);
Kx_LISTHDR* KxGetListTail(Kx_LISTHDR* element);
Kx_LISTHDR* KxGetListElement(Kx_LISTHDR* element, uint32_t index);
// mode 0: the whole list; 2: the element and those before it; any other:
// the element and those after it.
uint32_t KxListCount(Kx_LISTHDR* element, uint32_t mode);

// Growable string: `buffer` always holds `length` characters and a NUL in a
// block of (length + 16) & ~15 bytes.
struct KxString {
    uint32_t length;
    char* buffer;
};

KxString* KxStringCreate(const char* text);
int32_t KxStringDelete(KxString* string);
KxString* KxStringAppend(KxString* string, const char* text);
KxString* KxStringAppendChar(KxString* string, char c);
// New heap strings (free with free()); null when out of memory.
char* KxStringDuplicateString(const char* text);
char* KxStringSubString(const char* text, int32_t start, int32_t end);
char* KxStringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kxsup
