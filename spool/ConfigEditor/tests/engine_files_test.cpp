// "queue/engine.q" and "state/queues.sta" follow the queues when the
// configuration is saved.
#include <gtest/gtest.h>

#include <functional>

#include "editor_fixture.h"
#include "spoolcfg/dataset.h"
#include "spoolcfg/engine_files.h"

namespace {

using namespace spoolcfg;

// Lines end in both "\r\n" and "\n" here, and both are accepted. Job 8 has only six fields, so its
// carried rest is empty.
TEST(EngineQueueFile, ParsesEntriesAndCarriesTheRest) {
    const std::string longRest(2400, 'r');
    const auto file = ParseEngineQueue("7::1::job7.tif::4::1::0::" + longRest +
                                       "\r\nbad line here\r\n9::2::C:x::1::1::0::z\n" +
                                       "8::2::a.tif::3::2::2\nEND OF QUEUE");
    ASSERT_EQ(file.entries.size(), 2u);
    EXPECT_EQ(file.entries[0].rest, longRest) << "long entry lines are carried whole";
    EXPECT_EQ(file.entries[1].jobId, 8);
    EXPECT_EQ(file.entries[1].rest, "");
    EXPECT_EQ(file.skipped, 2) << "a colon in the job name splits it";
    // Formatting writes "\r\n" throughout, drops the skipped lines and puts the separator after
    // the sixth field even when the rest is empty, so job 8 ends in "2::". The end mark has no
    // line break.
    EXPECT_EQ(FormatEngineQueue(file.entries), "7::1::job7.tif::4::1::0::" + longRest +
                                                   "\r\n8::2::a.tif::3::2::2::\r\nEND OF QUEUE");
    EXPECT_TRUE(ParseEngineQueue("END OF QUEUE").entries.empty());
    // The bad lines above are skipped and reading goes on, but this one stops it, so the
    // well-formed job 7 behind it is not read.
    EXPECT_TRUE(ParseEngineQueue("1::1\n7::1::j::4::1::0::x").entries.empty())
        << "a short line ends the entries";
}

TEST(QueueStateFile, SplitsAtLineBreaksAndCommas) {
    // "x" is not a number and is dropped without ending the list, while -2 is kept. Written back,
    // each number gets a line of its own, never a comma.
    EXPECT_EQ(ParseQueueState("1\r\n3,4\nx\n-2"), (std::vector<int>{1, 3, 4, -2}));
    EXPECT_EQ(FormatQueueState({2, 0}), "2\r\n0\r\n");
}

// One row: the two files before the save, the edit made between loading and saving, and the two
// files afterwards. The texts before pass through Write, which fills in the home; those after are
// compared exactly as they stand.
struct EngineCase {
    const char* name;
    std::string engineBefore;
    std::string stateBefore;
    std::function<void(DataSet&)> change;
    std::string engineAfter;
    std::string stateAfter;
};

class EngineFiles : public editor_test::HomeTest,
                    public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineFiles, FollowTheQueues) {
    const EngineCase& c = GetParam();
    // An empty text means that there is no queue file at all. The state file is always written, so
    // an empty text there means an empty file.
    if (c.engineBefore.empty())
        std::filesystem::remove(home + "/queue/engine.q");
    else
        Write("queue/engine.q", c.engineBefore);
    Write("state/queues.sta", c.stateBefore);
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    c.change(data);
    editor_test::Boxes boxes;
    ASSERT_TRUE(data.StoreSetup());
    // The message is built only when the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_EQ(Read("queue/engine.q"), c.engineAfter);
    EXPECT_EQ(Read("state/queues.sta"), c.stateAfter);
}

// Job 7 waits in Proof (1); job 8 runs in Plate (2); job 9 waits in Plate.
const std::string kJobs = "7::1::job7.tif::4::1::0::a\r\n8::2::job8.tif::3::2::2::b\r\n"
                          "9::2::job9.tif::3::2::7::c\r\nEND OF QUEUE";

