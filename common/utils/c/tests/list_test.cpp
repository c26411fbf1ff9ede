// Intrusive lists, growable strings and the keyed list.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxFileIO.h"
#include "kxlist.h"

using namespace kxsup;

namespace {

// The header is the first member, so a Kx_LISTHDR pointer and the Item that holds it share one
// address. V and FreeItem cast or free through that address; moving hdr would break both.
struct Item {
    Kx_LISTHDR hdr;
    int value;
};

// Items come from calloc because FreeItem and the tests hand them back with std::free.
Item* NewItem(int v) {
    auto* it = static_cast<Item*>(std::calloc(1, sizeof(Item)));
    KxInitListHdr(&it->hdr);
    it->value = v;
    return it;
}

Kx_LISTHDR* H(Item* i) {
    return &i->hdr;
}
int V(Kx_LISTHDR* h) {
    return reinterpret_cast<Item*>(h)->value;
}

// Counts FreeItem calls. Destroy goes through FreeItem too, so a test that checks the count sets
// it to 0 just before the call it measures.
int g_freed = 0;
// Returns the user value so that a test can see the callback's result come back from the list
// function: KxDeleteFromList called with 7 answers 7.
int32_t FreeItem(Kx_LISTHDR* e, uintptr_t user) {
    ++g_freed;
    std::free(e);
    return static_cast<int32_t>(user);
}

// Values from the head along pNext, checking the pPrev links on the way.
std::vector<int> Walk(Kx_LISTHDR* list) {
    std::vector<int> out;
    Kx_LISTHDR* head = KxGetListHead(list);
    // In a linear list this is null and in a ring it is the tail, so one loop serves both forms.
    // The first comparison holds by construction; the later ones check the links.
    Kx_LISTHDR* prev = head ? head->pPrev : nullptr;
    for (Kx_LISTHDR* e = head; e; e = e->pNext) {
        EXPECT_EQ(e->pPrev, prev);
        out.push_back(V(e));
        prev = e;
        // A ring has no null pNext, so the walk ends once the next step would be the head again.
        if (e->pNext == head) break;
    }
    return out;
}

// Elements end up in the order of the values. The optional items vector keeps a pointer to each
// one, so that a test can name an element by its index.
Kx_LISTHDR* Build(std::initializer_list<int> values, std::vector<Item*>* items = nullptr) {
    Kx_LISTHDR* list = nullptr;
    for (int v : values) {
        Item* it = NewItem(v);
        if (items) items->push_back(it);
        EXPECT_EQ(KxAddListElement(&list, H(it)), 0);
    }
    return list;
}

// Skips a null list, so it can also be called after a test has removed the last element.
void Destroy(Kx_LISTHDR*& list) {
    if (list) KxDestroyList(&list, FreeItem, 0);
}

} // namespace

TEST(KxList, AddingElementsAndChains) {
    Item* a = NewItem(1);
    a->hdr.pNext = reinterpret_cast<Kx_LISTHDR*>(0x1); // stale links are cleared
    Kx_LISTHDR* list = nullptr;
    EXPECT_EQ(KxAddListElement(&list, H(a)), 0);
    EXPECT_EQ(a->hdr.pNext, nullptr);

    // A prepared chain is appended whole, from its head, even when given by
    // its second element (a warning is logged).
    Item* b = NewItem(2);
    Item* c = NewItem(3);
    b->hdr.pNext = H(c);
    c->hdr.pPrev = H(b);
    EXPECT_EQ(KxAppendList(list, H(c)), 0);
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3}));

    Item* d = NewItem(0);
    EXPECT_EQ(KxPrependList(list, H(d)), 0);
    // KxPrependList gets the pointer by value and cannot move it, so list still names the element
    // it named before. The rewind makes it the new first element.
    list = KxGetListHead(list);
    EXPECT_EQ(Walk(list), (std::vector<int>{0, 1, 2, 3}));

    Item* e = NewItem(9);
    EXPECT_EQ(KxInsertIntoList(H(a), H(e)), 0);
    EXPECT_EQ(Walk(list), (std::vector<int>{0, 1, 9, 2, 3}));

    Item* lone = NewItem(5);
    // The refused element stays with the caller, which is why it is freed by hand here. Driver
    // form answers the same call with 20.
    EXPECT_EQ(KxAppendList(nullptr, H(lone)), 2119);
    std::free(lone);
    EXPECT_EQ(KxInsertIntoList(nullptr, H(e)), 2100);
    EXPECT_EQ(KxAddSubList(&list, nullptr), 2100);
    Destroy(list);
}

