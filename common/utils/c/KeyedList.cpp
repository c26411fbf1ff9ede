/*
 * Keeps values under string keys in a linked list whose nodes start with a Kx_LISTHDR, so the
 * general list routines can link them. Setting a key looks it up, removes the old entry and links
 * a new one. The copyKeys flag given at creation decides whether keys are copied and matched as
 * text, or borrowed and matched by address; lookup, insertion and freeing must agree on it.
 */
#include <cstdlib>
#include <cstring>

#include "KxFileIO.h"
#include "KxInternal.h"

namespace kxsup {
namespace {

Kx_LISTHDR* Hdr(KeyedListEntry* e) {
    return &e->header;
}
// Valid only while header is the first member of KeyedListEntry.
KeyedListEntry* Entry(Kx_LISTHDR* h) {
    return reinterpret_cast<KeyedListEntry*>(h);
}

} // namespace

KeyedList* KeyedListCreate(int32_t copyKeys) {
    auto* list = static_cast<KeyedList*>(std::calloc(1, sizeof(KeyedList)));
    if (list) list->copyKeys = copyKeys;
    return list;
}

int32_t KeyedListFreeEntry(Kx_LISTHDR* entry, uintptr_t copyKeys) {
    if (!entry) return 0;
    KeyedListEntry* e = Entry(entry);
    if (copyKeys) std::free(e->key);
    if (e->type == kKeyedText) std::free(e->value.text);
    std::free(e);
    return 0;
}

// Frees the entries but not the KeyedList block, which can be filled again once head is null.
int32_t KeyedListDestroy(KeyedList* list) {
    if (!list || !list->head) return 0;
    Kx_LISTHDR* head = Hdr(list->head);
    const int32_t r =
        KxDestroyList(&head, KeyedListFreeEntry, static_cast<uintptr_t>(list->copyKeys));
    list->head = nullptr;
    return r;
}

KeyedListEntry* KeyedListFind(KeyedList* list, const char* key) {
    if (!list) return nullptr;
    for (Kx_LISTHDR* h = list->head ? Hdr(list->head) : nullptr; h; h = h->pNext) {
        if (!KX_REQUIRE(IsKxList(h))) return nullptr;
        KeyedListEntry* e = Entry(h);
        // Without copied keys, equal text at another address does not match, but a null key finds
        // a null key.
        const bool same =
            list->copyKeys ? (e->key && key && std::strcmp(e->key, key) == 0) : e->key == key;
        if (same) return e;
    }
    return nullptr;
}

void KeyedListRemoveEntry(KeyedList* list, KeyedListEntry* entry, int32_t copyKeys) {
    if (!entry) return;
    if (list && list->head) {
        Kx_LISTHDR* at = Hdr(entry);
        KxDeleteFromList(&at, nullptr, 0);
        // The head itself may have been removed, so it is found again from a remaining node.
        list->head = at ? Entry(KxGetListHead(at)) : nullptr;
    }
    KeyedListFreeEntry(Hdr(entry), static_cast<uintptr_t>(copyKeys));
}

int32_t KeyedListSet(KeyedList* list, const char* key, uintptr_t value, uint32_t type) {
    if (!list) return 0;
    if (KeyedListEntry* old = KeyedListFind(list, key))
        KeyedListRemoveEntry(list, old, list->copyKeys);
    auto* e = static_cast<KeyedListEntry*>(std::calloc(1, sizeof(KeyedListEntry)));
    if (!e) return 0;
    KxInitListHdr(Hdr(e));
    if (list->copyKeys) {
        e->key = KxStringDuplicateString(key);
        if (key && !e->key) {
            std::free(e);
            return 0;
        }
    } else {
        e->key = const_cast<char*>(key);
    }
    e->type = type;
    if (type == kKeyedText) {
        e->value.text = KxStringDuplicateString(reinterpret_cast<const char*>(value));
        if (value && !e->value.text) {
            KeyedListFreeEntry(Hdr(e), static_cast<uintptr_t>(list->copyKeys));
            return 0;
        }
    } else if (type == kKeyedQuad) {
        // Here value is the address of 8 bytes; null leaves the zero from calloc.
        if (value) std::memcpy(&e->value.quad, reinterpret_cast<const void*>(value), 8);
    } else {
        e->value.word = value;
    }
    if (!list->head) {
        list->head = e;
    } else {
        KxAppendList(Hdr(list->head), Hdr(e));
    }
    return 1;
}

// Returns the address of the value inside the entry, so a text value needs one more dereference.
// Setting or removing the key frees that entry and ends the pointer's life.
void* KeyedListGet(KeyedList* list, const char* key) {
    KeyedListEntry* e = KeyedListFind(list, key);
    return e ? static_cast<void*>(&e->value) : nullptr;
}

} // namespace kxsup
