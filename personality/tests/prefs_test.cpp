// The preferences reader: line cutting, comments, key lookup, case handling
// and the errors of each step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "KxLibrary.h"
#include "PersonalityPrefs.h"

namespace {

// Each test writes a small preferences file, runs the reader over it with kTable, and lets the
// Record callback collect every id and value it is handed in g_calls. The expected calls then show
// how the reader cuts lines, finds keys and keeps the text after them. Setting g_refuse makes the
// callback reject a value, which tests how reading stops. Both globals are reset in SetUp, since
// the callback is a plain function and cannot reach the fixture.
std::vector<std::pair<uint32_t, std::string>> g_calls;
bool g_refuse = false;

uint8_t Record(const char*, const char* value, uint32_t id) {
    // The call is stored before the answer is chosen, so a refused value is counted too.
    g_calls.emplace_back(id, value);
    return g_refuse ? 0 : 1;
}

// The same word appears in two spellings with ids 2 and 4, so the id reported tells which one
// matched. The key "rem" has an id as well, yet a line starting with it must never reach the
// callback.
const PREFS_KEY_ST kTable[] = {
    {"rem", 1}, {"debuglevel", 2}, {"tofile", 3}, {"DebugLevel", 4}, {"", 0xFFFF}};

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_refuse = false;
        dir_ = std::getenv("TMPDIR");
    }
    std::string Write(const std::string& text) {
        const std::string path = dir_ + "/prefs.txt";
        // Binary mode keeps the bytes as given; text mode on Windows would turn each LF into CR LF
        // and change the line ends under test. The temporary stream closes at the end of the
        // statement, so the file is complete before it is read.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(PrefsTest, LinesReachTheCallbackWithTheirIdsAndValues) {
    struct Case {
        std::string text;
        bool lower;
        // A value begins right after its key and keeps the blank or tab in between: "debuglevel 5"
        // gives id 2 and " 5". The carriage return before a line feed is not part of it.
        std::vector<std::pair<uint32_t, std::string>> calls;
    };
    const Case cases[] = {
        {"", true, {}},
        {"debuglevel 5\r\ntofile on\n", true, {{2, " 5"}, {3, " on"}}},
        // Comments, also when they name a known key; remarks; unknown keys.
        {"# debuglevel 9\n  #x\ndebuglevel\t7\nrem tofile 1\nunknown 3\n", true, {{2, "\t7"}}},
        // Mixed case matches the lower-case key only after conversion.
        {"DebugLevel 3\n", true, {{2, " 3"}}},
        {"DebugLevel 3\n", false, {{4, " 3"}}},
        {"debuglevel 3\n", false, {{2, " 3"}}},
        // CR CR LF lines, a 0xFF byte and a NUL end lines too.
        {"tofile a\r\r\ntofile b\xFFtofile c", false, {{3, " a"}, {3, " b"}, {3, " c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.c_str());
        g_calls.clear();
        const std::string path = Write(c.text);
        KxErrors::KxERROR_ST err{};
        const auto rc = c.lower ? ReadPrefs(path.c_str(), kTable, Record, &err)
                                : ReadPrefsNoConvert(path.c_str(), kTable, Record, &err);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(g_calls, c.calls);
    }
}

TEST_F(PrefsTest, EmbeddedNulStillReadsTheRestOfTheFile) {
    // The length is given because a plain C string would end at the NUL: 8 characters, the NUL and
    // 9 more make 18.
    const std::string path = Write(std::string("tofile x\0tofile y\n", 18));
    KxErrors::KxERROR_ST err{};
    EXPECT_EQ(ReadPrefsNoConvert(path.c_str(), kTable, Record, &err), 0);
    const std::vector<std::pair<uint32_t, std::string>> want{{3, " x"}, {3, " y"}};
    EXPECT_EQ(g_calls, want);
}

TEST_F(PrefsTest, AnOverlongLineIsCutAt255AndLosesItsNextCharacter) {
    std::string line = "tofile ";
    // The first line is filled to exactly 255 characters, so the next one is the first that does
    // not fit.
    while (line.size() < 255)
        line += 'a';
    line += 'X';              // the 256th character: lost
    line += "debuglevel 4\n"; // read as the next line
    const std::string path = Write(line);
    KxErrors::KxERROR_ST err{};
    ASSERT_EQ(ReadPrefsNoConvert(path.c_str(), kTable, Record, &err), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].first, 3u);
    // The key takes 6 of the 255 characters, which leaves a value of 249 with its leading blank.
    EXPECT_EQ(g_calls[0].second.size(), 255u - 6u);
    EXPECT_EQ(g_calls[0].second.find('X'), std::string::npos);
    EXPECT_EQ(g_calls[1], std::make_pair(2u, std::string(" 4")));
}

TEST_F(PrefsTest, LongTokensAndLinesStayWithinTheLineBuffer) {
    // A line of 255 characters without blanks: a token of the whole line.
    std::string text(1000, 'k');
    text += "\n";
    // The 600 blanks must not use up room in the line. If they did, two cuts of 256 would leave 88
    // of them before the key, and the value would have 255 - 88 - 6 = 161 characters instead of
    // the expected 249.
    text += std::string(600, ' ') + "tofile " + std::string(600, 'v');
    const std::string path = Write(text);
    KxErrors::KxERROR_ST err{};
    ASSERT_EQ(ReadPrefsNoConvert(path.c_str(), kTable, Record, &err), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].second.size(), 255u - 6u);
}

TEST_F(PrefsTest, FailuresFillTheRecord) {
    KxErrors::KxERROR_ST err{};
    const std::string missing = dir_ + "/none.txt";
    // Code 202 stands for a file that cannot be opened, whether it is missing or its name is too
    // long, as the next two calls show.
    EXPECT_EQ(ReadPrefs(missing.c_str(), kTable, Record, &err), 202);
    EXPECT_EQ(err.error, 202);
    EXPECT_EQ(err.value, 2);

    err = {};
    const std::string longName = dir_ + "/" + std::string(300, 'n');
    EXPECT_EQ(ReadPrefs(longName.c_str(), kTable, Record, &err), 202);
    EXPECT_EQ(err.error, 202);
    const std::string name255 = std::string(255, 'n');
    EXPECT_EQ(ReadPrefs(name255.c_str(), kTable, Record, &err), 202);

    err = {};
    EXPECT_EQ(ReadPrefs(dir_.c_str(), kTable, Record, &err), 205) << "a folder cannot be read";

    err = {};
    g_refuse = true;
    const std::string path = Write("debuglevel 1\ntofile 2\n");
    EXPECT_EQ(ReadPrefs(path.c_str(), kTable, Record, &err), 206);
    EXPECT_EQ(err.error, 206);
    EXPECT_EQ(err.value, 120);
    // The file holds two known keys, but only the first is delivered: the refusal ends the reading
    // with 206.
    EXPECT_EQ(g_calls.size(), 1u) << "reading stops at the refused value";
}

TEST_F(PrefsTest, NoCallbackOrNoTableReadsQuietly) {
    const std::string path = Write("debuglevel 1\n");
    KxErrors::KxERROR_ST err{};
    EXPECT_EQ(ReadPrefs(path.c_str(), kTable, nullptr, &err), 0);
    // Record is passed this time, so g_calls staying empty proves that without a table no line
    // matches.
    EXPECT_EQ(ReadPrefs(path.c_str(), nullptr, Record, &err), 0);
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
