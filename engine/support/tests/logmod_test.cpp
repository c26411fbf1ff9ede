// The module log: levels and line shapes of the free functions, the
// value-log family and KxLogModC; thread lines; the number appender; the
// untested-code marker; module stamps; the assertion routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "LogMod.h"
#include "engine_log_capture.h"
#include "platform/error.h"
#include "platform/thread.h"

using namespace KxErrors;

namespace {
// Lower-case digits without a prefix or padding; the caller puts the 0x in front.
std::string Hex(uint32_t v) {
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}
} // namespace

TEST(LogModFree, LevelsDecideWhatIsWritten) {
    EngineLogCapture capture;
    struct Case {
        unsigned debugLevel;
        const char* expected; // one letter per written line: A E I(always) W i(info)
    };
    // A line appears when the debug level is greater than its message level. Warnings have level 3
    // and so start at debug level 4; information has level 6 and starts at 7. Errors have level 0
    // and show from 1 on.
    const Case cases[] = {
        {0, ""}, {1, "AEI"}, {3, "AEI"}, {4, "AEIW"}, {6, "AEIW"}, {7, "AEIWi"},
    };
    for (const Case& c : cases) {
        EngineLogCapture::SetLevel(c.debugLevel);
        LogModNS::LogAssert("F()", "a");
        LogModNS::LogError("F()", "e");
        LogModNS::LogInfoAlways("F()", "I");
        LogModNS::LogWarning("F()", "w");
        LogModNS::LogInfo("F()", "i");
        std::string written;
        for (const auto& line : EngineLogCapture::Take()) {
            // Whole lines are compared, so a line of the wrong shape adds no letter and the case
            // fails just as if the line were absent.
            if (line.text == " ASSERT: F(): a\n") written += 'A';
            if (line.text == " ERROR: F(): e\n") written += 'E';
            if (line.text == " INFO: F(): I\n") written += 'I';
            if (line.text == " WARNING: F(): w\n") written += 'W';
            if (line.text == " INFO: F(): i\n") written += 'i';
        }
        EXPECT_EQ(written, c.expected) << "debug level " << c.debugLevel;
    }
}

TEST(LogModFree, MessageLevelsOfTheLines) {
    EngineLogCapture capture;
    LogModNS::LogError("F()", "e");
    LogModNS::LogWarning("F()", "w");
    LogModNS::LogInfo("F()", "i");
    const auto lines = EngineLogCapture::Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[1].level, 3u);
    EXPECT_EQ(lines[2].level, 6u);
}

TEST(LogModValue, LineShapes) {
    EngineLogCapture capture;
    // Line ends at the end of the text are removed before the value is appended: "Bad state\r\n\n"
    // with 42 becomes "Bad state: 42" and a single line end.
    LogModNS::LogError("BallScrewC::NewState()", "Bad state\r\n\n", 42u);
    LogModNS::LogWarning("W()", "speed", 1.5);
    LogModNS::LogInfo("I()", "name", "laser");
    LogModNS::LogError("H()", "mask", std::hex, 255u);
    // The free functions print an error code as its text. The same code logged through KxLogModC,
    // further below, comes out as the number 2013.
    LogModNS::LogError("E()", "result", e_CommandTimedOut);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], " ERROR: BallScrewC::NewState(): Bad state: 42\n");
    EXPECT_EQ(lines[1], " WARNING: W(): speed: 1.5\n");
    EXPECT_EQ(lines[2], " INFO: I(): name: laser\n");
    EXPECT_EQ(lines[3], " ERROR: H(): mask: 0xff\n");
    EXPECT_EQ(lines[4],
              std::string(" ERROR: E(): result: ") + KxErrToStr(e_CommandTimedOut) + "\n");
}

TEST(LogModValue, ValueStreamWritesItsOwnText) {
    EngineLogCapture capture;
    LogValueStreamC value;
    value << std::hex << 31u;
    // The message level is passed by the caller here, and the trailing line end of "mask\n" is
    // dropped before the value is added.
    value.LogWarning(3, "V()", "mask\n");
    // With debug level 3, a message of level 6 must vanish. The warning was written before this
    // change and stays in the capture.
    EngineLogCapture::SetLevel(3);
    value.LogInfo(6, "V()", "hidden");
    const auto lines = EngineLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, " WARNING: V(): mask: 0x1f\n");
    EXPECT_EQ(lines[0].level, 3u);
}

