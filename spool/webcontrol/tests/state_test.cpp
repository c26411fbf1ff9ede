// The web control's spool state reader: the growable text, the tokenizer,
// the text file reader and the world of queues and jobs read from a spool
// home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "ostrel/Tokenizer.h"
#include "ostrel/Utf8.h"
#include "ostrel/VuVuzi.h"
#include "ostrel/WideStringBuffer.h"
#include "ostrel/World.h"
#include "platetest/temp.h"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

std::string Utf16Le(const std::string& ansi, bool bigEndianMark = false) {
    std::string out = bigEndianMark ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char c : ansi) {
        out += c;
        out += '\0';
    }
    return out;
}

std::u16string W(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A queue line of `fields` fields: name, number, folder, type, then fields
// named f5, f6, ... (field 40 is "f40").
std::string QueueLine(const std::string& name, int type, int fields) {
    std::string line = name + "::7::/spool/" + name + "::" + std::to_string(type);
    for (int i = 5; i <= fields; ++i)
        line += "::f" + std::to_string(i);
    return line;
}

std::string JobLine(int id, int queue, const std::string& file, int fields) {
    std::string line =
        std::to_string(id) + "::" + std::to_string(queue) + "::" + file + "::3::2::4::shown text";
    for (int i = 8; i <= fields; ++i)
        line += "::" + std::to_string(i * 10);
    return line;
}

class SpoolHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = platetest::MakeTempFolder("ostrelhome");
        fs::create_directories(home_ + "/state");
        fs::create_directories(home_ + "/queue");
        ::setenv("OstrelHOME", home_.c_str(), 1);
        ::setenv("WORKFLOWHOME", "/workflow", 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    void Write(const std::string& name, const std::string& bytes) {
        platetest::WriteFile(home_ + "/" + name, bytes);
    }

    CWorld Refreshed() {
        CWorld w;
        w.retryPauseMs = 1;
        w.Refresh([this](std::u16string_view text) { page_ += text; });
        return w;
    }

    std::string home_;
    std::u16string page_;
};

} // namespace

TEST(WideStringBuffer, CapacityIsTheNextMultipleOf255) {
    const struct {
        std::size_t reserve, capacity;
    } cases[] = {{0, 255},   {254, 255},
                 {255, 510}, {509, 510},
                 {510, 765}, {std::size_t{1} << 26, ((std::size_t{1} << 26) / 255 + 1) * 255}};
    for (const auto& c : cases) {
        WideStringBuffer b;
        ASSERT_TRUE(b.Reserve(c.reserve));
        EXPECT_EQ(b.capacity(), c.capacity) << c.reserve;
    }
}

TEST(WideStringBuffer, TextsGrowAndSurviveAFailedReservation) {
    WideStringBuffer b;
    EXPECT_EQ(b.capacity(), 255u);
    EXPECT_EQ(b.view(), u"");
    const std::u16string long_text(300, u'x');
    b.Assign(long_text);
    EXPECT_EQ(b.view(), long_text);
    EXPECT_EQ(b.capacity(), 510u);
    b.Append(u"yz");
    b.Append(u'!');
    EXPECT_EQ(b.view(), long_text + u"yz!");
    EXPECT_EQ(b.c_str()[b.length()], 0);
    // A reservation that cannot be had leaves the text as it was.
    EXPECT_FALSE(b.Reserve(WideStringBuffer::kMaxCharacters));
    EXPECT_FALSE(b.Reserve(SIZE_MAX));
    EXPECT_EQ(b.capacity(), 510u);
    EXPECT_EQ(b.view(), long_text + u"yz!");
    b.Append(std::u16string_view(long_text.data(), long_text.size()));
    EXPECT_EQ(b.length(), 603u);
    // Reserving less cuts the text to the new room.
    ASSERT_TRUE(b.Reserve(10));
    EXPECT_EQ(b.capacity(), 255u);
    EXPECT_EQ(b.length(), 254u);
}

