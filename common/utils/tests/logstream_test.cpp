// The logging stream: hooks, the level rule, statement ends, peeking, the
// stream helpers, the 64-bit operators and the stamps.
#include "KxLogStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KxLogClock.h"
#include "platform/thread.h"

namespace {

// --- Before any hook is installed (this suite runs first) -----------------

TEST(LogStreamWithoutHooks, EveryLevelReachesStandardError) {
    // Hooks last for the whole process, so the behaviour without them can be seen only before the
    // fixture below has run once.
    KxDBFnT write = nullptr;
    KxDBGetLevelFnT get = nullptr;
    KxLogStreamC::GetHooks(&write, nullptr, nullptr, &get);
    ASSERT_TRUE(!write && !get) << "hooks installed before the first test: run this suite first";

    // With no hook to ask, the debug level is 1.
    EXPECT_EQ(KxLogStreamC::GetDebugLevel(), 1u);
    testing::internal::CaptureStderr();
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0) << "level zero" << std::endl;
        // Level 30 is far above the debug level of 1 and still appears: without hooks the level
        // rule does not hold anything back.
        KxSetMessageLevel(log, 30) << "level thirty " << 7 << std::endl;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "level zero\nlevel thirty 7\n");
}

// --- With recording hooks --------------------------------------------------

struct Written {
    // One call of the write hook, kept so that a test can check level, mode and text after the
    // statement has ended.
    unsigned level;
    int mode;
    std::string text;
};
std::vector<Written> g_written;
unsigned g_level = 1;
std::string g_log_name;

// The text is copied into a string, so the record does not depend on how long the caller keeps its
// buffer.
void RecordWrite(unsigned level, int mode, char* text) {
    g_written.push_back({level, mode, text});
}
void RecordName(const char* name) {
    // A std::string must not be built from a null pointer, so null is recorded as a visible word.
    g_log_name = name ? name : "(null)";
}
void RecordSetLevel(unsigned level) {
    g_level = level;
}
unsigned RecordGetLevel() {
    return g_level;
}

class LogStreamTest : public testing::Test {
protected:
    // Runs before each test of the fixture. Records and level are reset after the installation, so
    // each test starts with an empty list and debug level 1, whatever the one before left behind.
    void SetUp() override {
        // Installs the hooks for the rest of the process.
        KxLogStreamC install(RecordWrite, RecordName, RecordSetLevel, RecordGetLevel);
        g_written.clear();
        g_level = 1;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& w : g_written)
            texts.push_back(w.text);
        return texts;
    }
};

TEST_F(LogStreamTest, HooksStayInstalledAndAreHandedOut) {
    KxLogStreamC with_nulls; // keeps the installed hooks
    KxDBFnT write = nullptr;
    KxDBSetLogNameFnT set_name = nullptr;
    KxDBSetLevelFnT set_level = nullptr;
    KxDBGetLevelFnT get_level = nullptr;
    KxLogStreamC::GetHooks(&write, &set_name, &set_level, &get_level);
    EXPECT_EQ(write, &RecordWrite);
    EXPECT_EQ(set_name, &RecordName);
    EXPECT_EQ(set_level, &RecordSetLevel);
    EXPECT_EQ(get_level, &RecordGetLevel);

    g_level = 7;
    EXPECT_EQ(KxLogStreamC::GetDebugLevel(), 7u);
    // The level lives behind the hooks and not in the stream: SetDebugLevel returns the previous
    // value, 7, read through one hook and passes 12 to the other.
    EXPECT_EQ(with_nulls.GetBuffer().SetDebugLevel(12), 7u);
    EXPECT_EQ(g_level, 12u);
    with_nulls.GetBuffer().SetLogFileName("run.log");
    EXPECT_EQ(g_log_name, "run.log");
}

// A piece is written when its message level is below the debug level. At 6, level 5 passes and
// level 6 does not; at 0 nothing passes, not even level 0.
TEST_F(LogStreamTest, LevelRuleIsTestedForEveryInsertion) {
    struct Case {
        unsigned debug_level;
        unsigned message_level;
        bool written;
    };
    const Case cases[] = {{1, 0, true},  {1, 1, false}, {1, 2, false},       {6, 5, true},
                          {6, 6, false}, {0, 0, false}, {UINT_MAX, 30, true}};
    for (const Case& c : cases) {
        g_written.clear();
        g_level = c.debug_level;
        {
            KxLogStreamC log;
            KxSetMessageLevel(log, c.message_level) << "text " << 5 << std::endl;
            EXPECT_EQ(log.IsValidDebugLevel(), c.written ? 1 : 0);
        }
        SCOPED_TRACE(testing::Message()
                     << "debug " << c.debug_level << " message " << c.message_level);
        if (c.written) {
            ASSERT_EQ(g_written.size(), 1u);
            EXPECT_EQ(g_written[0].text, "text 5\n");
            EXPECT_EQ(g_written[0].level, c.message_level);
        } else {
            EXPECT_TRUE(g_written.empty()); // not even at the destructor
        }
    }

    // Pieces of one statement at changing levels.
    g_written.clear();
    // At debug level 3 the pieces at 0 and 2 pass and the one at 5 does not. Its end of line is
    // dropped as well, so "a" stays pending and is joined by "c" into one statement.
    g_level = 3;
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << "a";
    KxSetMessageLevel(log, 5) << "b" << std::endl; // neither b nor the end of line
    KxSetMessageLevel(log, 2) << "c" << std::endl;
    EXPECT_EQ(Texts(), std::vector<std::string>{"ac\n"});
}

