// Bit runs, byte reversal, the legacy message builder and affinity.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "KxLegacy.h"
#include "platform/affinity.h"
#include "platform/thread.h"

using namespace kxlegacy;

namespace {

// Reference bit access in either order.
bool GetBit(const std::vector<uint8_t>& v, uint32_t i, bool lsb) {
    // Bit 10 lies in byte 1 under the mask 1 << 2 = 0x04 when counted from the least significant
    // bit, and 0x80 >> 2 = 0x20 from the most significant.
    return v[i / 8] & (lsb ? (1u << (i % 8)) : (0x80u >> (i % 8)));
}
void SetBit(std::vector<uint8_t>& v, uint32_t i, bool lsb, bool on) {
    const uint8_t m = static_cast<uint8_t>(lsb ? (1u << (i % 8)) : (0x80u >> (i % 8)));
    // Bits are cleared as well as set, since the buffers this works on start with random contents.
    v[i / 8] = static_cast<uint8_t>(on ? v[i / 8] | m : v[i / 8] & ~m);
}

std::vector<uint8_t> Random(std::mt19937& r, size_t n) {
    // The callers seed the generator with fixed numbers, so a failing case comes up again with the
    // same bytes on each run.
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(r());
    return v;
}

// The run functions under test. copy and orBits number bits from the most significant one of each
// byte, copyLsb and translated from the least significant.
enum class Kind { copy, copyLsb, orBits, translated };

// Every run of a grid of offsets and counts against the bit-by-bit result.
TEST(BitRuns, MatchBitByBitReferenceInBothOrders) {
    std::mt19937 r(7);
    for (Kind kind : {Kind::copy, Kind::copyLsb, Kind::orBits, Kind::translated}) {
        // The furthest run ends at bit 19 + 77 = 96, which is byte 12 of 16, so a write beyond the
        // run still falls inside the buffer and shows in the comparison.
        for (uint32_t dstBit = 0; dstBit < 20; ++dstBit) {
            for (uint32_t count : {0u, 1u, 3u, 7u, 8u, 9u, 13u, 16u, 31u, 64u, 77u}) {
                const auto src = Random(r, 16);
                auto dst = Random(r, 16);
                // The expected buffer starts as a copy of the destination, so each bit outside the
                // run has to stay as it was.
                auto expect = dst;
                const bool lsb = kind == Kind::copyLsb || kind == Kind::translated;
                for (uint32_t i = 0; i < count; ++i) {
                    bool bit;
                    // The source byte goes through the table first and its bits are then taken
                    // from the least significant end. With the reversing table this turns a run
                    // stored most significant bit first into the other order.
                    if (kind == Kind::translated)
                        bit = kBitReverse[src[i / 8]] & (1u << (i % 8));
                    else
                        bit = GetBit(src, i, lsb);
                    // The old destination bit has to be read before SetBit overwrites it.
                    if (kind == Kind::orBits) bit = bit || GetBit(expect, dstBit + i, false);
                    SetBit(expect, dstBit + i, lsb, bit);
                }
                // All runs start at source bit 0 here, because the plain copies do nothing for a
                // source that is not on a byte boundary.
                switch (kind) {
                case Kind::copy:
                    CopyBits(dst.data(), dstBit, src.data(), 0, count);
                    break;
                case Kind::copyLsb:
                    CopyBitsLsb(dst.data(), dstBit, src.data(), 0, count);
                    break;
                case Kind::orBits:
                    OrBits(dst.data(), dstBit, src.data(), 0, count);
                    break;
                case Kind::translated:
                    CopyBitsTranslated(dst.data(), dstBit, src.data(), 0, count, kBitReverse);
                    break;
                }
                ASSERT_EQ(dst, expect)
                    << "kind " << int(kind) << " at " << dstBit << " count " << count;
            }
        }
    }
}

// The OR takes its run from any source bit, unlike the copies.
TEST(BitRuns, OrBitsTakesItsRunFromAnySourceBit) {
    std::mt19937 r(11);
    // The offsets lie before, on and behind byte edges. The longest run ends at source bit 15 + 45
    // = 60, inside the 12 bytes.
    for (uint32_t srcBit : {1u, 3u, 7u, 9u, 12u, 15u}) {
        for (uint32_t dstBit : {0u, 2u, 5u, 8u, 13u}) {
            for (uint32_t count : {1u, 6u, 8u, 11u, 24u, 45u}) {
                const auto src = Random(r, 12);
                auto dst = Random(r, 12);
                auto expect = dst;
                for (uint32_t i = 0; i < count; ++i) {
                    const bool bit =
                        GetBit(src, srcBit + i, false) || GetBit(expect, dstBit + i, false);
                    SetBit(expect, dstBit + i, false, bit);
                }
                OrBits(dst.data(), dstBit, src.data(), srcBit, count);
                ASSERT_EQ(dst, expect)
                    << "from " << srcBit << " to " << dstBit << " count " << count;
            }
        }
    }
    // A run that ends inside the source's last byte reads no byte after it.
    std::vector<uint8_t> dst = {0x00, 0x00};
    // 0x3c is 0011 1100, so bits 2 to 5 are four ones, and they land in bits 4 to 7 of the
    // destination as 0x0f. The array has a single byte, so any read behind it would leave the
    // array.
    const uint8_t one[] = {0x3c};
    OrBits(dst.data(), 4, one, 2, 4);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x0f, 0x00}));
}

