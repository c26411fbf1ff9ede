// The queue file: what is read from each line and what is written back.
#include <gtest/gtest.h>

#include "platetest/temp.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace {

using namespace spoolcfg;

const std::string kHome = "/spool";

// Parses with kHome as the base of the default folders. The result of ParseQueues is dropped here,
// so a test that cares whether the whole text was read has to pass problemOut or call ParseQueues
// itself.
QueueTables Parse(const std::string& text, LoadProblem* problemOut = nullptr,
                  ReadNotes* notes = nullptr) {
    QueueTables tables;
    LoadProblem problem;
    ParseQueues(text, kHome, tables, problem, notes);
    // ParseQueues takes its problem by reference, so a local one is filled in any case and copied
    // out on request.
    if (problemOut) *problemOut = problem;
    return tables;
}

// A line of the eight mandatory fields, with the completion action as the sixth: Mandatory("A")
// gives A::0::/hot/A::202:: ::-3::4::1 and a line break.
std::string Mandatory(const std::string& name, int action = -3) {
    return name + "::0::/hot/" + name + "::202:: ::" + std::to_string(action) + "::4::1\r\n";
}

TEST(QueueFile, EmptyFieldsAreWrittenAsABlankAndReadBackEmpty) {
    QueueTables tables;
    OutputQueue q;
    q.name = "Q";
    q.hotDir = "/hot";
    tables.outputs.push_back(q);
    const std::string text = FormatQueues(tables);
    // An empty field between two separators would show up as four colons in a row.
    EXPECT_EQ(text.find("::::"), std::string::npos) << text;
    const auto fields = spool::SplitFields(spool::SplitLines(text)[0]);
    ASSERT_EQ(fields.size(), 42u);
    // The fields are numbered from 1 here, as in Full and the value cases below, while the vector
    // counts from 0.
    for (int field : {5, 9, 15, 16, 25, 28, 35, 36, 38, 40, 41})
        EXPECT_EQ(fields[field - 1], " ") << "field " << field;

    const QueueTables back = Parse(text);
    ASSERT_EQ(back.outputs.size(), 1u);
    const OutputQueue& r = back.outputs[0];
    EXPECT_EQ(r.params, "");
    EXPECT_EQ(r.doneDir, "");
    EXPECT_EQ(r.thumbnailDir, "");
    EXPECT_EQ(r.mutexGroup, "");
    EXPECT_EQ(r.launchApp, "");
    EXPECT_EQ(r.iconFile, "");
}

TEST(QueueFile, TheSecondFieldIsTheFlagOnlyWhenItIsOneNonLetter) {
    // In the second line the field after the name is a letter, so it is the hot folder itself and
    // the fields behind it all stand one place further left than in the other two lines.
    const QueueTables tables = Parse("Flag::1::/hot::202:: ::-3::4::1\r\n"
                                     "Letter::P::202:: ::-3::4::1\r\n"
                                     "Zero::0::C:\\hot::202:: ::-3::4::1\r\n");
    ASSERT_EQ(tables.outputs.size(), 3u);
    EXPECT_TRUE(tables.outputs[0].includeSubdirs);
    EXPECT_EQ(tables.outputs[0].hotDir, "/hot");
    EXPECT_FALSE(tables.outputs[1].includeSubdirs);
    EXPECT_EQ(tables.outputs[1].hotDir, "P");
    EXPECT_EQ(tables.outputs[2].hotDir, "C:\\hot") << "a drive letter keeps its colon";
}

TEST(QueueFile, LinesOfTheMandatoryFieldsOnlyTakeTheDefaults) {
    // Eight fields without a closing line break. Three of them are also out of range: follow-on 5
    // names no queue in a file of one line and becomes "nothing", priority 9 is lowered to 7, and
    // copies 0 is raised to 1. The other values expected below are the defaults for the fields
    // left out, with the folders built from kHome.
    const QueueTables tables = Parse("Q::0::/hot::202:: ::5::9::0");
    ASSERT_EQ(tables.outputs.size(), 1u);
    const OutputQueue& q = tables.outputs[0];
    EXPECT_EQ(q.doneDir, "/spool/Done");
    EXPECT_EQ(q.completionAction, kActionNothing);
    EXPECT_EQ(q.priority, 7);
    EXPECT_EQ(q.copies, 1);
    EXPECT_EQ(q.timeoutAction, kTimeoutNever);
    EXPECT_EQ(q.timeoutSeconds, 300);
    EXPECT_EQ(q.timeoutDir, "/spool/Timed Out Waiting");
    EXPECT_EQ(q.doneFileLimit, 10);
    EXPECT_TRUE(q.holdAll);
    EXPECT_TRUE(q.forceOverwrite);
    EXPECT_EQ(q.openFileRule, 2);
    EXPECT_EQ(q.completedDelay, 5);
    EXPECT_EQ(q.oldMessages, 2);
}