TEST_F(LogStreamTest, StatementEnds) {
    {
        KxLogStreamC log;
        log << std::endl;                   // no pieces: one line feed
        log << "no line end" << std::flush; // flush ends it without one
        log << "pending";                   // handed over by the destructor
    }
    // The destructor adds the line feed that a pending statement lacks, while flush hands the text
    // over just as it is. The scope above makes the destructor run before this check.
    EXPECT_EQ(Texts(), (std::vector<std::string>{"\n", "no line end", "pending\n"}));

    g_written.clear();
    { KxLogStreamC log; } // nothing written, nothing handed over
    EXPECT_TRUE(g_written.empty());
}

TEST_F(LogStreamTest, ModeReturnsToOneAndMessageLevelIsKept) {
    // High enough for the levels 4 and 2 used below, so the level rule drops nothing here.
    g_level = 10;
    KxLogStreamC log;
    KxSetMessageMode(KxSetMessageLevel(log, 4), 3) << "boxed" << std::endl;
    log << "next" << std::endl;
    // Format is a whole statement of its own and adds the line feed. Its level 2 stays on the
    // stream for later statements, but its mode 9 does not.
    log.Format(2, 9, "formatted %d-%s", 5, "x");
    log << "after format" << std::endl;
    ASSERT_EQ(g_written.size(), 4u);
    EXPECT_EQ(g_written[0].mode, 3);
    EXPECT_EQ(g_written[0].level, 4u);
    EXPECT_EQ(g_written[1].mode, 1);
    EXPECT_EQ(g_written[1].level, 4u); // kept for the next statement
    EXPECT_EQ(g_written[2].text, "formatted 5-x\n");
    EXPECT_EQ(g_written[2].mode, 9);
    EXPECT_EQ(g_written[3].mode, 1);
    EXPECT_EQ(g_written[3].level, 2u);
}

TEST_F(LogStreamTest, FormatObeysTheLevelAndCutsLongText) {
    g_level = 1;
    KxLogStreamC log;
    // Level 1 is not below the debug level of 1, so the formatted text is dropped like any other
    // piece.
    log.Format(1, 1, "dropped");
    EXPECT_TRUE(g_written.empty());

    const std::string long_text(40000, 'y');
    log.Format(0, 1, "%s", long_text.c_str());
    ASSERT_EQ(g_written.size(), 1u);
    // The text is cut to 32767 characters and the line feed comes after the cut, so 32768
    // characters are handed over.
    EXPECT_EQ(g_written[0].text, std::string(32767, 'y') + "\n");
}

TEST_F(LogStreamTest, PrefixesThreadAndValueInsertions) {
    g_level = 1;
    KxLogStreamC log;
    log._LogError() << "e" << std::endl;
    log._LogWarning() << "w" << std::endl;
    log._LogInfo() << "i" << std::endl;
    log._LogAssert() << "a" << std::endl;
    // The thread id is written in hexadecimal. If that setting stayed on the stream, the 10 would
    // appear as a.
    log._LogThread() << ' ' << 10 << std::endl; // flags restored after the id
    // An unsigned char is written as a character and an unsigned short as a number, which gives
    // "cu7".
    log << 'c' << static_cast<unsigned char>('u') << static_cast<unsigned short>(7) << ' ' << 8u
        << ' ' << 2.5 << ' ' << std::string("str") << std::endl;
    // The prefix stays a small 0x even with uppercase set, unlike the standard stream's 0X. setw
    // holds for the 42 alone, giving "..42", and the -3 after it is not padded.
    log << std::hex << std::showbase << std::uppercase << static_cast<uint64_t>(255) << ' '
        << static_cast<unsigned long long>(255) << ' ' << std::dec << std::setw(4)
        << std::setfill('.') << 42 << ' ' << static_cast<int64_t>(-3) << std::endl;

    std::ostringstream thread;
    thread << " thread: 0x" << std::hex << plat::current_thread_id() << " 10\n";
    EXPECT_EQ(Texts(), (std::vector<std::string>{" ERROR: e\n", " WARNING: w\n", " INFO: i\n",
                                                 " ASSERT: a\n", thread.str(), "cu7 8 2.5 str\n",
                                                 "0xFF 0xFF ..42 -3\n"}));
}