TEST(BitRuns, ThirteenBitsAtOffsetFourChangeOnlyBitsFourToSixteen) {
    // Thirteen bits from bit 4 are four in the first byte, eight in the second and one in the
    // third, hence 0x0f, 0xff, 0x80.
    std::vector<uint8_t> dst = {0x00, 0x00, 0x00, 0x00};
    const uint8_t src[] = {0xff, 0xff};
    CopyBits(dst.data(), 4, src, 0, 13);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x0f, 0xff, 0x80, 0x00}));
}

TEST(BitRuns, UnalignedSourceCopiesNothingButByteSourceUsesItsByte) {
    std::vector<uint8_t> dst = {0x12, 0x34};
    const uint8_t src[] = {0xaa, 0xff};
    // Source bit 3 is not on a byte boundary, so both calls must leave the destination untouched
    // instead of copying from a rounded offset.
    CopyBits(dst.data(), 0, src, 3, 8);
    CopyBitsLsb(dst.data(), 0, src, 3, 8);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x12, 0x34}));
    // Source bit 11 lies in byte 1, so 0xff is used and not 0xaa. Its eight bits go to bits 4 to
    // 11: the upper half of 0x12 and the lower half of 0x34 survive.
    CopyBitsByteSource(dst.data(), 4, src, 11, 8);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x1f, 0xf4}));
}

TEST(BitRuns, FillsKeepTheBitsAroundTheRun) {
    std::vector<uint8_t> v(6, 0x00);
    // The 30 bits from bit 5 split into 3 in the first byte, 24 in three whole bytes and 3 in the
    // last, which gives 0x07 and 0xe0 at the ends.
    FillBits(v.data(), 0xff, 5, 30);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x07, 0xff, 0xff, 0xff, 0xe0, 0x00}));
    std::vector<uint8_t> w(3, 0xff);
    // In the other bit order the run covers bits 3 to 12: the low three bits of the first byte and
    // the high three of the second keep their ones.
    FillBitsLsb(w.data(), 0x00, 3, 10);
    EXPECT_EQ(w, (std::vector<uint8_t>{0x07, 0xe0, 0xff}));
    std::vector<uint8_t> one(1, 0x00);
    // Here the run starts and ends within one byte, so both edges have to be masked together: bits
    // 2 to 4 are 0x38.
    FillBits(one.data(), 0xff, 2, 3);
    EXPECT_EQ(one[0], 0x38);
}

