// The symbol encoder: symbol counts, printable lines, check values and the
// two symbologies' tables.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>

#include "KxDBWIN.h"
#include "barcode/codestr.h"

using namespace barcode;

namespace {

struct Encoded {
    int32_t rc = -1;
    std::vector<uint16_t> patterns;
    std::string printable;
};

Encoded Encode(uint32_t flags, const char* text) {
    CodeStr* code = NewCodeStr(flags);
    EXPECT_NE(code, nullptr);
    Encoded out;
    out.rc = CreateCodeStr(code, text);
    if (out.rc == 0) {
        out.patterns.assign(code->patterns, code->patterns + code->symbolCount);
        out.printable = code->printable;
    } else {
        EXPECT_EQ(code->patterns, nullptr);
        EXPECT_EQ(code->printable, nullptr);
    }
    FreeCodeStr(code, true);
    return out;
}

int ValueOf39(char c) {
    return static_cast<int>(std::string(kCode39Characters).find(c));
}

// Element widths of a pattern of `modules` modules, bar first.
std::string Widths(uint16_t pattern, int modules) {
    std::string out;
    int run = 0, last = -1;
    for (int bit = modules - 1; bit >= 0; --bit) {
        const int on = (pattern >> bit) & 1;
        if (on != last && last >= 0) {
            out += char('0' + run);
            run = 0;
        }
        last = on;
        ++run;
    }
    out += char('0' + run);
    return out;
}

} // namespace

TEST(CodeStr, Code39SymbolsAndPrintableLine) {
    const Encoded full = Encode(kCodeStrStartStop | kCodeStrCheck, "ABC");
    ASSERT_EQ(full.rc, 0);
    ASSERT_EQ(full.patterns.size(), 6u);
    EXPECT_EQ(full.patterns[0], Code39Pattern(43));
    EXPECT_EQ(full.patterns[1], Code39Pattern(ValueOf39('A')));
    EXPECT_EQ(full.patterns[4], Code39Pattern(ValueOf39('X'))); // 10 + 11 + 12 = 33
    EXPECT_EQ(full.patterns[5], Code39Pattern(43));
    EXPECT_EQ(full.printable, " ABC ");

    const Encoded bare = Encode(0, "ABC");
    ASSERT_EQ(bare.rc, 0);
    EXPECT_EQ(bare.patterns.size(), 3u);
    EXPECT_EQ(bare.printable, "ABC");

    // C 12, O 24, D 13, E 14, blank 38, 3, 9: 113 mod 43 = 27, the letter R.
    const Encoded check = Encode(kCodeStrCheck, "CODE 39");
    ASSERT_EQ(check.rc, 0);
    EXPECT_EQ(check.patterns.back(), Code39Pattern(ValueOf39('R')));
}

TEST(CodeStr, Code128SymbolsAndCheck) {
    // Start B, A (33), b (66), check 104 + 33 + 2 * 66 = 269 mod 103 = 63, stop.
    CodeStr* code = NewCodeStr(kCodeStrCode128);
    ASSERT_EQ(CreateCodeStr(code, "Ab"), 0);
    ASSERT_EQ(code->symbolCount, 5);
    EXPECT_EQ(code->patterns[0], Code128Pattern(104));
    EXPECT_EQ(code->patterns[1], Code128Pattern(33));
    EXPECT_EQ(code->patterns[2], Code128Pattern(66));
    EXPECT_EQ(code->patterns[3], Code128Pattern(63));
    EXPECT_EQ(code->patterns[4], Code128Pattern(106));
    EXPECT_EQ(code->lastSymbolModules, 13);
    EXPECT_EQ(std::bit_width(code->patterns[4]), 13);
    EXPECT_STREQ(code->printable, " Ab ");
    FreeCodeStr(code, true);

    const Encoded quote = Encode(kCodeStrCode128, "`");
    ASSERT_EQ(quote.rc, 0);
    EXPECT_EQ(quote.patterns[1], Code128Pattern(64));
}