TEST_F(LogStreamTest, PeekStringCopiesUnreadTextWithoutConsumingIt) {
    Kxstrstream source;
    // The null inside the text ends the peek, so "def" is not copied although the stream holds it.
    source << "abc" << '\0' << "def";
    KxLogStreamC log;
    log.PeekString(source) << std::endl;
    EXPECT_EQ(Texts(), std::vector<std::string>{"abc\n"});
    EXPECT_EQ(source.get(), 'a'); // read position unmoved

    // From the read position on, up to the 0xFF stop mark.
    g_written.clear();
    Kxistrstream_c trimmed(std::string("xyz\xFFrest"));
    // Moves the read position past x, to show that peeking starts there and not at the beginning
    // of the buffer.
    trimmed.get();
    log.PeekString(trimmed) << std::endl;
    EXPECT_EQ(Texts(), std::vector<std::string>{"yz\n"});
    EXPECT_EQ(trimmed.get(), 'y');

    // Nothing at all when the statement does not pass the rule.
    g_written.clear();
    // Level 5 does not pass at debug level 1, so both the peeked text and the end of line are
    // dropped.
    KxSetMessageLevel(log, 5).PeekString(source) << std::endl;
    EXPECT_TRUE(g_written.empty());
}

TEST(StreamHelpers, NewStringFromStreamCopiesTheWrittenText) {
    Kxostrstream out;
    out << "hello " << 42;
    // The function hands over a new array and the caller owns it; unique_ptr<char[]> releases it
    // with delete[].
    std::unique_ptr<char[]> text(KxNewStringFromStream(out));
    EXPECT_STREQ(text.get(), "hello 42");

    Kxstrstream both;
    both << "read me";
    char word[5] = {};
    both.read(word, 4); // reading does not shorten the written text
    std::unique_ptr<char[]> whole(KxNewStringFromStream(both));
    EXPECT_STREQ(whole.get(), "read me");

    Kxostrstream empty;
    std::unique_ptr<char[]> none(KxNewStringFromStream(empty));
    // A stream without text gives an empty string, not a null pointer, and that string has to be
    // released too.
    EXPECT_STREQ(none.get(), "");
}

TEST(StreamHelpers, PeekStringStopsAtTheStopCharacter) {
    Kxistrstream in("key=value");
    std::ostringstream out;
    // The stop character itself is not copied. The source is not consumed: the extraction below
    // still gets the whole "key=value".
    KxPeekString(out, in, '=');
    EXPECT_EQ(out.str(), "key");
    std::string all;
    in >> all;
    EXPECT_EQ(all, "key=value");
}

// --- 64-bit and sized operators -------------------------------------------