TEST(KxList, DriverFormOfAppend) {
    // The form is set without naming a list, so it would carry over into later tests. A destructor
    // resets it even when an ASSERT leaves the test early.
    struct Reset {
        ~Reset() { KxAppendListSetDriverForm(false); }
    } reset;
    KxAppendListSetDriverForm(true);
    Item* a = NewItem(1);
    Kx_LISTHDR* list = nullptr;
    ASSERT_EQ(KxAddListElement(&list, H(a)), 0);
    // No header check: an element with another header size is spliced all the same.
    Item* b = NewItem(2);
    Item* c = NewItem(3);
    b->hdr.pNext = H(c);
    c->hdr.pPrev = H(b);
    const auto size = b->hdr.HdrSize;
    b->hdr.HdrSize = 0;
    EXPECT_EQ(KxAppendList(list, H(b)), 0);
    // The size is put back before the walk and the destruction, so that they meet a header as
    // KxInitListHdr left it.
    b->hdr.HdrSize = size;
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3}));
    Item* lone = NewItem(5);
    EXPECT_EQ(KxAppendList(nullptr, H(lone)), 20);
    std::free(lone);
    EXPECT_EQ(KxAppendList(list, nullptr), 2100);
    Destroy(list);
}

TEST(KxList, AddSubListKeepsTheChainOnAnEmptyList) {
    Item* a = NewItem(1);
    Item* b = NewItem(2);
    a->hdr.pNext = H(b);
    b->hdr.pPrev = H(a);
    Kx_LISTHDR* list = nullptr;
    // KxAppendList refuses a null list, but this call gets the address of the list pointer and can
    // make it name the chain.
    EXPECT_EQ(KxAddSubList(&list, H(a)), 0);
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 2}));
    Destroy(list);
}