// The edits count output queues from 0, the queue file from 1: outputs[0] is Proof, queue 1.
// Moving Plate to the front turns job 7 from queue 1 to 2 and jobs 8 and 9 from 2 to 1. Changing
// Plate's copies to 3 reaches the waiting job 9 but not job 8, which is running. Deleting a queue
// or changing its hot folder drops its jobs, and so does a number no queue has, such as 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFiles,
    ::testing::Values(
        EngineCase{"nothing changed", kJobs + "", "1\r\n", [](DataSet&) {}, kJobs, "1\r\n"},
        EngineCase{"nothing changed, a line that does not parse", "not an entry\r\n" + kJobs, "",
                   [](DataSet&) {}, kJobs, ""},
        EngineCase{"move", kJobs, "2\r\n", [](DataSet& d) { d.MoveOutputQueue(1, 0); },
                   "7::2::job7.tif::4::1::0::a\r\n8::1::job8.tif::3::2::2::b\r\n"
                   "9::1::job9.tif::3::2::7::c\r\nEND OF QUEUE",
                   "2\r\n"},
        EngineCase{"delete", kJobs, "1\r\n2\r\n", [](DataSet& d) { d.DeleteOutputQueue(0); },
                   "8::1::job8.tif::3::2::2::b\r\n9::1::job9.tif::3::2::7::c\r\nEND OF QUEUE",
                   "1\r\n"},
        EngineCase{"copies 3", kJobs, "", [](DataSet& d) { d.tables.outputs[1].copies = 3; },
                   "7::1::job7.tif::4::1::0::a\r\n8::2::job8.tif::3::2::2::b\r\n"
                   "9::2::job9.tif::3::3::7::c\r\nEND OF QUEUE",
                   ""},
        EngineCase{"priority 9 is held at 7", kJobs, "",
                   [](DataSet& d) { d.tables.outputs[0].priority = 9; },
                   "7::1::job7.tif::7::1::0::a\r\n8::2::job8.tif::3::2::2::b\r\n"
                   "9::2::job9.tif::3::2::7::c\r\nEND OF QUEUE",
                   ""},
        EngineCase{"process change", kJobs, "",
                   [](DataSet& d) {
                       // A new program list for Plate costs the running job 8 its entry, while job
                       // 9, still waiting in the same queue, stays as it was.
                       ProcessList list;
                       list.processes.push_back({"/bin/new", "", 1, false, false, false, 0, ""});
                       d.tables.outputs[1].appNumber = AddTargetApps(d.apps, list);
                   },
                   "7::1::job7.tif::4::1::0::a\r\n9::2::job9.tif::3::2::7::c\r\nEND OF QUEUE", ""},
        EngineCase{"subfolder job",
                   "7::1::sub\\job7.tif::4::1::0::a\r\n7::1::sub/x.tif::4::1::0::"
                   "\r\n8::2::sub\\job8.tif::3::2::2::b\r\nEND OF QUEUE",
                   "", [](DataSet& d) { d.tables.outputs[0].copies = 2; },
                   "8::2::sub\\job8.tif::3::2::2::b\r\nEND OF QUEUE", ""},
        EngineCase{"hot folder change", kJobs, "",
                   [](DataSet& d) { d.tables.outputs[1].hotDir += "2"; },
                   "7::1::job7.tif::4::1::0::a\r\nEND OF QUEUE", ""},
        EngineCase{"unknown queue number", "5::40::x.tif::4::1::0::a\r\n" + kJobs, "40\r\n",
                   [](DataSet& d) { d.DeleteOutputQueue(1); },
                   "7::1::job7.tif::4::1::0::a\r\nEND OF QUEUE", ""},
        EngineCase{"missing file", "", "1\r\n", [](DataSet&) {}, "END OF QUEUE", "1\r\n"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants each to
        // be unique, so "copies 3" becomes "copies_3".
        std::string name = info.param.name;
        // The cast matters because isalnum is undefined for a negative char.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// These tests break the update of "queue/engine.q" at different steps: opening the temporary file,
// writing it, and putting it in the old one's place. StoreSetup still returns true each time, so
// the boxes and the files left on disk are what tells the failures apart.
class EngineFileFailure : public editor_test::HomeTest {
protected:
    editor_test::QuietSound quiet;
};

// With nothing changed, a queue file that cannot be updated is told in an
// error box with the system's text, and the editor beeps.
TEST_F(EngineFileFailure, AnUnchangedQueueFileThatCannotBeUpdatedIsAnError) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    // A folder now holds the temporary file's name, so that file cannot be opened, and having
    // content keeps a plain remove from clearing it away.
    std::filesystem::create_directories(home + "/queue/engine.q.temp/busy");
    editor_test::Boxes boxes(plat::kIdNo);
    // Beeps from loading must not count towards the number checked at the end.
    quiet.Clear();
    ASSERT_TRUE(data.StoreSetup());
    bool seen = false;
    // Other boxes come up in the same save, among them the one about the temporary file, so the
    // wanted one is searched for by how it begins.
    for (std::size_t i = 0; i < boxes.texts.size(); ++i) {
        const std::string& text = boxes.texts[i];
        const std::string head = "Could not open the current queue file for updating.\r\n\r\n"
                                 "Cannot guarantee that this file is in the correct format for "
                                 "the current version of ";
        if (text.rfind(head, 0) != 0) continue;
        seen = true;
        // The search starts behind the head, because the head itself contains the same full stop
        // and blank line after "updating". The 5 added below is the length of that mark.
        const std::size_t end = text.find(".\r\n\r\n", head.size());
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_GT(text.size(), end + 5) << "the system's text follows";
        EXPECT_NE(boxes.styles[i] & plat::kMbIconError, 0u);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(boxes.Saw("Do you want to delete this file?"));
    EXPECT_GE(quiet.Beeps(), 2u) << "the temporary file's box and this one";
}

TEST_F(EngineFileFailure, AnUnwritableQueueFileIsOfferedForDeletion) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    // Moving a queue changes the numbers in the entries, so the old file would now point jobs at
    // the wrong queues. That is why deletion is offered here and not in the unchanged case above.
    data.MoveOutputQueue(1, 0);
    const std::string engine = home + "/queue/engine.q";
    // The temporary file's name is taken by a folder that holds something.
    std::filesystem::create_directories(engine + ".temp/busy");
    {
        editor_test::Boxes no(plat::kIdNo);
        ASSERT_TRUE(data.StoreSetup());
        EXPECT_TRUE(no.Saw("Could not open a temporary file for writing out updated queue data."));
        EXPECT_TRUE(no.Saw("Do you want to delete this file?"));
        // Yes / No with the stop icon; Yes is the default answer.
        for (std::size_t i = 0; i < no.texts.size(); ++i)
            if (no.texts[i].find("Do you want to delete this file?") != std::string::npos) {
                EXPECT_EQ(no.styles[i], plat::kMbYesNo | plat::kMbIconError | plat::kMbTaskModal);
            }
    }
    // Answering No leaves the entries as they were, old queue numbers included.
    EXPECT_EQ(Read("queue/engine.q"), Expected(editor_test::kEngineQueueTemplate));

    // A fresh DataSet reads the home as the first save left it, and needs another move so that the
    // queue numbers change again. The blocking folder is still there.
    DataSet again(home);
    ASSERT_TRUE(again.InitData());
    again.MoveOutputQueue(1, 0);
    editor_test::Boxes yes(plat::kIdYes);
    ASSERT_TRUE(again.StoreSetup());
    EXPECT_TRUE(yes.Saw("The queue file was deleted successfully."));
    EXPECT_FALSE(std::filesystem::exists(engine));
}

// The new queue file opens but its entries cannot be written: told once,
// without the offer to delete; the old file stays as it was and no
// temporary file is left behind.
TEST_F(EngineFileFailure, EntriesThatCannotBeWrittenKeepTheOldQueueFile) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.MoveOutputQueue(1, 0);
    const std::string engine = home + "/queue/engine.q";
    const std::string before = Read("queue/engine.q");
    // The first hook answers with an error code for a path, and 0 lets the write go on. Only the
    // queue's temporary file fails, so the configuration files are saved as usual.
    spool::SetReplaceHooksForTesting(
        {[&](const std::string& path) -> uint32_t { return path == engine + ".temp" ? 28 : 0; },
         {}});
    editor_test::Boxes boxes(plat::kIdNo);
    ASSERT_TRUE(data.StoreSetup());
    // The hook refers to the local "engine", so it is taken out while that string still exists.
    // TearDown clears the hooks too, for a test that stops early.
    spool::SetReplaceHooksForTesting({});
    EXPECT_TRUE(boxes.Saw("Error writing entries to the new queue file."));
    EXPECT_FALSE(boxes.Saw("Could not open a temporary file"));
    EXPECT_FALSE(boxes.Saw("Do you want to delete this file?"));
    EXPECT_EQ(Read("queue/engine.q"), before);
    EXPECT_FALSE(std::filesystem::exists(engine + ".temp"));
}