TEST(StreamOperators, WriteUnsignedAndSigned64) {
    using F = std::ios::fmtflags;
    // One uint64_t column serves both operators; is_signed says whether the bits are to be read as
    // int64_t again.
    struct Case {
        F flags;
        int width;
        uint64_t value;
        bool is_signed;
        const char* expected;
    };
    // Width counts the digits only, and the sign goes in front of the fill: -5 at width 4 gives
    // "-***5", five characters. Octal zero stays "0" even with showbase. INT64_MIN is listed
    // because its magnitude does not fit into int64_t.
    const F hex = std::ios::hex, oct = std::ios::oct, dec = std::ios::dec;
    const F base = std::ios::showbase, upper = std::ios::uppercase, pos = std::ios::showpos;
    const Case cases[] = {
        {hex | base, 0, 255, false, "0xff"},
        {hex | base | upper, 0, 255, false, "0xFF"},
        {hex, 0, 0xDEADBEEFCAFEull, false, "deadbeefcafe"},
        {oct | base, 0, 8, false, "010"},
        {oct | base, 0, 0, false, "0"},
        {dec, 0, UINT64_MAX, false, "18446744073709551615"},
        {hex, 6, 255, false, "****ff"},
        {dec, 4, static_cast<uint64_t>(-5), true, "-***5"},
        {dec | pos, 0, 7, true, "+7"},
        {dec, 0, static_cast<uint64_t>(INT64_MIN), true, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os.flags(c.flags);
        os.fill('*');
        os.width(c.width);
        // The operators are called by their full names, since a plain << could choose the standard
        // stream's own.
        if (c.is_signed)
            KxStreamOps::operator<<(os, static_cast<int64_t>(c.value));
        else
            KxStreamOps::operator<<(os, c.value);
        EXPECT_EQ(os.str(), c.expected) << "value " << c.value;
    }
}

// The prefix 0x switches to hexadecimal whatever base is set, but 0X does not: "0X1" reads as 0
// and leaves the X. Reading stops at the first character that is no digit of the base, so "19" in
// octal gives 1 and leaves the 9.
TEST(StreamOperators, ReadUnsigned64) {
    struct Case {
        const char* text;
        std::ios::fmtflags base;
        uint64_t expected;
        bool ok;
        int next; // next character left in the stream, -1 for the end
    };
    const Case cases[] = {
        {"0x1A", std::ios::dec, 26, true, -1},
        {"  42 rest", std::ios::dec, 42, true, ' '},
        {"777", std::ios::oct, 511, true, -1},
        {"ff;", std::ios::hex, 255, true, ';'},
        {"19", std::ios::oct, 1, true, '9'},
        {"0X1", std::ios::dec, 0, true, 'X'},
        {"18446744073709551615", std::ios::dec, UINT64_MAX, true, -1},
        {"", std::ios::dec, 0, false, -1},
        {"z", std::ios::dec, 0, false, 'z'},
    };
    for (const Case& c : cases) {
        std::istringstream is(c.text);
        is.flags(c.base);
        // A start value found in no row, so the expected 0 of a failed read proves that the
        // operator wrote it.
        uint64_t value = 99;
        KxStreamOps::operator>>(is, value);
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(!is.fail(), c.ok) << c.text;
        // peek on a stream with an error or end flag reports the end without looking, so the flags
        // are cleared first, after fail has been checked.
        is.clear();
        EXPECT_EQ(is.peek(), c.next == -1 ? std::char_traits<char>::eof() : c.next) << c.text;
    }

    // A reading loop ends at the end of the text.
    std::istringstream list("1 2 3");
    std::vector<uint64_t> values;
    // The read after the 3 finds no digit and fails, which ends the loop before a fourth value is
    // stored.
    for (uint64_t v; KxStreamOps::operator>>(list, v);)
        values.push_back(v);
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(StreamOperators, ReadSizedValuesCutToWidth) {
    std::istringstream is("70000 -1 4294967295 -70000");
    uint16_t u16 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    KxStreamOps::operator>>(is, u16);
    KxStreamOps::operator>>(is, i16);
    KxStreamOps::operator>>(is, u32);
    KxStreamOps::operator>>(is, i32);
    // 70000 - 65536 leaves 4464: the low 16 bits are kept.
    EXPECT_EQ(u16, 70000 & 0xFFFF);
    EXPECT_EQ(i16, -1);
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(i32, -70000);
    // Cutting is no read error here; the standard operators would set the fail flag for a value
    // that does not fit.
    EXPECT_FALSE(is.fail());
}

// --- Stamps ----------------------------------------------------------------

plat::SystemTime FixedFriday() {
    plat::SystemTime t;
    t.wYear = 2006;
    t.wMonth = 3;
    t.wDay = 3;
    t.wDayOfWeek = 5;
    t.wHour = 4;
    t.wMinute = 5;
    t.wSecond = 6;
    t.wMilliseconds = 7;
    return t;
}

TEST(LogUtils, StampsAndWeekdayFromTheClock) {
    KxLogClock::SetSource(FixedFriday);
    std::ostringstream os;
    // Set beforehand to show that the stamps write decimal, zero-padded numbers whatever the
    // stream was set to.
    os << std::hex << std::left;
    KxLogUtilsC::DateStamp(os);
    KxLogUtilsC::TimeStamp(os);
    os << 255; // flags restored: still hexadecimal
    EXPECT_EQ(os.str(), " 03\\03\\2006 04:05:06.007 ff");
    // The flags come back after a stamp, but the fill character does not: it stays 0.
    EXPECT_EQ(os.fill(), '0');

    plat::SystemTime copy;
    // The weekday name is returned, and the time it was taken from is copied to the argument.
    // Null, as used further down, means that the time is not wanted.
    EXPECT_STREQ(KxLogUtilsC::GetDayOfWeek(&copy), "FRI");
    EXPECT_EQ(copy.wDay, 3);
    // The clock source belongs to the whole process; null puts the real clock back.
    KxLogClock::SetSource(nullptr);

    // The real clock names one of the seven days.
    const std::string day = KxLogUtilsC::GetDayOfWeek(nullptr);
    EXPECT_NE(std::string("SUNMONTUEWEDTHUFRISAT").find(day), std::string::npos);
    EXPECT_EQ(day.size(), 3u);
}

} // namespace
