// PackBits: the packets the encoder builds and the decoder's treatment of
// headers and packets split between calls.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace sq2test {
namespace {

constexpr uint32_t kPackBits = SQUEEZE2_COMPRESSION_PACKBITS;

// Raw rows of rowBytes bytes each, laid end to end, and the exact packets they must become.
struct Packets {
    const char* name;
    Bytes rows;
    uint32_t rowBytes;
    Bytes expected;
};

class PackBitsPackets : public ::testing::TestWithParam<Packets> {};

// Checks both directions: the encoder must build these very packets, and the decoder must turn
// them back into the rows. A row is declared as rowBytes * 8 bits, so it has no unused bits.
TEST_P(PackBitsPackets, AreBuiltRowByRow) {
    const Packets& c = GetParam();
    const uint32_t rows = static_cast<uint32_t>(c.rows.size() / c.rowBytes);
    EXPECT_EQ(encode(kPackBits, c.rows, c.rowBytes * 8, rows), c.expected);
    const Outcome back = decode(kPackBits, c.expected, c.rowBytes * 8, rows);
    EXPECT_EQ(back.output, c.rows);
}

// Parentheses pick the constructor that takes a count and a value; braces would make a list of two
// bytes.
Bytes repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Values wrap after 255, so 300 bytes from 0 equal 128 from 0, 128 from 128 and 44 from 0 again.
Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// A header of 0 to 127 copies one more byte than its value, and a negative one repeats the next
// byte 1 - n times. So 0x81 (-127) gives 128 copies and 0xB9 (-71) gives 72, together 200; 0x2B
// announces 44 literal bytes.
INSTANTIATE_TEST_SUITE_P(
    Encoder, PackBitsPackets,
    ::testing::Values(
        Packets{"literal_then_repeat", {0x01, 0x02, 0x02, 0x02}, 4, {0x01, 0x01, 0x02, 0xFF, 0x02}},
        Packets{"repeat_of_200", repeat(0x55, 200), 200, {0x81, 0x55, 0xB9, 0x55}},
        Packets{"single_byte_rows", {0x07, 0x07}, 1, {0x00, 0x07, 0x00, 0x07}},
        Packets{"no_packet_spans_rows", {0xAA, 0xAA, 0xAA, 0xAA}, 2, {0xFF, 0xAA, 0xFF, 0xAA}},
        Packets{"literal_of_300", counting(300), 300,
                concat({{0x7F}, counting(128), {0x7F}, counting(128, 128), {0x2B}, counting(44)})},
        Packets{"repeat_then_literal",
                {0x09, 0x09, 0x09, 0x01, 0x02},
                5,
                {0xFE, 0x09, 0x01, 0x01, 0x02}}),
    [](const ::testing::TestParamInfo<Packets>& info) { return std::string(info.param.name); });

TEST(PackBitsDecoder, HeaderMinus128IsNoOperation) {
    const Outcome out = decode(kPackBits, {0x80, 0x00, 'A', 0x80}, 8, 1);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, Bytes{'A'});
    // The last no-operation header comes after the output is full and must still be taken.
    EXPECT_EQ(out.consumed, 4u);
}

TEST(PackBitsDecoder, PacketsContinueInTheNextCall) {
    const Bytes coded = {0xFD, 'x', 0x02, 'a', 'b', 'c', 0x81, 'z'};
    const Bytes expected = concat({repeat('x', 4), {'a', 'b', 'c'}, repeat('z', 128)});
    // The output is 4 + 3 + 128 = 135 bytes, declared as 135 rows of one byte.
    Squeeze2Params p = makeParams(kPackBits, 8, static_cast<uint32_t>(expected.size()), 8);
    // One byte of input separates a header from its data; one byte of room spreads the run of 128
    // over many calls.
    for (auto [in, out] : {std::pair<size_t, size_t>{1, 1}, {2, 3}, {SIZE_MAX, 1}, {1, 500}}) {
        const Outcome o = code(p, 0, coded, in, out);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.output, expected) << in << " " << out;
    }
}

// Calls squeeze2 directly to see the buffer beyond the declared room. The first packet asks for
// 128 bytes but 4 are allowed, so the other 6 must stay zero.
TEST(PackBitsDecoder, WritesNoMoreThanTheRoomGiven) {
    Squeeze2Params p = makeParams(kPackBits, 8, 4);
    Squeeze2State* state = squeeze2_init(&p, nullptr, 0);
    ASSERT_NE(state, nullptr);
    const Bytes coded = {0x81, 'q', 0x7F};
    const uint8_t* in = coded.data();
    uint32_t inCount = 3;
    Bytes out(10, 0);
    uint32_t outCount = 4;
    ASSERT_EQ(squeeze2(state, &in, &inCount, out.data(), &outCount), 0);
    EXPECT_EQ(outCount, 4u);
    EXPECT_EQ(out, (Bytes{'q', 'q', 'q', 'q', 0, 0, 0, 0, 0, 0}));
    squeeze2_close(state);
}

} // namespace
} // namespace sq2test
