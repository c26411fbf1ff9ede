// Error codes to text, the error record, its stream form and the error boxes.
#include "KxErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "KxErrorTable.h"
#include "platform/error.h"
#include "platform/notify.h"

using KxErrors::KxErrorT;

namespace {

// Asks the system for its text, because the wording depends on the platform and its language. Line
// ends at the back are dropped to match the single-line form that the error functions give.
std::string SystemText(uint32_t number) {
    std::string text;
    EXPECT_TRUE(plat::error_message(number, text));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// Codes that only the console function has a text for. There are seven, the size checked for the
// console rows below.
bool IsConsoleOnly(int32_t code) {
    return code == 1017 || code == 1018 || (code >= 4000 && code <= 4004);
}

// Pins the table sizes, so adding or removing a row means changing the numbers here. Each row is
// then checked for a unique code, a text without line breaks, and the same "text: code" result
// from both functions.
TEST(ErrorTable, EveryRowReadsAsItsTextAndCode) {
    EXPECT_EQ(KxErrors::g_KxErrorTableSize, 1749u);
    EXPECT_EQ(KxErrors::g_KxConsoleErrorRowsSize, 7u);
    EXPECT_EQ(KxErrors::g_KxErrorTable[KxErrors::g_KxErrorTableSize - 1].code, 65535);

    std::set<int32_t> codes;
    for (std::size_t i = 0; i < KxErrors::g_KxErrorTableSize; ++i) {
        const auto& row = KxErrors::g_KxErrorTable[i];
        EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code " << row.code;
        EXPECT_FALSE(IsConsoleOnly(row.code)) << row.code;
        // Stops the test here, since the lines below read through the pointer.
        ASSERT_NE(row.text, nullptr);
        EXPECT_EQ(std::strpbrk(row.text, "\r\n"), nullptr) << row.code;
        const std::string expected = std::string(row.text) + ": " + std::to_string(row.code);
        EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(row.code)), expected);
        EXPECT_EQ(KxConsoleErrToStr(static_cast<KxErrorT>(row.code)), expected);
    }
    // The set still holds the main table's codes, so this also proves that no console row repeats
    // one of them.
    for (std::size_t i = 0; i < KxErrors::g_KxConsoleErrorRowsSize; ++i)
        EXPECT_TRUE(codes.insert(KxErrors::g_KxConsoleErrorRows[i].code).second);
}

// One code with the text expected from each of the two functions; they differ for console rows.
struct TextCase {
    int32_t code;
    const char* text;
    const char* consoleText;
};

// A code without a row still shows its number, as 1234 does. The console rows for 4000 and 4004
// have an empty text, which leaves just the colon and the number. The tabs in 2032 and 2033 belong
// to the texts.
const TextCase kTextCases[] = {
    {0, "No Error: 0", "No Error: 0"},
    {65535, "Last Error Code: 65535", "Last Error Code: 65535"},
    {65536, "The Error-Queue is empty!: 65536", "The Error-Queue is empty!: 65536"},
    {1234, "Unrecognised Error Code: 1234", "Unrecognised Error Code: 1234"},
    {2001, "Memory allocation failed: 2001", "Memory allocation failed: 2001"},
    {2032, "Unable to Open Library\t: 2032", "Unable to Open Library\t: 2032"},
    {2033, "Unable to Locate Library Function\t: 2033",
     "Unable to Locate Library Function\t: 2033"},
    {33023, " Error: e_DummyLastError: 33023", " Error: e_DummyLastError: 33023"},
    {0x40000000, "Unrecognised Error Code: 1073741824", "Unrecognised Error Code: 1073741824"},
    {1017, "Unrecognised Error Code: 1017", "Not enough files: 1017"},
    {1018, "Unrecognised Error Code: 1018", "Failed to find root of path: 1018"},
    {4000, "Unrecognised Error Code: 4000", ": 4000"},
    {4004, "Unrecognised Error Code: 4004", ": 4004"},
};

TEST(ErrToStr, SampleRowsAndConsoleRows) {
    for (const auto& c : kTextCases) {
        // Converting one side to std::string makes this compare characters instead of pointers.
        EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(c.code)), std::string(c.text)) << c.code;
        EXPECT_EQ(KxConsoleErrToStr(static_cast<KxErrorT>(c.code)), std::string(c.consoleText))
            << c.code;
    }
}

