/*
 * Exercises KxHistoryC and its enumerator on real files in temporary folders. The tests bind a
 * history to a path with Create, append with LogIt, then check the result either as raw file text
 * or through the enumerator. Raw reads pin the header and line ends, while the enumerator shows
 * only the entries, oldest first. Create has to come first, because it fixes the path and the
 * maximum that later calls work with.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KxHistory.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

// A history as the engine library makes one: the derived class knows the path.
class TestHistory : public KxHistoryC {
public:
    using KxHistoryC::Create;
    using KxHistoryC::GetFilePath;
    using KxHistoryC::LogIt;
    using KxHistoryC::TruncateLog;
};

// Stops at the first non-zero code, whatever it is, so a read failure gives a short or empty list
// just as the normal end (2007) does. Tests that care about the difference step the enumerator
// themselves.
std::vector<std::string> entries(KxHistoryC& history) {
    std::vector<std::string> lines;
    auto e = history.GetEnumerator();
    KxCString line;
    while (e.NextElement(line) == 0)
        lines.emplace_back(static_cast<const char*>(line));
    return lines;
}

// Gives the last column only: "01/02/2024\t03:04:06\ta" becomes "a". With no tab, rfind returns
// npos, and adding 1 wraps to 0, so the whole line comes back.
std::string text_of(const std::string& line) {
    return line.substr(line.rfind('\t') + 1);
}

TEST(History, FileLayout) {
    PersistTempFolder tmp;
    const std::string path = tmp.file("laser.hst");
    TestHistory h;
    ASSERT_EQ(h.Create(path.c_str(), "power\tcurrent", 10), 0);
    ASSERT_EQ(h.LogIt("12.5\t0.8"), 0);
    const std::string text = PersistTempFolder::read(path);
    // regex_match must cover the whole text, so extra bytes before the header or after the entry
    // fail too. Date and time are matched by shape only, since they change from run to run.
    const std::regex layout(
        "0x00000001\r\n"
        "First created: \\(mm/dd/yyyy\\): \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\r\n"
        "date\ttime\tpower\tcurrent\r\n"
        "\r\n"
        "\\d\\d/\\d\\d/\\d{4}\t\\d\\d:\\d\\d:\\d\\d\t12.5\t0.8\r\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(History, FirstCreateWinsAndAnExistingFileIsKept) {
    PersistTempFolder tmp;
    const std::string first = tmp.file("first.hst"), second = tmp.file("second.hst");
    TestHistory h;
    ASSERT_EQ(h.Create(first.c_str(), nullptr, 5), 0);
    const std::string header = PersistTempFolder::read(first);
    // A second Create on a bound history returns 0 but changes nothing: the path stays the first
    // one and the second file is never made.
    ASSERT_EQ(h.Create(second.c_str(), "x", 5), 0);
    EXPECT_STREQ(h.GetFilePath(), first.c_str());
    EXPECT_FALSE(std::filesystem::exists(second));

    TestHistory again;
    ASSERT_EQ(again.Create(first.c_str(), "other headings", 5), 0);
    EXPECT_EQ(PersistTempFolder::read(first), header);
    // With null headings the column line still ends in the tab after "time".
    EXPECT_NE(header.find("date\ttime\t\r\n"), std::string::npos);
}

TEST(History, AnExistingFileThatCannotBeReadIsKept) {
    // Such a file exists: Create keeps it, returns 0 and logs no failed open.
    PersistTempFolder tmp;
    const std::string loop = tmp.file("loop.hst"), locked = tmp.file("locked.hst");
    ASSERT_EQ(symlink("loop.hst", loop.c_str()), 0); // a link to itself: no open reads it
    std::ofstream(locked) << "kept";
    ASSERT_EQ(chmod(locked.c_str(), 0), 0); // unreadable unless run as root
    for (const std::string& path : {loop, locked}) {
        SCOPED_TRACE(path);
        LogCapture log;
        TestHistory h;
        EXPECT_EQ(h.Create(path.c_str(), "x", 5), 0);
        EXPECT_STREQ(h.GetFilePath(), path.c_str());
        EXPECT_FALSE(LogCapture::Contains("failed to open file:"));
    }
    (void)chmod(locked.c_str(), 0600);
    // The mode was restored just above, as without it this read would fail for an ordinary user.
    EXPECT_EQ(PersistTempFolder::read(locked), "kept");
}

TEST(History, KeepsTheNewestEntriesUpToTheMaximum) {
    // Entries are numbered from e0, and kept lists the survivors oldest first. With maximum 3 and
    // 4 logged, e0 is dropped and e1, e2, e3 stay; maximum 0 keeps the header alone.
    struct Case {
        uint32_t maximum;
        int logged;
        std::vector<std::string> kept;
    } cases[] = {
        {3, 4, {"e1", "e2", "e3"}},
        {3, 2, {"e0", "e1"}},
        {0, 3, {}},
        {1, 5, {"e4"}},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        PersistTempFolder tmp;
        const std::string path = tmp.file("h.hst");
        TestHistory h;
        ASSERT_EQ(h.Create(path.c_str(), "value", c.maximum), 0);
        const std::string header = PersistTempFolder::read(path);
        for (int i = 0; i < c.logged; ++i)
            ASSERT_EQ(h.LogIt(("e" + std::to_string(i)).c_str()), 0);
        std::vector<std::string> got;
        for (const auto& line : entries(h))
            got.push_back(text_of(line));
        EXPECT_EQ(got, c.kept) << "maximum " << c.maximum;
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test: trimming must leave the header's bytes unchanged.
        EXPECT_EQ(PersistTempFolder::read(path).rfind(header, 0), 0u) << "header kept";
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"h.hst"}) << "no temporary file left";
    }
}

TEST(History, EnumeratorReadsOldestFirstInAnyLineEnds) {
    PersistTempFolder tmp;
    TestHistory missing;
    // The folder "gone" was never made, and Create does not make it.
    ASSERT_EQ(missing.Create(tmp.file("gone/h.hst").c_str(), nullptr, 3), KxErrors::KxErrorT(1001));
    // An empty name, and no name at all, is a name that cannot be opened,
    // like any other: logged, 1001, and the history stays unbound.
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? "empty name" : "null name");
        LogCapture capture;
        TestHistory unnamed;
        EXPECT_EQ(unnamed.Create(name, nullptr, 3), KxErrors::KxErrorT(1001));
        EXPECT_TRUE(LogCapture::Contains(" WARNING: KxHistoryC::Create(): failed to open file:"));
        const std::string bound = tmp.file("later.hst");
        EXPECT_EQ(unnamed.Create(bound.c_str(), nullptr, 3), 0);
        EXPECT_FALSE(PersistTempFolder::read(bound).empty()) << "bound by the later create";
    }
    KxCString line;
    // A file that does not exist reads as an empty history: the first step already gives the end
    // code.
    EXPECT_EQ(KxHistoryC::HistoryEnumeratorC(tmp.file("none.hst").c_str()).NextElement(line),
              KxErrors::KxErrorT(2007));

    // The same two entries with CRLF, LF and CR CR LF line ends; the last file also lacks a final
    // line end. All must read alike, with no stray CR left in the text.
    const char* files[] = {
        "0x00000001\r\nFirst created: (mm/dd/yyyy): 01/02/2024 03:04:05\r\ndate\ttime\t\r\n\r\n"
        "01/02/2024\t03:04:06\ta\r\n01/02/2024\t03:04:07\tb\r\n",
        "0x00000001\nFirst created: (mm/dd/yyyy): 01/02/2024 03:04:05\ndate\ttime\t\n\n"
        "01/02/2024\t03:04:06\ta\n01/02/2024\t03:04:07\tb\n",
        "0x00000001\r\r\nFirst created: (mm/dd/yyyy): 01/02/2024 "
        "03:04:05\r\r\ndate\ttime\t\r\r\n\r\r\n"
        "01/02/2024\t03:04:06\ta\r\r\n01/02/2024\t03:04:07\tb",
    };
    for (const char* text : files) {
        const std::string path = tmp.file("in.hst");
        PersistTempFolder::write(path, text);
        KxHistoryC::HistoryEnumeratorC e(path.c_str());
        ASSERT_EQ(e.NextElement(line), 0);
        EXPECT_STREQ(line, "01/02/2024\t03:04:06\ta");
        ASSERT_EQ(e.NextElement(line), 0);
        EXPECT_STREQ(line, "01/02/2024\t03:04:07\tb");
        EXPECT_EQ(e.NextElement(line), KxErrors::KxErrorT(2007));
    }
}

// A history file that opens but cannot be read (here a folder) is a read
// failure, never an empty history: the enumerator's first step ends it with
// 2056, and counting its lines fails with 2056 and its log line.
TEST(History, AFileThatOpensButCannotBeReadIsAReadFailure) {
    PersistTempFolder tmp;
    const std::string folder = tmp.file("folder.hst");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    KxCString line;
    KxHistoryC::HistoryEnumeratorC direct(folder.c_str());
    TestHistory h;
    ASSERT_EQ(h.Create(folder.c_str(), nullptr, 3), 0); // it exists
    KxHistoryC::HistoryEnumeratorC bound = h.GetEnumerator();
    for (KxHistoryC::HistoryEnumeratorC* e : {&direct, &bound}) {
        EXPECT_EQ(e->NextElement(line), KxErrors::KxErrorT(2056));
        EXPECT_TRUE(line.IsEmpty());
        // The failure is reported once, then the enumerator counts as finished, so a caller has to
        // look at the first non-zero code.
        EXPECT_EQ(e->NextElement(line), KxErrors::KxErrorT(2007)) << "ended by the failure";
    }
    LogCapture log;
    EXPECT_EQ(h.TruncateLog(), KxErrors::KxErrorT(2056));
    EXPECT_TRUE(LogCapture::Contains(" WARNING: ERROR counting lines in:" + folder));
}

TEST(History, ThreadsShareOneHistory) {
    LogCapture capture;
    PersistTempFolder tmp;
    const std::string path = tmp.file("shared.hst");
    TestHistory h;
    // Four threads log 10 entries each, 40 in all, so 15 must be trimmed while other threads may
    // still be writing.
    ASSERT_EQ(h.Create(path.c_str(), nullptr, 25), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&h, t] {
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(h.LogIt(("t" + std::to_string(t) + "_" + std::to_string(i)).c_str()), 0);
        });
    for (auto& t : threads)
        t.join();
    const auto lines = entries(h);
    ASSERT_EQ(lines.size(), 25u);
    // Matching the whole text catches entries torn or mixed by concurrent writes. Which 25 survive
    // depends on scheduling, so it is not checked.
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(text_of(l), std::regex("t\\d_\\d"))) << l;
}

} // namespace