TEST(KxList, DeletingMovesTheListPointer) {
    struct Case {
        const char* name;
        std::initializer_list<int> values;
        bool ring;
        int deleteIndex;
        bool expectNull;
        // The value of the element the pointer must name afterwards, not its index: deleting index
        // 1 of {1, 2, 3} expects 3. It is read only when expectNull is false.
        int expectPointer;
    };
    const Case cases[] = {
        {"only element of a linear list", {1}, false, 0, true, 0},
        {"only element of a ring", {1}, true, 0, true, 0},
        {"one of a ring of two", {1, 2}, true, 0, false, 2},
        {"head of a linear list", {1, 2, 3}, false, 0, false, 2},
        {"middle: the next neighbour wins", {1, 2, 3}, false, 1, false, 3},
        {"tail: the previous one", {1, 2, 3}, false, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item*> items;
        Kx_LISTHDR* list = Build(c.values, &items);
        if (c.ring) {
            ASSERT_EQ(KxListMakeCircular(list), 0);
        }
        // The deletion gets its own pointer and moves that one. list may still name the freed
        // item, as it does in the one-element cases, so everything after the call works from at.
        Kx_LISTHDR* at = H(items[static_cast<std::size_t>(c.deleteIndex)]);
        g_freed = 0;
        EXPECT_EQ(KxDeleteFromList(&at, FreeItem, 7), 7);
        EXPECT_EQ(g_freed, 1);
        if (c.expectNull) {
            EXPECT_EQ(at, nullptr);
        } else {
            ASSERT_NE(at, nullptr);
            EXPECT_EQ(V(at), c.expectPointer);
            if (c.ring && c.values.size() == 2) {
                EXPECT_EQ(at->pNext, at); // a ring of one
                EXPECT_EQ(at->pPrev, at);
                // Opens the ring so that the head lookup and Destroy below work on a linear list.
                KxListMakeNormal(at);
            }
            // The pointer need not be at the head: after deleting the tail of {1, 2, 3} it names
            // 2, while 1 comes before it.
            Kx_LISTHDR* head = KxGetListHead(at);
            Destroy(head);
        }
    }
}

TEST(KxList, DeleteWithoutCallbackFreesNothing) {
    std::vector<Item*> items;
    Build({1, 2}, &items);
    Kx_LISTHDR* at = H(items[0]);
    EXPECT_EQ(KxDeleteFromList(&at, nullptr, 0), 0);
    // With no callback the element is only unlinked and still belongs to the caller. at has moved
    // on to the second item, which Destroy then frees.
    std::free(items[0]);
    Destroy(at);
}

TEST(KxList, DeleteSubList) {
    {
        std::vector<Item*> items;
        Kx_LISTHDR* list = Build({1, 2, 3, 4}, &items);
        g_freed = 0;
        // Both ends belong to the run: giving the first and second items frees two elements and
        // leaves {3, 4}.
        EXPECT_EQ(KxDeleteSubList(&list, H(items[0]), H(items[1]), FreeItem, 0), 0);
        EXPECT_EQ(g_freed, 2);
        EXPECT_EQ(V(list), 3); // the first element after the run
        EXPECT_EQ(Walk(list), (std::vector<int>{3, 4}));
        Destroy(list);
    }
    {
        std::vector<Item*> items;
        Kx_LISTHDR* list = Build({1, 2, 3, 4}, &items);
        EXPECT_EQ(KxDeleteSubList(&list, H(items[1]), H(items[2]), FreeItem, 0), 0);
        EXPECT_EQ(V(list), 1); // the element before the run
        EXPECT_EQ(Walk(list), (std::vector<int>{1, 4}));
        Destroy(list);
    }
    {
        std::vector<Item*> items;
        Kx_LISTHDR* list = Build({1, 2, 3}, &items);
        EXPECT_EQ(KxDeleteSubList(&list, H(items[0]), H(items[2]), FreeItem, 0), 0);
        EXPECT_EQ(list, nullptr);
    }
    {
        std::vector<Item*> items;
        Kx_LISTHDR* list = Build({1, 2, 3}, &items);
        g_freed = 0;
        // The run is given backwards, from 3 to 1, and going forward from 3 never reaches 1. The
        // call must find this out before it frees or unlinks anything, as the untouched count and
        // the full walk show.
        EXPECT_EQ(KxDeleteSubList(&list, H(items[2]), H(items[0]), FreeItem, 0), 2006);
        EXPECT_EQ(g_freed, 0);
        EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3}));
        Destroy(list);
    }
}

TEST(KxList, WalkingAndCounting) {
    std::vector<Item*> items;
    Kx_LISTHDR* list = Build({10, 20, 30, 40}, &items);
    EXPECT_EQ(V(KxGetListElement(list, 0)), 10);
    EXPECT_EQ(V(KxGetListElement(list, 2)), 30);
    EXPECT_EQ(V(KxGetListElement(list, 4)), 40); // past the end: the tail
    EXPECT_EQ(KxGetListElement(nullptr, 0), nullptr);
    Kx_LISTHDR* mid = H(items[1]);
    // With mid as the second of four, mode 0 counts the whole list (4), mode 1 counts from mid to
    // the tail (20, 30, 40) and mode 2 from the head to mid (10, 20).
    EXPECT_EQ(KxListCount(mid, 0), 4u);
    EXPECT_EQ(KxListCount(mid, 1), 3u);
    EXPECT_EQ(KxListCount(mid, 2), 2u);
    EXPECT_EQ(KxListCount(nullptr, 0), 0u);

    ASSERT_EQ(KxListMakeCircular(mid), 0);
    EXPECT_EQ(KxListMakeCircular(mid), 0); // already a ring
    // A ring has no first element of its own: the one given counts as the head and the one before
    // it, here 10, as the tail.
    EXPECT_EQ(KxGetListHead(mid), mid);
    EXPECT_EQ(KxGetListTail(mid), H(items[0]));
    EXPECT_EQ(KxListCount(mid, 1), 4u);
    ASSERT_EQ(KxListMakeNormal(mid), 0);
    EXPECT_EQ(KxGetListHead(H(items[3])), mid); // opened before the element given
    // The ring was cut in front of mid, so the order is now 20, 30, 40, 10 and the old list
    // pointer names the tail.
    list = mid;

    Destroy(list);

    // A half-made ring (only the head's back link set) is refused both ways.
    std::vector<Item*> two;
    Kx_LISTHDR* pair = Build({1, 2}, &two);
    two[0]->hdr.pPrev = H(two[1]);
    EXPECT_EQ(KxListMakeCircular(pair), 2120);
    EXPECT_EQ(KxListMakeNormal(pair), 2121);
    // Takes the hand-made link out again so that Destroy gets a proper linear pair.
    two[0]->hdr.pPrev = nullptr;
    Destroy(pair);
}

