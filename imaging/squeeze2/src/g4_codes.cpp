/*
 * Spells out the Group 4 code words as bit strings and turns them, during compilation, into the
 * constant tables that encoder and decoder index. The strings become right-aligned code words,
 * which are gathered into one run-to-code set per colour. Each set is then spread over a lookup
 * table indexed by the next bits of the stream, so the decoder finds a code and its length in one
 * read. The mode codes get a similar table, and from that a second one is derived that resolves
 * several vertical codes at once.
 */
#include "g4_codes.h"

#include <string_view>

namespace sq2::g4 {
namespace {

// A code word written as its bits, first transmitted bit first.
constexpr CodeWord cw(std::string_view text) {
    // The length is kept beside the value because leading zeros count: "0111" and "00111" both
    // give bits 7, but lengths 4 and 5.
    CodeWord word{0, static_cast<uint8_t>(text.size())};
    for (char c : text)
        word.bits = static_cast<uint16_t>(word.bits << 1 | (c == '1' ? 1 : 0));
    return word;
}

// The index is the run length, so the order of the entries is the data: a white run of 3 is entry
// 3, "1000".
constexpr std::array<CodeWord, 64> kWhiteTerminating{{
    cw("00110101"), cw("000111"),   cw("0111"),     cw("1000"),     cw("1011"),     cw("1100"),
    cw("1110"),     cw("1111"),     cw("10011"),    cw("10100"),    cw("00111"),    cw("01000"),
    cw("001000"),   cw("000011"),   cw("110100"),   cw("110101"),   cw("101010"),   cw("101011"),
    cw("0100111"),  cw("0001100"),  cw("0001000"),  cw("0010111"),  cw("0000011"),  cw("0000100"),
    cw("0101000"),  cw("0101011"),  cw("0010011"),  cw("0100100"),  cw("0011000"),  cw("00000010"),
    cw("00000011"), cw("00011010"), cw("00011011"), cw("00010010"), cw("00010011"), cw("00010100"),
    cw("00010101"), cw("00010110"), cw("00010111"), cw("00101000"), cw("00101001"), cw("00101010"),
    cw("00101011"), cw("00101100"), cw("00101101"), cw("00000100"), cw("00000101"), cw("00001010"),
    cw("00001011"), cw("01010010"), cw("01010011"), cw("01010100"), cw("01010101"), cw("00100100"),
    cw("00100101"), cw("01011000"), cw("01011001"), cw("01011010"), cw("01011011"), cw("01001010"),
    cw("01001011"), cw("00110010"), cw("00110011"), cw("00110100"),
}};

// Make-up codes 64 to 1728 (index run / 64 - 1).
constexpr std::array<CodeWord, 27> kWhiteMakeup{{
    cw("11011"),     cw("10010"),     cw("010111"),    cw("0110111"),   cw("00110110"),
    cw("00110111"),  cw("01100100"),  cw("01100101"),  cw("01101000"),  cw("01100111"),
    cw("011001100"), cw("011001101"), cw("011010010"), cw("011010011"), cw("011010100"),
    cw("011010101"), cw("011010110"), cw("011010111"), cw("011011000"), cw("011011001"),
    cw("011011010"), cw("011011011"), cw("010011000"), cw("010011001"), cw("010011010"),
    cw("011000"),    cw("010011011"),
}};

// Run 0 needs a code too, since only a terminating code ends a run normally: 64 black pixels are
// sent as make-up 64 followed by "0000110111".
constexpr std::array<CodeWord, 64> kBlackTerminating{{
    cw("0000110111"),   cw("010"),          cw("11"),           cw("10"),
    cw("011"),          cw("0011"),         cw("0010"),         cw("00011"),
    cw("000101"),       cw("000100"),       cw("0000100"),      cw("0000101"),
    cw("0000111"),      cw("00000100"),     cw("00000111"),     cw("000011000"),
    cw("0000010111"),   cw("0000011000"),   cw("0000001000"),   cw("00001100111"),
    cw("00001101000"),  cw("00001101100"),  cw("00000110111"),  cw("00000101000"),
    cw("00000010111"),  cw("00000011000"),  cw("000011001010"), cw("000011001011"),
    cw("000011001100"), cw("000011001101"), cw("000001101000"), cw("000001101001"),
    cw("000001101010"), cw("000001101011"), cw("000011010010"), cw("000011010011"),
    cw("000011010100"), cw("000011010101"), cw("000011010110"), cw("000011010111"),
    cw("000001101100"), cw("000001101101"), cw("000011011010"), cw("000011011011"),
    cw("000001010100"), cw("000001010101"), cw("000001010110"), cw("000001010111"),
    cw("000001100100"), cw("000001100101"), cw("000001010010"), cw("000001010011"),
    cw("000000100100"), cw("000000110111"), cw("000000111000"), cw("000000100111"),
    cw("000000101000"), cw("000001011000"), cw("000001011001"), cw("000000101011"),
    cw("000000101100"), cw("000001011010"), cw("000001100110"), cw("000001100111"),
}};

// Same indexing as the white make-up codes. The 13-bit words here are the longest run codes, which
// is why kBlackBits is 13 while kWhiteBits can be 12.
constexpr std::array<CodeWord, 27> kBlackMakeup{{
    cw("0000001111"),    cw("000011001000"),  cw("000011001001"),  cw("000001011011"),
    cw("000000110011"),  cw("000000110100"),  cw("000000110101"),  cw("0000001101100"),
    cw("0000001101101"), cw("0000001001010"), cw("0000001001011"), cw("0000001001100"),
    cw("0000001001101"), cw("0000001110010"), cw("0000001110011"), cw("0000001110100"),
    cw("0000001110101"), cw("0000001110110"), cw("0000001110111"), cw("0000001010010"),
    cw("0000001010011"), cw("0000001010100"), cw("0000001010101"), cw("0000001011010"),
    cw("0000001011011"), cw("0000001100100"), cw("0000001100101"),
}};

// Make-up codes 1792 to 2560, the same for both colours.
constexpr std::array<CodeWord, 13> kExtendedMakeup{{
    cw("00000001000"),
    cw("00000001100"),
    cw("00000001101"),
    cw("000000010010"),
    cw("000000010011"),
    cw("000000010100"),
    cw("000000010101"),
    cw("000000010110"),
    cw("000000010111"),
    cw("000000011100"),
    cw("000000011101"),
    cw("000000011110"),
    cw("000000011111"),
}};

constexpr RunCodes makeRunCodes(const std::array<CodeWord, 64>& terminating,
                                const std::array<CodeWord, 27>& makeup) {
    RunCodes codes{};
    codes.terminating = terminating;
    // Shifted by one so that the index is run / 64; entry 0 stays empty with length 0. The
    // colour's own codes fill 1 to 27, and the shared ones follow from 28, as 28 * 64 = 1792.
    for (unsigned i = 0; i < 27; ++i)
        codes.makeup[i + 1] = makeup[i];
    for (unsigned i = 0; i < 13; ++i)
        codes.makeup[28 + i] = kExtendedMakeup[i];
    return codes;
}

// Enters a code word into a lookup table indexed by the next `Bits` bits:
// every index that begins with the word gets its entry.
template <unsigned Bits, typename Entry>
constexpr void enter(std::array<Entry, 1u << Bits>& table, CodeWord word, Entry entry) {
    // The word must not be longer than Bits, or the unsigned shift wraps. For V0 (bits 1, length
    // 1) in the 7-bit mode table, shift is 6 and first is 64, so entries 64 to 127 all receive it.
    const unsigned shift = Bits - word.length;
    const unsigned first = static_cast<unsigned>(word.bits) << shift;
    for (unsigned i = 0; i < (1u << shift); ++i) {
        // Length 0 marks a free slot, so an entry must carry a non-zero length. A throw reached
        // during constant evaluation makes the initializer invalid, which is how a clash surfaces
        // at build time.
        if (table[first + i].length != 0) throw "codes overlap";
        table[first + i] = entry;
    }
}

template <unsigned Bits>
constexpr std::array<RunEntry, 1u << Bits> makeRunTable(const RunCodes& codes) {
    // Value-initialized slots have kind Invalid and length 0. Indexes that no code claims stay
    // that way, and the decoder takes them as bad data, or as a need for more input while it holds
    // fewer bits than the index.
    std::array<RunEntry, 1u << Bits> table{};
    for (uint16_t run = 0; run < 64; ++run)
        enter<Bits>(table, codes.terminating[run],
                    RunEntry{run, codes.terminating[run].length, RunKind::Terminating});
    for (uint16_t i = 1; i < 41; ++i)
        enter<Bits>(
            table, codes.makeup[i],
            RunEntry{static_cast<uint16_t>(i * 64), codes.makeup[i].length, RunKind::Makeup});
    // Eleven 0 bits in a run position read as a make-up of 0.
    enter<Bits>(table, CodeWord{0, 11}, RunEntry{0, 11, RunKind::Makeup});
    return table;
}

constexpr void enterMode(std::array<ModeEntry, 128>& table, CodeWord word, Mode mode,
                         int8_t offset) {
    enter<kModeBits>(table, word, ModeEntry{mode, word.length, offset});
}

constexpr std::array<ModeEntry, 128> makeModeTable() {
    // The ten codes entered below fill all 128 slots: 8 for pass, 16 for horizontal, 102 for the
    // vertical codes and one each for the last two. No slot stays Invalid, so a lookup has a
    // non-zero length.
    std::array<ModeEntry, 128> table{};
    enterMode(table, kPass, Mode::Pass, 0);
    enterMode(table, kHorizontal, Mode::Horizontal, 0);
    for (int d = -3; d <= 3; ++d)
        enterMode(table, kVertical[d + 3], Mode::Vertical, static_cast<int8_t>(d));
    enterMode(table, cw("0000001"), Mode::Extension, 0);
    enterMode(table, cw("0000000"), Mode::EndOfBlock, 0);
    return table;
}

constexpr std::array<VerticalGroup, 1u << kGroupBits> makeVerticalGroups() {
    std::array<ModeEntry, 128> modes = makeModeTable();
    std::array<VerticalGroup, 1u << kGroupBits> table{};
    for (unsigned i = 0; i < (1u << kGroupBits); ++i) {
        VerticalGroup& g = table[i];
        unsigned used = 0;
        // For index 101101010000 the loop reads 1, 011, 010 and 1, giving offsets 0, 1, -1, 0 and
        // ends 1, 4, 7, 8; it then stops at four codes although bits remain.
        while (g.count < kGroupCodes && used < kGroupBits) {
            // The next seven bits, zeros past the lookup: a code that ends
            // within the lookup is known whatever follows it.
            const unsigned rest = (i << used) & ((1u << kGroupBits) - 1);
            const unsigned next = rest >> (kGroupBits - kModeBits);
            const ModeEntry e = modes[next];
            // The length test rejects a code completed only by the padding zeros. In 000001101101
            // the first two codes use 10 bits; the remaining 01 is padded to 0100000 and looks
            // like the 3-bit code 010, but 10 + 3 exceeds 12. The group keeps count 2, and the
            // decoder reads the third code once the real bits are in front.
            if (e.mode != Mode::Vertical || used + e.length > kGroupBits) break;
            used += e.length;
            g.offset[g.count] = e.offset;
            g.end[g.count] = static_cast<uint8_t>(used);
            ++g.count;
        }
    }
    return table;
}

constexpr std::array<uint8_t, 256> makeReversed() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        // Bit b moves to bit 7 - b: 0x06 becomes 0x60.
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 0x80u >> b;
        table[i] = static_cast<uint8_t>(r);
    }
    return table;
}

} // namespace