TEST(LogModValue, GuardedByTheDebugLevel) {
    // Information has message level 6, which is not below debug level 6, so only the warning
    // remains.
    EngineLogCapture capture(6);
    LogModNS::LogInfo("I()", "n", 1);
    LogModNS::LogWarning("W()", "n", 1);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " WARNING: W(): n: 1\n");
}

TEST(LogModObject, LevelFourWritesInformationFromDebugLevelFive) {
    EngineLogCapture capture;
    // With the single argument 4, information and warnings both need debug level 5. At level 4
    // only the error and the LogInfoAlways line are written, which makes 2 lines; at level 5 all
    // four appear.
    const KxLogModC log(4);
    struct Case {
        unsigned debugLevel;
        int lines;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{4, 2}, Case{5, 4}}) {
        EngineLogCapture::SetLevel(c.debugLevel);
        log.LogError("X::F()", "e");
        log.LogInfoAlways("X::F()", "a");
        log.LogWarning("X::F()", "w");
        log.LogInfo("X::F()", "i");
        EXPECT_EQ(static_cast<int>(EngineLogCapture::Take().size()), c.lines)
            << "debug level " << c.debugLevel;
    }
}

TEST(LogModObject, LineShapesAndLevels) {
    EngineLogCapture capture;
    // The first argument is the level of information lines and the second that of warnings, as the
    // checks for 2 and 5 below show. Errors keep level 0 whatever is passed.
    const KxLogModC log(2, 5, 7, 9);
    Kxstrstream stream;
    stream << "from a stream";
    Kxstrstream unread;
    // The byte 0xFF ends the text of a stream: what follows it must not reach the log.
    unread << "abc" << '\xFF' << "hidden";
    char value[] = "text value";
    log.LogError("X::F()", "count", 12u);
    log.LogWarning("X::F()", "state", e_CommandTimedOut);
    log.LogInfo("X::F()", "ratio", 0.125);
    log.LogInfo("X::F()", "who", value, 0);
    log.LogInfoAlways("X::F()", stream);
    log.LogInfoAlways("X::F()", "unread", unread);
    log.LogInfo("X::F()", "plain");
    const auto lines = EngineLogCapture::Take();
    ASSERT_EQ(lines.size(), 7u);
    // The object's lines have no colon between the function name and the text, unlike the free
    // functions, which write "H(): mask".
    EXPECT_EQ(lines[0].text, " ERROR: X::F() count: 12\n");
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[1].text, " WARNING: X::F() state: 2013\n");
    EXPECT_EQ(lines[1].level, 5u);
    EXPECT_EQ(lines[2].text, " INFO: X::F() ratio: 0.125\n");
    EXPECT_EQ(lines[2].level, 2u);
    EXPECT_EQ(lines[3].text, " INFO: X::F() who: text value\n");
    EXPECT_EQ(lines[4].text, " INFO: X::F() from a stream\n");
    EXPECT_EQ(lines[5].text, " INFO: X::F() unread: abc\n");
    EXPECT_EQ(lines[6].text, " INFO: X::F() plain\n");
    std::string rest;
    // Reads up to the 0xFF byte. Had logging moved the stream's read position, "abc" would no
    // longer be there.
    std::getline(unread, rest, '\xFF');
    EXPECT_EQ(rest, "abc"); // not consumed by the log line
    KxLogModC copy(log);
    EXPECT_EQ(copy.GetMessageLevel(), 2u);
}

TEST(LogModThread, StartAndEndLines) {
    // Thread lines are information of level 6, so debug level 6 must still hide them and level 7
    // is the first to show them.
    EngineLogCapture capture(6);
    LogModNS::LogThreadStart("ManualC::run()", "manual.cpp", 800);
    EXPECT_TRUE(EngineLogCapture::Take().empty());
    EngineLogCapture::SetLevel(7);
    LogModNS::LogThreadStart("ManualC::run()", "manual.cpp", 800);
    LogModNS::LogThreadEnd("ManualC::run()", "manual.cpp", 812);
    const auto lines = EngineLogCapture::Take();
    ASSERT_EQ(lines.size(), 2u);
    // The lines carry the id of the calling thread, so the expected text is built from the same
    // thread at run time.
    const std::string tid = "0x" + Hex(plat::current_thread_id());
    EXPECT_EQ(lines[0].text,
              " INFO: ManualC::run(): : Thread " + tid + " starting at (manual.cpp,800)\n");
    EXPECT_EQ(lines[1].text,
              " INFO: ManualC::run(): : Thread " + tid + " ending at (manual.cpp,812)\n");
    EXPECT_EQ(lines[0].level, 6u);
}