// Check values 95 to 102 have no character of set B, but a symbol each.
TEST(CodeStr, Code128ChecksWithoutCharacterAreCoded) {
    const struct {
        const char* text;
        int check;
    } cases[] = {{"ABCD1232", 100}, {"a0", 98}, {"~", 95}, {"Ab", 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Encoded e = Encode(kCodeStrCode128, c.text);
        ASSERT_EQ(e.rc, 0);
        ASSERT_GE(e.patterns.size(), 3u);
        EXPECT_EQ(e.patterns[e.patterns.size() - 2], Code128Pattern(c.check));
    }
}

std::string g_report;

TEST(CodeStr, TextsThatCannotBeCoded) {
    // The report is one line naming the first character that cannot be
    // coded as it stands (one byte) and the code 0 it gave.
    const std::string bad = "CreateCodeStr ERROR: converting ";
    const std::string code0 = " produced bad code 0x0000\r\n";
    const struct {
        uint32_t flags;
        const char* text;
        std::string said;
    } cases[] = {
        {kCodeStrStartStop | kCodeStrCheck, "abc", bad + "a" + code0},
        {0, "A\x7f", bad + "\x7f" + code0},
        {kCodeStrCode128, "A\x1f", bad + "\x1f" + code0}, // below blank
        {kCodeStrCode128, "\x7f", bad + "\x7f" + code0},  // above tilde
        {kCodeStrCode128, "AB\xc3\xa9", bad + "\xc3" + code0},
        {kCodeStrStartStop | kCodeStrCheck, "A\xc3\x89", bad + "\xc3" + code0},
        {kCodeStrCode128, "A\xe9", bad + "\xe9" + code0},
        // Code 39's start and stop character is no character of a text
        // between start and stop symbols.
        {kCodeStrStartStop | kCodeStrCheck, "AB*C",
         "CreateCodeStr ERROR: '*' at position 3 is the start and stop character\r\n"},
        {kCodeStrStartStop, "*ABC",
         "CreateCodeStr ERROR: '*' at position 1 is the start and stop character\r\n"},
        {kCodeStrCode128, "", "CreateCodeStr ERROR: no input to process\r\n"},
        {0, "", "CreateCodeStr ERROR: no input to process\r\n"},
        {0, nullptr, "CreateCodeStr ERROR: no input to process\r\n"},
    };
    // The reports go to the debug print's window output.
    kxsup::KxDBRegisterCallbacks(
        nullptr, [](const char*, const char* line) { g_report += line; }, nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        g_report.clear();
        EXPECT_EQ(Encode(c.flags, c.text).rc, 20);
        EXPECT_EQ(g_report, c.said);
    }
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    // Code 128 codes the asterisk like any other character, and a Code 39
    // text without start and stop symbols may carry its own.
    EXPECT_EQ(Encode(kCodeStrCode128, "A*B").rc, 0);
    EXPECT_EQ(Encode(0, "*ABC*").rc, 0);
}

// A failed text frees what an earlier one made; the object is reusable.
TEST(CodeStr, ReuseAfterFailure) {
    CodeStr* code = NewCodeStr(kCodeStrStartStop);
    ASSERT_EQ(CreateCodeStr(code, "AB"), 0);
    EXPECT_EQ(CreateCodeStr(code, "ab"), 20);
    EXPECT_EQ(code->patterns, nullptr);
    ASSERT_EQ(CreateCodeStr(code, "XYZ"), 0);
    EXPECT_EQ(code->symbolCount, 5);
    FreeCodeStr(code, true);
}

TEST(CodeStr, Code39Table) {
    std::set<uint16_t> seen;
    for (int v = 0; v < 44; ++v) {
        const std::string w = Widths(Code39Pattern(v), 12);
        SCOPED_TRACE(v);
        ASSERT_EQ(w.size(), 9u); // five bars, four spaces
        EXPECT_EQ(std::count(w.begin(), w.end(), '2'), 3);
        EXPECT_TRUE(seen.insert(Code39Pattern(v)).second);
    }
    EXPECT_EQ(Widths(Code39Pattern(43), 12), "121121211"); // the asterisk
    EXPECT_EQ(Widths(Code39Pattern(10), 12), "211112112"); // A
    EXPECT_EQ(Code39Pattern(44), 0);
}

TEST(CodeStr, Code128Table) {
    std::set<uint16_t> seen;
    for (int v = 0; v < 106; ++v) {
        SCOPED_TRACE(v);
        const uint16_t p = Code128Pattern(v);
        EXPECT_EQ(std::bit_width(p), 11); // starts with a bar
        EXPECT_EQ(p & 1, 0);              // ends with a space
        EXPECT_EQ(Widths(p, 11).size(), 6u);
        EXPECT_TRUE(seen.insert(p).second);
    }
    EXPECT_EQ(Widths(Code128Pattern(104), 11), "211214");
    EXPECT_EQ(Widths(Code128Pattern(106), 13), "2331112");
    EXPECT_EQ(Code128Pattern(107), 0);
}
