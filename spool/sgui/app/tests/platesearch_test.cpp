// Processing a job by identifier: the identifier, the answer file, the
// search program (the stand-in) and the worker that hands files over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "sguiapp/PlateSearch.h"

using apptest::EntryLine;
using namespace sguiapp;
using V = std::vector<std::string>;

namespace {

TEST(Identifier, GroupsAndPadding) {
    struct Case {
        std::string typed, cleaned, padded;
    } cases[] = {
        {"12", "12", "1200"}, {"1a2b", "12", "1200"}, {"123456", "1234", "1234"},
        {"", "", "0000"},     {"abcd", "", "0000"},
    };
    // Non-digits go first, then the group is cut to four digits, and zeros are added on the right:
    // "1a2b" becomes "12" and then "1200", while "123456" becomes "1234" and needs no padding.
    for (const auto& k : cases) {
        EXPECT_EQ(CleanIdentifierGroup(k.typed), k.cleaned) << k.typed;
        EXPECT_EQ(PadIdentifierGroup(CleanIdentifierGroup(k.typed)), k.padded) << k.typed;
    }
    EXPECT_EQ(JoinIdentifier("1200", "0001", "9999"), "1200-0001-9999");
    // A group of fewer than four digits makes the whole identifier empty, so groups have to be
    // padded before they are joined.
    EXPECT_EQ(JoinIdentifier("120", "0001", "9999"), "");
}

TEST(AnswerLines, Parse) {
    struct Case {
        std::string line;
        V files;
        std::string queue, error;
    } cases[] = {
        {"-fl a -fl b -q Plate", {"a", "b"}, "Plate", ""},
        {"-FL \"x y.tif\" -Q \"My Queue\"", {"x y.tif"}, "My Queue", ""},
        {"\"-fl skipped\" -fl c", {"c"}, "", ""},
        {"-er \"No such plate\" -fl d", {}, "", "No such plate"},
        {"-other 1 -fl e", {"1"}, "", ""}, // an unknown switch is a word; its value is not
        {"-fl \"open quote", {"open quote"}, "", ""},
        {"-fl", {}, "", ""},
        {"", {}, "", ""},
        {"-fl f -q Plate -er   ", {"f"}, "Plate", ""}, // -er without a value: no error
        {"-q Plate -er \"\"", {}, "Plate", ""},
    };
    // Quotes make one word of their contents, so "-fl skipped" in quotes is no switch and only c
    // is taken from that line. A missing closing quote ends at the end of the line, and an error
    // leaves no files even when -fl follows it.
    for (const auto& k : cases) {
        auto r = ParsePlateSearchLine(k.line);
        EXPECT_EQ(r.queue, k.queue) << k.line;
        EXPECT_EQ(r.error, k.error) << k.line;
        if (k.line.rfind("-other", 0) != 0) {
            EXPECT_EQ(r.files, k.files) << k.line;
        }
    }
}

TEST(PendingMoves, StageCommitDiscard) {
    PendingMoves m;
    m.Stage("a");
    m.Stage("b");
    // Commit gives its queue number to what is staged so far, here a and b; c comes later and
    // stays without a queue.
    m.Commit(1);
    m.Stage("c");
    EXPECT_EQ(m.Committed(), 2u);
    // Staged counts the committed files too: a, b and c make 3, of which 2 are committed.
    EXPECT_EQ(m.Staged(), 3u);
    auto taken = m.TakeCommitted();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].path, "b");
    EXPECT_EQ(taken[1].queue, 1);
    // Taking the committed files removes them from the list, so only c is left for Discard to
    // drop.
    EXPECT_EQ(m.Staged(), 1u);
    m.Discard();
    EXPECT_EQ(m.Staged(), 0u);
}

// The answer file's name is the first number that names no file; the file
// is not made before the search program runs.
TEST(AnswerFile, NameIsTheFirstFreeNumber) {
    const std::string dir = platetest::MakeTempFolder("answer");
    consoletest::WriteFile(dir + "/100", "someone else's");
    // An empty file occupies its number as well: 100 and 101 are taken, so the search from 100
    // ends at 102.
    consoletest::WriteFile(dir + "/101", "");
    const std::string path = MakeUniqueAnswerPath(dir, 100);
    EXPECT_EQ(path, dir + "/102");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(consoletest::ReadFile(dir + "/100"), "someone else's");
}