TEST(LogModMisc, UntestedCodeWritesNothingAtAnyLevel) {
    // The level is far above all the message levels used here, so silence cannot come from the
    // level guard.
    EngineLogCapture capture(1000);
    LogModNS::ReportUntestedCode("anything.cpp", 10);
    EXPECT_TRUE(EngineLogCapture::Take().empty());
}

TEST(LogModMisc, MachineAndHeapLines) {
    EngineLogCapture capture(7);
    LogModNS::LogMachine();
    LogModNS::LogHeap();
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: ::LogMachine(): MIPS: "));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: ::LogHeap(): The heap appears to be uncorrupted"));
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: ::LogHeap(): Bytes in use: "));
    // Empties the capture, so that the count below covers just the second LogHeap() call.
    EngineLogCapture::Take();
    EngineLogCapture::SetLevel(1);
    // The verdict on the heap is an error line and passes at debug level 1, while the byte count
    // is information and does not. That leaves exactly one line.
    LogModNS::LogHeap();
    EXPECT_EQ(EngineLogCapture::Take().size(), 1u);
}

TEST(AppendNumber, BasesAndPrefixes) {
    struct Case {
        unsigned value;
        unsigned short base;
        const char* text;
    };
    // Bases 1 and 17 are treated as 16. Hexadecimal gets 0x even for zero, octal gets a leading 0
    // except for zero itself, and binary has no prefix. The largest value in base 2 needs 32
    // digits, the longest result in the table.
    const Case cases[] = {
        {0, 10, "0"},
        {1234, 10, "1234"},
        {255, 16, "0xff"},
        {255, 1, "0xff"},
        {255, 17, "0xff"},
        {0, 8, "0"},
        {8, 8, "010"},
        {5, 2, "101"},
        {0, 16, "0x0"},
        {4294967295u, 10, "4294967295"},
        {4294967295u, 2, "11111111111111111111111111111111"},
    };
    for (const Case& c : cases) {
        char text[64] = "n=";
        // The number goes behind the text already in the buffer, and the returned pointer stands
        // on the new terminator, so calls can be chained.
        char* end = LogModNS::AppendNumber(text, c.value, c.base);
        EXPECT_EQ(std::string(text), std::string("n=") + c.text);
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(end, text + std::strlen(text));
    }
}

TEST(AppendNumber, BoundedFormStopsAtTheEnd) {
    // Six bytes hold "ab", three digits and the terminator. Of 123456 the leading digits 123 are
    // kept, and the result points at the terminator, text + 5.
    char text[6] = "ab";
    char* end = LogModNS::AppendNumber(text, sizeof(text), 123456, 10);
    EXPECT_STREQ(text, "ab123");
    EXPECT_EQ(end, text + 5);
}