struct ValueCase {
    const char* what;
    std::string line;
    // A pointer to member lets one test body check whichever int of the queue the case is about.
    int OutputQueue::*field;
    int expected;
};

class QueueValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(QueueValues, AreBroughtIntoTheirRange) {
    const ValueCase& c = GetParam();
    const QueueTables tables = Parse(c.line);
    // Stops the case here, because back() on an empty vector is undefined.
    ASSERT_FALSE(tables.outputs.empty()) << c.what;
    EXPECT_EQ(tables.outputs.back().*(c.field), c.expected) << c.what;
}

// A complete line of 42 fields in which one, counted from 1, is replaced. Full("20000", 8) puts
// 20000 where the copies stand, at f[7]. The index isn't checked, so field has to lie between 1
// and 42.
std::string Full(const std::string& replace, int field) {
    std::vector<std::string> f = {"Q",  "0",   "/h", "202", " ", "-3", "4", "1", " ", "0",  "1",
                                  "0",  "0",   "5",  " ",   " ", "0",  "0", "0", "1", "1",  "0",
                                  "-1", "300", " ",  "0",   "2", " ",  "0", "0", "0", "10", "0",
                                  "0",  " ",   " ",  "0",   " ", "1",  " ", " ", "0"};
    f[field - 1] = replace;
    std::string line;
    // The separator goes in front of every field except the first, so the line doesn't end in one.
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    return line + "\r\n";
}

// The cases sit at or just past the limits: process 199 is kept while 200 is not, and 17 jobs
// become 16. The delay is in seconds: 40 days are 40 * 86400 = 3456000, cut to 31 days, 31 * 86400
// = 2678400. A number followed by text is read up to the text, so 12abc gives 12.
INSTANTIATE_TEST_SUITE_P(
    Fields, QueueValues,
    ::testing::Values(
        ValueCase{"action 200 does nothing", Mandatory("Q", 200), &OutputQueue::completionAction,
                  kActionNothing},
        ValueCase{"action -5 does nothing", Mandatory("Q", -5), &OutputQueue::completionAction,
                  kActionNothing},
        ValueCase{"process -1 is none", Full("-1", 4), &OutputQueue::appNumber, kNoProcess},
        ValueCase{"process 200 is none", Full("200", 4), &OutputQueue::appNumber, kNoProcess},
        ValueCase{"process 250 is none", Full("250", 4), &OutputQueue::appNumber, kNoProcess},
        ValueCase{"process 199 stays", Full("199", 4), &OutputQueue::appNumber, 199},
        ValueCase{"priority 0", Full("0", 7), &OutputQueue::priority, 1},
        ValueCase{"copies 20000", Full("20000", 8), &OutputQueue::copies, 10000},
        ValueCase{"delay of 40 days", Full("3456000", 14), &OutputQueue::completedDelay, 2678400},
        ValueCase{"state 1 is suspended", Full("1", 17), &OutputQueue::initialState, 7},
        ValueCase{"state 3 is not", Full("3", 17), &OutputQueue::initialState, 0},
        ValueCase{"16 jobs at a time", Full("17", 21), &OutputQueue::jobsAtATime, 16},
        ValueCase{"time-out action 300", Full("300", 23), &OutputQueue::timeoutAction, -1},
        ValueCase{"open-file rule 3", Full("3", 27), &OutputQueue::openFileRule, 2},
        ValueCase{"done file limit 0", Full("0", 32), &OutputQueue::doneFileLimit, 1},
        ValueCase{"text in a number", Full("12abc", 20), &OutputQueue::countDown, 12}));

// In the file a follow-on reference counts through all queues from 0, input queues first; in
// memory it is an index into outputs. Reading therefore subtracts the number of input queues and
// writing adds it again.
TEST(QueueFile, FollowOnReferencesCountTheSpreaderQueuesFirst) {
    std::string text = "In1::0::/in1::201:: ::-3::4::1\r\nIn2::0::/in2::201:: ::-3::4::1\r\n";
    // The digit before each line becomes part of the name, giving 0Q to 3Q. The sixth field is 5
    // for the first queue, 1 for the second and -2 for the other two.
    for (int i = 0; i < 4; ++i)
        text += std::to_string(i) + Full(std::to_string(i == 0 ? 5 : (i == 1 ? 1 : -2)), 6);
    ReadNotes notes;
    const QueueTables tables = Parse(text, nullptr, &notes);
    ASSERT_EQ(tables.outputs.size(), 4u);
    EXPECT_EQ(tables.outputs[0].completionAction, 3) << "5 with two input queues: output 3";
    // 1 names a Spreader input queue: it would read as "delete" (-1).
    EXPECT_EQ(tables.outputs[1].completionAction, kActionNothing);
    EXPECT_EQ(tables.outputs[2].completionAction, kActionMoveToDone);
    // One note for the whole text, in which 1 is the one reference that can't be taken over.
    EXPECT_EQ(notes.size(), 1u);

    QueueTables written = tables;
    const std::string out = FormatQueues(written);
    // Output 3 is written as 3 + 2 = 5 again, the number it was read from.
    EXPECT_NE(out.find("0Q::0::/h::202:: ::5::"), std::string::npos) << out;
}

