#pragma once
// The barcode symbol encoder: turns a text into the bar-and-space patterns
// of Code 39 or Code 128 (character set B), one pattern per symbol, with the
// start, stop and check symbols, and the printable line drawn with the bars.
//
// A pattern holds one bit per module, the most significant used bit first;
// 1 is a bar, 0 a space, and each run of equal bits is one element. The
// symbology is a set of four table functions, so the object itself knows
// nothing of either code. Plain data and functions; no Qt.
//
// Use: NewCodeStr with the flags, CreateCodeStr with the text, read
// `symbolCount`, `patterns` and `printable`, FreeCodeStr. Failures are
// reported through the support library's debug print.
#include <cstdint>

namespace barcode {

using CodeAllocFn = void* (*)(uint32_t size);
using CodeFreeFn = void (*)(void* block);

struct CodeStr;

// The symbology tables. Values are the symbology's symbol values; a pattern
// of 0 means that no symbol stands for the character or value. A check
// value is valid when a symbol has that value, whether or not a character
// of the set stands for it (Code 128 values 95 to 102 have none in set B).
using CheckValueFn = int32_t (*)(const char* text);
using CharToPatternFn = uint16_t (*)(uint8_t character);
using ValueToPatternFn = uint16_t (*)(int32_t value);

struct CodeStr {
    CheckValueFn checkValue;
    CharToPatternFn charToPattern;
    ValueToPatternFn valueToPattern;
    uint8_t startValue;
    uint8_t stopValue;
    int32_t lastSymbolModules; // the last symbol when start and stop are on
    int32_t symbolModules;     // every other symbol
    int32_t gapModules;        // space after every symbol
    bool startStop;
    bool check;
    bool drawPrintable;
    int32_t symbolCount;
    uint16_t* patterns; // symbolCount (+1) entries
    char* printable;    // the printable line, terminated
    // Filled by the drawing.
    int32_t moduleWidth;
    int32_t barHeight;
    int32_t blackGain;
    int32_t rotation; // tenths of a degree, anticlockwise
    CodeAllocFn alloc;
    CodeFreeFn free;
};

enum : uint32_t {
    kCodeStrCode128 = 0x001,   // low byte 1; any other value is Code 39
    kCodeStrStartStop = 0x100, // Code 39: start and stop symbols
    kCodeStrCheck = 0x200,     // Code 39: check symbol
    kCodeStrPrintable = 0x400, // draw the printable line, not the given text
};

// The Code 39 character set in value order.
inline constexpr char kCode39Characters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
inline constexpr int32_t kCode128Start = 104; // start B
inline constexpr int32_t kCode128Stop = 106;

// A new encoder (Code 128 always has start, stop and check); null when the
// allocation fails. Null routines mean the C heap.
CodeStr* NewCodeStr(uint32_t flags, CodeAllocFn alloc = nullptr, CodeFreeFn free = nullptr);
// Codes `text`: 0; 20 for a missing or empty text, a character the
// symbology cannot code or a check value without a symbol; 2001 when memory
// runs out. On failure the arrays are freed.
[[nodiscard]] int32_t CreateCodeStr(CodeStr* code, const char* text);
// Failures are reported through the support library's debug print (one
// line with its "\r\n"). With start and stop symbols on, a text character
// that codes as one of them (Code 39's asterisk) is refused with its
// position in the text, counted from 1.

// Frees the arrays, and the object too when `freeObject`.
void FreeCodeStr(CodeStr* code, bool freeObject);

// The symbology tables, for the drawing and the tests.
uint16_t Code39Pattern(int32_t value);  // 0 .. 43
uint16_t Code128Pattern(int32_t value); // 0 .. 106

} // namespace barcode