TEST(Tokenizer, Modes) {
    const struct {
        std::u16string text, delimiters;
        Tokenizer::Mode mode;
        std::vector<std::u16string> tokens;
    } cases[] = {
        {u"a::b::::c", u"::", Tokenizer::WholeText, {u"a", u"b", u"", u"c"}},
        {u"a::b::", u"::", Tokenizer::WholeText, {u"a", u"b"}},
        {u"", u"::", Tokenizer::WholeText, {}},
        {u"a:b", u"::", Tokenizer::WholeText, {u"a:b"}},
        {u"?a=b;c=", u"?=;", Tokenizer::CharacterSet, {u"a", u"b", u"c", u""}},
        {u"x==y", u"=", Tokenizer::CharacterSet, {u"x", u"y"}},
        {u"", u"=", Tokenizer::CharacterSet, {u""}},
    };
    for (const auto& c : cases) {
        Tokenizer t(c.text, c.delimiters, c.mode);
        std::vector<std::u16string> got;
        for (auto token = t.Next(); token && got.size() < 20; token = t.Next())
            got.push_back(*token);
        EXPECT_EQ(got, c.tokens) << std::string(c.text.begin(), c.text.end());
        EXPECT_FALSE(t.Next());
    }
}

TEST(CWorldLines, FieldCountsAndPictures) {
    CWorld w;
    std::vector<JobItem> jobs;
    EXPECT_FALSE(w.AddItem(jobs, W(JobLine(5, 0, "a.tif", 16))));
    EXPECT_TRUE(w.AddItem(jobs, W(JobLine(6, 1, "b.tif", 17) + "\r\n")));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].number, 6);
    EXPECT_EQ(jobs[0].queue, 1);
    EXPECT_EQ(jobs[0].fileName, u"b.tif");
    EXPECT_EQ(jobs[0].priority, 3);
    EXPECT_EQ(jobs[0].copies, 2);
    EXPECT_EQ(jobs[0].state, 4);
    EXPECT_EQ(jobs[0].display, u"shown text");
    EXPECT_EQ(jobs[0].field13, 130);
    EXPECT_EQ(jobs[0].field14, 140);
    EXPECT_EQ(jobs[0].field17, 170);

    std::vector<QueueItem> queues;
    EXPECT_FALSE(w.AddItem(queues, u"Proof::1::/spool"));
    EXPECT_TRUE(w.AddItem(queues, W(QueueLine("Four", 202, 4))));
    EXPECT_TRUE(w.AddItem(queues, W(QueueLine("Forty", 202, 40) + "\n")));
    EXPECT_TRUE(w.AddItem(queues, W(QueueLine("Balanced", 101, 40))));
    ASSERT_EQ(queues.size(), 3u);
    EXPECT_EQ(queues[0].picture, u"");
    // The picture field ends the line and keeps its line end.
    EXPECT_EQ(queues[1].picture, u"f40\n");
    EXPECT_EQ(queues[1].folder, u"/spool/Forty");
    EXPECT_EQ(queues[1].number, 7);
    EXPECT_EQ(queues[2].type, 101);
    EXPECT_EQ(queues[2].picture, u"");

    // A line end after a final "::" is a last field of its own; without the
    // line end the final "::" ends the line with no field after it.
    struct Case {
        std::string line;
        bool added;
    };
    const Case lineEnds[] = {
        {JobLine(7, 1, "c.tif", 16) + "::\r\n", true},
        {JobLine(8, 1, "d.tif", 16) + "::\n", true},
        {JobLine(9, 1, "e.tif", 16) + "::", false},
        {JobLine(10, 1, "f.tif", 15) + "::\r\n", false},
    };
    for (const Case& c : lineEnds) {
        std::vector<JobItem> some;
        EXPECT_EQ(w.AddItem(some, W(c.line)), c.added) << c.line;
        if (c.added && some.size() == 1) {
            EXPECT_EQ(some[0].field17, 0) << c.line;
        }
    }
    std::vector<QueueItem> three;
    EXPECT_TRUE(w.AddItem(three, u"Proof::1::/spool::\r\n"));

    // Long texts are cut to their fields' sizes.
    EXPECT_TRUE(
        w.AddItem(queues, W(std::string(600, 'n') + "::1::" + std::string(600, 'f') + "::2")));
    EXPECT_EQ(queues.back().name.size(), 260u);
    EXPECT_EQ(queues.back().folder.size(), 260u);
    // A list stops at 1001 items.
    std::vector<QueueItem> full(CWorld::kMaxItems);
    EXPECT_FALSE(w.AddItem(full, W(QueueLine("More", 1, 4))));
    EXPECT_EQ(full.size(), CWorld::kMaxItems);
}

