// The engine's status bits: the thirteen names, the complement within bits 0
// to 12, set, test and compare.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "SetterstatusBitVector.h"

using Bits = SetterstatusBitVectorC;
using Index = StatusBitVectorC::StatusBitIndexT;

// Both arrays are in bit order, so the index ties each name to its number, and a renumbered or
// swapped bit fails here.
TEST(SetterStatusBits, NamesOfAllThirteenBits) {
    const char* const names[] = {"BallScrew_AtLeft", "BallScrew_AtRight", "BallScrew_Stable",
                                 "Cover_Open",       "Laser_Ready",       "Laser_Broken",
                                 "Spinner_Ready",    "Spinner_Slow",      "Spinner_Stopped",
                                 "Spinner_Broken",   "Shutter_Open",      "Shutter_Broken",
                                 "Vacuum_On"};
    const Index named[] = {Bits::BallScrew_AtLeft, Bits::BallScrew_AtRight, Bits::BallScrew_Stable,
                           Bits::Cover_Open,       Bits::Laser_Ready,       Bits::Laser_Broken,
                           Bits::Spinner_Ready,    Bits::Spinner_Slow,      Bits::Spinner_Stopped,
                           Bits::Spinner_Broken,   Bits::Shutter_Open,      Bits::Shutter_Broken,
                           Bits::Vacuum_On};
    for (unsigned i = 0; i < 13; ++i) {
        EXPECT_EQ(static_cast<unsigned>(named[i]), i);
        ASSERT_NE(StatusBitIndexToString(named[i]), nullptr);
        EXPECT_STREQ(StatusBitIndexToString(named[i]), names[i]);
        std::ostringstream os;
        os << named[i];
        EXPECT_EQ(os.str(), names[i]);
    }
    // 13 is the first index without a name. The lookup gives null for it, while the stream
    // operator prints a text with the number.
    EXPECT_EQ(StatusBitIndexToString(Index(13)), nullptr);
    std::ostringstream os;
    os << Index(20);
    EXPECT_EQ(os.str(), "Unknown (SetterstatusBitVectorC::StatusBitIndexT)20");
    EXPECT_EQ(Bits().GetAllBitsIndex(), Index(13));
}

TEST(SetterStatusBits, ComplementStaysWithinTheThirteenBits) {
    // The complement flips the low thirteen bits only, as an exclusive or with 0x1FFF would:
    // 0x0A5A becomes 0x15A5.
    struct Case {
        uint64_t value;
        uint64_t complement;
    };
    const Case cases[] = {
        {0, 0x1FFF},
        {0x1FFF, 0},
        {0x0001, 0x1FFE},
        {0x1000, 0x0FFF},
        {0x0A5A, 0x15A5},
        {0x2000, 0x3FFF}, // a bit above 12 stays as it was
        {0xFFFF'FFFF'FFFF'FFFFull, 0xFFFF'FFFF'FFFF'E000ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint64_t(~Bits(c.value)), c.complement) << std::hex << c.value;
}

TEST(SetterStatusBits, SetTestAndCompare) {
    Bits value;
    // Built from an index, the vector holds that one bit: index 3 gives 1 << 3 = 8.
    const Bits wanted(Bits::Cover_Open);
    EXPECT_EQ(uint64_t(wanted), 8u);
    value.Set(Bits::Laser_Ready, true);
    value.Set(Bits::Cover_Open, true);
    EXPECT_TRUE(value[Bits::Laser_Ready]);
    EXPECT_FALSE(value[Bits::Laser_Broken]);
    // How a control object clears its own bits before it answers.
    const Bits mine(uint64_t{(1u << 3) | (1u << 4) | (1u << 5)});
    // The value is 0x18, bits 3 and 4; the complement of 0x38 is 0x1FC7, so nothing remains.
    value &= ~mine;
    EXPECT_TRUE(value == Bits());
    Bits copy(wanted);
    copy |= Bits(Bits::Vacuum_On);
    EXPECT_TRUE(copy != wanted);
    EXPECT_EQ(uint64_t(copy), 0x1008u);
    std::ostringstream os;
    os << copy;
    // A whole vector prints its bits by number, lowest first, and not by the names a single index
    // prints.
    EXPECT_EQ(os.str(), "T(3)+T(12)");
}