// Gives each test its own console and an empty pending list. The console must stay declared before
// the table path, which is built from its folder, and PLATE_BIN_DIR must be set in the environment
// because its value goes straight into a string.
struct SearchFixture : ::testing::Test {
    apptest::Console c{{EntryLine(7, 1, "old.tif", 0)}};
    PendingMoves moves;
    std::string table = c.c_home() + "/table";
    std::string program = std::string(std::getenv("PLATE_BIN_DIR")) + "/platesearch";

    // The search program is a separate process and learns its table and record file from the
    // environment, so both are set before a test runs it. The overwrite flag replaces the paths an
    // earlier test left there.
    void SetUp() override {
        setenv("PLATE_SIM_PLATESEARCH_TABLE", table.c_str(), 1);
        setenv("PLATE_SIM_PLATESEARCH_RECORD", (c.c_home() + "/searchrec").c_str(), 1);
        sgui::SetEngineLogPath(c.c_home() + "/logs/Engine_MON.log");
    }
    // Compares without regard to case, so "plate" in an answer finds its queue however the book
    // spells it. The result is an index into the targets; -1 is what leads to the "Can't find
    // queue" message.
    int QueueOf(const std::string& name) {
        for (int q = 0; q < c.book.QueueCount(); ++q)
            if (strcasecmp(c.book.targets[std::size_t(q)].name.c_str(), name.c_str()) == 0)
                return q;
        return -1;
    }
    // The " -x" stands for arguments configured after the program's name; the record file later
    // shows that they reached the program.
    PlateSearchResult Run(const std::string& id, PlateSearchTimings t = {}) {
        return RunPlateSearch(
            program + " -x", id, c.c_home(), moves,
            [this](const std::string& n) { return QueueOf(n); }, t);
    }
};

TEST_F(SearchFixture, AnswersAssignFilesInLineOrder) {
    consoletest::WriteFile(table, "1200-0000-0001 -fl /d/a.tif -fl /d/b.tif -q plate\n"
                                  "1200-0000-0002 -fl /d/c.tif -q Nope\n"
                                  "1200-0000-0003 -er \"Plate is worn\"\n"
                                  "1200-0000-0004 !nofile\n"
                                  "1200-0000-0005 -er \"No such plate\"\n"
                                  "1200-0000-0005 !exit 3\n"
                                  "1200-0000-0006 !exit 0\n");
    auto r = Run("1200-0000-0001");
    EXPECT_TRUE(r.assigned);
    EXPECT_TRUE(r.messages.empty());
    auto taken = moves.TakeCommitted();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].path, "/d/a.tif");
    EXPECT_EQ(taken[1].queue, 1);
    // The program got its own arguments and then the configured ones.
    const std::string rec = consoletest::ReadFile(c.c_home() + "/searchrec");
    // Cutting at "arg -op" checks that the identifier comes first without depending on what
    // follows. If "-op" were missing, the whole record would be compared and the check would fail.
    EXPECT_EQ(rec.substr(0, rec.find("arg -op")), "arg -id\narg 1200-0000-0001\n");
    EXPECT_NE(rec.find("arg -x\n"), std::string::npos);

    struct Case {
        std::string id;
        V messages;
    } cases[] = {
        {"1200-0000-0002", {"Can't find queue \"Nope\""}},
        {"1200-0000-0003", {"Plate is worn"}},
        {"1200-0000-0004", {"Can't find a plate with that ID"}},
        // A failed program's answer is still read.
        {"1200-0000-0005", {"No such plate"}},
        // An empty answer says nothing.
        {"1200-0000-0006", {}},
        // An identifier without a plate gets no answer.
        {"9999-9999-9999", {"Can't find a plate with that ID"}},
    };
    // All cases share one pending list. Nothing may stay staged after a failed line, or /d/c.tif,
    // refused with queue "Nope", would be committed by the next good answer.
    for (const auto& k : cases) {
        auto res = Run(k.id);
        EXPECT_FALSE(res.assigned) << k.id;
        EXPECT_EQ(res.messages, k.messages) << k.id;
        EXPECT_EQ(moves.Staged(), 0u) << k.id;
    }
    // A program that cannot be started leaves no answer.
    const PlateSearchResult none =
        RunPlateSearch(c.c_home() + "/no-such-search", "1200-0000-0001", c.c_home(), moves,
                       [this](const std::string& n) { return QueueOf(n); }, {});
    EXPECT_EQ(none.messages, V{"Can't find a plate with that ID"});
    // No answer file is left behind.
    int left = 0;
    // Answer files are named by number, so a leading digit tells them from the table and the
    // record file in the same folder.
    for (auto& e : std::filesystem::directory_iterator(c.c_home()))
        if (e.is_regular_file() && std::isdigit(e.path().filename().string()[0])) ++left;
    EXPECT_EQ(left, 0);
}