// These constexpr copies exist because the table builders below need their argument in a constant
// expression, and a class object that is merely constinit const cannot be read in one.
constexpr RunCodes kWhiteCodesInit = makeRunCodes(kWhiteTerminating, kWhiteMakeup);
constexpr RunCodes kBlackCodesInit = makeRunCodes(kBlackTerminating, kBlackMakeup);

// All tables are built by the compiler; an overlap of two codes stops the build.
constinit const RunCodes kWhiteCodes = kWhiteCodesInit;
constinit const RunCodes kBlackCodes = kBlackCodesInit;
constinit const std::array<ModeEntry, 128> kModeTable = makeModeTable();
constinit const std::array<RunEntry, 1u << kWhiteBits> kWhiteTable =
    makeRunTable<kWhiteBits>(kWhiteCodesInit);
constinit const std::array<RunEntry, 1u << kBlackBits> kBlackTable =
    makeRunTable<kBlackBits>(kBlackCodesInit);
constinit const std::array<uint8_t, 256> kReversed = makeReversed();
// Valid only when at least kGroupBits real bits are buffered, as a group's ends are not checked
// against the bit count; decodeRow falls back to kModeTable below that.
constinit const std::array<VerticalGroup, 1u << kGroupBits> kVerticalGroups = makeVerticalGroups();

} // namespace sq2::g4
