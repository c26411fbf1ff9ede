// Damaged configuration files through the editor's update (the path of
// "Editor -update") and the Spreader's start-up reads: each damage that a
// save would spread is named with its file and line by the editor, whose
// update ends with 1 and leaves every file byte for byte as it was, while the
// Spreader reads on. Lines of the settings files that the readers skip are no
// damage, and keys the editor does not know survive a save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "balancer/SPLog.h"
#include "balancer/SPPrefs.h"
#include "balancer/SPWorldModel.h"
#include "editor_fixture.h"
#include "spoolcfg/dataset.h"
#include "spoolcfg/editor_start.h"

namespace {

namespace fs = std::filesystem;
using editor_test::Picture;
using editor_test::Take;

class DamageTest : public editor_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        Write("Preferences.cfg", spoolcfg::FormatPreferences({}));
        ::setenv("PLATE_SPOOL_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        spreader::SPCloseLogFile();
        spreader::SPDestroyWorldModel();
        ::unsetenv("PLATE_SPOOL_HOME");
        HomeTest::TearDown();
    }
    void Reset() {
        Write("Queues.cfg", editor_test::kQueuesTemplate);
        Write("Applications.cfg", editor_test::kAppsTemplate);
        Write("SPPrefs.cfg", editor_test::kSpreaderTemplate);
        Write("Preferences.cfg", spoolcfg::FormatPreferences({}));
    }
    // The Spreader's start-up reads; true when both succeed. `log` gets what
    // they logged.
    bool SpreaderReads(std::string& log) {
        spreader::SPCloseLogFile();
        fs::remove(home + "/SPLogfile.log");
        spreader::SPOpenLogFile();
        spreader::SPDestroyWorldModel();
        const bool ok = spreader::SPReadPrefs() == 0 && spreader::InitialliseQ() == 1;
        spreader::SPCloseLogFile();
        log = platetest::ReadFile(home + "/SPLogfile.log");
        fs::remove(home + "/SPLogfile.log");
        return ok;
    }
    // The update; `errors` gets its error output, `shown` the boxes it
    // showed.
    int Update(std::string& errors, std::vector<std::string>* shown = nullptr) {
        editor_test::Boxes boxes;
        spoolcfg::DataSet data(home);
        ::testing::internal::CaptureStderr();
        const int code = spoolcfg::UpdateConfiguration(data);
        errors = ::testing::internal::GetCapturedStderr();
        if (shown) *shown = boxes.texts;
        return code;
    }
    static Picture Configuration(Picture picture) {
        picture.erase("JobGroups");
        return picture;
    }
};