TEST(ErrToStr, OperatingSystemErrorGivesTheSystemText) {
    // 0x20000000 marks an operating system error and the rest is the system's number: 0x20000005
    // is error 5, and 0x20000102 is 0x102, or 258.
    const std::string expected = "Error: 5 (0x5) " + SystemText(5);
    EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(0x20000005)), expected);
    EXPECT_EQ(KxConsoleErrToStr(static_cast<KxErrorT>(0x20000005)), expected);
    EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(0x20000102)),
              "Error: 258 (0x102) " + SystemText(258));
    // A number the system has no text for.
    EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(0x20000000 | 99999)),
              std::string("Format message failed.  Error: 99999"));
}

TEST(ErrToStr, RunTimeLibraryErrorGivesItsText) {
    // 0x60000000 marks a run-time library error. The result is the library's text alone, without
    // the number that table rows carry.
    EXPECT_EQ(KxErrToStr(static_cast<KxErrorT>(0x60000000 | ENOENT)),
              std::string(std::strerror(ENOENT)));
    EXPECT_EQ(KxErrToStr(KxErrors::KxCRTErrorCode(EACCES)), std::string(std::strerror(EACCES)));
}

TEST(ErrToStr, EachThreadHasItsOwnBuffer) {
    // Keeps the pointer, not a copy, across the other thread's call. With one buffer for all
    // threads, the text behind it would have been overwritten by the time it is compared.
    const char* mine = KxErrToStr(KxErrors::e_MemoryAllocationFailed);
    std::string theirs;
    std::thread other([&] { theirs = KxErrToStr(KxErrors::e_CommandTimedOut); });
    other.join();
    EXPECT_EQ(std::string(mine), "Memory allocation failed: 2001");
    EXPECT_EQ(theirs, "Command timed out: 2013");
}

TEST(GetLastErrorMsg, GivenNumberOrTheThreadsLastError) {
    // The number is passed by address so that null can mean the calling thread's last error.
    const long five = 5;
    EXPECT_EQ(KxGetLastErrorMsg(&five), "Error: 5 (0x5) " + SystemText(5));
    plat::set_last_error(2);
    EXPECT_EQ(KxGetLastErrorMsg(nullptr), "Error: 2 (0x2) " + SystemText(2));
    const long unknown = 123456;
    EXPECT_EQ(std::string(KxGetLastErrorMsg(&unknown)), "Format message failed.  Error: 123456");
}

TEST(ErrorCodeForms, ZeroStaysSuccess) {
    // Zero must not get the mark. As 0x20000000 it would no longer equal e_NoError, and a success
    // would read as a failure.
    EXPECT_EQ(KxErrors::KxOSErrorCode(0u), KxErrors::e_NoError);
    EXPECT_EQ(KxErrors::KxOSErrorCode(5u), static_cast<KxErrorT>(0x20000005));
    plat::set_last_error(0);
    EXPECT_EQ(KxErrors::KxOSErrorCode(), KxErrors::e_NoError);
    // Without an argument the number comes from the thread's last error: 32 is 0x20, giving
    // 0x20000020.
    plat::set_last_error(32);
    EXPECT_EQ(KxErrors::KxOSErrorCode(), static_cast<KxErrorT>(0x20000020));
    EXPECT_EQ(KxErrors::KxCRTErrorCode(0), KxErrors::e_NoError);
    EXPECT_EQ(KxErrors::KxCRTErrorCode(ENOENT), static_cast<KxErrorT>(0x60000000 | ENOENT));
}

struct FillCase {
    const char* file;
    const char* stored;
};