TEST(BitRuns, NonZeroBytesAreCopiedZeroIsTransparent) {
    std::vector<uint8_t> dst = {1, 2, 3, 4};
    const uint8_t src[] = {9, 0, 7, 0};
    // The length is given in bits, though whole bytes are moved: 32 stands for four bytes, of
    // which the two zeros leave 2 and 4 in place.
    CopyNonZeroBytes(dst.data(), 0, src, 0, 32);
    EXPECT_EQ(dst, (std::vector<uint8_t>{9, 2, 7, 4}));
    CopyNonZeroBytes(dst.data(), 0, src, 0, 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{9, 2, 7, 4}));
}

// The bytes copied are those the source run touches, wherever in its first
// byte the run starts; they land from the destination offset's byte on.
TEST(BitRuns, NonZeroBytesCoverTheWholeSourceRun) {
    // The bytes concerned run from srcBit / 8 to (srcBit + count - 1) / 8. For bit 12 and count 20
    // these are bytes 12 / 8 = 1 to 31 / 8 = 3. The background 0xee occurs nowhere in the source,
    // so an untouched byte can be told from a copied one.
    const uint8_t src[] = {0x11, 0x22, 0x00, 0x44, 0x55};
    const struct {
        uint32_t dstBit, srcBit, count;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, 4, 8, {0x11, 0x22, 0xee, 0xee, 0xee}},   // two bytes, not one
        {0, 7, 2, {0x11, 0x22, 0xee, 0xee, 0xee}},   // two bits over a byte edge
        {8, 12, 20, {0xee, 0x22, 0xee, 0x44, 0xee}}, // bytes 1..3, the zero skipped
        {0, 8, 8, {0x22, 0xee, 0xee, 0xee, 0xee}},   // aligned: exactly one byte
        {0, 13, 3, {0x22, 0xee, 0xee, 0xee, 0xee}},  // inside one byte
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(5, 0xee);
        CopyNonZeroBytes(dst.data(), c.dstBit, src, c.srcBit, c.count);
        EXPECT_EQ(dst, c.expected)
            << "dst " << c.dstBit << " src " << c.srcBit << " count " << c.count;
    }
}

TEST(ReverseBytes, InPlaceAndCopy) {
    // Source and destination are the same here and the length is odd, so bytes must be swapped in
    // pairs around a middle one that stays.
    std::vector<uint8_t> v = {1, 2, 3, 4, 5};
    ReverseBytes(v.data(), v.data(), 5);
    EXPECT_EQ(v, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    std::vector<uint8_t> out(4, 0);
    const uint8_t src[] = {1, 2, 3, 4};
    ReverseBytes(out.data(), src, 4);
    EXPECT_EQ(out, (std::vector<uint8_t>{4, 3, 2, 1}));
    ReverseBytes(out.data(), src, 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{4, 3, 2, 1}));
    // The table turns the bits within a byte, whereas ReverseBytes changes only the order of the
    // bytes: 0xC4 is 1100 0100 and becomes 0010 0011, or 0x23.
    EXPECT_EQ(kBitReverse[0x01], 0x80);
    EXPECT_EQ(kBitReverse[0xC4], 0x23);
}