TEST(ModuleStamps, RegisteredWithChecksums) {
    bool logMod = false, callBack = false;
    uint32_t total = 0;
    for (const ModuleStampC* s = ModuleStampC::First(); s; s = s->m_pNext) {
        // Each module registers under its source file's own path.
        const std::string path = s->m_pPath;
        const auto endsWith = [&path](const std::string& tail) {
            // The size test comes first because the subtraction is unsigned and would wrap for a
            // path shorter than the tail.
            return path.size() > tail.size() &&
                   path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
        };
        logMod |= endsWith("/engine/support/src/LogMod.cpp");
        callBack |= endsWith("/engine/support/src/CallBack.cpp");
        EXPECT_EQ(s->m_Checksum,
                  ModuleStampC::Checksum(s->m_pPath, s->m_pTime, s->m_pDate, s->m_pStamp));
        // The total is the exclusive-or of the checksums, so it does not depend on the order in
        // which the modules registered.
        total ^= s->m_Checksum;
    }
    EXPECT_TRUE(logMod);
    EXPECT_TRUE(callBack);
    EXPECT_EQ(total, ModuleStampC::TotalChecksum());
    // c = ch - c * 0x789ABCDF over the characters, modulo 2^32.
    EXPECT_EQ(ModuleStampC::Checksum("A", "", "", ""), 65u);
    // Traced through the formula: 'A' gives 65 - 0 = 65, then 'B' gives 66 - 65 * 0x789ABCDF.
    EXPECT_EQ(ModuleStampC::Checksum("AB", "", "", ""),
              static_cast<uint32_t>(66u - 65u * 0x789ABCDFu));
    // The four strings are hashed as one run of characters with nothing between them, so the place
    // where they are split makes no difference.
    EXPECT_EQ(ModuleStampC::Checksum("A", "B", "", ""), ModuleStampC::Checksum("AB", "", "", ""));
}

TEST(ModuleStamps, TableShape) {
    // The module column is as wide as the longest path (at least 11).
    std::size_t width = 11;
    for (const ModuleStampC* s = ModuleStampC::First(); s; s = s->m_pNext)
        width = std::max(width, std::strlen(s->m_pPath));
    std::ostringstream os;
    PrintModuleStamps(os);
    std::istringstream lines(os.str());
    std::string header;
    std::getline(lines, header);
    // "Module" has 6 letters and is right-aligned in its column: with the least width of 11 it
    // follows 5 spaces.
    EXPECT_EQ(header,
              std::string(width - 6, ' ') +
                  "Module |   Time   |      Date   |      File Time Stamp     |     CRC   ");
    std::string line, last;
    // One row is expected for each stamp, in list order, with the path left-aligned and padded to
    // the column width.
    for (const ModuleStampC* s = ModuleStampC::First(); s; s = s->m_pNext) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.substr(0, width + 2),
                  s->m_pPath + std::string(width - std::strlen(s->m_pPath), ' ') + " |");
    }
    while (std::getline(lines, line))
        last = line;
    // "Total checksum = " is 17 characters long, and the last bar of the header ends at width +
    // 54. Starting the label 17 characters before that puts the number at the beginning of the CRC
    // column.
    EXPECT_EQ(last.find("Total checksum = "), width + 54 - 17);
}

namespace {
// A log sink for the death tests: gtest compares what the child process writes to standard error,
// so the lines have to go there.
void ToStandardError(unsigned, int, char* text) {
    std::fputs(text, stderr);
}
} // namespace

TEST(AssertFail, LogsPausesAndEndsTheProcess) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork in the middle of the parent, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the sink, the zero pause and the last error set
    // there do not touch this process. The last error 5 must come out as e=0x20000005. The pattern
    // is a regular expression, hence the escaped parentheses, and the expression follows "Assert
    // failed" without a space.
    EXPECT_EXIT(
        {
            KxLogStreamC install(&ToStandardError, nullptr, nullptr, nullptr);
            LogModNS::SetAssertPauseMS(0);
            plat::set_last_error(5);
            LogModNS::assertfail("x > 0", "engine.cpp", 12);
        },
        testing::ExitedWithCode(1),
        " ASSERT: ::assertfail\\(\\): Assert failedx > 0 at \\(\"engine.cpp\",12\\), e=0x20000005, "
        "tid=0x[0-9a-f]+\n"
        "\r\n ASSERT: ::assertfail\\(\\): Exiting!");
}

TEST(AssertFail, LongTextsAreCutToTheBuffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 5000 characters are meant to exceed the message buffer. Only the beginning of the message is
    // matched, so the test does not fix where the cut falls.
    const std::string longExpression(5000, 'x');
    EXPECT_EXIT(
        {
            KxLogStreamC install(&ToStandardError, nullptr, nullptr, nullptr);
            LogModNS::SetAssertPauseMS(0);
            LogModNS::assertfail(longExpression.c_str(), "engine.cpp", 12);
        },
        testing::ExitedWithCode(1), "Assert failedxxxx");
    // The pause of 0 was set in the child process alone, so this process still has its own value.
    EXPECT_EQ(LogModNS::SetAssertPauseMS(120000), 120000ul);
}
