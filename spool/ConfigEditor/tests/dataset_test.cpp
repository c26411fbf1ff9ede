// Loading and saving a whole spool home: nothing changes that was not
// changed, and a failed or interrupted save changes nothing at all.
#include <sys/stat.h>

#include <csignal>

#include "KxMonitor.h"
#include "editor_fixture.h"
#include "spool/users.h"
#include "spoolcfg/associations.h"
#include "spoolcfg/dataset.h"

namespace {

using namespace spoolcfg;
using editor_test::Boxes;
using editor_test::Picture;
using editor_test::Take;

// Runs the configuration data set against a spool home on disk: a test loads it, edits the tables
// in memory, saves, and then compares the files with a snapshot taken before. Message boxes are
// caught by an object that also supplies the answer, so it has to exist before the call whose
// boxes matter. Failed and interrupted writes are brought about by replace hooks in the file
// writer. The expected values rest on the template's order of queues: the output queue Proof has
// index 0 and Plate index 1, while the Spreader file numbers the same two from 1.
class DataSetTest : public editor_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        SpoolerGlobals globals;
        globals.commsPort = 0x1F90;
        // Asks for the port to be written in hexadecimal. The byte for byte test needs this, since
        // it looks for the text 0x1F90 as well as the number.
        globals.commsPortHex = true;
        Write("Preferences.cfg", FormatPreferences(globals));
        // The password is stored hashed from the start. An older form would be rewritten by the
        // first save, and the users file would then differ from its snapshot.
        Write("Users.cfg", "alice " + spool::HashPassword("abc") + "\r\n");
    }

    // Drops the .tmp files that a killed save may leave behind. The picture is taken by value, so
    // the caller's copy keeps its entries.
    static Picture WithoutTemporaries(Picture picture) {
        // The header has no increment because the body moves the iterator: erase already returns
        // the entry after the removed one, and incrementing again would skip an entry.
        for (auto it = picture.begin(); it != picture.end();)
            it = it->first.ends_with(".tmp") ? picture.erase(it) : std::next(it);
        return picture;
    }
};

TEST_F(DataSetTest, LoadsAndSavesTheHomeByteForByte) {
    // Taken before the load, so that a change made by loading alone would be noticed too.
    const Picture before = Take(home);
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    EXPECT_FALSE(data.Partial());
    ASSERT_EQ(data.tables.spreaders.size(), 1u);
    ASSERT_EQ(data.tables.outputs.size(), 2u);
    // Completion actions from 0 upwards are indexes into the output queues, so 1 on Proof means
    // Plate.
    EXPECT_EQ(data.tables.outputs[0].completionAction, 1) << "Proof passes its jobs to Plate";
    EXPECT_TRUE(data.tables.outputs[0].runsGroup);
    EXPECT_EQ(data.globals.commsPort, 0x1F90);
    EXPECT_EQ(data.tables.spreaders[0].MemberCount(), 2);

    // Created only after the load, so the check below concerns boxes shown by the save.
    Boxes boxes;
    ASSERT_TRUE(data.StoreSetup());
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    Associations associations(home, "Editor");
    int line = -1;
    std::string program;
    ASSERT_TRUE(associations.Lookup("PlateKey", line, program));
    // Stores the same line and program that the lookup gave; the comparison below then covers the
    // associations as well.
    ASSERT_TRUE(associations.Store("PlateKey", line, program));

    const Picture after = Take(home);
    // Walks the earlier names only, so new files such as the .old backups are allowed, while a
    // file that vanished makes at() throw.
    for (const auto& [name, content] : before)
        EXPECT_EQ(after.at(name), content) << name;
    // A save without changes still makes backups, and they hold the content from before that save.
    EXPECT_EQ(after.at("Queues.old"), before.at("Queues.cfg"));
    EXPECT_EQ(after.at("Applications.old"), before.at("Applications.cfg"));
    EXPECT_NE(before.at("Preferences.cfg").find("COMMS_SERVER_PORT 0x1F90\r\n"), std::string::npos);

    // A second save with a change keeps the first file as the backup.
    DataSet again(home);
    ASSERT_TRUE(again.InitData());
    again.tables.outputs[0].copies = 3;
    ASSERT_TRUE(again.StoreSetup());
    EXPECT_EQ(Read("Queues.old"), before.at("Queues.cfg"));
    EXPECT_NE(Read("Queues.cfg"), before.at("Queues.cfg"));
    EXPECT_NE(Read("Queues.cfg").find("Proof::0::" + home + "/Proof::2:: ::2::4::3::"),
              std::string::npos);
}