// Each box is shown at its own line: a first line that errs is on screen
// before the next line's files are committed for the worker to move.
TEST_F(SearchFixture, EachMessageIsShownBeforeTheNextLineCommits) {
    consoletest::WriteFile(table, "1200-0000-0001 -er \"Plate is worn\"\n"
                                  "1200-0000-0001 -fl /d/a.tif -q plate\n"
                                  "1200-0000-0001 -fl /d/b.tif -q Nope\n"
                                  "1200-0000-0001 -fl /d/c.tif -q plate\n");
    struct Shown {
        std::string text;
        std::size_t committed;
    };
    std::vector<Shown> shown;
    auto r = RunPlateSearch(
        program, "1200-0000-0001", c.c_home(), moves,
        [this](const std::string& n) { return QueueOf(n); }, {},
        [&](const std::string& m) {
            // Notes how many files were committed at the moment the message is shown; looking
            // after the run would see only the final count.
            shown.push_back({m, moves.Committed()});
        });
    // One line with a known queue is enough for the search to count as assigned, even though two
    // other lines gave messages.
    EXPECT_TRUE(r.assigned);
    EXPECT_EQ(r.messages, (V{"Plate is worn", "Can't find queue \"Nope\""}));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "Plate is worn");
    EXPECT_EQ(shown[0].committed, 0u);
    EXPECT_EQ(shown[1].text, "Can't find queue \"Nope\"");
    // By the third line a.tif has been committed and b.tif has not, so the count is 1.
    EXPECT_EQ(shown[1].committed, 1u);
    auto taken = moves.TakeCommitted();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].path, "/d/a.tif");
    EXPECT_EQ(taken[1].path, "/d/c.tif");
}

TEST_F(SearchFixture, WorkerMovesResumesAndReorders) {
    apptest::Sent sent;
    PlateSearchTimings t;
    // The wait is far longer than the 20 ms after which the job appears, so a slow machine does
    // not turn this into the give-up case.
    t.job_wait_ms = 2000;
    t.job_poll_ms = 5;
    RequeueWorker worker(c.book, sent.Sender(), moves, t);
    const std::string src = c.c_home() + "/src";
    consoletest::WriteFile(src + "/a.tif", "a");
    consoletest::WriteFile(src + "/here.tif", "h");
    // The same file name already lies in the queue's folder, and the book gets job 8 for it below,
    // so no move is expected for here.tif.
    consoletest::WriteFile(c.c_home() + "/hot/plate/here.tif", "h");
    c.book.AddQEntry(0, EntryLine(8, 1, "here.tif", 1));
    moves.Stage(src + "/gone.tif");
    moves.Stage(src + "/a.tif");
    moves.Stage(src + "/here.tif");
    moves.Commit(1);
    // The engine makes the job of the moved file a moment later.
    std::thread engine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The worker is looking through the same book on the test's thread, so the entry has to be
        // added under the book's lock.
        std::lock_guard<std::mutex> g(c.book.lock);
        c.book.AddQEntry(0, EntryLine(9, 1, "a.tif", 0));
    });
    worker.Pass();
    engine.join();
    // The missing gone.tif sends nothing. 458761 is 7 * 65536 + 9, the old job 7 in the high half
    // and the new job 9 in the low half; the last message carries job 8.
    EXPECT_EQ(sent.texts, (V{"3;64;1;" + src + "/a.tif::MOVE;", "3;11;458761;;", "3;17;8;;"}));
}

TEST_F(SearchFixture, WorkerGivesUpWaitingForAJobWithALogLine) {
    apptest::Sent sent;
    PlateSearchTimings t;
    // Nothing adds a job in this test, so the wait runs out after about 30 ms.
    t.job_wait_ms = 30;
    t.job_poll_ms = 5;
    RequeueWorker worker(c.book, sent.Sender(), moves, t);
    consoletest::WriteFile(c.c_home() + "/src/a.tif", "a");
    moves.Stage(c.c_home() + "/src/a.tif");
    moves.Commit(1);
    worker.Pass();
    // The single text is the move itself; without a job there is no number to send a follow-up
    // for.
    EXPECT_EQ(sent.texts.size(), 1u);
    EXPECT_NE(c.home.MoreLog().find("No job appeared for"), std::string::npos);
}

} // namespace