// A file that is not there is tried again after each pause (six attempts
// for the queues, three each for the suspensions and the jobs), so one that
// appears meanwhile is still read.
TEST_F(SpoolHome, MissingFilesAreTriedAgainAfterEachPause) {
    struct Case {
        const char* name;
        std::size_t appearsAtPause; // queues.cfg written then; 0: never
        std::size_t queues;
        std::size_t pauses;
    } cases[] = {
        {"never there", 0, 0, 6 + 3 + 3},
        {"there at the last attempt", 5, 1, 5 + 3 + 3},
        {"there at the second attempt", 1, 1, 1 + 3 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home_ + "/Queues.cfg");
        std::vector<uint32_t> pauses;
        CWorld w;
        w.pause = [&](uint32_t ms) {
            pauses.push_back(ms);
            if (pauses.size() == c.appearsAtPause)
                Write("Queues.cfg", QueueLine("Proof", 202, 40) + "\r\n");
        };
        w.Refresh([this](std::u16string_view text) { page_ += text; });
        EXPECT_EQ(w.queues.size(), c.queues);
        EXPECT_EQ(pauses, std::vector<uint32_t>(c.pauses, 500));
    }
}

TEST_F(SpoolHome, QueuesSuspensionsAndJobs) {
    // An empty line after the third queue ends the list.
    Write("Queues.cfg", QueueLine("Proof", 202, 40) + "\r\n" + QueueLine("Plates", 202, 4) +
                            "\r\n" + QueueLine("Split", 101, 40) + "\r\n\r\n" +
                            QueueLine("Hidden", 202, 4) + "\r\n");
    Write("state/queues.sta", "0\r\n2\r\n");
    Write("queue/engine.q", JobLine(3, 0, "a.tif", 17) + "\n" + JobLine(4, 1, "b.tif", 16) + "\n" +
                                JobLine(9, 2, "c.tif", 32) + "\r\nEND OF QUEUE");
    const CWorld w = Refreshed();
    EXPECT_TRUE(page_.empty());
    ASSERT_EQ(w.queues.size(), 3u);
    EXPECT_EQ(w.queues[0].name, u"Proof");
    EXPECT_EQ(w.queues[2].name, u"Split");
    EXPECT_EQ(w.queues[0].suspended, 1);
    EXPECT_EQ(w.queues[1].suspended, 0);
    EXPECT_EQ(w.queues[2].suspended, 1);
    ASSERT_EQ(w.jobs.size(), 2u);
    EXPECT_EQ(w.jobs[0].number, 3);
    EXPECT_EQ(w.jobs[1].number, 9);
    EXPECT_EQ(w.workflowMode, 1);
    EXPECT_EQ(w.workflowFolder, u"/workflow/");
}