TEST_F(DataSetTest, AProcessKilledBeforeARenameChangesNoFile) {
    const Picture before = Take(home);
    // The block runs in a child process, so the signal ends only the child, and the parent can
    // then look at the directory both share. Edits to a queue and to a Spreader rule give two
    // files new content, so a half-finished save would show. If the hook were never reached,
    // _Exit(0) would end the child normally and the check for SIGKILL would fail.
    EXPECT_EXIT(
        {
            Boxes boxes;
            DataSet data(home);
            data.InitData();
            data.tables.outputs[0].copies = 3;
            data.tables.spreaders[0].rules.timePriority = 70;
            spool::SetReplaceHooksForTesting({{}, [](const std::string&) { std::raise(SIGKILL); }});
            data.StoreSetup();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Maps are compared whole, so apart from .tmp files an additional file counts as a change too,
    // for instance a backup made too early.
    EXPECT_EQ(WithoutTemporaries(Take(home)), before);
}

TEST_F(DataSetTest, AFailedWriteIsReportedWithThePathAndChangesNothingOfThatFile) {
    const Picture before = Take(home);
    const std::string queues = home + "/Queues.cfg";
    // The first hook decides for each path whether the write fails: 0 lets it go ahead, another
    // value is the error. It holds a reference to queues, so that string has to live as long as
    // the hook is in place.
    spool::SetReplaceHooksForTesting(
        {[&](const std::string& path) -> uint32_t { return path == queues ? 5 : 0; }, {}});
    Boxes boxes;
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.tables.outputs[0].copies = 3;
    data.tables.spreaders[0].rules.timePriority = 70;
    data.StoreSetup();
    EXPECT_TRUE(boxes.Saw("Could not open the queue data file for writing. Data will not be "
                          "saved.\r\n\"" +
                          queues + "\""));
    EXPECT_EQ(data.WriteFailures(), std::vector<std::string>{queues});
    EXPECT_EQ(Read("Queues.cfg"), before.at("Queues.cfg"));
    // A failed write must not leave a backup either; the old content is still in Queues.cfg
    // itself.
    EXPECT_FALSE(std::filesystem::exists(home + "/Queues.old"));
    EXPECT_NE(Read("SPPrefs.cfg"), before.at("SPPrefs.cfg")) << "the other files are written";

    // With every write failing, every file stays as it was.
    spool::SetReplaceHooksForTesting({[](const std::string&) -> uint32_t { return 5; }, {}});
    // A new snapshot is needed because the first half did write SPPrefs.cfg with the priority 70.
    const Picture now = Take(home);
    DataSet failing(home);
    ASSERT_TRUE(failing.InitData());
    // Plate is edited by its index 1 before the deletion of queue 0 shortens the table.
    failing.tables.outputs[1].priority = 1;
    failing.DeleteOutputQueue(0);
    failing.StoreSetup();
    EXPECT_EQ(Take(home), now);
}

TEST_F(DataSetTest, APartlyReadQueueFileIsSavedOnlyAfterYes) {
    std::string queues = Read("Queues.cfg");
    const std::size_t plate = queues.find("Plate::");
    // The inserted line has only four fields where eight are required. It lands between Proof and
    // Plate, so the file now reads Input, Proof, Broken, Plate.
    queues.insert(plate, "Broken::0::" + home + "/Broken::202\r\n");
    platetest::WriteFile(home + "/Queues.cfg", queues);
    const Picture before = Take(home);

    Boxes boxes(plat::kIdNo);
    DataSet data(home);
    // Loading succeeds even though the file was read only in part; the damage is reported through
    // Problems() and matters again at the save.
    ASSERT_TRUE(data.InitData());
    // The queue file stops at the broken line; the Spreader file then names
    // an output queue that was not read, which its reader shows and leaves
    // out.
    ASSERT_EQ(data.Problems().size(), 1u);
    EXPECT_EQ(data.Problems()[0].line, 3);
    EXPECT_EQ(data.Problems()[0].linesNotRead, 2);
    // The Spreader file says OUTPUT_QUEUE 2, and the box shows the index counted from 0, hence 1.
    // Only Proof, index 0, was read.
    EXPECT_TRUE(boxes.Saw("\"Input\".  The queue \"1\" does not exist."));
    EXPECT_TRUE(boxes.Saw("cannot be read whole: line 3: the line ends before one of its first "
                          "eight fields"));
    EXPECT_EQ(data.tables.outputs.size(), 1u);
    // The answer No makes the save return false before a file is touched, backups included.
    EXPECT_FALSE(data.StoreSetup());
    EXPECT_EQ(Take(home), before);

    // Nobody to answer (a console run) counts as No.
    plat::set_message_box_handler({});
    DataSet unattended(home);
    unattended.InitData();
    EXPECT_FALSE(unattended.StoreSetup());
    EXPECT_EQ(Take(home), before);

    Boxes yes(plat::kIdYes);
    DataSet confirmed(home);
    confirmed.InitData();
    EXPECT_TRUE(confirmed.StoreSetup());
    // A confirmed save loses the unread lines from Queues.cfg, Plate among them. The backup is
    // then the one place that still has them, so it must equal the damaged file exactly.
    EXPECT_EQ(Read("Queues.old"), queues);
    EXPECT_EQ(Read("Queues.cfg").find("Plate::"), std::string::npos);
}

// The files name programs that the engine runs: a save never opens them to
// others. New files get 0644 less the umask, the users file 0600, and a
// replaced file keeps its own mode.
TEST_F(DataSetTest, SavedFilesKeepTheirModesAndNewOnesFollowTheUmask) {
    namespace fs = std::filesystem;
    // The umask belongs to the whole process, so the previous value is kept and put back at the
    // end for the tests that follow. With 022 a new file gets 0666 less 022, which is 0644.
    const mode_t previous = ::umask(022);
    auto mode = [&](const std::string& name) {
        return static_cast<unsigned>(fs::status(home + "/" + name).permissions() & fs::perms::mask);
    };
    // Removed so that the save has to create them as new files. Removing a name that does not
    // exist is no error here.
    for (const char* name : {"Queues.cfg", "Applications.cfg", "SPPrefs.cfg", "Preferences.cfg",
                             "Users.cfg", "queue/engine.q", "state/queues.sta"})
        fs::remove(home + "/" + name);
    Write("Users.cfg", "alice 03616263\r\n");
    // Deliberately too open: the users file is the exception that does not keep its mode and must
    // come out as 0600. Its older password form gives the save a reason to rewrite it.
    fs::permissions(home + "/Users.cfg", fs::perms(0666));
    {
        Boxes boxes;
        DataSet data(home);
        data.InitData();
        data.tables.outputs.resize(1);
        data.tables.outputs[0].name = "Plate";
        data.tables.outputs[0].hotDir = home + "/Plate";
        ASSERT_TRUE(data.StoreSetup());
    }
    for (const char* name :
         {"Queues.cfg", "Applications.cfg", "SPPrefs.cfg", "Preferences.cfg", "queue/engine.q"})
        EXPECT_EQ(mode(name), 0644u) << name;
    EXPECT_EQ(mode("Users.cfg"), 0600u);

    ::umask(077);
    // Neither 0640 nor 0660 is what umask 077 would give a new file (0600), so finding them after
    // the save shows that the modes were carried over.
    fs::permissions(home + "/Queues.cfg", fs::perms(0640));
    fs::permissions(home + "/Preferences.cfg", fs::perms(0660));
    {
        Boxes boxes;
        DataSet data(home);
        ASSERT_TRUE(data.InitData());
        data.tables.outputs[0].copies = 4;
        data.globals.settleTime = 20;
        ASSERT_TRUE(data.StoreSetup());
    }
    EXPECT_NE(Read("Queues.cfg").find("::4::"), std::string::npos);
    EXPECT_EQ(mode("Queues.cfg"), 0640u);
    EXPECT_EQ(mode("Preferences.cfg"), 0660u);
    EXPECT_EQ(mode("Queues.old"), 0600u) << "a new file under umask 077";
    ::umask(previous);
}

// A key of a group that stands where no queue is current (before any
// INPUT_QUEUE, or between a QUEUE_GROUP line and its INPUT_QUEUE) applies to
// no queue: it is ignored without a question or a box, the data set is read
// whole, and the save writes the file as it was without that line.
TEST_F(DataSetTest, GroupKeysWithNoCurrentQueueAreIgnoredAndTheSaveGoesAhead) {
    // One member only, so that a stray OUTPUT_QUEUE 2 would show.
    std::string sound = Expected(editor_test::kSpreaderTemplate);
    // 16 is the length of the line with its line end: 14 characters and \r\n.
    sound.erase(sound.find("OUTPUT_QUEUE 2\r\n"), 16);
    platetest::WriteFile(home + "/SPPrefs.cfg", sound);
    DataSet plain(home);
    ASSERT_TRUE(plain.InitData());
    // The rules and members as read without a stray key; the cases below must give the same.
    const SpreaderQueue expected = plain.tables.spreaders[0];

    // The key in lower case has to be recognised as well. Keys the editor does not know are kept
    // in the file, so an unrecognised one would still be there when the file is compared with the
    // sound text.
    const char* const keys[] = {
        "QUEUE_GROUP_ENABLED 0",       "OUTPUT_QUEUE 2",
        "FILE_GROUP_ID_RULE same.*",   "FILE_GROUP_RULE SAME_DEVICE",
        "job_reassignment_rule ALL",   "TIME_PRIORITY_VALUE 80",
        "TIME_PRIORITY_VALUE 0",       "FILE_GROUP_PURGE_MINUTES 90",
        "MINIMUM_COPIES_SPLIT_SIZE 5", "MINIMUM_PAGES_SPLIT_SIZE 7",
    };
    const char* const places[] = {
        "\r\n# Input",   // before any INPUT_QUEUE
        "INPUT_QUEUE 0", // after the group's QUEUE_GROUP line
    };
    for (const char* key : keys) {
        for (const char* place : places) {
            SCOPED_TRACE(std::string(key) + " before " + place);
            std::string text = sound;
            text.insert(text.find(place), std::string(key) + "\r\n");
            platetest::WriteFile(home + "/SPPrefs.cfg", text);

            // Answers No, so a question that should not come up would also make the save fail.
            Boxes boxes(plat::kIdNo);
            DataSet data(home);
            ASSERT_TRUE(data.InitData());
            EXPECT_TRUE(data.Problems().empty());
            EXPECT_FALSE(data.Partial());
            const SpreaderQueue& read = data.tables.spreaders[0];
            EXPECT_EQ(read.rules.enabled, expected.rules.enabled);
            EXPECT_EQ(read.rules.groupIdRule, expected.rules.groupIdRule);
            EXPECT_EQ(read.rules.groupOutputRule, expected.rules.groupOutputRule);
            EXPECT_EQ(read.rules.reassignRule, expected.rules.reassignRule);
            EXPECT_EQ(read.rules.timePriority, expected.rules.timePriority);
            EXPECT_EQ(read.rules.purgeMinutes, expected.rules.purgeMinutes);
            EXPECT_EQ(read.rules.minCopiesSplit, expected.rules.minCopiesSplit);
            EXPECT_EQ(read.rules.minPagesSplit, expected.rules.minPagesSplit);
            EXPECT_EQ(read.members, expected.members);
            EXPECT_TRUE(data.StoreSetup());
            EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
            // The stray line is gone after the save. Each round starts again from the sound text,
            // so the cases do not affect one another.
            EXPECT_EQ(Read("SPPrefs.cfg"), sound);
        }
    }
}

// Files that numbered INPUT_QUEUE after the output queues load into the
// right queue and are written with the queue's own number.
TEST_F(DataSetTest, OlderSpreaderFilesLoadAndAreWrittenInTheNewForm) {
    std::string older = Expected(editor_test::kSpreaderTemplate);
    // In the older numbering the input queues follow the output queues: Proof is 0, Plate is 1, so
    // Input is 2. Both texts have 13 characters.
    older.replace(older.find("INPUT_QUEUE 0"), 13, "INPUT_QUEUE 2");
    // 64 differs from the template's 50, so reading it back proves that the group's rules reached
    // the queue and are not just defaults.
    older.replace(older.find("TIME_PRIORITY_VALUE 50"), 22, "TIME_PRIORITY_VALUE 64");
    platetest::WriteFile(home + "/SPPrefs.cfg", older);
    Boxes boxes;
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    EXPECT_FALSE(data.Partial());
    EXPECT_EQ(data.tables.spreaders[0].rules.timePriority, 64);
    EXPECT_EQ(data.tables.spreaders[0].MemberCount(), 2);
    ASSERT_TRUE(data.StoreSetup());
    // Only the number of the input queue may differ after the save; the changed priority stays.
    std::string newer = older;
    newer.replace(newer.find("INPUT_QUEUE 2"), 13, "INPUT_QUEUE 0");
    EXPECT_EQ(Read("SPPrefs.cfg"), newer);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
}

TEST_F(DataSetTest, SavingMigratesOlderPasswordsAndNeverLogsTheUsersFile) {
    // Both entries are in the older password form. The save has to convert them in such a way that
    // the same passwords still log in.
    Write("Users.cfg", "alice 03616263\r\nbob 00\r\n");
    const std::string log = dir.file("editor.log");
    // The monitor is handed a pointer into this string, so the string must stay alive and
    // unchanged until the log is closed.
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    ASSERT_TRUE(data.StoreSetup());
    kxsup::pClose();

    const std::string users = Read("Users.cfg");
    EXPECT_EQ(users.find("03616263"), std::string::npos);
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "alice", "abc"));
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "bob", ""));
    const std::string logged = platetest::ReadFile(log);
    // These two finds show that saved file contents do go to the log. Without them, the absence of
    // the users file below would prove nothing.
    EXPECT_NE(logged.find(home + "/Queues.cfg___"), std::string::npos);
    EXPECT_NE(logged.find("Proof::0::"), std::string::npos);
    EXPECT_EQ(logged.find("Users.cfg___"), std::string::npos);
    // The new hashes must not appear either; $y$ is the prefix of yescrypt hashes.
    EXPECT_EQ(logged.find("$y$"), std::string::npos);
}

