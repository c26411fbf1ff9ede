// The requeue configuration without windows: spool configuration files, the
// settings files, the barcode database, the XML dialect and its text stream,
// the chain edits that OK writes, and the dialogs' text rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platetest/temp.h"
#include "platform/atomic_file.h"
#include "platform/presence.h"
#include "requeuecfg/requeue.h"
#include "requeuecfg/text_stream.h"
#include "requeuecfg/xml.h"

namespace fs = std::filesystem;
using namespace rqc;

namespace {

// Binary mode keeps "\r\n" as two bytes, so the tests below can compare line ends exactly. A path
// that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parent folders are made first, so a test can name a file in a folder that does not exist
// yet. The stream is a temporary: it is flushed and closed at the end of its statement, and the
// next call can read the file.
void WriteAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // The keys are paths relative to `root`. Anything that is not a regular file is entered as
    // "<dir>" and not opened, so comparing two snapshots also shows a folder that was created or
    // removed, even an empty one.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] =
            e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
    return out;
}

// Splits at "\r\n" and not at a lone "\n", so a wrong line end stays visible inside a line. A
// final "\r\n" starts no further line: "a\r\nb\r\n" gives "a" and "b", while an empty line in the
// middle is kept as an empty string.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        // Without a further line end `end` is npos, and `end - at` is then a huge count that
        // substr cuts to the rest of the text. The last line is thus stored before the loop
        // breaks.
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

// One record line: `count` fields, blanks but for those given.
std::string Record(int count, std::map<int, std::string> set) {
    // Unset fields hold a blank, not nothing, because SplitRecord drops an empty field at the end
    // of a line. Record(3, {{1, "x"}}) gives " ::x:: ", which splits into three fields again.
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += "::";
        // The count is tested first because set[i] would insert an empty string for an absent
        // field. The map is passed by value since operator[] needs a map that is not const.
        out += set.count(i) ? set[i] : " ";
    }
    return out;
}

// An application line has the command, flag "P", type code "N" and five numbers. A smaller count
// cuts fields from the end: App("b", 7) gives "b::P::N::1::0::0::0", the shorter line used by the
// oldest layout. A larger count is filled up with "0".
std::string App(const std::string& cmd, int count = 8) {
    std::vector<std::string> f = {cmd, "P", "N", "1", "0", "0", "0", "1"};
    f.resize(static_cast<std::size_t>(count), "0");
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i)
        out += (i ? "::" : "") + f[i];
    return out;
}

// A spool home with the program in its sub-folder "Requeue": North and South
// run the ticket program, Plate the imager and sends its output to Done.
struct Home {
    // Field 3 of a queue is the zero-based row of its application: 0 is the ticket program, 1 the
    // imager, and 202 stands for no application. Field 5 is the row of the queue that takes the
    // output, so the "3" of Plate means Done, and -1 means none. The defaults of 8 and 42 fields
    // give the newer layout; 7 and 32 give the oldest.
    explicit Home(int app_fields = 8, int queue_fields = 42) {
        const std::string h = dir.path();
        WriteAll(h + "/Applications.cfg", App("\"C:\\Tools\\ticketgen.exe\" -q", app_fields) +
                                              "\r\n" + App("Imager.exe", app_fields) + "\r\n");
        // The text is kept in a member so that tests can append a queue to it, or compare the
        // backup and the untouched fields with it after OK.
        queues_text =
            Record(queue_fields, {{0, "North"}, {3, "0"}, {5, "-1"}, {6, "4"}}) + "\r\n" +
            Record(queue_fields, {{0, "South"}, {3, "0"}, {5, "-1"}, {6, "4"}}) + "\r\n" +
            Record(queue_fields, {{0, "Plate"}, {3, "1"}, {5, "3"}, {6, "4"}}) + "\r\n" +
            Record(queue_fields, {{0, "Done"}, {2, "/jobs/done "}, {3, "202"}, {5, "-1"}}) + "\r\n";
        WriteAll(h + "/Queues.cfg", queues_text);
        WriteAll(h + "/Preferences.cfg", "SPOOL_DIR /spool\r\n");
        // The state file is written with "\n" on purpose: a save writes it back with "\r\n", which
        // the test of OK checks.
        WriteAll(h + "/state/queues.sta", "0\n2\n");
        fs::create_directories(h + "/Requeue");
    }
    std::string home() const { return dir.path(); }
    std::string module() const { return dir.path() + "/Requeue"; }
    // No program file is created here. The path is given to Requeue, which takes its module folder
    // and the spool home above it from this text.
    std::string program() const { return module() + "/requeuecfg"; }
    // The quotes belong to the command as it is stored in Applications.cfg, so this value can be
    // compared directly with field 0 of an application.
    std::string BarcodeCmd() const { return "\"" + module() + "/barcodeadd.exe\""; }

    // Members are initialised before the constructor's body runs, so the folder exists when the
    // body writes the files into it.
    platetest::TempDir dir{"rqhome"};
    std::string queues_text;
};

// Uses at(), so an index past the last line throws and fails the test instead of reading outside
// the vector.
std::vector<std::string> QueueLine(const std::string& home, int index) {
    return SplitRecord(Lines(ReadAll(home + "/Queues.cfg")).at(static_cast<std::size_t>(index)));
}

// The command lines of queue `index`'s chain as the written files give them.
std::vector<std::string> Chain(const std::string& home, int index) {
    // A fresh SpoolConfig is loaded from disk, so the result shows what was written and not what a
    // Requeue object still holds in memory. Composite lines are resolved by the load, which gives
    // the commands in running order.
    SpoolConfig c;
    EXPECT_TRUE(c.LoadSpoolConfig(home)) << c.error();
    std::vector<std::string> out;
    for (const SpoolApp& a : c.Queue(index)->chain)
        out.push_back(a.Get(0));
    return out;
}

} // namespace

// ---------------------------------------------------------------- spool files