TEST(LegacyMessage, BuildsByAppendingAndReportsWhatFitted) {
    // One call with the size it is told and the text it must leave. Parts that do not fit are left
    // out whole, so nothing of "text" appears at size 12. The limits are not simply the text's
    // length: "3;5;1;7;;z" takes 11 bytes with its terminator, yet 12 gives 124 and 13 succeeds.
    struct Case {
        const char* t1;
        const char* t2;
        uint16_t size;
        int32_t rc;
        const char* text;
    } cases[] = {
        {nullptr, nullptr, 64, 0, "3;5;1;7;;"}, {"a", "bc", 64, 0, "3;5;1;7;a;bc"},
        {nullptr, nullptr, 6, 124, "3;5;"},     {"text", nullptr, 12, 124, "3;5;1;7;"},
        {nullptr, nullptr, 10, 0, "3;5;1;7;;"}, {nullptr, nullptr, 9, 124, "3;5;1;"},
        {nullptr, "z", 12, 124, "3;5;1;7;;"},   {nullptr, "z", 13, 0, "3;5;1;7;;z"},
    };
    for (const Case& c : cases) {
        // The buffer starts with other text, so a result that appended to old contents would be
        // noticed.
        char out[64] = "garbage";
        EXPECT_EQ(kxlegacy::KxCreateMessage(3, 5, 1, 7, c.t1, c.t2, out, c.size), c.rc) << c.text;
        EXPECT_STREQ(out, c.text);
    }
    char out[32];
    // The third number reaches the top of 16 bits unsigned, and the fourth keeps its sign.
    EXPECT_EQ(kxlegacy::KxCreateMessage(1, 2, 65535, -4, nullptr, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "1;2;65535;-4;;");
}

TEST(Processors, CountAndIllegalCpu) {
    uint64_t mask = 0;
    const uint32_t n = GetProcessorCount(&mask);
    EXPECT_GE(n, 1u);
    EXPECT_NE(mask, 0u);
    // n is one more than the highest index when processors count from 0.
    EXPECT_EQ(SetProcessProcessor(n), 0);
    EXPECT_EQ(SetProcessProcessor(0), 0);
    // Bound to the first processor the process may run on (a machine may
    // hand the tests any set of processors), and back to them all.
    uint64_t allowed = 0;
    ASSERT_TRUE(plat::process_affinity(allowed));
    // The check must come first: the count of trailing zeros of an empty mask is 64, which names
    // no processor. A mask of binary 1100 would give 2.
    ASSERT_NE(allowed, 0u);
    EXPECT_NE(SetThreadProcessor(0, static_cast<uint32_t>(std::countr_zero(allowed))), 0);
    // The full set is put back because the binding would otherwise stay on this thread for the
    // tests that follow.
    plat::set_thread_affinity_of(plat::current_thread_id(), allowed);
}

// This generation's list results: 20 where the support library answers
// 2100, 2120 or 2121; the lists themselves change as there.
TEST(LegacyLists, BadArgumentsAndHalfMadeRingsGiveTwenty) {
    // Three separate elements, each initialised on its own before any links are made.
    kxsup::Kx_LISTHDR e[3] = {};
    for (kxsup::Kx_LISTHDR& h : e)
        kxsup::KxInitListHdr(&h);
    kxsup::Kx_LISTHDR* list = nullptr;
    // A missing element and a missing list pointer are both refused, and the empty list stays
    // empty.
    EXPECT_EQ(kxlegacy::KxAddSubList(&list, nullptr), 20);
    EXPECT_EQ(kxlegacy::KxAddSubList(nullptr, &e[0]), 20);
    EXPECT_EQ(list, nullptr);
    // Adding to an empty list makes the element its head.
    ASSERT_EQ(kxlegacy::KxAddSubList(&list, &e[0]), 0);
    EXPECT_EQ(list, &e[0]);
    e[1].pNext = &e[2]; // a sublist of two
    e[2].pPrev = &e[1];
    ASSERT_EQ(kxlegacy::KxAddSubList(&list, &e[1]), 0);
    // The sublist is hung on behind the existing tail and keeps its own inner link, so e[2]
    // becomes the new tail.
    EXPECT_EQ(e[0].pNext, &e[1]);
    EXPECT_EQ(e[2].pNext, nullptr);

    EXPECT_EQ(kxlegacy::KxListMakeCircular(nullptr), 20);
    EXPECT_EQ(kxlegacy::KxListMakeNormal(nullptr), 20);
    EXPECT_EQ(kxlegacy::KxListMakeNormal(&e[1]), 0); // already linear
    // The call is given the middle element, and still it is the real tail and head that get
    // joined.
    ASSERT_EQ(kxlegacy::KxListMakeCircular(&e[1]), 0);
    EXPECT_EQ(e[2].pNext, &e[0]);
    EXPECT_EQ(kxlegacy::KxListMakeCircular(&e[0]), 0); // already a ring
    // The ring is opened in front of the element given: e[0] becomes the head and e[2], which led
    // back to it, the tail.
    ASSERT_EQ(kxlegacy::KxListMakeNormal(&e[0]), 0);
    EXPECT_EQ(e[0].pPrev, nullptr);
    EXPECT_EQ(e[2].pNext, nullptr);

    // Half-made: only the head's back link is set.
    kxsup::Kx_LISTHDR pair[2] = {};
    for (kxsup::Kx_LISTHDR& h : pair)
        kxsup::KxInitListHdr(&h);
    // A full ring also needs the tail's pNext to lead back to the head. With only one of the two
    // closing links set, the pair is neither linear nor circular, and both conversions refuse it.
    pair[0].pNext = &pair[1];
    pair[1].pPrev = &pair[0];
    pair[0].pPrev = &pair[1];
    EXPECT_EQ(kxlegacy::KxListMakeCircular(&pair[0]), 20);
    EXPECT_EQ(kxlegacy::KxListMakeNormal(&pair[0]), 20);
}

// Inserting takes the whole list of the element given, from its head.
TEST(LegacyLists, InsertSubstituteAndDestroy) {
    kxsup::Kx_LISTHDR a[2] = {}, b[2] = {};
    for (kxsup::Kx_LISTHDR* h : {&a[0], &a[1], &b[0], &b[1]})
        kxsup::KxInitListHdr(h);
    a[0].pNext = &a[1];
    a[1].pPrev = &a[0];
    b[0].pNext = &b[1];
    b[1].pPrev = &b[0];
    EXPECT_EQ(kxlegacy::KxInsertIntoList(nullptr, &b[0]), 20);
    EXPECT_EQ(kxlegacy::KxInsertIntoList(&a[0], nullptr), 20);
    // The inserted list goes between a[0] and what followed it, so a[1] ends up behind b's tail.
    ASSERT_EQ(kxlegacy::KxInsertIntoList(&a[0], &b[1]), 0); // b named by its tail
    const kxsup::Kx_LISTHDR* order[] = {&a[0], &b[0], &b[1], &a[1]};
    const kxsup::Kx_LISTHDR* at = &a[0];
    // The walk checks the back link at each step too, since a wrong pPrev would not show when
    // going forwards only.
    for (const kxsup::Kx_LISTHDR* expected : order) {
        ASSERT_EQ(at, expected);
        if (at->pNext) {
            EXPECT_EQ(at->pNext->pPrev, at);
        }
        at = at->pNext;
    }
    EXPECT_EQ(at, nullptr);

    kxsup::Kx_LISTHDR swap = {};
    kxsup::KxInitListHdr(&swap);
    kxsup::Kx_LISTHDR* list = &b[0];
    EXPECT_EQ(kxlegacy::KxListSubstitute(nullptr, &swap), 20);
    EXPECT_EQ(kxlegacy::KxListSubstitute(&list, nullptr), 20);
    // The new element takes over both neighbours' links, and the caller's list pointer moves to
    // it, since it pointed to the element replaced.
    ASSERT_EQ(kxlegacy::KxListSubstitute(&list, &swap), 0);
    EXPECT_EQ(list, &swap);
    EXPECT_EQ(a[0].pNext, &swap);
    EXPECT_EQ(b[1].pPrev, &swap);

    EXPECT_EQ(kxlegacy::KxDestroyList(nullptr, nullptr, 0), 20);
    // The counter is static because only a lambda without captures converts to a plain function
    // pointer.
    static int freed = 0;
    list = &a[0];
    // The list now holds a[0], swap, b[1] and a[1]; b[0] left it with the substitution, so four
    // elements are released. The nonzero results of the first calls do not end the walk.
    EXPECT_EQ(kxlegacy::KxDestroyList(
                  &list, [](kxsup::Kx_LISTHDR*, uintptr_t) { return ++freed; }, 0),
              4);
    EXPECT_EQ(list, nullptr);
}

// Deleting one element: the list pointer moves on (to the next element, else
// the previous, else null) and the callback's result is returned; a missing
// list pointer or element is a bad argument, 20.
TEST(LegacyLists, DeleteFromListMovesTheListPointerAndGivesTheCallbacksResult) {
    EXPECT_EQ(kxlegacy::KxDeleteFromList(nullptr, nullptr, 0), 20);
    kxsup::Kx_LISTHDR* list = nullptr;
    EXPECT_EQ(kxlegacy::KxDeleteFromList(&list, nullptr, 0), 20);

    kxsup::Kx_LISTHDR e[3] = {};
    for (kxsup::Kx_LISTHDR& h : e)
        kxsup::KxInitListHdr(&h);
    e[0].pNext = &e[1];
    e[1].pPrev = &e[0];
    e[1].pNext = &e[2];
    e[2].pPrev = &e[1];
    // Static for the same reason as the counter above: the callback cannot capture. It records
    // which element was handed over.
    static kxsup::Kx_LISTHDR* freedElement = nullptr;
    const kxsup::KxListFreeFn freeFn = [](kxsup::Kx_LISTHDR* element, uintptr_t user) {
        freedElement = element;
        // The user value comes back as the result, so a different number per call shows that it
        // passed through the callback.
        return static_cast<int32_t>(user);
    };

    list = &e[1]; // the middle: on to its next
    EXPECT_EQ(kxlegacy::KxDeleteFromList(&list, freeFn, 77), 77);
    EXPECT_EQ(freedElement, &e[1]);
    EXPECT_EQ(list, &e[2]);
    EXPECT_EQ(e[0].pNext, &e[2]);
    EXPECT_EQ(e[2].pPrev, &e[0]);

    list = &e[2]; // the tail: back to its previous
    // A null callback is allowed: the element is only unlinked, and the result is 0 and not the
    // user value 5.
    EXPECT_EQ(kxlegacy::KxDeleteFromList(&list, nullptr, 5), 0);
    EXPECT_EQ(list, &e[0]);
    EXPECT_EQ(e[0].pNext, nullptr);

    EXPECT_EQ(kxlegacy::KxDeleteFromList(&list, freeFn, 3), 3); // alone: null
    EXPECT_EQ(freedElement, &e[0]);
    EXPECT_EQ(list, nullptr);
}

} // namespace

