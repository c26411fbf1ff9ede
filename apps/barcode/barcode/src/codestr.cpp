// The two symbologies' tables and the encoder that walks them.
#include "barcode/codestr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KxDBWIN.h"
#include "KxErrors.h"

namespace barcode {
namespace {

// Reports go to the debug print at level 0 for the debug window.
template <typename... Args> void Report(const char* format, Args... args) {
    kxsup::KxDBprintf(0, kxsup::kKxDBWindow, format, args...);
}

// A character as a report names it: 'A' when printable ASCII, else 0x1F.
std::string Named(uint8_t c) {
    char text[8];
    if (c >= 32 && c < 127)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

// Code 39: nine elements per character (bar, space, bar, ...), of which
// three are wide; a wide element is two modules, so every symbol is 12.
// Each entry marks the wide elements, first element first.
constexpr const char* kCode39Wide[44] = {
    "000110100", "100100001", "001100001", "101100000", "000110001", "100110000", // 0-5
    "001110000", "000100101", "100100100", "001100100", "100001001", "001001001", // 6-9 A B
    "101001000", "000011001", "100011000", "001011000", "000001101", "100001100", // C-H
    "001001100", "000011100", "100000011", "001000011", "101000010", "000010011", // I-N
    "100010010", "001010010", "000000111", "100000110", "001000110", "000010110", // O-T
    "110000001", "011000001", "111000000", "010010001", "110010000", "011010000", // U-Z
    "010000101", "110000100", "011000100", "010101000", "010100010", "010001010", // - . sp $ / +
    "000101010", "010010100",                                                     // % *
};

// Code 128: six element widths per symbol (bar first), 11 modules; the
// stop symbol has a seventh bar and 13 modules.
constexpr const char* kCode128Widths[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312",  "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122",  "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122",  "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123",  "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",  "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311",  "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411",  "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412",  "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",  "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211",  "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113",  "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

// Module bits of a run of element widths, bar first.
constexpr uint16_t FromWidths(const char* widths) {
    uint16_t bits = 0;
    bool bar = true;
    for (const char* w = widths; *w; ++w, bar = !bar)
        for (int m = 0; m < *w - '0'; ++m)
            bits = static_cast<uint16_t>((bits << 1) | (bar ? 1 : 0));
    return bits;
}

constexpr uint16_t FromWide(const char* wide) {
    char widths[10] = {};
    for (int i = 0; i < 9; ++i)
        widths[i] = wide[i] == '1' ? '2' : '1';
    return FromWidths(widths);
}

int32_t Code39Value(uint8_t c) {
    if (c == 0) return -1;
    const char* at = std::strchr(kCode39Characters, c);
    return at ? static_cast<int32_t>(at - kCode39Characters) : -1;
}

int32_t Code39Check(const char* text) {
    int32_t sum = 0;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p)
        sum += Code39Value(*p);
    return sum % 43;
}

uint16_t Code39CharPattern(uint8_t c) {
    const int32_t value = Code39Value(c);
    return value < 0 ? 0 : Code39Pattern(value);
}

int32_t Code128Check(const char* text) {
    int64_t sum = kCode128Start;
    int64_t position = 1;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p, ++position)
        sum = (sum + position % 103 * (*p - 32)) % 103;
    return static_cast<int32_t>(sum);
}

uint16_t Code128CharPattern(uint8_t c) {
    return (c < 32 || c > 126) ? 0 : Code128Pattern(c - 32);
}

void* HeapAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void HeapFree(void* block) {
    std::free(block);
}

void FreeArrays(CodeStr* code) {
    if (code->patterns) code->free(code->patterns);
    if (code->printable) code->free(code->printable);
    code->patterns = nullptr;
    code->printable = nullptr;
    code->symbolCount = 0;
}

} // namespace

uint16_t Code39Pattern(int32_t value) {
    return (value < 0 || value > 43) ? 0 : FromWide(kCode39Wide[value]);
}

uint16_t Code128Pattern(int32_t value) {
    return (value < 0 || value > 106) ? 0 : FromWidths(kCode128Widths[value]);
}

CodeStr* NewCodeStr(uint32_t flags, CodeAllocFn alloc, CodeFreeFn free) {
    if (!alloc || !free) {
        alloc = HeapAlloc;
        free = HeapFree;
    }
    auto* code = static_cast<CodeStr*>(alloc(sizeof(CodeStr)));
    if (!code) return nullptr;
    std::memset(static_cast<void*>(code), 0, sizeof *code);
    code->alloc = alloc;
    code->free = free;
    code->drawPrintable = (flags & kCodeStrPrintable) != 0;
    if ((flags & 0xFF) == kCodeStrCode128) {
        code->checkValue = Code128Check;
        code->charToPattern = Code128CharPattern;
        code->valueToPattern = Code128Pattern;
        code->startValue = kCode128Start;
        code->stopValue = kCode128Stop;
        code->lastSymbolModules = 13;
        code->symbolModules = 11;
        code->gapModules = 0;
        code->startStop = true;
        code->check = true;
    } else {
        code->checkValue = Code39Check;
        code->charToPattern = Code39CharPattern;
        code->valueToPattern = Code39Pattern;
        code->startValue = 43;
        code->stopValue = 43;
        code->lastSymbolModules = 12;
        code->symbolModules = 12;
        code->gapModules = 1;
        code->startStop = (flags & kCodeStrStartStop) != 0;
        code->check = (flags & kCodeStrCheck) != 0;
    }
    return code;
}

int32_t CreateCodeStr(CodeStr* code, const char* text) {
    if (!code) return KxErrors::e_UnknownError;
    if (!text || !*text) {
        FreeArrays(code);
        Report("CreateCodeStr ERROR: no input to process\r\n");
        return KxErrors::e_UnknownError;
    }
    const size_t length = std::strlen(text);
    const size_t count = length + (code->check ? 1 : 0) + (code->startStop ? 2 : 0);
    FreeArrays(code);
    if (count + 1 > 0x3FFFFFFF) {
        Report("CreateCodeStr ERROR: failed to allocate code string\r\n");
        return KxErrors::e_MemoryAllocationFailed;
    }
    code->patterns = static_cast<uint16_t*>(code->alloc(static_cast<uint32_t>((count + 1) * 2)));
    code->printable = static_cast<char*>(code->alloc(static_cast<uint32_t>(count + 1)));
    if (!code->patterns || !code->printable) {
        FreeArrays(code);
        Report("CreateCodeStr ERROR: failed to allocate code string\r\n");
        return KxErrors::e_MemoryAllocationFailed;
    }
    size_t symbol = 0, column = 0;
    if (code->startStop) {
        code->patterns[symbol++] = code->valueToPattern(code->startValue);
        code->printable[column++] = ' ';
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        const uint16_t pattern = code->charToPattern(c);
        // With start and stop symbols drawn, a text character coded as one
        // of them (Code 39's asterisk) would end the symbol for any reader.
        if (pattern != 0 && code->startStop &&
            (pattern == code->valueToPattern(code->startValue) ||
             pattern == code->valueToPattern(code->stopValue))) {
            Report("CreateCodeStr ERROR: %s at position %zu is the start and stop character\r\n",
                   Named(c).c_str(), i + 1);
            FreeArrays(code);
            return KxErrors::e_UnknownError;
        }
        if (pattern == 0) {
            Report("CreateCodeStr ERROR: converting %c produced bad code 0x%04X\r\n",
                   static_cast<int>(c), 0u);
            FreeArrays(code);
            return KxErrors::e_UnknownError;
        }
        code->patterns[symbol++] = pattern;
        code->printable[column++] = (c >= 32 && c < 127) ? static_cast<char>(c) : ' ';
    }
    if (code->check) {
        // The check value is tested against the symbols (value to pattern),
        // not against the characters of the set: Code 128 values 95 to 102
        // have a symbol but no character in set B, and a test by character
        // refused every text whose check fell there.
        const uint16_t pattern = code->valueToPattern(code->checkValue(text));
        if (pattern == 0) {
            Report("CreateCodeStr ERROR: Unable to calculate check code\r\n");
            FreeArrays(code);
            return KxErrors::e_UnknownError;
        }
        code->patterns[symbol++] = pattern;
    }
    if (code->startStop) {
        code->patterns[symbol++] = code->valueToPattern(code->stopValue);
        code->printable[column++] = ' ';
    }
    code->printable[column] = '\0';
    code->patterns[symbol] = 0;
    code->symbolCount = static_cast<int32_t>(symbol);
    return 0;
}

void FreeCodeStr(CodeStr* code, bool freeObject) {
    if (!code) return;
    FreeArrays(code);
    if (freeObject) code->free(code);
}

} // namespace barcode