TEST(KxList, SubstituteTakesTheLinks) {
    std::vector<Item*> items;
    Kx_LISTHDR* list = Build({1, 2, 3}, &items);
    Kx_LISTHDR* at = H(items[1]);
    Item* n = NewItem(7);
    EXPECT_EQ(KxListSubstitute(&at, H(n)), 0);
    EXPECT_EQ(at, H(n));
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 7, 3}));
    // The replaced element is unlinked but not freed. It must live until the substitution is done,
    // since its links are what the new element takes over.
    std::free(items[1]);
    Destroy(list);
}

namespace {
int g_compares = 0;
// A nonzero answer tells the sort that a belongs after b. The comparison is strict, so equal
// values such as the two 3s below do not ask for an exchange.
int32_t Greater(Kx_LISTHDR* a, Kx_LISTHDR* b, uintptr_t) {
    ++g_compares;
    return V(a) > V(b);
}
// Reports no pair as out of order, so a sort with it must leave the elements as they were.
int32_t Never(Kx_LISTHDR*, Kx_LISTHDR*, uintptr_t) {
    return 0;
}
} // namespace

TEST(KxList, Sort) {
    {
        Kx_LISTHDR* list = Build({5, 3, 9, 1, 3});
        EXPECT_EQ(KxListSort(&list, Greater, 0), 1);
        EXPECT_EQ(Walk(list), (std::vector<int>{1, 3, 3, 5, 9}));
        Destroy(list);
    }
    {
        Kx_LISTHDR* list = Build({1});
        g_compares = 0;
        KxListSort(&list, Greater, 0);
        EXPECT_EQ(g_compares, 0);
        Destroy(list);
    }
    {
        Kx_LISTHDR* list = Build({3, 1, 2});
        KxListSort(&list, Never, 0);
        EXPECT_EQ(Walk(list), (std::vector<int>{3, 1, 2}));
        Destroy(list);
    }
    {
        Kx_LISTHDR* list = Build({4, 2, 3, 1});
        KxListMakeCircular(list);
        KxListSort(&list, Greater, 0);
        EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3, 4}));
        // In a linear list the head's pPrev would be null. Since a ring's head is whichever
        // element is given, the walk above also shows that list was moved to the smallest value.
        EXPECT_EQ(list->pPrev, KxGetListTail(list)); // still a ring
        KxListMakeNormal(list);
        Destroy(list);
    }
}

TEST(KxList, SortOfAReversedLongListNeedsNoStackPerPass) {
    // Each pass of the exchange sort was a nested call: a reversed list of
    // this length made as many nested calls as elements.
    const int n = 3000;
    Kx_LISTHDR* list = nullptr;
    // Adding from 3000 down to 1 puts every pair in the wrong order, 3000 * 2999 / 2 = 4,498,500
    // of them.
    for (int i = n; i > 0; --i)
        KxAddListElement(&list, H(NewItem(i)));
    KxListSort(&list, Greater, 0);
    std::vector<int> values = Walk(list);
    // Ends the test on a wrong count, because the loop below indexes n values.
    ASSERT_EQ(values.size(), std::size_t(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(values[std::size_t(i)], i + 1);
    Destroy(list);
}

TEST(KxString, SizesAndAppends) {
    struct Case {
        const char* text;
        uint32_t length;
    };
    // A null text still gives an object, with length 0 and a terminated buffer, just like an empty
    // one.
    for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"0123456789abcdef", 16}}) {
        KxString* s = KxStringCreate(c.text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->length, c.length);
        EXPECT_EQ(s->buffer[c.length], '\0');
        KxStringDelete(s);
    }
    KxString* s = KxStringCreate("ab");
    // Both appends return the same object, so a caller's KxString pointer stays good while the
    // text grows.
    ASSERT_EQ(KxStringAppend(s, "cd"), s);
    ASSERT_EQ(KxStringAppendChar(s, 'e'), s);
    EXPECT_STREQ(s->buffer, "abcde");
    EXPECT_EQ(s->length, 5u);
    EXPECT_EQ(KxStringDelete(nullptr), 1);
    KxStringDelete(s);
}

