#pragma once
// The code words of two-dimensional Group 4 coding: the mode codes of T.6 and
// the white and black run codes of T.4, as constant tables for the encoder
// (run -> code) and the decoder (next bits -> code).
#include <array>
#include <cstdint>

namespace sq2::g4 {

struct CodeWord {
    uint16_t bits; // right-aligned
    uint8_t length;
};

// Encoder side: terminating codes for runs 0 to 63 and make-up codes for
// multiples of 64 (index run / 64, 1 to 40; 1792 and up are shared by both
// colours).
struct RunCodes {
    std::array<CodeWord, 64> terminating;
    std::array<CodeWord, 41> makeup;
};
extern const RunCodes kWhiteCodes;
extern const RunCodes kBlackCodes;

inline constexpr CodeWord kPass{0b0001, 4};
inline constexpr CodeWord kHorizontal{0b001, 3};
// Vertical codes by a1 - b1 + 3 (VL3 .. V0 .. VR3).
inline constexpr std::array<CodeWord, 7> kVertical{{
    {0b0000010, 7},
    {0b000010, 6},
    {0b010, 3},
    {0b1, 1},
    {0b011, 3},
    {0b000011, 6},
    {0b0000011, 7},
}};
inline constexpr CodeWord kEndOfLine{0b000000000001, 12};

// Decoder side.
enum class Mode : uint8_t { Invalid, Pass, Horizontal, Vertical, Extension, EndOfBlock };

struct ModeEntry {
    Mode mode;
    uint8_t length;
    int8_t offset; // vertical: a1 - b1
};
inline constexpr unsigned kModeBits = 7;
extern const std::array<ModeEntry, 1u << kModeBits> kModeTable;

enum class RunKind : uint8_t { Invalid, Terminating, Makeup };

struct RunEntry {
    uint16_t run;
    uint8_t length;
    RunKind kind;
};
inline constexpr unsigned kWhiteBits = 12;
inline constexpr unsigned kBlackBits = 13;
extern const std::array<RunEntry, 1u << kWhiteBits> kWhiteTable;
extern const std::array<RunEntry, 1u << kBlackBits> kBlackTable;

// Runs of vertical codes, the most frequent codes by far, read with one
// lookup of the next kGroupBits bits: up to kGroupCodes codes that lie
// wholly within them (count 0 when the first is no vertical code or longer
// than what the lookup can tell), with their offsets and where each ends.
inline constexpr unsigned kGroupBits = 12;
inline constexpr unsigned kGroupCodes = 4;
struct VerticalGroup {
    uint8_t count;
    uint8_t end[kGroupCodes]; // bits up to the end of each code
    int8_t offset[kGroupCodes];
};
extern const std::array<VerticalGroup, 1u << kGroupBits> kVerticalGroups;

// Bit order reversal of one byte.
extern const std::array<uint8_t, 256> kReversed;

} // namespace sq2::g4