TEST_F(DamageTest, DamagedFilesAreNamedAndLeftAsTheyWere) {
    Reset();
    const std::string queues = Read("Queues.cfg");
    const std::string apps = Read("Applications.cfg");
    const std::string spreader = Read("SPPrefs.cfg");
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::string editorSays;  // "" when the update succeeds
        std::string spreaderLog; // what the Spreader's reads log ("": nothing looked for)
    } cases[] = {
        {"empty queue file", "Queues.cfg", "",
         "Queues.cfg line 1: the file is empty while Applications.cfg still holds applications or "
         "SPPrefs.cfg Spreader input queues",
         "SPPrefs.cfg line 5: INPUT_QUEUE 0 names no queue of Queues.cfg, which holds 0 queue(s)"},
        {"queue file cut inside a hot folder", "Queues.cfg",
         queues.substr(0, queues.find("/Plate::202") + 4),
         "Queues.cfg line 3: the line ends before one of its first eight fields",
         "SPPrefs.cfg line 14: OUTPUT_QUEUE 2 names no queue of Queues.cfg, which holds 2 "
         "queue(s)"},
        {"queue file cut after its eighth field", "Queues.cfg",
         queues.substr(0, queues.find("::", queues.find("Plate::202") + 25)),
         "Queues.cfg line 3: the file ends inside this line", ""},
        {"garbage queue file", "Queues.cfg", "This is not\r\na queue file\r\n",
         "Queues.cfg line 1: the line ends before the hot directory",
         "SPPrefs.cfg line 5: INPUT_QUEUE 0 names no queue of Queues.cfg, which holds 0 queue(s)"},
        {"binary queue file", "Queues.cfg", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
         "Queues.cfg line 1: the line ends before the hot directory",
         "SPPrefs.cfg line 5: INPUT_QUEUE 0 names no queue of Queues.cfg, which holds 0 queue(s)"},
        {"applications file cut inside a path", "Applications.cfg",
         apps.substr(0, apps.find("/bin/plate") + 7),
         "Applications.cfg line 2: the program path has no closing quote", ""},
        {"applications file cut after a path", "Applications.cfg",
         apps.substr(0, apps.find("0,,1:0") + 6),
         "Applications.cfg line 3: the file ends before the third field of its last line", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        platetest::WriteFile(home + "/" + c.file, c.text);
        const Picture before = Configuration(Take(home));

        std::string log;
        // The Spreader reads on through every damage of these files.
        EXPECT_TRUE(SpreaderReads(log)) << log;
        EXPECT_NE(log.find(c.spreaderLog), std::string::npos) << log;

        std::string errors;
        EXPECT_EQ(Update(errors), 1);
        EXPECT_NE(errors.find(home + "/" + c.editorSays + "; nothing saved."), std::string::npos)
            << errors;
        EXPECT_EQ(Configuration(Take(home)), before);
    }
}