TEST_F(DataSetTest, OlderQueueFilesGiveTheirOldMessagesSettingToTheirApplications) {
    // Entries with only three fields carry no old messages setting of their own, so it has to come
    // from the queues that run them.
    Write("Applications.cfg", "\"@HOME@/bin/rip.exe\"::P::N\r\n\"@HOME@/bin/plate\"::P::N");
    std::string queues = Read("Queues.cfg");
    // Proof runs application 0 and says old messages 1; Plate runs 1 with 0.
    queues.replace(queues.find("Proof::0::" + home + "/Proof::2::"),
                   ("Proof::0::" + home + "/Proof::2::").size(),
                   "Proof::0::" + home + "/Proof::0::");
    // Changes the third of these values from 0 to 1 in the first match, which is meant to be
    // Proof's line. The searched text has 18 characters.
    queues.replace(queues.find("::1::1::0::-1::300"), 18, "::1::1::1::-1::300");
    queues.replace(queues.find("Plate::1::" + home + "/Plate::202::"),
                   ("Plate::1::" + home + "/Plate::202::").size(),
                   "Plate::1::" + home + "/Plate::1::");
    platetest::WriteFile(home + "/Queues.cfg", queues);
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    EXPECT_EQ(data.apps.apps[0].oldMessages, 1);
    EXPECT_EQ(data.apps.apps[1].oldMessages, 0);
    ASSERT_TRUE(data.StoreSetup());
    // The value taken over from the queue is the fourth field, 1 for the first program and 0 for
    // the second. The last line is written without a line end.
    EXPECT_EQ(Read("Applications.cfg"), "\"" + home + "/bin/rip.exe\"::P::N::1::0::0::0::0\r\n\"" +
                                            home + "/bin/plate\"::P::N::0::0::0::0::0");
}