TEST(FillError, StoresCodeValueLineAndBaseName) {
    // Both kinds of slash end the folder part. A long name loses its front, so the extension
    // survives: the 40-character name drops A to H and keeps its last 32 characters. A path ending
    // in a slash and a null path both store an empty name.
    const FillCase cases[] = {
        {"C:\\src\\engine\\exposer\\Exposer.cpp", "Exposer.cpp"},
        {"/work/engine/exposer/Exposer.cpp", "Exposer.cpp"},
        {"Exposer.cpp", "Exposer.cpp"},
        {"C:\\src\\ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.cpp", "IJKLMNOPQRSTUVWXYZ0123456789.cpp"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.cpp", "IJKLMNOPQRSTUVWXYZ0123456789.cpp"},
        {"folder/", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        KxErrors::KxERROR_ST record{};
        // The code is handed back unchanged, so a caller can fill the record and return the error
        // in one statement.
        EXPECT_EQ(KxFillError(&record, KxErrors::e_CommandTimedOut, 17, c.file, 344),
                  KxErrors::e_CommandTimedOut);
        // Filling sets both codes alike; a differing first code has to be stored separately, as
        // the stream test below does.
        EXPECT_EQ(record.firstError, KxErrors::e_CommandTimedOut);
        EXPECT_EQ(record.error, KxErrors::e_CommandTimedOut);
        EXPECT_EQ(record.value, 17);
        EXPECT_EQ(record.line, 344);
        EXPECT_STREQ(record.file, c.stored) << (c.file ? c.file : "null");
    }
}

TEST(FillError, NullRecordOnlyReturnsTheCodeAndLineIsCutTo16Bits) {
    EXPECT_EQ(KxFillError(nullptr, KxErrors::e_BadMagicNumber, 0, "x.cpp", 1),
              KxErrors::e_BadMagicNumber);
    KxErrors::KxERROR_ST record{};
    record.time.wYear = 2006;
    KxFillError(&record, KxErrors::e_NoError, 0, "x.cpp", 70000);
    // The line field has 16 bits, so 70000 wraps to 4464.
    EXPECT_EQ(record.line, static_cast<int16_t>(70000 - 65536));
    EXPECT_EQ(record.time.wYear, 2006) << "the time is left to the caller";
}

TEST(ErrorRecordStream, WritesOnlyTheItemsThatCarrySomething) {
    KxErrors::KxERROR_ST record{};
    KxFillError(&record, KxErrors::e_MemoryAllocationFailed, 0, "C:\\a\\Exposer.cpp", 344);

    std::ostringstream same;
    // The value is 0 and the first error equals the error, so neither gets an item of its own.
    same << record;
    EXPECT_EQ(same.str(), "ErrInfo [ Memory allocation failed: 2001, L=344, F=<Exposer.cpp> ] ");

    // Once the first error differs from the error, it is written too, ahead of it.
    record.firstError = static_cast<KxErrorT>(33343);
    std::ostringstream wrapped;
    wrapped << record;
    EXPECT_EQ(wrapped.str(), std::string("ErrInfo [ ") + KxErrToStr(record.firstError) +
                                 ", Memory allocation failed: 2001, L=344, F=<Exposer.cpp> ] ");

    // Makes the two codes equal again, so that the value is the only extra item.
    record.firstError = record.error;
    record.value = 255;
    std::ostringstream hex;
    // The value follows the caller's base and appears as ff, but the 255 after the record is
    // decimal: writing a record leaves the stream in decimal, so a caller who wants hex must set
    // it again.
    hex << std::hex << record << 255;
    EXPECT_EQ(hex.str(),
              "ErrInfo [ Memory allocation failed: 2001, ff, L=344, F=<Exposer.cpp> ] 255");
}

TEST(ErrorClass, OfflineCodesAreClassFour) {
    // The neighbours 822 and 825 fix the edges of class 4; the other codes tried, 0 and a marked
    // system error among them, fall into class 2.
    const std::pair<unsigned, int> cases[] = {{823, 4}, {824, 4}, {822, 2},
                                              {825, 2}, {0, 2},   {0x20000005u, 2}};
    for (const auto& [code, cls] : cases)
        EXPECT_EQ(DetermineErrorClass(code), cls) << code;
}

// Keeps what the replaced message box was given, so the test needs no real window.
struct BoxRecord {
    std::string text, title;
    unsigned flags = 0;
    int calls = 0;
};

TEST(ErrorBoxes, ShowTextWithTitleAndFlags) {
    BoxRecord box;
    // The handler refers to the local box and stays installed beyond this statement, so the
    // previous one is kept for putting back.
    auto previous = plat::set_message_box_handler(
        [&box](const std::string& text, const std::string& title, unsigned flags) {
            box.text = text;
            box.title = title;
            box.flags = flags;
            ++box.calls;
            // The callers are expected to return this answer as their own result.
            return plat::kIdOk;
        });

    EXPECT_EQ(KxOSErrorAlert("Plate jammed"), plat::kIdOk);
    EXPECT_EQ(box.text, "Plate jammed");
    EXPECT_EQ(box.title, "Program Error");
    EXPECT_EQ(box.flags, plat::kMbIconError | plat::kMbOk | plat::kMbTaskModal |
                             plat::kMbSetForeground | plat::kMbTopmost);

    // KxOSError adds the text of the thread's last error to the caller's words, so the number has
    // to be set before the call.
    plat::set_last_error(5);
    EXPECT_EQ(KxOSError("Opening the log"), plat::kIdOk);
    EXPECT_EQ(box.text, "Opening the log Error: 5 (0x5) " + SystemText(5));
    // One box for each of the two calls, so neither shows its message twice.
    EXPECT_EQ(box.calls, 2);

    // Must happen before box is destroyed, or a later message box would write into a dead object.
    plat::set_message_box_handler(previous);
}

} // namespace