// The new queue file cannot take the old one's place: told once, without
// the offer to delete, and no temporary file is left behind.
TEST_F(EngineFileFailure, AQueueFileThatCannotBeReplacedIsTold) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.MoveOutputQueue(1, 0);
    const std::string engine = home + "/queue/engine.q";
    // Replacing fails once the new file is complete: the old name is taken
    // by a folder that holds something.
    spool::SetReplaceHooksForTesting({{}, [&](const std::string& path) {
                                          // The hook is called for other saved files as well;
                                          // without this check the first of them would already
                                          // swap the queue file for a folder.
                                          if (path != engine + ".temp") return;
                                          std::filesystem::remove(engine);
                                          std::filesystem::create_directories(engine + "/busy");
                                      }});
    editor_test::Boxes boxes(plat::kIdNo);
    ASSERT_TRUE(data.StoreSetup());
    EXPECT_TRUE(boxes.Saw("Error closing and renaming the updated queue file."));
    EXPECT_FALSE(boxes.Saw("Do you want to delete this file?"));
    EXPECT_FALSE(std::filesystem::exists(engine + ".temp"));
    // The folder and its content are still there, so the failed replacement did not clear the way
    // by deleting what it found.
    EXPECT_TRUE(std::filesystem::is_directory(engine + "/busy"));
}

} // namespace