TEST_F(DataSetTest, ProgramChecksAskUnlessQuiet) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    EXPECT_TRUE(data.Check_AppPaths(true));
    std::filesystem::remove(home + "/bin/plate");
    // In quiet mode a missing program simply gives false. Otherwise the user is asked, and Yes
    // lets the check pass although the program is still missing.
    EXPECT_FALSE(data.Check_AppPaths(true));
    {
        Boxes yes(plat::kIdYes);
        EXPECT_TRUE(data.Check_AppPaths(false));
        ASSERT_EQ(yes.texts.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests how the message begins
        // and leaves its ending open.
        EXPECT_EQ(yes.texts[0].rfind("The application\n\n\t\"" + home +
                                         "/bin/plate\"\n\nconfigured to be run by queue\n\n\t"
                                         "\"Proof\"\n\nis invalid.",
                                     0),
                  0u);
    }
    // A queue set to run no processes is left out of the check, so the missing program no longer
    // counts.
    data.tables.outputs[0].noProcesses = true;
    EXPECT_TRUE(data.Check_AppPaths(true));
}

// A program configured as "Name.exe" runs "Name": the check finds it as
// the process starter does.
TEST_F(DataSetTest, AProgramNamedWithExeIsFoundWithoutIt) {
    std::filesystem::remove(home + "/bin/rip.exe");
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    EXPECT_FALSE(data.Check_AppPaths(true));
    platetest::WriteFile(home + "/bin/rip", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(home + "/bin/rip", std::filesystem::perms::owner_all);
    EXPECT_TRUE(data.Check_AppPaths(true));
    DataSet again(home);
    ASSERT_TRUE(again.InitData());
    EXPECT_TRUE(again.apps.apps[0].used);
    // The path keeps its .exe as configured. Only the search for the program drops the ending, so
    // a save does not change the entry.
    EXPECT_EQ(again.apps.apps[0].path, home + "/bin/rip.exe");
}

TEST_F(DataSetTest, MovingAQueueKeepsReferencesAndMemberships) {
    DataSet data(home);
    // Nothing is loaded here; the tables are built by hand so that each index is known.
    data.tables = {};
    for (int i = 0; i < 3; ++i) {
        OutputQueue q;
        q.name = "Q" + std::to_string(i);
        // Each queue refers to itself, so after a move a correct reference equals the queue's new
        // index.
        q.completionAction = i;
        q.timeoutAction = i;
        data.tables.outputs.push_back(q);
    }
    OutputQueue none;
    none.name = "none";
    // Negative actions are no indexes. They must come through a move unchanged: -3 here, and -1
    // for the timeout left at its default.
    none.completionAction = kActionNothing;
    data.tables.outputs.push_back(none);
    SpreaderQueue s;
    s.members[0] = s.members[1] = true;
    data.tables.spreaders.push_back(s);

    // Index 0 goes to 2, and the queues passed on the way move down by one: 1 becomes 0 and 2
    // becomes 1. References, memberships and positions all have to follow this mapping.
    data.MoveOutputQueue(0, 2);
    std::vector<std::string> names;
    std::vector<int> follow, timeout;
    for (const OutputQueue& q : data.tables.outputs) {
        names.push_back(q.name);
        follow.push_back(q.completionAction);
        timeout.push_back(q.timeoutAction);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Q1", "Q2", "Q0", "none"}));
    EXPECT_EQ(follow, (std::vector<int>{0, 1, 2, -3}));
    EXPECT_EQ(timeout, (std::vector<int>{0, 1, 2, -1}));
    // Q0 pointed at itself (0) and now sits at 2; Q1's reference 1 became 0.
    EXPECT_EQ(data.tables.outputs[2].position, 2);
    // A reference into the table, so the checks after the second move see the new memberships
    // without fetching them again.
    const auto& members = data.tables.spreaders[0].members;
    EXPECT_TRUE(members[2]) << "Q0";
    EXPECT_TRUE(members[0]) << "Q1";
    EXPECT_FALSE(members[1]) << "Q2";

    // The opposite move must restore the first order and the memberships of Q0 and Q1.
    data.MoveOutputQueue(2, 0);
    EXPECT_EQ(data.tables.outputs[0].name, "Q0");
    EXPECT_TRUE(members[0] && members[1] && !members[2]);
}

TEST_F(DataSetTest, MakesTheConfiguredFoldersAskingUnlessQuiet) {
    DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.tables.outputs[0].thumbnailDir = home + "/Thumbs/Proof";
    {
        Boxes yes(plat::kIdYes);
        data.MakeConfiguredFolders(false);
        EXPECT_TRUE(yes.Saw("Create the directory \"" + home + "/Thumbs/Proof\"?"));
        EXPECT_EQ(yes.texts.size(), 4u) << "In, Proof, Plate and the thumbnails";
    }
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Thumbs/Proof"));
    // The logs folder is made without a question; it is not among the four boxes counted above.
    EXPECT_TRUE(std::filesystem::is_directory(home + "/logs"));

    data.tables.outputs[1].thumbnailDir = home + "/Thumbs/Plate";
    // Removed to show that making the folders also creates the engine's queue file again, holding
    // just its end mark.
    std::filesystem::remove(home + "/queue/engine.q");
    Boxes none;
    data.MakeConfiguredFolders(true);
    EXPECT_TRUE(none.texts.empty());
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Thumbs/Plate"));
    EXPECT_EQ(Read("queue/engine.q"), "END OF QUEUE");
}

} // namespace