TEST(KxString, SubStringsAndFormat) {
    struct Case {
        // The end is exclusive: 2 to 4 of "abcdef" gives "cd", and 3 to 3 gives an empty string.
        // An end of 7 is refused, not cut back to 6.
        int start, end;
        const char* expect; // null: refused
    };
    for (const Case& c : {Case{2, 4, "cd"}, Case{0, 6, "abcdef"}, Case{3, 3, ""},
                          Case{2, 7, nullptr}, Case{4, 2, nullptr}, Case{-1, 2, nullptr}}) {
        char* sub = KxStringSubString("abcdef", c.start, c.end);
        if (c.expect) {
            ASSERT_NE(sub, nullptr);
            EXPECT_STREQ(sub, c.expect);
        } else {
            EXPECT_EQ(sub, nullptr);
        }
        std::free(sub);
    }
    // With its terminator this text needs 257 bytes, so a result held in 256 would come back cut.
    const std::string long256(256, 'x');
    char* f = KxStringFormat("%s", long256.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f), long256);
    std::free(f);
    f = KxStringFormat("%d-%s", 42, "z");
    EXPECT_STREQ(f, "42-z");
    std::free(f);
    EXPECT_EQ(KxStringDuplicateString(nullptr), nullptr);
}

TEST(KeyedList, SetGetReplaceAndIdentity) {
    KeyedList* list = KeyedListCreate(1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KeyedListSet(list, "alpha", 1, kKeyedFlag), 1);
    EXPECT_EQ(KeyedListSet(list, "text", reinterpret_cast<uintptr_t>("hello"), kKeyedText), 1);
    const uint64_t quad = 0x1122334455667788ull;
    // A quad is passed by address, as a uintptr_t need not hold 64 bits. KeyedListGet returns the
    // address of the stored value, hence the different casts below.
    EXPECT_EQ(KeyedListSet(list, "quad", reinterpret_cast<uintptr_t>(&quad), kKeyedQuad), 1);
    EXPECT_EQ(KeyedListSet(list, "alpha", 0, kKeyedFlag), 1); // replaced: now last

    std::string key = "alpha"; // another address, same text
    auto* v = static_cast<uintptr_t*>(KeyedListGet(list, key.c_str()));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 0u);
    EXPECT_STREQ(*static_cast<char**>(KeyedListGet(list, "text")), "hello");
    EXPECT_EQ(*static_cast<uint64_t*>(KeyedListGet(list, "quad")), quad);
    EXPECT_EQ(KeyedListGet(list, "missing"), nullptr);
    // Four calls leave three entries, because the second "alpha" replaced the first.
    EXPECT_EQ(KxListCount(&list->head->header, 0), 3u);
    EXPECT_STREQ(reinterpret_cast<KeyedListEntry*>(KxGetListTail(&list->head->header))->key,
                 "alpha");

    KeyedListRemoveEntry(list, KeyedListFind(list, "text"), list->copyKeys);
    EXPECT_EQ(KeyedListFind(list, "text"), nullptr);
    EXPECT_EQ(KeyedListDestroy(list), 0);
    // Destroying removes the entries but not the list object, which can still be read, destroyed
    // again and finally freed by the caller.
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(KeyedListDestroy(list), 0);
    std::free(list);

    // Without key copies, keys are found by address only.
    KeyedList* byPointer = KeyedListCreate(0);
    // A named array gives the set and the get one address, while the std::string has storage of
    // its own. Two equal literals might share an address and prove nothing.
    static const char kKey[] = "k";
    KeyedListSet(byPointer, kKey, 5, kKeyedFlag);
    std::string same = "k";
    EXPECT_EQ(KeyedListGet(byPointer, same.c_str()), nullptr);
    EXPECT_NE(KeyedListGet(byPointer, kKey), nullptr);
    KeyedListDestroy(byPointer);
    std::free(byPointer);
}