// An empty settings file, lines that are no key and value, a last line
// without its line end, an OUTPUT_QUEUE that names no output queue and a
// key of a group before its INPUT_QUEUE line are no damage: the readers
// skip what they cannot use (the missing output queue is shown in the
// reader's box and left out), the defaults stand, and the update saves
// without a question.
TEST_F(DamageTest, SkippedSettingsLinesAreNoDamage) {
    Reset();
    const std::string spreader = Read("SPPrefs.cfg");
    const std::string defaults = spoolcfg::FormatPreferences({});
    const std::string members = "OUTPUT_QUEUE 1\r\nOUTPUT_QUEUE 2\r\n";
    std::string noMembers = spreader;
    noMembers.erase(noMembers.find(members), members.size());
    std::string firstMember = spreader;
    firstMember.erase(firstMember.find("OUTPUT_QUEUE 2\r\n"), 16);
    std::string cutMember = spreader;
    cutMember.replace(cutMember.find("OUTPUT_QUEUE 2"), 14, "OUTPUT_QU");
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::string written;     // the file after the update
        std::string box;         // a box the reader shows ("": none)
        std::string spreaderLog; // what the Spreader's reads log ("": nothing looked for)
    } cases[] = {
        {"garbage preferences", "Preferences.cfg", "\x01\x02 not a setting\r\n", defaults, "", ""},
        {"empty preferences", "Preferences.cfg", "", defaults, "", ""},
        {"preferences cut mid-line", "Preferences.cfg", "SPOOLER_FILE_SETTLE_TIME 15\r\nSPOOLER_MA",
         defaults + "SPOOLER_MA\r\n", "", ""},
        {"empty Spreader file", "SPPrefs.cfg", "", noMembers, "", ""},
        {"Spreader file cut mid-line", "SPPrefs.cfg",
         spreader.substr(0, spreader.find("OUTPUT_QUEUE 2") + 9), cutMember, "", ""},
        {"garbage Spreader file", "SPPrefs.cfg", "\x7f\x45\x4c\x46\x02\x01\r\n(garbage)\r\n",
         noMembers, "", ""},
        {"Spreader file naming a queue that is not there", "SPPrefs.cfg",
         spreader.substr(0, spreader.find("OUTPUT_QUEUE 2")) + "OUTPUT_QUEUE 7\r\n", firstMember,
         "Found an inconsistency in the configuration files for the load balanced input queue "
         "\"Input\".  The queue \"6\" does not exist.",
         "SPPrefs.cfg line 14: OUTPUT_QUEUE 7 names no queue of Queues.cfg, which holds 3 "
         "queue(s)"},
        {"Spreader rule before its group's INPUT_QUEUE", "SPPrefs.cfg",
         spreader.substr(0, spreader.find("INPUT_QUEUE 0")) + "TIME_PRIORITY_VALUE 80\r\n" +
             spreader.substr(spreader.find("INPUT_QUEUE 0")),
         spreader, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        platetest::WriteFile(home + "/" + c.file, c.text);

        std::string log;
        EXPECT_TRUE(SpreaderReads(log)) << log;
        EXPECT_NE(log.find(c.spreaderLog), std::string::npos) << log;

        std::string errors;
        std::vector<std::string> shown;
        EXPECT_EQ(Update(errors, &shown), 0) << errors;
        EXPECT_EQ(Read(c.file), c.written);
        EXPECT_EQ(shown,
                  c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
        EXPECT_TRUE(SpreaderReads(log)) << log;
    }
}

// A queue that runs an entry the applications file does not hold is no
// damage: the editor neither reports it at start-up nor asks before saving.
TEST_F(DamageTest, AQueueWithoutItsApplicationEntryIsReadAsItStands) {
    for (const std::string& apps : {std::string(""), std::string("missing")}) {
        SCOPED_TRACE(apps.empty() ? "empty applications file" : "no applications file");
        Reset();
        if (apps.empty())
            platetest::WriteFile(home + "/Applications.cfg", "");
        else
            fs::remove(home + "/Applications.cfg");
        editor_test::Boxes boxes;
        spoolcfg::DataSet data(home);
        data.InitData();
        EXPECT_FALSE(data.Partial());
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    }
}

// Files that read whole are written in the editor's form: an older
// Spreader file that the Spreader refuses is rewritten into one it takes,
// and keys the editor does not know stay as they stand, in their place.
TEST_F(DamageTest, SoundFilesAreRewrittenKeepingUnknownKeys) {
    Reset();
    std::string older = Read("SPPrefs.cfg");
    older.replace(older.find("INPUT_QUEUE 0"), 13, "INPUT_QUEUE 2");
    platetest::WriteFile(home + "/SPPrefs.cfg", older);
    std::string log, errors;
    // The Spreader refuses it (-103) without a line of its own.
    EXPECT_FALSE(SpreaderReads(log));
    ASSERT_EQ(Update(errors), 0) << errors;
    EXPECT_EQ(Read("SPPrefs.cfg"), Expected(editor_test::kSpreaderTemplate));
    EXPECT_TRUE(SpreaderReads(log)) << log;

    const std::string prefs =
        Read("Preferences.cfg") + "SPOOLER_WORKFLOW_MANAGEMENT TRUE\r\nNEW_SWITCH  a b c\r\n";
    platetest::WriteFile(home + "/Preferences.cfg", prefs);
    std::string withKeys = Expected(editor_test::kSpreaderTemplate);
    withKeys.insert(withKeys.find("OUTPUT_QUEUE 1\r\n") + 16, "QUEUE_PRIORITY 3\r\n");
    withKeys.insert(withKeys.find("\r\n") + 2, "SPREAD_NOTE before the groups\r\n");
    withKeys.insert(withKeys.find("MINIMUM_PAGES_SPLIT_SIZE 0\r\n") + 28, "GROUP_NOTE x\r\n");
    platetest::WriteFile(home + "/SPPrefs.cfg", withKeys);
    for (int save = 0; save < 2; ++save) {
        ASSERT_EQ(Update(errors), 0) << errors;
        EXPECT_EQ(Read("Preferences.cfg"), prefs);
        EXPECT_EQ(Read("SPPrefs.cfg"), withKeys);
    }
    EXPECT_TRUE(SpreaderReads(log)) << log;
    EXPECT_EQ(spreader::SPGetQGroupOutputQs(0)->QPriority, 3);
}

} // namespace
