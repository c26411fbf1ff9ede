// The status bit vector of the base class and of a class with 13 bits.
#include <gtest/gtest.h>

#include <sstream>

#include "StatusBitVector.h"

namespace {

using Index = StatusBitVectorC::StatusBitIndexT;

class ThirteenBits : public StatusBitVectorC {
public:
    using StatusBitVectorC::StatusBitVectorC;
    // Bits 0 to 12 belong to this class, so its complement mask is 0x1FFF.
    Index GetAllBitsIndex() const override { return Index(13); }
};

class AllBits : public StatusBitVectorC {
public:
    using StatusBitVectorC::StatusBitVectorC;
    // The limit equals the full word width. Shifting a 64-bit one by 64 is undefined in C++, so
    // the mask for this class can't come from a plain (1 << 64) - 1.
    Index GetAllBitsIndex() const override { return Index(64); }
};

std::string Formatted(const StatusBitVectorC& value, const StatusBitVectorC& mask) {
    std::ostringstream os;
    StatusBitVectorC::Format(os, value, mask);
    return os.str();
}

} // namespace

TEST(StatusBits, ConstructionFromAnIndex) {
    EXPECT_EQ(uint64_t(StatusBitVectorC(Index(0))), 1u);
    EXPECT_EQ(uint64_t(StatusBitVectorC(Index(63))), uint64_t{1} << 63);
    // Indexes from 64 upwards must give an empty vector, not a bit wrapped round to a low
    // position.
    EXPECT_EQ(uint64_t(StatusBitVectorC(Index(64))), 0u);
    EXPECT_EQ(uint64_t(StatusBitVectorC(Index(200))), 0u);
}

TEST(StatusBits, ComplementUsesTheClassMask) {
    struct Case {
        const StatusBitVectorC* vector;
        uint64_t complement;
    };
    const StatusBitVectorC base0(uint64_t{0});
    const StatusBitVectorC base5(uint64_t{5});
    const ThirteenBits empty13(uint64_t{0});
    const ThirteenBits some13(uint64_t{0x1005});
    const ThirteenBits high13(uint64_t{0xF0000});
    const AllBits empty64(uint64_t{0});
    // Complement flips the bits under the class mask and keeps those above it: 0x1005 becomes
    // 0x0FFA, while 0xF0000 keeps its high bits and gains 0x1FFF. The base class has an empty
    // mask, so 5 stays 5.
    const Case cases[] = {
        {&base0, 0},       {&base5, 5},        {&empty13, 0x1FFF},
        {&some13, 0x0FFA}, {&high13, 0xF1FFF}, {&empty64, ~uint64_t{0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint64_t(~*c.vector), c.complement);
}

TEST(StatusBits, SetResetTestAndCompare) {
    ThirteenBits v;
    v.Set(Index(4), true);
    v.Set(Index(12), true);
    EXPECT_TRUE(v[Index(4)]);
    EXPECT_FALSE(v[Index(5)]);
    EXPECT_FALSE(v[Index(70)]);
    const ThirteenBits before = v;
    v.Set(Index(7), true);
    v.Reset(Index(7));
    EXPECT_TRUE(v == before);
    v.Set(Index(64), true); // beyond the set: ignored
    EXPECT_TRUE(v == before);
    EXPECT_TRUE(v != ThirteenBits(uint64_t{0}));
    ThirteenBits w(uint64_t{0x10});
    // An Index names a bit position, so this adds 0x2 to 0x10, not the value 1.
    w |= ThirteenBits(Index(1));
    EXPECT_EQ(uint64_t(w), 0x12u);
    w &= ThirteenBits(uint64_t{0x2});
    EXPECT_EQ(uint64_t(w), 0x2u);
}

TEST(StatusBits, Format) {
    const ThirteenBits value(uint64_t{(1u << 2) | (1u << 5)});
    const ThirteenBits mask(uint64_t{(1u << 2) | (1u << 3)});
    // Bit 2 is in value and mask (T), bit 3 only in the mask (F), and bit 5 only in the value
    // (!!).
    EXPECT_EQ(Formatted(value, mask), "T(2)+F(3)+!!(5)!!");
    // Bit 0 is never listed.
    EXPECT_EQ(Formatted(ThirteenBits(uint64_t{1}), ThirteenBits(uint64_t{3})), "F(1)");
    EXPECT_EQ(Formatted(StatusBitVectorC(uint64_t{0xFF}), StatusBitVectorC(uint64_t{0xFF})), "");
    std::ostringstream os;
    // With no mask given, only the set bits are listed.
    os << ThirteenBits(uint64_t{0x6});
    EXPECT_EQ(os.str(), "T(1)+T(2)");
}