TEST(QueueFile, WithoutOutputQueuesTheLastLineHasNoLineBreak) {
    QueueTables tables;
    tables.spreaders.resize(2);
    tables.spreaders[0].name = "A";
    tables.spreaders[1].name = "B";
    // An input queue is written with the eight mandatory fields and type 201, its empty hot folder
    // as a blank. The line break stands between the two lines and not after the second.
    EXPECT_EQ(FormatQueues(tables), "A::0:: ::201:: ::-3::4::1\r\nB::0:: ::201:: ::-3::4::1");
}

// The text has five lines: A, a B line with four of the eight mandatory fields, C, an empty line
// and D. Reading stops at the B line, and the queue read before it stays in the tables.
TEST(QueueFile, ALineCutShortIsReportedWithTheLinesNotRead) {
    LoadProblem problem;
    QueueTables tables;
    EXPECT_FALSE(
        ParseQueues(Mandatory("A") + "B::0::/b::202\r\n" + Mandatory("C") + "\r\n" + Mandatory("D"),
                    kHome, tables, problem));
    EXPECT_EQ(tables.outputs.size(), 1u);
    EXPECT_EQ(problem.file, "Queues.cfg");
    EXPECT_EQ(problem.line, 2);
    EXPECT_EQ(problem.linesNotRead, 3);

    // Trailing empty lines lose nothing.
    EXPECT_TRUE(ParseQueues(Mandatory("A") + "\r\n\r\n", kHome, tables, problem));
}

TEST(QueueFile, TheTimeOutFolderIsKeptOnlyWhenItIsUsable) {
    platetest::TempDir dir("timeout");
    // Reads a full line with the given time-out action and folder, fields 23 and 25, and returns
    // what the parser made of the two.
    auto timeout = [&](const std::string& action, const std::string& folder) {
        std::string line = Full(action, 23);
        // Used for its length alone, to work out how much of the line to replace.
        const std::string blank = "::-1::300:: ::";
        const std::size_t at = line.find("::" + action + "::300:: ::");
        // An ASSERT can't stand here, since it returns without a value and this lambda returns a
        // pair.
        EXPECT_NE(at, std::string::npos);
        // The length is that of the text searched for: blank has 14 characters, less 3, plus the
        // action, plus 1, which is 12 plus the action's own length. For -3 that makes 14.
        line.replace(at, blank.size() - 3 + action.size() + 1,
                     "::" + action + "::300::" + folder + "::");
        const QueueTables t = Parse(line);
        return std::make_pair(t.outputs.at(0).timeoutAction, t.outputs.at(0).timeoutDir);
    };
    EXPECT_EQ(timeout("-3", dir.path()), std::make_pair(-3, dir.path()));
    // A folder needn't exist to be kept, but it must be an absolute path: the relative one below
    // is dropped and takes the action back to -1.
    EXPECT_EQ(timeout("-3", "/not/yet/made"), std::make_pair(-3, std::string("/not/yet/made")));
    EXPECT_EQ(timeout("-3", "relative"), std::make_pair(-1, std::string()));
    // With action -2 the folder in the line isn't used, though it exists; the default one takes
    // its place.
    EXPECT_EQ(timeout("-2", dir.path()),
              std::make_pair(-2, std::string("/spool/Timed Out Waiting")));
}

TEST(QueueFile, TheWriterAppliesItsRules) {
    QueueTables tables;
    tables.spreaders.resize(1);
    OutputQueue q;
    q.name = "Q";
    q.hotDir = "/h";
    // appNumber and noProcesses contradict each other here. The fourth field below is 202 and not
    // 3, so noProcesses wins.
    q.appNumber = 3;
    q.noProcesses = true;
    q.thumbnailOnArrival = true;
    q.thumbnailActiveOnly = true;
    q.oldMessages = 1;
    q.completionAction = 0;
    q.timeoutAction = 0;
    q.filterFlags = kFilterExcludeDirSet | kFilterIncludeDirSet | 1;
    tables.outputs.push_back(q);
    const std::string text = FormatQueues(tables);
    const auto f = spool::SplitFields(spool::SplitLines(text)[1]);
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(f[3], "202");
    // Follow-on output 0 is written as 0 + 1 = 1 because one input queue stands before it. The
    // time-out action in f[22] is shifted in the same way.
    EXPECT_EQ(f[5], "1");
    EXPECT_EQ(f[18], "0");
    EXPECT_EQ(f[21], "0");
    EXPECT_EQ(f[22], "1");
    // Of the filter flags the 1 is written, without the two DirSet bits.
    EXPECT_EQ(f[36], "1");
}

} // namespace