TEST_F(SpoolHome, SuspensionLines) {
    const struct {
        std::string sta;
        std::vector<int> suspended;
    } cases[] = {
        {"\n2\n", {1, 0, 1}},         // an empty line names the first queue
        {"1\n2", {0, 1, 0}},          // a last line without its end is not used
        {"2\n7\n-1\nx\n", {1, 0, 1}}, // unknown task numbers change nothing
        {"", {0, 0, 0}},
    };
    Write("Queues.cfg",
          QueueLine("A", 1, 4) + "\n" + QueueLine("B", 1, 4) + "\n" + QueueLine("C", 1, 4) + "\n");
    for (const auto& c : cases) {
        Write("state/queues.sta", c.sta);
        const CWorld w = Refreshed();
        ASSERT_EQ(w.queues.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(w.queues[i].suspended, c.suspended[i]) << c.sta << " queue " << i;
    }
}

TEST_F(SpoolHome, Utf16FilesAndNamesInAnyCase) {
    const std::string text =
        QueueLine("Proof", 202, 40) + "\r\n" + QueueLine("Plates", 1, 4) + "\r\n";
    const struct {
        std::string name, bytes;
        std::size_t queues;
    } cases[] = {
        {"QUEUES.CFG", text, 2},
        {"queues.cfg", Utf16Le(text), 2},
        {"Queues.cfg", Utf16Le(text, true), 0},
        {"Queues.cfg", "x", 0},
    };
    for (const auto& c : cases) {
        for (const auto& e : fs::directory_iterator(home_))
            if (e.is_regular_file()) fs::remove(e.path());
        Write(c.name, c.bytes);
        const CWorld w = Refreshed();
        ASSERT_EQ(w.queues.size(), c.queues) << c.name;
        if (c.queues) {
            EXPECT_EQ(w.queues[0].picture, u"f40\n"); // CR LF read as a text-mode read gives it
            EXPECT_EQ(w.queues[1].name, u"Plates");
        }
    }
}

// A line shorter than 10 characters ends the queues, its line end counted
// as a text-mode read gives it (CR LF as one character).
TEST_F(SpoolHome, ShortQueueLineCountsItsLineEndAsRead) {
    const struct {
        std::string first;
        bool utf16;
        std::size_t queues;
    } cases[] = {
        {"A::::::2\r\n", false, 0}, // 8 characters and one line end
        {"A::::::2\r\n", true, 0},    {"A::::::2\n", false, 0},
        {"A::1::/::\r\n", false, 2}, // 9 characters and one line end
        {"A::1::/::\r\n", true, 2},   {"A::1::/::\n", false, 2},
        {"A::::::2\r\r\n", false, 2}, // CR and then CR LF: two line-end characters
    };
    for (const auto& c : cases) {
        const std::string text = c.first + QueueLine("Proof", 202, 4) + "\r\n";
        Write("Queues.cfg", c.utf16 ? Utf16Le(text) : text);
        const CWorld w = Refreshed();
        EXPECT_EQ(w.queues.size(), c.queues) << c.first << (c.utf16 ? " (UTF-16)" : "");
    }
}

// A missing home is an empty one: the paths and the workflow folder are
// built from it all the same.
TEST_F(SpoolHome, MissingHomesAreToldOrSwitchWorkflowOff) {
    Write("Queues.cfg", QueueLine("Proof", 202, 4) + "\n");
    const struct {
        const char* workflowHome; // null: not set
        int mode;
        std::u16string folder;
    } workflows[] = {{nullptr, 0, u"/"},
                     {"", 0, u"/"},
                     {"/workflow", 1, u"/workflow/"},
                     {"/w\xC3\xB6rk \xE2\x82\xAC", 1, u"/w\u00F6rk \u20AC/"}};
    for (const auto& c : workflows) {
        if (c.workflowHome)
            ::setenv("WORKFLOWHOME", c.workflowHome, 1);
        else
            ::unsetenv("WORKFLOWHOME");
        const CWorld w = Refreshed();
        EXPECT_EQ(w.workflowMode, c.mode) << (c.workflowHome ? c.workflowHome : "(not set)");
        EXPECT_EQ(w.workflowFolder, c.folder);
        EXPECT_EQ(w.queues.size(), 1u);
    }

    for (const bool empty : {false, true}) {
        if (empty)
            ::setenv("OstrelHOME", "", 1);
        else
            ::unsetenv("OstrelHOME");
        page_.clear();
        const CWorld w = Refreshed();
        EXPECT_TRUE(w.queues.empty());
        EXPECT_EQ(w.queuesPath, "/queues.cfg");
        EXPECT_EQ(w.statePath, "/state/queues.sta");
        EXPECT_EQ(w.jobsPath, "/queue/engine.q");
        EXPECT_EQ(page_,
                  u"'OstrelHOME' environment variable missing on server.Unable to view Ostrel "
                  u"Workflow via browser.\r\n");
    }
}

TEST(CVuVuzi, ReadsPiecesUpToTheTerminatorOrTheSize) {
    const std::string dir = platetest::MakeTempFolder("vuvuzi");
    platetest::WriteFile(dir + "/f", "abc\ndefghij\n");
    CVuVuzi f;
    ASSERT_EQ(f.Open(dir + "/f", "r"), 1);
    char16_t buffer[6];
    EXPECT_EQ(f.ReadLine(buffer, 6, u'\n'), 4u);
    EXPECT_EQ(std::u16string(buffer), u"abc\n");
    EXPECT_EQ(f.ReadLine(buffer, 6, u'\n'), 5u);
    EXPECT_EQ(std::u16string(buffer), u"defgh");
    EXPECT_EQ(f.ReadLine(buffer, 6, u'\n'), 3u);
    EXPECT_EQ(f.ReadLine(buffer, 6, u'\n'), 0u);
    EXPECT_EQ(std::u16string(buffer), u"");
    EXPECT_EQ(f.Open(dir + "/missing", "r"), 0);
    fs::remove_all(dir);
}

// A logical line runs to its line feed, or to the end of the file, however
// many pieces that takes.
TEST(CVuVuzi, LogicalLinesRunToTheirLineEndWhateverTheirLength) {
    const std::string dir = platetest::MakeTempFolder("vuvuzi");
    const std::string longLine(260 * 64 + 1000, 'x');
    platetest::WriteFile(dir + "/f", longLine + "\n" + "next\n" + longLine);
    CVuVuzi f;
    ASSERT_EQ(f.Open(dir + "/f", "r"), 1);
    EXPECT_EQ(ReadLogicalLine(f), std::u16string(longLine.begin(), longLine.end()) + u"\n");
    EXPECT_EQ(ReadLogicalLine(f), u"next\n");
    EXPECT_EQ(ReadLogicalLine(f), std::u16string(longLine.begin(), longLine.end()));
    EXPECT_EQ(ReadLogicalLine(f), u"");
    fs::remove_all(dir);
}

// 8-bit files are UTF-8: names come out as their characters (a pair for a
// character beyond U+FFFF, split over two reads when only one half fits);
// bytes that are no UTF-8 stand for themselves.
TEST(CVuVuzi, EightBitFilesAreReadAsUtf8) {
    const std::string dir = platetest::MakeTempFolder("vuvuzi");
    const struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"M\xC3\xBCller.tif\n", u"M\u00FCller.tif\n"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80\n", u"\u20AC \U0001F600\n"},
        {"latin1_\xFC\xE9.tif\n", u"latin1_\u00FC\u00E9.tif\n"},
        {"cut\xE2\x82\n", u"cut\u00E2\u0082\n"},
        {"over\xC0\xAF\n", u"over\u00C0\u00AF\n"},
        {"half\xED\xA0\x80\n", u"half\u00ED\u00A0\u0080\n"},
    };
    for (const auto& c : cases) {
        platetest::WriteFile(dir + "/f", c.bytes);
        CVuVuzi f;
        ASSERT_EQ(f.Open(dir + "/f", "r"), 1);
        char16_t buffer[64];
        EXPECT_EQ(f.ReadLine(buffer, 64, u'\n'), c.text.size());
        EXPECT_EQ(std::u16string(buffer), c.text) << c.bytes;
    }
    platetest::WriteFile(dir + "/f", "ab\xF0\x9F\x98\x80z\n");
    CVuVuzi f;
    ASSERT_EQ(f.Open(dir + "/f", "r"), 1);
    char16_t buffer[4];
    EXPECT_EQ(f.ReadLine(buffer, 4, u'\n'), 3u);
    EXPECT_EQ(std::u16string(buffer), u"ab\xD83D");
    EXPECT_EQ(f.ReadLine(buffer, 4, u'\n'), 3u);
    EXPECT_EQ(std::u16string(buffer), u"\xDE00z\n");
    fs::remove_all(dir);
}