// This generation's error text names a code that carries a system or
// run-time error number as unrecognised; table codes read as the
// foundation's.
TEST(LegacyErrorText, TableCodesAndUnknownCodes) {
    using KxErrors::KxErrorT;
    // The flag bits are part of the number printed: 0x20000000 is 536870912, and with the 2 added
    // the text names 536870914.
    const struct {
        uint32_t code;
        const char* text;
    } unknown[] = {
        {1234, "Unrecognised Error Code: 1234"},
        {0x20000000u | 2, "Unrecognised Error Code: 536870914"},
        {0x60000000u | 2, "Unrecognised Error Code: 1610612738"},
    };
    for (const auto& c : unknown)
        EXPECT_STREQ(kxlegacy::KxErrToStr(static_cast<KxErrorT>(c.code)), c.text) << c.code;
    // The text is copied into a string at once, so the second lookup cannot change what it is
    // compared with.
    const std::string endOfFile = kxlegacy::KxErrToStr(static_cast<KxErrorT>(2007));
    EXPECT_EQ(endOfFile, ::KxErrToStr(static_cast<KxErrorT>(2007)));
    EXPECT_EQ(endOfFile.find("Unrecognised"), std::string::npos);
    // The last six characters are the colon, the space and the four digits of the code.
    EXPECT_EQ(endOfFile.substr(endOfFile.size() - 6), ": 2007");
}
