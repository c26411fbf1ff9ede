// Command lines of childproc and keepproc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildArgs.h"

using namespace childproc;

namespace {

// Splits at spaces only. Runs of spaces give no empty words, so an empty argument or one holding a
// space cannot be written in these tables.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    // The added space ends the last word, which would otherwise stay in `w` and be lost; an empty
    // line still gives an empty list.
    for (char c : line + " ") {
        if (c == ' ') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}

// `part` must bring its own leading space, or the copies join into one word; n of 0 gives an empty
// string.
std::string Repeat(const std::string& part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += part;
    return s;
}

} // namespace

// Id, parent and at least one complete job are all needed for Run. Mixing -fl with -flx outranks
// missing ids: "-flx 2 b -fl a" has neither id, yet gives BothJobForms and not Usage.
TEST(ChildprocArgs, OutcomesOfCommandLines) {
    struct Case {
        std::string line;
        ChildParse expected;
    } cases[] = {
        {"-id 10 -pid 2 -fl x", ChildParse::Run},
        {"-ID 10 -PID 2 -FL x -Parallel -status -nojobs -time 5", ChildParse::Run},
        {"-pid 2 -fl x", ChildParse::Usage},
        {"-id 10 -fl x", ChildParse::Usage},
        {"-id 10 -pid 2", ChildParse::Usage},
        {"-id 10 -pid 2 -fl", ChildParse::Usage},
        {"-id 10 -pid 2 -flx 3", ChildParse::Usage},
        {"-id 10 -pid", ChildParse::Usage},
        {"", ChildParse::Usage},
        {"-id 10 -pid 2 -fl a -flx 2 b", ChildParse::BothJobForms},
        {"-flx 2 b -fl a", ChildParse::BothJobForms},
        {"-id 10 -pid 2" + Repeat(" -fl j", 16), ChildParse::Run},
        {"-id 10 -pid 2" + Repeat(" -fl j", 17), ChildParse::Usage},
        {"-id 10 -pid 2" + Repeat(" -flx 4 j", 17), ChildParse::Usage},
    };
    for (const Case& c : cases) {
        ChildArgs a;
        EXPECT_EQ(ParseChildArgs(Words(c.line), a), c.expected) << c.line;
        // Checked for refused lines too: a 17th job must not be stored even though the parse ends
        // in Usage.
        EXPECT_LE(a.jobOffsets.size(), std::size_t(kMaxJobs)) << c.line;
    }
}

TEST(ChildprocArgs, IdsAndValuesWhateverTheirOrder) {
    for (const char* line : {"-id 10 -pid 2 -quitsleep 3 -fl x", "-quitsleep 3 -pid 2 -id 10 -fl x",
                             "-fl x -pid 2 -quitsleep 3 -id 10"}) {
        ChildArgs a;
        ASSERT_EQ(ParseChildArgs(Words(line), a), ChildParse::Run) << line;
        EXPECT_EQ(a.base, 10) << line;
        EXPECT_EQ(a.parent, 2) << line;
        EXPECT_EQ(a.quitSleep, 3) << line;
    }
    ChildArgs a;
    std::string echo;
    ASSERT_EQ(ParseChildArgs(Words("-id 70000 -pid 2 -fl a -fl b -fl c -ChangeQueue Q2 -error"), a,
                             &echo),
              ChildParse::Run);
    // The id is kept in 16 bits: 70000 - 65536 = 4464, the number the echo's QID must show as
    // well.
    EXPECT_EQ(a.base, uint16_t(70000));
    // Plain -fl jobs are numbered by position from 1, whereas -flx jobs carry their own number.
    EXPECT_EQ(a.jobOffsets, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(a.changeQueue);
    EXPECT_EQ(a.changeQueueName, "Q2");
    EXPECT_TRUE(a.error);
    // No -quitsleep was given, so the field keeps -1, which stays distinct from a delay of 0.
    EXPECT_EQ(a.quitSleep, -1);
    EXPECT_NE(echo.find("Arg 1 = -id\r\nfollowed by - 70000"), std::string::npos);
    EXPECT_NE(echo.find("Found -error\n"), std::string::npos);
    EXPECT_NE(echo.find("QID = 4464, PID = 2"), std::string::npos);

    // `a` still holds three offsets from the parse above; getting just {5, 9} shows that a new
    // parse replaces the list.
    ASSERT_EQ(ParseChildArgs(Words("-id 1 -pid 2 -flx 5 a -flx 9 b"), a), ChildParse::Run);
    EXPECT_EQ(a.jobOffsets, (std::vector<int>{5, 9}));
}

TEST(ChildprocArgs, UsageTexts) {
    const std::string child = ChildUsageText(3);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(child.rfind("Command line options:\r\n\r\n-id n\r\n", 0), 0u);
    EXPECT_NE(child.find("Argument can occur up to 16 times."), std::string::npos);
    EXPECT_NE(child.find("(default = 3)"), std::string::npos);
    EXPECT_LE(child.size(), 2047u);
    const std::string keep = KeepUsageText();
    EXPECT_NE(keep.find("occur in parallel.-status \n"), std::string::npos);
    EXPECT_NE(keep.find("\n\n\nAdded by Ostrel:\n\n-id n\n"), std::string::npos);
}

// Unlike the childproc parse, a missing id or parent is no failure here: it stays 0 and the parse
// succeeds. Among these cases the empty line alone is refused.
TEST(KeepprocArgs, ValuesAndSkippedArguments) {
    struct Case {
        std::string line;
        bool ok;
        int base, parent, start, quit;
    } cases[] = {
        {"", false, 0, 0, -1, -1},
        {"-id 20 -pid 2 -startsleep 1", true, 20, 2, 1, -1},
        {"-QUITSLEEP 2 -Id 20 -pId 2 -fl job", true, 20, 2, -1, 2},
        // A value that begins with "-" is not taken.
        {"-id -pid 2 -startsleep -5", true, 0, 2, -1, -1},
        {"-time 4 -error stray -id 7", true, 7, 0, -1, -1},
    };
    for (const Case& c : cases) {
        KeepArgs a;
        // Not fatal, so the fields are compared after a refusal too and must then hold their
        // defaults.
        EXPECT_EQ(ParseKeepArgs(Words(c.line), a), c.ok) << c.line;
        EXPECT_EQ(a.base, c.base) << c.line;
        EXPECT_EQ(a.parent, c.parent) << c.line;
        EXPECT_EQ(a.startSleep, c.start) << c.line;
        EXPECT_EQ(a.quitSleep, c.quit) << c.line;
    }
}