// The reader's reports go to the support library's debug print: the file
// reader's to the debug window (and the log file, which takes every line),
// the world's to the log file only.
std::vector<std::string> g_windowLines, g_fileLines;

TEST(ReaderReports, GoToTheDebugPrint) {
    g_windowLines.clear();
    g_fileLines.clear();
    kxsup::KxDBRegisterCallbacks(
        [](const char*, const char* text) { g_fileLines.emplace_back(text); },
        [](const char*, const char* text) { g_windowLines.emplace_back(text); }, nullptr, nullptr);
    const std::string dir = platetest::MakeTempFolder("vuvuzireports");
    const struct {
        std::string bytes;
        int opened;
        std::string line;
    } cases[] = {
        {"x", 0, "CVuVuzi::Open ERROR: reading file\r\n"},
        {"\xFE\xFF"
         "ab",
         0, "CVuVuzi::Open ERROR: cannot handle reverse order UNICODE files\r\n"},
        {"\xFF\xFE"
         "a",
         1, "CVuVuzi::Open INFO: UNICODE file\r\n"},
    };
    for (const auto& c : cases) {
        g_windowLines.clear();
        g_fileLines.clear();
        platetest::WriteFile(dir + "/f", c.bytes);
        CVuVuzi f;
        EXPECT_EQ(f.Open(dir + "/f", "r"), c.opened) << c.line;
        EXPECT_EQ(g_windowLines, std::vector<std::string>{c.line});
        EXPECT_EQ(g_fileLines, std::vector<std::string>{c.line});
    }
    g_windowLines.clear();
    g_fileLines.clear();
    CWorld w;
    std::vector<QueueItem> queues;
    EXPECT_FALSE(w.AddItem(queues, u"Proof::1"));
    std::vector<JobItem> jobs;
    EXPECT_FALSE(w.AddItem(jobs, u"5::0::a.tif"));
    EXPECT_EQ(g_windowLines, std::vector<std::string>{});
    EXPECT_EQ(g_fileLines,
              (std::vector<std::string>{
                  "CWorld::AddItem ERROR: Failed to extract data from: Proof::1\r\n",
                  "CWorld::AddItem ERROR: Failed to extract data from: 5::0::a.tif\r\n"}));
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    fs::remove_all(dir);
}

// Texts from the environment are decoded as the file reader decodes 8-bit
// files: UTF-8, with bytes that are no UTF-8 standing for themselves.
TEST(Utf8Text, DecodesAsEightBitFilesAreRead) {
    const struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"", u""},
        {"/plain/", u"/plain/"},
        {"M\xC3\xBCller", u"M\u00FCller"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", u"\u20AC \U0001F600"},
        {"latin1_\xFC\xE9", u"latin1_\u00FC\u00E9"},
        {"cut\xE2\x82", u"cut\u00E2\u0082"},
        {"cut\xE2\x82/", u"cut\u00E2\u0082/"},
        {"over\xC0\xAF", u"over\u00C0\u00AF"},
        {"half\xED\xA0\x80", u"half\u00ED\u00A0\u0080"},
        {"big\xF4\x90\x80\x80", u"big\u00F4\u0090\u0080\u0080"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16(c.bytes), c.text) << c.bytes;
    for (const char* valid : {"/w\xC3\xB6rk/", "\xE2\x82\xAC \xF0\x9F\x98\x80"})
        EXPECT_EQ(Utf8(Utf16(valid)), valid);
}