TEST(SpoolFiles, RecordFieldsAndLineEnds) {
    // A "::" ends a field and does not start one at the end of the line. So "a::b::" has two
    // fields, "::" has one empty field and an empty line has none, while "::::" in the middle
    // leaves an empty field. Blanks around a value are kept.
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a::b::::c", {"a", "b", "", "c"}},
        {"a::b::", {"a", "b"}},
        {" x :: y ", {" x ", " y "}},
        {"", {}},
        {"::", {""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitRecord(c.line), c.fields) << c.line;
    // A field set past the end adds empty fields before it; an empty value
    // is kept as a blank.
    SpoolRecord record;
    // Setting field 3 of an empty record creates fields 0 to 2 as empty strings. Setting field 1
    // to "" then stores " ", which tells a field that was set from one that was only filled in.
    record.Set(3, "x");
    EXPECT_EQ(record.fields, (std::vector<std::string>{"", "", "", "x"}));
    record.Set(1, "");
    EXPECT_EQ(record.fields, (std::vector<std::string>{"", " ", "", "x"}));
    // The four texts must give the same two records: the line may end in "\n", "\r\n" or "\r\r\n",
    // and an empty line ends the table, so the record "lost::x" after it is not read.
    for (const std::string text : {"a::b\nc::d\n", "a::b\r\nc::d\r\n", "a::b\r\r\nc::d\r\r\n",
                                   "a::b\r\nc::d\r\n\r\nlost::x\r\n"})
        EXPECT_EQ(ParseRecords(text),
                  (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
}

// Two path parts joined with one separator, "\" of the second part read as
// "/"; the first part and an empty part's result are kept as given, and so
// are "." and "..".
TEST(SpoolFiles, JoinPathJoinsWithOneSeparator) {
    // On this platform "\" is an ordinary character in a folder name, so the first part must not
    // be changed: "/sp\ool\" does not end in a separator and gets a "/" added. The second part may
    // come from a setting written with "\" and is converted, but only when there is a first part
    // to join it to.
    const struct {
        std::string a, b, joined;
    } cases[] = {
        {"/spool/Requeue", "..", "/spool/Requeue/.."},
        {"/spool/Requeue/", "../barcodes", "/spool/Requeue/../barcodes"},
        {"/spool", "/Queues.cfg", "/spool/Queues.cfg"},
        {"/spool/", "/Queues.cfg", "/spool/Queues.cfg"},
        {"/spool", "state\\queues.sta", "/spool/state/queues.sta"},
        {"/spool/Requeue", "..\\RQC Backup", "/spool/Requeue/../RQC Backup"},
        {"/spool", "\\Queues.cfg", "/spool/Queues.cfg"},
        {"/sp\\ool\\", "state\\queues.sta", "/sp\\ool\\/state/queues.sta"},
        {"/sp\\ool/Requeue", "..", "/sp\\ool/Requeue/.."},
        {"/spool/./x", "y", "/spool/./x/y"},
        {"/", "x", "/x"},
        {"", "x/y", "x/y"},
        {"", "x\\y", "x\\y"},
        {"x/y/", "", "x/y/"},
        {"x\\y\\", "", "x\\y\\"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(SpoolFiles, CompositeChainsAndSpecialIdsSurviveARewrite) {
    platetest::TempDir dir("spool");
    const std::string h = dir.path();
    std::string apps;
    // Ten single programs take rows 0 to 9, so the composite line that follows is row 10, the id
    // used by the queues One and Two.
    for (int i = 0; i < 10; ++i)
        apps += App("prog" + std::to_string(i) + ".exe") + "\r\n";
    // The composite names rows 4 and 9, so its chain is prog4 then prog9. The 1 after the colon
    // marks it as parallel, and "A" and "H" are the flag and type code that its entries take.
    apps += "4,,9:1::A::H\r\n";
    WriteAll(h + "/Applications.cfg", apps);
    WriteAll(h + "/Queues.cfg", Record(42, {{0, "One"}, {3, "10"}, {6, "2"}}) + "\r\n" +
                                    Record(42, {{0, "Two"}, {3, "10"}, {6, "2"}}) + "\r\n" +
                                    Record(42, {{0, "Left"}, {3, "201"}}) + "\r\n" +
                                    Record(42, {{0, "Off"}, {3, "202"}}) + "\r\n" +
                                    Record(42, {{0, "Same1"}, {3, "7"}}) + "\r\n" +
                                    Record(42, {{0, "Same2"}, {3, "7"}}) + "\r\n");
    WriteAll(h + "/Preferences.cfg", "");
    SpoolConfig c;
    ASSERT_TRUE(c.LoadSpoolConfig(h)) << c.error();
    // Queue One refers to row 10, so its chain holds copies of prog4 and prog9 rather than the
    // composite itself. The ids 201 and 202 refer to no row and load as empty chains.
    const SpoolQueue& one = *c.Queue(0);
    ASSERT_EQ(one.chain.size(), 2u);
    EXPECT_TRUE(one.parallel);
    EXPECT_EQ(one.chain[0].Get(0), "prog4.exe");
    EXPECT_EQ(one.chain[1].Get(1), "A"); // the composite's flag
    EXPECT_EQ(one.chain[1].Get(2), "H");
    EXPECT_TRUE(c.Queue(2)->chain.empty());
    EXPECT_TRUE(c.Queue(3)->chain.empty());
    // Queue names are looked up without regard to case: "two" finds "Two" at index 1.
    EXPECT_EQ(c.FindQueue("two"), 1);

    // A save numbers the applications anew. Programs that no queue uses are dropped, and equal
    // chains share their rows, so the eleven rows shrink to four and the ids in Queues.cfg must
    // change with them.
    ASSERT_TRUE(c.SaveSpoolConfig(h)) << c.error();
    const std::vector<std::string> apps_out = Lines(ReadAll(h + "/Applications.cfg"));
    // prog4 (with the composite's flags), prog9, prog7, the shared composite.
    ASSERT_EQ(apps_out.size(), 4u);
    EXPECT_EQ(apps_out[0], "prog4.exe::A::H::1::0::0::0::1");
    // The composite now names the new rows 0 and 1, since prog4 and prog9 were written first. The
    // 1 after the colon keeps the queue parallel.
    EXPECT_EQ(apps_out[3], "0,,1:1::P::H");
    EXPECT_EQ(QueueLine(h, 0)[3], "3");
    EXPECT_EQ(QueueLine(h, 1)[3], "3");
    // The ids 201 and 202 are both used by queues without a chain, yet they differ, so the save
    // has to give each queue its own one back instead of a common value.
    EXPECT_EQ(QueueLine(h, 2)[3], "201");
    EXPECT_EQ(QueueLine(h, 3)[3], "202");
    // prog7 moved from row 7 to row 2, and the two queues that used it still share that one row.
    EXPECT_EQ(QueueLine(h, 4)[3], "2");
    EXPECT_EQ(QueueLine(h, 5)[3], "2");
    for (const auto& e : fs::directory_iterator(h))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Each copy of a composite's entries takes the composite's flag and type
// code as they read: a missing or unknown flag is "P", a missing or unknown
// type code "N"; the copies go out as application lines of their own.
TEST(SpoolFiles, CompositeFlagAndTypeCodeAsTheyRead) {
    // The codes are compared with their case: "h" and "a" count as unknown and give "N" and "P".
    // Blanks around a type code are ignored, so " R " is read as "R".
    const struct {
        std::string fields; // of the composite line after its chain text
        std::string flag, type;
    } cases[] = {
        {"", "P", "N"},       {"::A::H", "A", "H"}, {"::A::h", "A", "N"}, {"::a:: R ", "P", "R"},
        {"::P::I", "P", "I"}, {"::X::Z", "P", "N"}, {":: ", "P", "N"},    {"::A", "A", "N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("4,,9:0" + c.fields);
        platetest::TempDir dir("spool");
        const std::string h = dir.path();
        std::string apps;
        for (int i = 0; i < 10; ++i)
            apps += App("prog" + std::to_string(i) + ".exe") + "\r\n";
        // The 0 after the colon makes this composite serial, so the chain must load with
        // `parallel` false.
        apps += "4,,9:0" + c.fields + "\r\n";
        WriteAll(h + "/Applications.cfg", apps);
        WriteAll(h + "/Queues.cfg", Record(42, {{0, "One"}, {3, "10"}, {6, "4"}}) + "\r\n");
        WriteAll(h + "/Preferences.cfg", "");
        SpoolConfig config;
        ASSERT_TRUE(config.LoadSpoolConfig(h)) << config.error();
        const SpoolQueue& one = *config.Queue(0);
        ASSERT_EQ(one.chain.size(), 2u);
        EXPECT_FALSE(one.parallel);
        for (const SpoolApp& entry : one.chain) {
            EXPECT_EQ(entry.Raw(1), c.flag);
            EXPECT_EQ(entry.Raw(2), c.type);
        }
        ASSERT_TRUE(config.SaveSpoolConfig(h)) << config.error();
        const std::vector<std::string> out = Lines(ReadAll(h + "/Applications.cfg"));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], "prog4.exe::" + c.flag + "::" + c.type + "::1::0::0::0::1");
        EXPECT_EQ(out[1], "prog9.exe::" + c.flag + "::" + c.type + "::1::0::0::0::1");
        // The rebuilt composite line is "P" and "N" for a serial chain, whatever codes its entries
        // carry; those stand in the entries' own lines. The parallel chain in the test above gets
        // "P" and "H" instead.
        EXPECT_EQ(out[2], "0,,1:0::P::N");
    }
}

// A save whose replacement of Applications.cfg, Queues.cfg or
// Preferences.cfg fails leaves every file as it was, the queue state
// included, and no temporary or kept file behind.
TEST(SpoolFiles, AFailedReplacementPutsTheEarlierFilesBack) {
    platetest::TempDir dir("spool");
    const std::string h = dir.path();
    fs::create_directories(h + "/state");
    // These contents serve both as the files to write and as the expected state after a failed
    // save, and the keys are the list of files that may exist then.
    const std::map<std::string, std::string> before = {
        {"Applications.cfg", App("prog0.exe") + "\r\n" + App("prog1.exe") + "\r\n"},
        {"Queues.cfg",
         Record(42, {{0, "One"}, {3, "0"}}) + "\r\n" + Record(42, {{0, "Two"}, {3, "1"}}) + "\r\n"},
        {"Preferences.cfg", "PLATE_SEARCH_APP=old\r\n"},
        {"state/queues.sta", "1\r\n"},
    };
    for (const auto& [name, text] : before)
        WriteAll(h + "/" + name, text);
    // A failure at the second or third replacement comes when one or two files have already been
    // replaced, so the save must put those back and not merely stop.
    for (const int failing : {2, 3}) {
        SCOPED_TRACE("replacement " + std::to_string(failing) + " fails");
        SpoolConfig c;
        ASSERT_TRUE(c.LoadSpoolConfig(h)) << c.error();
        // Changes the chain, the queue state and a preference, so that a file left in its new form
        // would differ from its text in `before`.
        c.Queue(0)->chain.clear();
        c.Queue(1)->state_mark = false;
        c.preferences().SetValue("PLATE_SEARCH_APP", "new");
        int calls = 0;
        // The replacement function is static and so shared by all SpoolConfig objects. This one
        // counts the calls and returns 5, which the save takes as a failure, at the chosen call;
        // the other calls really replace the file.
        SpoolConfig::SetReplaceFile([&](const std::string& from, const std::string& to) {
            return ++calls == failing ? uint32_t(5) : plat::commit_file(from, to);
        });
        EXPECT_FALSE(c.SaveSpoolConfig(h));
        // Must be reset before the loop body ends: the function holds a reference to the local
        // `calls`, and a later save would use it after `calls` is gone. An empty function brings
        // the normal replacement back.
        SpoolConfig::SetReplaceFile({});
        // The count equals the failing call, so nothing further was replaced through this function
        // after the failure, and putting the files back does not go through it either.
        EXPECT_EQ(calls, failing);
        EXPECT_NE(c.error().find("could not be replaced"), std::string::npos) << c.error();
        for (const auto& [name, text] : before)
            EXPECT_EQ(ReadAll(h + "/" + name), text) << name;
        for (const std::string& folder : {h, h + "/state"}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                // Folders are skipped because "state" is expected. A regular file whose relative
                // path is not a key of `before` is a leftover of the save.
                if (e.is_regular_file()) {
                    EXPECT_TRUE(before.count(fs::relative(e.path(), h).string())) << e.path();
                }
            }
        }
    }
    // Without a failure the same save goes through.
    SpoolConfig c;
    ASSERT_TRUE(c.LoadSpoolConfig(h));
    c.preferences().SetValue("PLATE_SEARCH_APP", "new");
    ASSERT_TRUE(c.SaveSpoolConfig(h)) << c.error();
    EXPECT_NE(ReadAll(h + "/Preferences.cfg").find("new"), std::string::npos);
}

// The queue state file's failures are ignored: when it cannot be written or
// replaced the save still succeeds, the other files keep their new content
// and the old queue state stays whole, with no temporary file left.
TEST(SpoolFiles, AQueueStateThatCannotBeSavedIsIgnored) {
    struct Case {
        const char* what;
        bool blockTemp;       // a folder stands where the temporary file goes
        bool failReplacement; // the fourth replacement (the queue state) fails
    };
    const std::vector<Case> cases = {
        {"cannot be written", true, false},
        {"cannot be replaced", false, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        platetest::TempDir dir("spool");
        const std::string h = dir.path();
        fs::create_directories(h + "/state");
        WriteAll(h + "/Applications.cfg", App("prog0.exe") + "\r\n" + App("prog1.exe") + "\r\n");
        WriteAll(h + "/Queues.cfg", Record(42, {{0, "One"}, {3, "0"}}) + "\r\n" +
                                        Record(42, {{0, "Two"}, {3, "1"}}) + "\r\n");
        WriteAll(h + "/Preferences.cfg", "PLATE_SEARCH_APP=old\r\n");
        WriteAll(h + "/state/queues.sta", "1\r\n");
        if (cs.blockTemp) fs::create_directories(h + "/state/queues.tmp");
        SpoolConfig c;
        ASSERT_TRUE(c.LoadSpoolConfig(h)) << c.error();
        c.Queue(0)->chain.clear();
        // Marks a queue that the old file does not list, so the new queue state differs from
        // "1\r\n". Finding the old text afterwards then proves that the file was not replaced.
        c.Queue(0)->state_mark = true;
        c.preferences().SetValue("PLATE_SEARCH_APP", "new");
        int calls = 0;
        SpoolConfig::SetReplaceFile([&](const std::string& from, const std::string& to) {
            // The increment stands on the left of && and so runs on each call, also in the case
            // where no replacement is to fail. The queue state is the fourth file to be replaced,
            // after the three that must succeed.
            return ++calls == 4 && cs.failReplacement ? uint32_t(5) : plat::commit_file(from, to);
        });
        const bool saved = c.SaveSpoolConfig(h);
        SpoolConfig::SetReplaceFile({});
        EXPECT_TRUE(saved) << c.error();
        // A queue whose chain was emptied is written with the id 202, the value for no
        // application, and not with its old row number.
        EXPECT_EQ(QueueLine(h, 0)[3], "202");
        EXPECT_NE(ReadAll(h + "/Preferences.cfg").find("new"), std::string::npos);
        EXPECT_EQ(ReadAll(h + "/state/queues.sta"), "1\r\n");
        for (const std::string& folder : {h, h + "/state"}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.is_regular_file()) {
                    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
                    EXPECT_NE(e.path().extension(), ".rqc-old") << e.path();
                }
            }
        }
    }
}

TEST(SpoolFiles, LoadFailuresNameTheFile) {
    platetest::TempDir dir("spool");
    const std::string h = dir.path();
    // The same object is used for the three loads, so this also checks that a failed load leaves
    // nothing behind that would spoil the next one.
    SpoolConfig c;
    EXPECT_FALSE(c.LoadSpoolConfig(h));
    EXPECT_NE(c.error().find("Applications.cfg"), std::string::npos);
    // An empty line ends the table after three applications.
    WriteAll(h + "/Applications.cfg", App("a") + "\r\n" + App("b") + "\r\n" + App("c") +
                                          "\r\n\r\n" + App("d") + "\r\n" + App("e") + "\r\n" +
                                          App("f") + "\r\n");
    // The empty line cuts the table to rows 0 to 2, so id 5 has no row. It would be the
    // application "f" if reading went on past the empty line. The error names Queues.cfg because
    // the bad reference stands there.
    WriteAll(h + "/Queues.cfg", Record(42, {{0, "Q"}, {3, "5"}}) + "\r\n");
    WriteAll(h + "/Preferences.cfg", "");
    EXPECT_FALSE(c.LoadSpoolConfig(h));
    EXPECT_NE(c.error().find("Queues.cfg"), std::string::npos);
    // A failed load leaves no queues behind, so a caller cannot work with half of a configuration.
    EXPECT_EQ(c.QueueCount(), 0);
    // Names the system looks up are found in any case.
    fs::rename(h + "/Applications.cfg", h + "/APPLICATIONS.CFG");
    // Id 2 is the last row before the empty line, so with this reference the same applications
    // file loads.
    WriteAll(h + "/Queues.cfg", Record(42, {{0, "Q"}, {3, "2"}}) + "\r\n");
    EXPECT_TRUE(c.LoadSpoolConfig(h)) << c.error();
}

// ------------------------------------------------------------------ settings

TEST(QueueSettingsFiles, ValuesDefaultsAndKeptKeys) {
    platetest::TempDir dir("cfg");
    const std::string path = dir.path() + "/North.cfg";
    // The number at the start of a value counts: "12.5mm" is 12.5 and "abc" is 0. The slot count
    // is held between 1 and 99, so 0 becomes 1 and 250 becomes 99.
    struct Case {
        std::string text;
        int slots;
        double x;
        bool linear;
    } cases[] = {
        {"slotCount 0\r\n", 1, 0, true},
        {"slotCount 250\r\npositionX 12.5mm\r\n", 99, 12.5, true},
        {"positionX abc\r\nlinear 0\r\nslotCount 7\r\n", 7, 0, false},
        {"", 1, 0, true},
    };
    for (const Case& c : cases) {
        WriteAll(path, c.text);
        BarcodeQueueSettings rec("North");
        // The record starts with values other than the defaults, so the checks show that a key
        // absent from the file sets its default and does not leave the old value.
        rec.positionX = 99;
        rec.linear = false;
        ASSERT_TRUE(LoadQueueSettingsFile(rec, path));
        EXPECT_EQ(rec.slotCount, c.slots) << c.text;
        EXPECT_EQ(rec.positionX, c.x) << c.text;
        EXPECT_EQ(rec.linear, c.linear) << c.text;
    }
    BarcodeQueueSettings missing("Gone");
    EXPECT_FALSE(LoadQueueSettingsFile(missing, dir.path() + "/Gone.cfg"));

    // The save updates `rotate` at its place, keeps the unknown key `owner`, removes the margin
    // keys and adds the absent keys at the end. The 90 turns into 0.00 because the record was not
    // loaded from this file and holds its own value.
    WriteAll(path, "owner plates\r\nleftMargin 3\r\nrotate 90\r\ntopMargin 4\r\n");
    BarcodeQueueSettings rec("North");
    rec.positionX = 25.4;
    rec.slotCount = 150;
    SaveQueueSettingsFile(rec, path);
    EXPECT_EQ(ReadAll(path), "owner plates\r\nrotate 0.00\r\npositionX 25.40\r\npositionY "
                             "0.00\r\noriginRight 0\r\noriginBottom 0\r\nnegative 0\r\npointSize "
                             "12\r\nlinear 1\r\nbarcodeadd 0\r\nslotCount 99\r\n");

    BarcodeQueueSettings tmpl("T");
    tmpl.slotCount = 5;
    tmpl.negative = true;
    tmpl.rotate = 270;
    // A copy takes over the negative and rotation settings of its template but not the slot count,
    // which starts at 1 again.
    BarcodeQueueSettings copy("C", &tmpl);
    EXPECT_EQ(copy.slotCount, 1);
    EXPECT_TRUE(copy.negative);
    EXPECT_EQ(copy.rotate, 270);
}

TEST(ProgramSettings, UnitsMarginsAndOlderLayout) {
    Home home;
    // The older layout kept margins in the program's own settings file. Start moves such a key to
    // the barcode settings: afterwards `leftMargin` is gone from the first and reads 7 in the
    // second, while margins[0] holds the 2.5 read from barcode.ini.
    WriteAll(home.module() + "/requeuecfg.ini",
             "units IN\r\nleftMargin 7\r\nbarcodeQueue Gone\r\nimagerQueue North\r\n");
    WriteAll(home.module() + "/barcode.ini", "leftMargin 2.5\r\nbottomMargin 1\r\n");
    Requeue r(home.program());
    r.Start();
    // The unit name is read without regard to case: "IN" gives 1, the value for inches.
    EXPECT_EQ(r.units, 1);
    EXPECT_EQ(r.margins[0], 2.5);
    EXPECT_EQ(r.margins[3], 1);
    EXPECT_EQ(r.program_settings.Find("leftMargin"), -1);
    EXPECT_EQ(r.barcode_settings.GetValue("leftMargin"), "7");
    // The queue named only in the settings is not a spool queue; the imager
    // queue named there stays.
    ASSERT_EQ(r.queues.size(), 2u);
    EXPECT_EQ(r.queues[0]->name, "North");
    EXPECT_EQ(r.imager_queue, "North");
}

// The barcodes folder keeps the files of barcode queues only: a file named
// after no barcode queue goes, whatever its extension.
TEST(ProgramSettings, FilesOfNoBarcodeQueueAreRemoved) {
    Home home;
    const std::string bc = home.home() + "/barcodes";
    // The names cover the ways a file can match. "left.cfg" belongs to the queue Left despite its
    // case and "Right.old" to Right, but "Left.cfg.bak" goes, since without its last extension its
    // name is "Left.cfg" and no queue is called that.
    for (const std::string f : {"left.cfg", "Right.cfg", "Other.cfg", "OTHER2.CFG", "notes.txt",
                                "Right.old", "README", "Left.cfg.bak"})
        WriteAll(bc + "/" + f, "positionX 1\r\n");
    fs::create_directories(bc + "/Archive");
    Requeue r(home.program());
    r.AppendBarcodeQueue("Left");
    r.AppendBarcodeQueue("Right");
    // Joined to the barcodes folder, this name would lead to Escape.cfg in the spool home, so no
    // settings file may be written for it.
    r.AppendBarcodeQueue("../Escape"); // a queue name is no path
    r.SaveAllQueueSettings();
    EXPECT_FALSE(fs::exists(home.home() + "/Escape.cfg"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bc))
        names.push_back(e.path().filename().string());
    // The directory iterator gives the entries in no fixed order, so they are sorted before the
    // comparison. The subfolder Archive must survive, as only files are removed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Right.cfg", "Right.old", "left.cfg"}));
    // The settings of Left went into the existing "left.cfg"; the list above shows that no second
    // file "Left.cfg" was made beside it.
    EXPECT_NE(ReadAll(bc + "/left.cfg").find("slotCount 1"), std::string::npos);
}

// ------------------------------------------------------------------ database

TEST(BarcodeDatabase, SeriesExpiryAndSlots) {
    platetest::TempDir dir("db");
    const std::string path = dir.path() + "/BarcodeDatabase.xml";
    // The first digit of the next id is the series, so 30000000123 reads as series 3. The queue
    // "north" differs in case from the barcode queue North and must still be matched.
    WriteAll(path, "<barcodedb>\n<nextid value=\"30000000123\" />\n<expirydays value=\"14\" />\n"
                   "<queuelist>\n<queue name=\"north\" nextslot=\"8\" />\n"
                   "<queue name=\"Other\" nextslot=\"8\" />\n</queuelist>\n</barcodedb>\n");
    // Slot 8 is past the end of a sheet of 6, so it goes back to 1; with 9 slots it stays. A new
    // series restarts the id at 50000000000 and the slot at 1, even though slot 8 would still fit.
    struct Case {
        int series;
        int slots;
        std::string nextid, nextslot;
    } cases[] = {
        {3, 6, "30000000123", "1"},
        {5, 8, "50000000000", "1"},
        {3, 9, "30000000123", "8"},
    };
    const std::string original = ReadAll(path);
    for (const Case& c : cases) {
        // Each case starts from the original text because the write at the end of the case before
        // changed the file.
        WriteAll(path, original);
        Requeue r("/x/requeuecfg");
        ASSERT_TRUE(r.ReadBarcodeDatabase(path));
        EXPECT_EQ(r.series, 3);
        EXPECT_EQ(r.expiry, 14);
        r.AppendBarcodeQueue("North");
        r.queues[0]->slotCount = c.slots;
        r.series = c.series;
        ASSERT_TRUE(r.WriteBarcodeDatabase(path));
        XmlElement doc;
        ASSERT_TRUE(doc.XmlLoad(path));
        std::string v;
        EXPECT_TRUE(doc.XmlGetValue("/barcodedb/nextid/value", v));
        EXPECT_EQ(v, c.nextid);
        EXPECT_EQ(doc.XmlFindElement("/barcodedb/queuelist")->Child(0)->Attribute(1)->value,
                  c.nextslot);
        // The other queue is not a barcode queue in this object, so its next slot has to stay at 8
        // in each case.
        EXPECT_EQ(doc.XmlFindElement("/barcodedb/queuelist")->Child(1)->Attribute(1)->value, "8");
    }
}

TEST(BarcodeDatabase, NewFileAndBrokenFile) {
    platetest::TempDir dir("db");
    const std::string path = dir.path() + "/BarcodeDatabase.xml";
    Requeue r("/x/requeuecfg");
    // A database that does not exist yet is no failure: the read succeeds with series 0 and 28
    // days, and the write below creates the file. The id is the series digit followed by ten
    // zeros.
    EXPECT_TRUE(r.ReadBarcodeDatabase(path));
    EXPECT_EQ(r.series, 0);
    EXPECT_EQ(r.expiry, 28);
    r.series = 2;
    ASSERT_TRUE(r.WriteBarcodeDatabase(path));
    EXPECT_EQ(ReadAll(path), "<barcodedb>\n<nextid value=\"20000000000\" />\n"
                             "<expirydays value=\"28\" />\n</barcodedb>\n");
    // None of these loads: the root element is not closed, the document has an XML declaration,
    // which this dialect refuses, or it is not XML. After a failed read the write must refuse as
    // well, or it would destroy data that could not be read.
    for (const std::string broken : {"<barcodedb><nextid value=\"40000000000\" />",
                                     "<?xml version=\"1.0\"?><barcodedb />", "\x01\x02"}) {
        WriteAll(path, broken);
        Requeue b("/x/requeuecfg");
        EXPECT_FALSE(b.ReadBarcodeDatabase(path));
        b.series = 4;
        EXPECT_FALSE(b.WriteBarcodeDatabase(path));
        EXPECT_EQ(ReadAll(path), broken);
        EXPECT_FALSE(fs::exists(path + ".new"));
    }
}

// ------------------------------------------------------- XML and text stream

TEST(Xml, RoundTripPathsAndRejectedDocuments) {
    platetest::TempDir dir("xml");
    const std::string path = dir.path() + "/doc.xml";
    XmlElement doc;
    doc.SetRootName("barcodedb");
    // The value mixes characters that are written as they are with ones that need escaping. Quotes
    // and "&" get their named forms, and control bytes, 127 and bytes above it get decimal
    // numbers, while "'", "<" and ">" stay unchanged.
    const std::string odd = std::string("say \"hi\" & 'bye' <x>\t\x01\x7f") + "\xE9";
    EXPECT_TRUE(doc.XmlSetValue("/barcodedb/nextid/value", odd));
    // The last part of a path is an attribute and the parts before it are elements. Without a
    // leading "/" the path starts below the root, so "top" is an attribute of the root and "a/b/c"
    // creates the elements a and b. With a leading "/" the first part must be the root's name.
    EXPECT_TRUE(doc.XmlSetValue("top", "1"));
    EXPECT_TRUE(doc.XmlSetValue("a/b/c", "2"));
    EXPECT_FALSE(doc.XmlSetValue("/other/nextid/value", "3"));
    // A name may hold no blank or dot and may not start with a digit. "/barcodedb" names the root
    // but no attribute, and "a//b" has an empty part.
    for (const std::string bad : {"a b", "a.b", "1a", "/barcodedb", "", "a//b"}) {
        EXPECT_FALSE(doc.XmlSetValue(bad, "x")) << bad;
        EXPECT_EQ(doc.XmlFindAttribute(bad), -1) << bad;
    }
    ASSERT_TRUE(doc.XmlSave(path));
    const std::string text = ReadAll(path);
    EXPECT_NE(text.find("&quot;hi&quot; &amp; 'bye' <x>&#9;&#1;&#127;&#233;"), std::string::npos);
    XmlElement back;
    ASSERT_TRUE(back.XmlLoad(path));
    EXPECT_EQ(back, doc);

    // The dialect is narrower than XML. It takes single quotes, comments and a UTF-8 byte order
    // mark, but refuses declarations, text between tags, the entity "&lt;", hexadecimal character
    // numbers and numbers above 65535.
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"<r a='say \"x\"'><!-- note --><c /></r>", true},
        {"\xEF\xBB\xBF<r />", true},
        {"<?xml version=\"1.0\"?><r />", false},
        {"<r>text</r>", false},
        {"<r a=\"&lt;\" />", false},
        {"<r a=\"&#x41;\" />", false},
        {"<r a=\"&#65536;\" />", false},
        {"<r></s>", false},
        {"<r a=\"unterminated", false},
        {"<r><c></r>", false},
    };
    for (const Case& c : cases) {
        WriteAll(path, c.text);
        XmlElement e;
        EXPECT_EQ(e.XmlLoad(path), c.loads) << c.text;
        // A load that fails part way must leave an empty element, not the part of the tree read so
        // far.
        if (!c.loads) {
            EXPECT_TRUE(e.name().empty() && e.ChildCount() == 0);
        }
    }
    // 300 nested elements are well formed but refused: the depth is limited, so a file cannot
    // drive the nesting without end.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<e>";
    for (int i = 0; i < 300; ++i)
        deep += "</e>";
    WriteAll(path, deep);
    XmlElement e;
    EXPECT_FALSE(e.XmlLoad(path));
}

TEST(TextStream, DecodingTable) {
    platetest::TempDir dir("ts");
    const std::string path = dir.path() + "/t";
    // A byte order mark decides the encoding although UTF-8 is asked for. Without one, a single
    // sequence that is not valid UTF-8 turns the whole text into single bytes: after "\xC0\x81"
    // even the valid pair "\xC3\xA9" is read as two characters. The UTF-16 texts give their length
    // because they contain zero bytes.
    struct Case {
        std::string bytes;
        std::vector<int> chars;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "A",
         {0x41}},
        {std::string("\xFF\xFE\x41\x00\xE9\x00", 6), {0x41, 0xE9}},
        {std::string("\xFE\xFF\x00\x41\x00\xE9", 6), {0x41, 0xE9}},
        {"\xC3\xA9", {0xE9}},
        {"\xC0\x81\xC3\xA9", {0xC0, 0x81, 0xC3, 0xA9}},
        {"\xE4\xB8\x80", {0x4E00}},
        {"\xE9", {0xE9}},
        {"", {}},
    };
    for (const Case& c : cases) {
        WriteAll(path, c.bytes);
        TextStream s;
        ASSERT_TRUE(s.OpenRead(path, TextStream::kUtf8));
        std::vector<int> got;
        // ReadChar gives a negative value at the end, so the loop stops there and a zero character
        // would still be collected.
        for (int ch; (ch = s.ReadChar()) >= 0;)
            got.push_back(ch);
        EXPECT_EQ(got, c.chars);
    }
    WriteAll(path, "ab");
    TextStream s;
    ASSERT_TRUE(s.OpenRead(path, TextStream::kUtf8));
    EXPECT_EQ(s.ReadChar(), 'a');
    // A character put back need not be the one that was read, and several can wait. They come out
    // in reverse order, "y" before "z", and then reading goes on in the file at "b".
    EXPECT_EQ(s.UnreadChar('z'), 'z');
    EXPECT_EQ(s.UnreadChar('y'), 'y');
    EXPECT_EQ(s.ReadChar(), 'y');
    EXPECT_EQ(s.ReadChar(), 'z');
    EXPECT_EQ(s.ReadChar(), 'b');
    EXPECT_EQ(s.ReadChar(), -1);
    // 70000 is above 65535, the largest character the stream handles, so it is refused with -1.
    EXPECT_EQ(s.UnreadChar(70000), -1);
}

TEST(TextStream, EncodingTable) {
    platetest::TempDir dir("ts");
    const std::string path = dir.path() + "/t";
    // The two UTF-16 encodings start the file with a byte order mark, while UTF-8 gets none. In
    // the single-byte encoding 0x4E00 has no byte and is written as "?". Writing -1 adds nothing
    // in any of the four.
    struct Case {
        TextStream::Encoding enc;
        std::string bytes;
    } cases[] = {
        {TextStream::kUtf8, "\xC3\xA9\xE4\xB8\x80"},
        {TextStream::kUtf16Le, std::string("\xFF\xFE\xE9\x00\x00\x4E", 6)},
        {TextStream::kUtf16Be, std::string("\xFE\xFF\x00\xE9\x4E\x00", 6)},
        {TextStream::kSingleByte, "\xE9?"},
    };
    for (const Case& c : cases) {
        TextStream s;
        ASSERT_TRUE(s.OpenWrite(path, c.enc));
        s.WriteChar(0xE9);
        s.WriteChar(0x4E00);
        s.WriteChar(-1);
        // The stream must be closed before the file is read back, so that the written bytes have
        // reached it.
        EXPECT_TRUE(s.Close());
        EXPECT_EQ(ReadAll(path), c.bytes) << c.enc;
    }
}

// ------------------------------------------------------ start and chain edits

TEST(Requeue, StartFindsBarcodeAndImagerQueues) {
    Home home;
    // Zeta is not in the spool files and must be dropped. North is not named here but is listed
    // since it runs the ticket program. The imager queue named here wins over Plate, although
    // Plate runs the imager.
    WriteAll(home.module() + "/requeuecfg.ini", "barcodeQueue Zeta\r\nbarcodeQueue South\r\n"
                                                "imagerQueue South\r\nimagerStitch 1\r\n");
    Requeue r(home.program());
    r.Start();
    ASSERT_TRUE(r.spool_loaded) << r.spool.error();
    ASSERT_EQ(r.queues.size(), 2u);
    EXPECT_EQ(r.queues[0]->name, "North"); // spool order, Zeta gone
    EXPECT_EQ(r.queues[1]->name, "South");
    EXPECT_EQ(r.imager_queue, "South");
    EXPECT_TRUE(r.stitch);
    EXPECT_FALSE(r.imager_fixed);

    // A queue running a variant imager takes over and locks the choice.
    std::string apps = ReadAll(home.home() + "/Applications.cfg") + App("NewImager.exe") + "\r\n";
    // The new line becomes row 2, the id given to the queue Fast below. A variant imager found in
    // a chain beats both the ordinary imager and a choice made by hand.
    WriteAll(home.home() + "/Applications.cfg", apps);
    WriteAll(home.home() + "/Queues.cfg",
             home.queues_text + Record(42, {{0, "Fast"}, {3, "2"}}) + "\r\n");
    Requeue v(home.program());
    v.Start();
    EXPECT_EQ(v.imager_queue, "Fast");
    EXPECT_TRUE(v.imager_fixed);
    EXPECT_TRUE(v.IsVariantImagerQueue("fast"));
    EXPECT_FALSE(v.IsVariantImagerQueue("Plate"));
}

// A program whose folder has "\" in a name reads and writes the spool home
// above that folder, not one whose path reads "\" as a separator.
TEST(Requeue, AFolderNameWithABackslashIsKept) {
    Home home;
    const std::string h = home.home() + "/sp\\ool";
    fs::create_directories(h);
    // The recursive option is needed for "state", which is a folder; for the three files it
    // changes nothing.
    for (const char* name : {"Applications.cfg", "Queues.cfg", "Preferences.cfg", "state"})
        fs::copy(home.home() + "/" + name, h + "/" + name, fs::copy_options::recursive);
    fs::create_directories(h + "/Requeue");
    Requeue r(h + "/Requeue/requeuecfg");
    r.Start();
    ASSERT_TRUE(r.spool_loaded) << r.spool.error();
    ASSERT_EQ(r.queues.size(), 2u);
    EXPECT_EQ(r.imager_queue, "Plate");
    r.queues[0]->barcodeadd = true;
    const Requeue::OkResult ok = r.Commit();
    ASSERT_EQ(ok.status, Requeue::OkResult::kDone) << ok.message;
    EXPECT_NE(ReadAll(h + "/Applications.cfg").find("/sp\\ool/Requeue/barcodeadd.exe"),
              std::string::npos);
    for (const char* name : {"barcodes/North.cfg", "RQC Backup/Queues.cfg",
                             "Requeue/requeuecfg.ini", "Requeue/BarcodeDatabase.xml"})
        EXPECT_TRUE(fs::exists(h + "/" + name)) << name;
    // Reading "\" as a separator would have created a folder "sp" with "ool" inside it.
    EXPECT_FALSE(fs::exists(home.home() + "/sp"));
}

TEST(Requeue, OlderLayoutFindsQueuesRunningTheBarcodeProgram) {
    platetest::TempDir dir("rq");
    const std::string h = dir.path();
    // Row 2 is a composite of rows 0 and 1, the barcode program followed by the imager. Tag runs
    // the barcode program alone and becomes a barcode queue; Out uses the composite and becomes
    // the imager queue, not a second barcode queue. There is no settings file, so the chains are
    // the only source.
    WriteAll(h + "/Applications.cfg",
             App("C:\\x\\barcodeadd.exe") + "\r\n" + App("Imager") + "\r\n" + "0,,1:0::P::N\r\n");
    WriteAll(h + "/Queues.cfg", Record(42, {{0, "Tag"}, {3, "0"}}) + "\r\n" +
                                    Record(42, {{0, "Out"}, {3, "2"}}) + "\r\n");
    WriteAll(h + "/Preferences.cfg", "");
    fs::create_directories(h + "/Requeue");
    Requeue r(h + "/Requeue/requeuecfg");
    r.Start();
    ASSERT_EQ(r.queues.size(), 1u);
    EXPECT_EQ(r.queues[0]->name, "Tag");
    EXPECT_EQ(r.imager_queue, "Out");
}

// A stray control byte in a spool file is part of its text, not a reason to
// refuse the file: the queue holding it is listed.
TEST(Requeue, AStrayControlByteInTheSpoolFilesIsRead) {
    platetest::TempDir dir("rq");
    const std::string h = dir.path();
    WriteAll(h + "/Applications.cfg",
             App("C:\\x\\barcodeadd.exe") + "\r\n" + App("Imager") + "\r\n" + "0,,1:0::P::N\r\n");
    // The escape "\x02" ends before "g", which is no hexadecimal digit, so the name is four
    // characters long.
    WriteAll(h + "/Queues.cfg", Record(42, {{0, "Ta\x02g"}, {3, "0"}}) + "\r\n" +
                                    Record(42, {{0, "Out"}, {3, "2"}}) + "\r\n");
    WriteAll(h + "/Preferences.cfg", "");
    fs::create_directories(h + "/Requeue");
    Requeue r(h + "/Requeue/requeuecfg");
    r.Start();
    EXPECT_TRUE(r.spool_loaded) << r.spool.error();
    EXPECT_TRUE(r.left_alone.empty());
    ASSERT_EQ(r.queues.size(), 1u);
    EXPECT_EQ(r.queues[0]->name, "Ta\x02g");
    EXPECT_EQ(r.imager_queue, "Out");
}

TEST(Requeue, OkInsertsTheBarcodeProgramAndWritesTheSettings) {
    Home home;
    const std::string h = home.home();
    const std::string apps_before = ReadAll(h + "/Applications.cfg");
    Requeue r(home.program());
    r.Start();
    ASSERT_EQ(r.imager_queue, "Plate");
    // Only North is marked. South is listed as well but stays unmarked, so its chain must come out
    // unchanged.
    r.queues[0]->barcodeadd = true;
    const Requeue::OkResult ok = r.Commit();
    ASSERT_EQ(ok.status, Requeue::OkResult::kDone) << ok.message;
    EXPECT_EQ(ok.message, "");

    const std::string entry = home.BarcodeCmd() + "::P::N::1::0::0::0::1";
    // North is the first queue and the barcode program is first in its chain, so the program
    // becomes row 0. North and Plate share this row.
    EXPECT_EQ(Lines(ReadAll(h + "/Applications.cfg")).at(0), entry);
    EXPECT_EQ(Chain(h, 0),
              (std::vector<std::string>{home.BarcodeCmd(), "\"C:\\Tools\\ticketgen.exe\" -q"}));
    EXPECT_EQ(Chain(h, 2), (std::vector<std::string>{home.BarcodeCmd(), "Imager.exe"}));
    // Plate gets the program because it is the imager queue, although it is no barcode queue.
    // Fields 35 and 36 are set for the queues that run the barcode program.
    for (int q : {0, 2}) {
        EXPECT_EQ(QueueLine(h, q).at(35), ".tmp");
        EXPECT_EQ(QueueLine(h, q).at(36), "1");
    }
    // South keeps its chain and every field but its application id.
    EXPECT_EQ(Chain(h, 1), (std::vector<std::string>{"\"C:\\Tools\\ticketgen.exe\" -q"}));
    std::vector<std::string> south = QueueLine(h, 1),
                             south_before = SplitRecord(Lines(home.queues_text)[1]);
    // The id is blanked on both sides because the rows were numbered anew; the other 41 fields
    // must agree.
    south[3] = south_before[3] = "";
    EXPECT_EQ(south, south_before);
    EXPECT_EQ(ReadAll(h + "/Preferences.cfg"),
              "SPOOL_DIR /spool\r\n\r\nPLATE_SEARCH_APP " + home.BarcodeCmd() + "\r\n");
    EXPECT_EQ(ReadAll(h + "/state/queues.sta"), "0\r\n2\r\n");
    EXPECT_EQ(ReadAll(home.module() + "/requeuecfg.ini"),
              "barcodeQueue North\r\nbarcodeQueue South\r\nimagerQueue Plate\r\n"
              "imagerStitch 0\r\nunits mm\r\n");
    EXPECT_EQ(ReadAll(h + "/RQC Backup/Applications.cfg"), apps_before);
    EXPECT_EQ(ReadAll(h + "/RQC Backup/Queues.cfg"), home.queues_text);
    EXPECT_NE(ReadAll(h + "/barcodes/North.cfg").find("barcodeadd 1"), std::string::npos);
    XmlElement db;
    ASSERT_TRUE(db.XmlLoad(home.module() + "/BarcodeDatabase.xml"));
    std::string folder;
    EXPECT_TRUE(db.XmlGetValue("/barcodedb/completedfolder/value", folder));
    // The folder is field 2 of Done, which is reached through the output field of Plate, and its
    // trailing blank is removed.
    EXPECT_EQ(folder, "/jobs/done");

    // A second run changes nothing: one barcode entry per chain, the backup
    // as it was.
    auto after_first = Snapshot(h);
    Requeue again(home.program());
    again.Start();
    EXPECT_TRUE(again.queues[0]->barcodeadd);
    ASSERT_EQ(again.Commit().status, Requeue::OkResult::kDone);
    auto after_second = Snapshot(h);
    // The settings file's entries keep their values; the rewritten queue
    // entries now come last.
    EXPECT_EQ(after_second["Requeue/requeuecfg.ini"],
              "imagerStitch 0\r\nunits mm\r\nbarcodeQueue North\r\nbarcodeQueue South\r\n"
              "imagerQueue Plate\r\n");
    after_first.erase("Requeue/requeuecfg.ini");
    after_second.erase("Requeue/requeuecfg.ini");
    EXPECT_EQ(after_second, after_first);

    // Stitching: only the imager queue runs the barcode program.
    Requeue stitched(home.program());
    stitched.Start();
    stitched.stitch = true;
    ASSERT_EQ(stitched.Commit().status, Requeue::OkResult::kDone);
    // North is still marked in its settings file, so it loses the program because of stitching and
    // not because its mark is gone.
    EXPECT_EQ(Chain(h, 0).size(), 1u);
    EXPECT_EQ(Chain(h, 2).size(), 2u);
    EXPECT_EQ(QueueLine(h, 0).at(35), ".tmp"); // kept when the program goes

    // No imager queue: only barcode queues get it.
    Requeue none(home.program());
    none.Start();
    none.imager_queue.clear();
    // The run before saved stitching as on, so it has to be switched off here, or North would not
    // get the program back.
    none.stitch = false;
    ASSERT_EQ(none.Commit().status, Requeue::OkResult::kDone);
    EXPECT_EQ(Chain(h, 0).size(), 2u);
    EXPECT_EQ(Chain(h, 2).size(), 1u);
}

TEST(Requeue, OldestLayoutGetsNoExtraQueueFields) {
    // A queue line of 32 fields has no fields 35 and 36. They must not be added, as that would
    // turn the file into another layout, and the new application line gets 7 fields like its
    // neighbours.
    Home home(7, 32);
    Requeue r(home.program());
    r.Start();
    r.queues[0]->barcodeadd = true;
    ASSERT_EQ(r.Commit().status, Requeue::OkResult::kDone);
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(QueueLine(home.home(), q).size(), 32u);
    EXPECT_EQ(Lines(ReadAll(home.home() + "/Applications.cfg")).at(0),
              home.BarcodeCmd() + "::P::N::1::0::0::0");
}

TEST(Requeue, ParallelQueuesAreRefusedWithNothingWritten) {
    platetest::TempDir dir("rq");
    const std::string h = dir.path();
    std::string apps;
    // Row 4 is the ticket program, so the three queues that use the composite in row 10 count as
    // barcode queues, and the composite is marked as parallel.
    for (int i = 0; i < 10; ++i)
        apps += App(i == 4 ? "ticketgen.exe" : "p" + std::to_string(i)) + "\r\n";
    apps += "4,,9:1::P::N\r\n";
    WriteAll(h + "/Applications.cfg", apps);
    std::string queues;
    for (const std::string n : {"North", "South", "West"})
        queues += Record(42, {{0, n}, {3, "10"}}) + "\r\n";
    WriteAll(h + "/Queues.cfg", queues);
    WriteAll(h + "/Preferences.cfg", "");
    fs::create_directories(h + "/Requeue");
    // Taken before Start, so the comparison below covers the start as well as the refused OK.
    const auto before = Snapshot(h);
    Requeue r(h + "/Requeue/requeuecfg");
    r.Start();
    const Requeue::OkResult ok = r.Commit();
    EXPECT_EQ(ok.status, Requeue::OkResult::kRefused);
    EXPECT_EQ(ok.message, "Can't add barcode support to the 'North', 'South' and 'West' queues "
                          "because they are configured to run their processes in parallel.");
    EXPECT_EQ(Snapshot(h), before);
    // The message has three forms: one name with singular wording, two names joined by "and", and
    // a list with commas before the last "and".
    EXPECT_EQ(ParallelRefusal({"North"}), "Can't add barcode support to the 'North' queue "
                                          "because it is configured to run its processes in "
                                          "parallel.");
    EXPECT_NE(ParallelRefusal({"A", "B"}).find("'A' and 'B' queues"), std::string::npos);
}

TEST(Requeue, UnreadableSetupWritesNothing) {
    Home home;
    // The empty line ends the table after three rows, so the id 5 of North has no application and
    // the load fails.
    WriteAll(home.home() + "/Applications.cfg",
             App("ticketgen.exe") + "\r\n" + App("b") + "\r\n" + App("c") + "\r\n\r\n");
    WriteAll(home.home() + "/Queues.cfg", Record(42, {{0, "North"}, {3, "5"}}) + "\r\n");
    // The settings files are there to show that an OK without a loaded spool setup neither
    // rewrites nor removes them.
    WriteAll(home.home() + "/barcodes/North.cfg", "slotCount 4\r\n");
    WriteAll(home.module() + "/requeuecfg.ini", "barcodeQueue North\r\n");
    const auto before = Snapshot(home.home());
    Requeue r(home.program());
    r.Start();
    EXPECT_FALSE(r.spool_loaded);
    const Requeue::OkResult ok = r.Commit();
    EXPECT_EQ(ok.status, Requeue::OkResult::kUnreadable);
    EXPECT_NE(ok.message.find(home.home()), std::string::npos) << ok.message;
    EXPECT_NE(ok.message.find("Queues.cfg"), std::string::npos) << ok.message;
    EXPECT_EQ(Snapshot(home.home()), before);
}

// The queue state file is not among these: its failures are ignored.
TEST(Requeue, AWriteFailureAtAnyFileLeavesEverythingAsItWas) {
    for (const std::string blocked : {"Applications.tmp", "Queues.tmp", "Preferences.tmp"}) {
        Home home;
        fs::create_directories(home.home() + "/" + blocked); // the temporary file cannot be made
        // The snapshot already contains the blocking folder, so it must still be there afterwards.
        // Since it covers the whole spool home, it would also show a backup or settings file left
        // behind by the failed OK.
        const auto before = Snapshot(home.home());
        Requeue r(home.program());
        r.Start();
        r.queues[0]->barcodeadd = true;
        const Requeue::OkResult ok = r.Commit();
        EXPECT_EQ(ok.status, Requeue::OkResult::kWriteFailed) << blocked;
        EXPECT_NE(ok.message.find(home.home() + "/"), std::string::npos) << ok.message;
        EXPECT_EQ(Snapshot(home.home()), before) << blocked;
    }
}

TEST(Requeue, BrokenDatabaseIsLeftAndReported) {
    Home home;
    const std::string db = home.module() + "/BarcodeDatabase.xml";
    WriteAll(db, "<barcodedb><nextid value=\"7\"");
    Requeue r(home.program());
    r.Start();
    const Requeue::OkResult ok = r.Commit();
    // A database that cannot be read does not stop OK: the spool files are written, and the
    // message names the database that was left as it was.
    EXPECT_EQ(ok.status, Requeue::OkResult::kDone);
    EXPECT_NE(ok.message.find(db), std::string::npos);
    EXPECT_EQ(ReadAll(db), "<barcodedb><nextid value=\"7\"");
}

// ----------------------------------------------------------- dialog text rules

TEST(DialogRules, NumericFilterAndUnits) {
    // A minus is kept only at the front, with leading blanks ignored: " -5" gives "-5", but "x-5"
    // gives "5". The first point is kept and later ones are dropped, so "1a2.3.4-" gives "12.34".
    struct Case {
        std::string in;
        bool point, minus;
        std::string out;
    } cases[] = {
        {"1a2.3.4-", true, true, "12.34"}, {"-5", true, true, "-5"}, {" -5", true, true, "-5"},
        {"5-", true, true, "5"},           {"x-5", true, true, "5"}, {"2.5", false, false, "25"},
        {"-1", false, false, "1"},
    };
    for (const Case& c : cases) {
        // The selection's start and end are passed as variables that the filter updates. Both
        // begin at the end of the text, and the start must be at the end of the shorter result.
        int s = static_cast<int>(c.in.size()), e = s;
        EXPECT_EQ(FilterNumericText(c.in, c.point, c.minus, s, e), c.out) << c.in;
        EXPECT_EQ(s, static_cast<int>(c.out.size())) << c.in;
    }
    // Units 0 are millimetres and 1 inches, so the factor is 1/25.4 one way and 25.4 the other.
    // The format changes with it: two decimals for inches, one for millimetres.
    const UnitConversion to_in = ConvertUnits(0, 1);
    EXPECT_EQ(FormatNumber(to_in.format, 25.4 * to_in.factor), "1.00");
    EXPECT_EQ(FormatNumber(to_in.format, 12.7 * to_in.factor), "0.50");
    const UnitConversion to_mm = ConvertUnits(1, 0);
    EXPECT_EQ(FormatNumber(to_mm.format, LeadingDouble("1.00") * to_mm.factor), "25.4");
    EXPECT_EQ(LeadingDouble("abc"), 0);
}

TEST(DialogRules, CommandLineSwitchAndRunningCheck) {
    // The switch must be a whole word and its case does not matter. Quotes group words as main
    // does when it builds the line from the arguments, so "\"-nowarning x\"" is one longer word
    // and does not match.
    struct Case {
        std::string line;
        bool found;
    } cases[] = {
        {"-NOWARNING", true},
        {"  x \"-nowarning\"", true},
        {"-nowarnings", false},
        {"\"-nowarning x\"", false},
        {"", false},
        {"a -nowarning", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasCommandLineSwitch(c.line, "-nowarning"), c.found) << c.line;

    // Both start as true so that the checks for false prove that the call sets them and does not
    // leave them as they were.
    bool console = true, editor = true;
    FindRunningPrograms(console, editor);
    EXPECT_FALSE(console);
    EXPECT_FALSE(editor);
    {
        // The console is recognised by this name with an empty title. The result is kept in a
        // variable, so the announcement is held while the check runs.
        auto held = plat::Presence::announce(
            "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}", "", nullptr);
        ASSERT_TRUE(held);
        FindRunningPrograms(console, editor);
        EXPECT_TRUE(console);
        EXPECT_FALSE(editor);
        EXPECT_EQ(RunningMessage(console, editor),
                  "Ostrel is running. Please quit it before continuing.\r\n\r\nThis "
                  "configuration editor will change the current Ostrel setup.");
    }
    {
        // The name alone is not enough for the editor: the title has to match too, as the next
        // block shows.
        auto wrong = plat::Presence::announce("ConfigDlgClass", "Other title", nullptr);
        FindRunningPrograms(console, editor);
        EXPECT_FALSE(editor);
    }
    {
        auto right = plat::Presence::announce("ConfigDlgClass", "Queue Configuration", nullptr);
        FindRunningPrograms(console, editor);
        EXPECT_TRUE(editor);
    }
    EXPECT_EQ(RunningMessage(false, false),
              "This configuration editor will change the current Ostrel setup.");
    EXPECT_EQ(RunningMessage(true, true).substr(0, 20), "Ostrel and the Ostre");
}

// ------------------------------------------------------- files that do not read

// A settings file that is a folder: the start notes it, OK writes
// everything else, leaves the folder as it is and names it.
TEST(UnreadableFiles, FoldersInPlaceOfSettingsFilesAreLeftAndNamed) {
    // The second path keeps its "Requeue/.." because the program builds the spool home's paths
    // from its own folder, and the message is compared with that exact text.
    for (const std::string file : {"Requeue/requeuecfg.ini", "Requeue/../barcodes/North.cfg"}) {
        SCOPED_TRACE(file);
        Home home;
        const std::string path = home.home() + "/" + file;
        fs::create_directories(path);
        Requeue r(home.program());
        r.Start();
        EXPECT_EQ(r.left_alone, std::vector<std::string>{path});
        r.queues[0]->barcodeadd = true;
        const Requeue::OkResult ok = r.Commit();
        EXPECT_EQ(ok.status, Requeue::OkResult::kDone) << ok.message;
        EXPECT_EQ(ok.message, "\"" + path + "\" could not be read; it was left as it was.");
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_NE(ReadAll(home.home() + "/Applications.cfg").find("barcodeadd.exe"),
                  std::string::npos);
    }
    // The spool home's own files: nothing can be changed, and OK says why.
    Home home;
    fs::remove(home.home() + "/Queues.cfg");
    fs::create_directories(home.home() + "/Queues.cfg");
    Requeue r(home.program());
    r.Start();
    EXPECT_FALSE(r.spool_loaded);
    // A spool file that cannot be read is not added to the files left alone. It fails the load
    // instead, and its reason appears in the message of OK.
    EXPECT_TRUE(r.left_alone.empty());
    const Requeue::OkResult ok = r.Commit();
    EXPECT_EQ(ok.status, Requeue::OkResult::kUnreadable);
    EXPECT_NE(ok.message.find("\"" + home.module() + "/../Queues.cfg\" is a folder, not a file."),
              std::string::npos)
        << ok.message;
}

// Files that are there but do not read as what they should be: OK writes
// nothing over them and names each (the spool home's with the reason).
TEST(UnreadableFiles, EachIsNamedAndNotWrittenOver) {
    struct Case {
        std::string file; // below the spool home, as the program names it
        std::string make; // "missing", "unreadable" or the text to write
        std::string said; // what OK says after the quoted path
        Requeue::OkResult::Status ok;
    };
    const std::string left = " could not be read; it was left as it was.";
    // File permissions do not stop root from reading, so under root a named pipe takes the place
    // of the unreadable file. Snapshot does not open it, as it is no regular file; opening a pipe
    // without a writer would block.
    const bool root = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"Requeue/../Queues.cfg", "missing", " does not exist.", Requeue::OkResult::kUnreadable},
        {"Requeue/requeuecfg.ini", "unreadable", left, Requeue::OkResult::kDone},
        {"Requeue/BarcodeDatabase.xml", "<barcodedb><nextid value=\"7\"", left,
         Requeue::OkResult::kDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.make);
        Home home;
        const std::string path = home.home() + "/" + c.file;
        if (c.make == "missing") {
            fs::remove(path);
        } else if (c.make == "unreadable") {
            if (root) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                WriteAll(path, "units in\r\n");
                ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            }
        } else {
            WriteAll(path, c.make);
        }
        const auto before = Snapshot(home.home());
        Requeue r(home.program());
        r.Start();
        // Marks the listed queues so that OK has changes to write, and sparing the file is not
        // just the result of having nothing to do.
        for (auto& q : r.queues)
            q->barcodeadd = true;
        const Requeue::OkResult ok = r.Commit();
        EXPECT_EQ(ok.status, c.ok) << ok.message;
        EXPECT_NE(ok.message.find("\"" + path + "\"" + c.said), std::string::npos) << ok.message;
        const auto after = Snapshot(home.home());
        // Snapshot's keys contain no "..", so the path is reduced first: "Requeue/../Queues.cfg"
        // becomes "Queues.cfg".
        const std::string key = fs::path(c.file).lexically_normal().string();
        // Without Queues.cfg nothing at all may be written, so the whole snapshots are compared.
        // In the other cases OK does write the remaining files, and only the entry of the
        // unreadable one has to stay the same.
        if (c.make == "missing") {
            EXPECT_EQ(after, before);
        } else {
            ASSERT_TRUE(after.count(key));
            EXPECT_EQ(after.at(key), before.at(key)) << "nothing is written over it";
        }
    }
}
