// The parts of the status scan and report that need no board: structured
// text as items, the grouping of device lines by board, the file walk, the
// Open failure texts, the time-out codes and the report text.
#include <gtest/gtest.h>

#include <map>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../engine/calibration/tests/idle_transport.h"
#include "KxErrorC.h"
#include "StatusReport.h"
#include "StatusScan.h"
#include "platetest/temp.h"
#include "reportkit/ReportText.h"

using namespace KxErrors;
using namespace statuspage;
using reportkit::CReportItem;
using reportkit::CReportTree;

namespace {

// ReportText draws the tree alone. SaveReport puts the heading and a blank line before that same
// drawing, as the saved file checked further down shows.
std::string Drawing(const CReportTree& tree) {
    return ReportText(tree);
}

// The item texts of the tree, one a line, indented two blanks a level.
void Outline(const CReportItem* item, int depth, std::string& out) {
    // The item's own line goes out before its children are visited, so the outline reads top-down,
    // and a child starts two blanks further in than its parent.
    out += std::string(2 * depth, ' ') + item->GetText() + "\n";
    for (const auto& child : item->Children())
        Outline(child.get(), depth + 1, out);
}
// Every top-level item starts again at depth 0, and an empty tree gives an empty string.
std::string Outline(const CReportTree& tree) {
    std::string out;
    for (const auto& top : tree.TopLevel())
        Outline(top.get(), 0, out);
    return out;
}

TEST(StructuredText, PairsGroupsAndUnclosedBracesBecomeItems) {
    // Each outline starts with the "T" the test itself inserts. For "G { a = 1, b = 2 }, c = 3"
    // the brace after G opens a level that takes a and b, and its "}" returns to T, so c = 3 lands
    // beside G. Braces after "=" belong to the value instead: "v = {1, 2}" stays one item, comma
    // included.
    struct Case {
        const char* text;
        const char* outline;
    } cases[] = {
        {"a = 1, b = 2", "T\n  a = 1\n  b = 2\n"},
        {"G { a = 1, b = 2 }, c = 3", "T\n  G\n    a = 1\n    b = 2\n  c = 3\n"},
        {"Outer { Inner { x = 1 } , y = 2 }", "T\n  Outer\n    Inner\n      x = 1\n    y = 2\n"},
        {"v = {1, 2}, w = 3", "T\n  v = {1, 2}\n  w = 3\n"},
        // "{" after a name without "}": no item for it, the scan goes on.
        {"v = {1, 2, w = 3", "T\n  w = 3\n"},
        // A final "}" right after a braced value ends the text.
        {"v = {1}", "T\n  v = {1}\n"},
        {"G { v = {1}}", "T\n  G\n    v = {1}\n"},
        {"", "T\n"},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so that items of an earlier text cannot show up in a later
        // outline.
        CReportTree tree;
        CReportItem* top = tree.InsertItem("T", kImgText, kImgText);
        AddStructuredText(tree, top, c.text);
        EXPECT_EQ(Outline(tree), c.outline) << c.text;
    }
    // Items of pairs show image 7, groups 1 / 0.
    CReportTree tree;
    CReportItem* top = tree.InsertItem("T", kImgText, kImgText);
    AddStructuredText(tree, top, "G { a = 1 }");
    const CReportItem* group = top->GetFirstChild();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetImage(), kImgGroup);
    EXPECT_EQ(group->GetSelectedImage(), kImgGroupSelected);
    EXPECT_EQ(group->GetFirstChild()->GetImage(), kImgText);
}

TEST(Report, TheTwoDrawingsOfTheReport) {
    // An item with children is drawn "+-+-" and one without "+---". Children stand two columns in,
    // each with a connector line above it, and here the bar also precedes the last child.
    CReportTree one;
    CReportItem* r = one.InsertItem("R", 0, 0);
    one.InsertItem("A", 0, 0, r);
    one.InsertItem("B", 0, 0, r);
    EXPECT_EQ(Drawing(one), "+-+- R\n  |\n  +--- A\n  |\n  +--- B\n");

    // Top-level items are joined differently from children: the line between first and second
    // holds a bar, but the one before the last item holds a single blank. The expected text
    // therefore has "\n \n" there, not an empty line.
    CReportTree three;
    for (const char* text : {"first", "second", "third"})
        three.InsertItem(text, 0, 0);
    EXPECT_EQ(Drawing(three), "+--- first\n|\n+--- second\n \n+--- third\n");

    // A tree without items gives a sentence, not an empty drawing.
    CReportTree none;
    EXPECT_EQ(Drawing(none), "No items in view!\n");
}

TEST(Report, HeadingsAndSavedFile) {
    // A default-constructed value stands for a machine whose names are not known. The fallback
    // wording differs by use: the heading and the file name say "Unknown Engine, Unknown System",
    // the title suffix only "Unknown on Unknown".
    MachineNamesT unknown;
    EXPECT_EQ(ReportHeading(unknown), "statuspage Report for Unknown Engine, Unknown System");
    EXPECT_EQ(TitleSuffix(unknown), " for Unknown on Unknown");
    EXPECT_EQ(DefaultReportName(unknown, "Rigbench"),
              "Unknown Engine, Unknown System_Rigbench Status Report");
    MachineNamesT known{true, "Zt-7", "Bay 3"};
    EXPECT_EQ(ReportHeading(known), "statuspage Report for Zt-7 on Bay 3");
    EXPECT_EQ(TitleSuffix(known), " for Zt-7 on Bay 3");
    // With known names the file name carries the engine only. "Bay 3" appears in the heading and
    // the title suffix but not here.
    EXPECT_EQ(DefaultReportName(known, "Rigbench"), "Zt-7_Rigbench Status Report");

    platetest::TempDir dir("statusreport");
    CReportTree tree;
    CReportItem* r = tree.InsertItem("R", 0, 0);
    tree.InsertItem("A", 0, 0, r);
    const std::string path = dir.path() + "/report.txt";
    ASSERT_EQ(SaveReport(path, tree, unknown), e_NoError);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    // The file is the heading, an empty line, the drawing and one more line end, so it closes with
    // an empty line.
    EXPECT_EQ(all.str(),
              "statuspage Report for Unknown Engine, Unknown System\n\n+-+- R\n  |\n  +--- A\n\n");
    // A missing folder is not created on the way; the save comes back with an error.
    EXPECT_NE(SaveReport(dir.path() + "/no/such/folder/report.txt", tree, unknown), e_NoError);
}

// A report whose write fails part-way (here: the process may write no more
// than a few bytes into a file) is refused and leaves no partial report: an
// earlier report of that name keeps its content, a new name stays absent,
// and no temporary file is left beside it.
TEST(Report, AFailedWriteLeavesNoPartialReport) {
    platetest::TempDir dir("statusreportfull");
    CReportTree tree;
    CReportItem* r = tree.InsertItem("Root", 0, 0);
    // The heading and its two line ends take 54 bytes, and fifty lines of more than 35 characters
    // follow. The limit of 64 bytes set below thus falls inside the drawing, after a valid-looking
    // beginning.
    for (int i = 0; i < 50; ++i)
        tree.InsertItem("A line of the report that fills it " + std::to_string(i), 0, 0, r);
    const MachineNamesT unknown;
    const std::string earlier = dir.path() + "/earlier.txt";
    {
        // The inner block closes the stream, so the 18 bytes are in the file before the size limit
        // is lowered.
        std::ofstream out(earlier, std::ios::binary);
        out << "the earlier report";
    }
    const std::string fresh = dir.path() + "/fresh.txt";

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error code instead, and SaveReport gets the chance to react
    // to it.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The two results are kept and judged only after the limit is back. The limit holds for the
    // whole process, so a failure message written to a file in between would be cut as well.
    const KxErrorT overEarlier = SaveReport(earlier, tree, unknown);
    const KxErrorT asFresh = SaveReport(fresh, tree, unknown);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);

    EXPECT_NE(overEarlier, e_NoError);
    EXPECT_NE(asFresh, e_NoError);
    std::ifstream in(earlier, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "the earlier report");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    // The exact listing covers two things at once: the new name is absent and no temporary file of
    // any name remains.
    EXPECT_EQ(left, std::vector<std::string>{"earlier.txt"});
}

TEST(Scan, OpenFailuresNameTheCause) {
    const ScanStringsT strings;
    // The same code reads differently once a transport was found: 0x20000000 | 259 gives the
    // no-controller text without one and an empty text with one. The in-use text is not silenced
    // that way, as the row for 0x20000000 | 50 shows. The high bit matters too: a plain 259 falls
    // through to the general error text.
    struct Case {
        uint32_t code;
        bool hadTransport;
        std::string text;
    } cases[] = {
        {2, false, strings.noController},
        {0x20000000u | 2, false, strings.noController},
        {0x20000000u | 121, false, strings.noController},
        {0x20000000u | 259, false, strings.noController},
        {0x20000000u | 259, true, ""},
        {259, false, KxErrToStr(static_cast<KxErrorT>(259))},
        {34052, false, strings.noController},
        {34052, true, ""},
        {0x20000000u | 32, false,
         "The driver is being used by another process. Ensure Ostrel is not running or that you "
         "are not already using another copy of rigbench with this adapter."},
        {0x20000000u | 50, true,
         "The driver is being used by another process. Ensure Ostrel is not running or that you "
         "are not already using another copy of rigbench with this adapter."},
        {2013, false, KxErrToStr(static_cast<KxErrorT>(2013))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            OpenFailureText(static_cast<KxErrorT>(c.code), c.hadTransport, strings, "rigbench"),
            c.text)
            << c.code;
}

TEST(Scan, TimeOutCodesBecome2013) {
    // 2013 is itself in the list, so normalising a code a second time leaves it unchanged.
    for (uint32_t code : {2013u, 20751u, 21027u, 21277u, 21533u, 21779u, 22302u, 22550u, 22798u,
                          23061u, 23325u, 23569u, 23839u, 32801u})
        EXPECT_EQ(NormaliseTimeOut(static_cast<KxErrorT>(code)), e_CommandTimedOut) << code;
    // Only the listed codes: the system's own time-out stays what it is.
    for (uint32_t code : {0u, 20516u, 20482u, 2012u, 0x20000000u | 2, 121u, 0x20000000u | 121})
        EXPECT_EQ(NormaliseTimeOut(static_cast<KxErrorT>(code)), static_cast<KxErrorT>(code));
}

// The scan waits for each device thread until it has ended. A thread that
// never started (its system thread could not be made) counts as ended, so
// that wait returns at once and the device's line keeps the failure
// picture it was made with.
TEST(Scan, ADeviceThreadThatNeverStartedCountsAsEnded) {
    const ScanStringsT strings;
    // The null device is acceptable here because neither start() nor run() is called, so nothing
    // asks it for a status.
    CAsyncVersion thread(nullptr, "Laser", 5000, 5000, false, strings,
                         [](const char*, const char*, const std::string&) {});
    EXPECT_FALSE(thread.WasStarted());
    EXPECT_TRUE(thread.HasEnded());
    EXPECT_EQ(thread.m_Result.image, kImgDeviceFailed);
    // The line is empty, not a failure text: the wording for a device comes from run(), which did
    // not take place.
    EXPECT_EQ(thread.m_Result.line, "");
}

// One device's thread against a device that answers its status with the
// code the case sets (no EEPROM, so no version is read).
TEST(Scan, TheStatusCodeGivesTheLineAndTheImage) {
    // GetStatus returns the case's code whatever page is asked for, and GetStatusStr writes
    // nothing. The text of a line can therefore come only from the code and the device's name.
    class StatusDeviceC final : public BasicControlObjectC {
    public:
        StatusDeviceC(BuslinkC& transport, KxErrorT status)
            : BasicControlObjectC(transport, "device", "Board"), m_Status(status) {}
        KxErrorT Stop() override { return e_NoError; }
        int IsReady() const override { return 1; }
        KxErrorT GetStatus(unsigned long, void*) override { return m_Status; }
        KxErrorT GetStatusStr(void*, std::ostream&) override { return e_NoError; }

    private:
        KxErrorT m_Status;
    };
    const ScanStringsT strings;
    auto text = [](uint32_t code) { return std::string(KxErrToStr(static_cast<KxErrorT>(code))); };
    // The picture for a device that answered depends on the name: status 0 gives kImgDeviceOk for
    // "Laser" and kImgShutterOk for "Shutter", though the device object is of the same class.
    // 23839 is one of the codes NormaliseTimeOut turns into 2013, hence the same "not responding"
    // line for both.
    struct Case {
        const char* name;
        uint32_t status;
        std::string line;
        int image;
    } cases[] = {
        {"Laser", 0, "Laser  No Error: 0", kImgDeviceOk},
        {"Shutter", 0, "Shutter  No Error: 0", kImgShutterOk},
        // 20516 shows its text and keeps the picture of a device that answered.
        {"Laser", 20516, std::string("Laser  ") + KxErrToStr(static_cast<KxErrorT>(20516)),
         kImgDeviceOk},
        {"Shutter", 20516, std::string("Shutter  ") + KxErrToStr(static_cast<KxErrorT>(20516)),
         kImgShutterOk},
        {"Laser", 20482, "Laser  - " + strings.failedStatus, kImgDeviceFailed},
        {"Laser", 2013, "Laser  - " + strings.notResponding, kImgDeviceFailed},
        {"Laser", 23839, "Laser  - " + strings.notResponding, kImgDeviceFailed},
        // Any other code is the status text.
        {"Spinner", 0x20000000u | 121, "Spinner  The semaphore timeout period has expired.",
         kImgDeviceOk},
        {"Spinner", 121, "Spinner  " + text(121), kImgDeviceOk},
    };
    IdleTransportC transport;
    for (const Case& c : cases) {
        // Declared before the thread object, which is handed its address, so the device is
        // destroyed after it.
        StatusDeviceC device(transport, static_cast<KxErrorT>(c.status));
        // run() is called directly on the test's own thread, so m_Result is complete when it
        // returns and there is no end to wait for.
        CAsyncVersion thread(&device, c.name, 100, 100, false, strings,
                             [](const char*, const char*, const std::string&) {});
        (void)thread.run();
        EXPECT_EQ(thread.m_Result.line, c.line) << c.name << " " << c.status;
        EXPECT_EQ(thread.m_Result.image, c.image) << c.name << " " << c.status;
    }
    // The error stack outlives this test, so whatever the failing codes left on it is dropped
    // before the next one.
    KxErrorC::ClearStack();
}

// A line keeps the image its thread chose, in the tree's own colour: a
// device that was read shows image 5 whatever its status says, one that
// could not be read image 6.
TEST(Scan, DeviceLinesKeepTheirThreadsImage) {
    // The third field decides the nesting. The laser has true and sits directly under the board;
    // the spinner has false and the same board, so it hangs under the laser. That is why the
    // checks below go from board to laser to spinner.
    std::vector<DeviceResultT> results = {
        {"Laser", "Spinner", true, kImgDeviceOk, "Laser  The laser is unable to operate correctly.",
         "", "", ""},
        {"Spinner", "Spinner", false, kImgDeviceFailed, "Spinner  - Not responding.", "", "", ""},
    };
    CReportTree tree;
    CReportItem* transport = tree.InsertItem("transport", kImgTransport, kImgTransport);
    AddDeviceResults(tree, transport, results, false, "%s Board");
    const CReportItem* board = transport->GetFirstChild();
    ASSERT_NE(board, nullptr);
    const CReportItem* laser = board->GetFirstChild();
    ASSERT_NE(laser, nullptr);
    EXPECT_EQ(laser->GetImage(), kImgDeviceOk);
    EXPECT_EQ(laser->GetColour(), reportkit::kDefaultColour);
    const CReportItem* spinner = laser->GetFirstChild();
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->GetImage(), kImgDeviceFailed);
    EXPECT_EQ(spinner->GetColour(), reportkit::kDefaultColour);
}

TEST(Scan, DeviceLinesAreGroupedByBoard) {
    // Boards appear in the order of their first device. "Extra" comes last in the list yet returns
    // to the existing Motor Board, under its ball screw, because its third field is false.
    // "Spinner" has false too, but its board holds no earlier device, so it goes directly below
    // the board.
    std::vector<DeviceResultT> results = {
        {"Ball Screw", "Motor", true, kImgDeviceOk, "Ball Screw  No Error: 0", "", "", ""},
        {"Shutter", "USB", true, kImgShutterOk, "Shutter  closed", "", "Cal { a = 1 }",
         "Stats { starts = 3 }"},
        {"Laser", "USB", true, kImgDeviceFailed, "Laser  - Not responding.", "", "", ""},
        {"Spinner", "Spinner", false, kImgDeviceOk, "Spinner  stopped", "", "", ""},
        {"Extra", "Motor", false, kImgDeviceOk, "Extra  ok", "", "", ""},
    };
    CReportTree tree;
    CReportItem* transport = tree.InsertItem("transport", kImgTransport, kImgTransport);
    AddDeviceResults(tree, transport, results, true, "%s Board");
    // The last two fields are structured text: "Cal { a = 1 }" becomes Cal with a = 1 below an
    // Eeprom item of its device. The statistics hang on the transport instead, and are added as
    // the shutter is handled, which puts them between the USB and the Spinner boards.
    EXPECT_EQ(Outline(tree), "transport\n"
                             "  Motor Board\n"
                             "    Ball Screw  No Error: 0\n"
                             "      Extra  ok\n"
                             "  USB Board\n"
                             "    Shutter  closed\n"
                             "      Eeprom\n"
                             "        Cal\n"
                             "          a = 1\n"
                             "    Laser  - Not responding.\n"
                             "  EngineStatistics\n"
                             "    Stats\n"
                             "      starts = 3\n"
                             "  Spinner Board\n"
                             "    Spinner  stopped\n");
    // Without full details: no Eeprom and no statistics items.
    CReportTree brief;
    CReportItem* t2 = brief.InsertItem("transport", kImgTransport, kImgTransport);
    // The results still hold the calibration and statistics texts; the false flag alone keeps them
    // out of the tree.
    AddDeviceResults(brief, t2, results, false, "%s Board");
    EXPECT_EQ(Outline(brief).find("Eeprom"), std::string::npos);
    EXPECT_EQ(Outline(brief).find("EngineStatistics"), std::string::npos);
}

TEST(Scan, TheFileWalkListsProgramsLibrariesAndTheTestFolders) {
    namespace fs = std::filesystem;
    platetest::TempDir dir("statusfiles");
    const std::string root = dir.path() + "/";
    auto touch = [](const std::string& path, bool executable) {
        // The temporary stream is closed at the end of this statement, so the file exists by the
        // time its mode is changed.
        std::ofstream(path) << "x";
        if (executable) ::chmod(path.c_str(), 0755);
    };
    touch(root + "rigbench", true); // the host itself: skipped
    touch(root + "imager", true);   // a program
    touch(root + "libcore.so", false);
    touch(root + "notes.txt", false);
    touch(root + "LIBWRONG.SO", false); // the suffix is exact
    touch(root + "script.sh", true);    // a file with an extension is no program
    fs::create_directories(root + "Component Tests");
    fs::create_directories(root + "System Tests");
    fs::create_directories(root + "Logs");
    touch(root + "Component Tests/screwpage.so", false);
    touch(root + "System Tests/statuspage.so", false);
    touch(root + "Logs/old.so", false);

    CReportTree tree;
    CReportItem* software = tree.InsertItem("Software", kImgGroup, kImgGroupSelected);
    ASSERT_EQ(AddFiles(tree, software, root, "rigbench"), e_NoError);
    std::vector<std::string> names;
    for (const auto& child : software->Children()) {
        const std::string text = child->GetText();
        // A file's line continues with its version after a blank, so only the first word is
        // compared. The two folder items are cut the same way: "Component Tests" becomes
        // "Component" and "System Tests" becomes "System".
        names.push_back(
            text.substr(0, text.find(' ') == std::string::npos ? text.size() : text.find(' ')));
        if (text.rfind("imager", 0) == 0) {
            EXPECT_EQ(child->GetImage(), kImgProgram);
        }
        if (text.rfind("libcore.so", 0) == 0) {
            EXPECT_EQ(child->GetImage(), kImgLibrary);
        }
    }
    // A directory is read in no fixed order. Sorting goes by byte value, which puts the
    // capitalised folder names before "imager".
    std::sort(names.begin(), names.end());
    // Being the full list, this also shows that the host, notes.txt, LIBWRONG.SO, script.sh and
    // the Logs folder were left out.
    EXPECT_EQ(names, (std::vector<std::string>{"Component", "System", "imager", "libcore.so"}));
    for (const auto& child : software->Children())
        if (child->GetText() == "Component Tests") {
            ASSERT_EQ(child->Children().size(), 1u);
            EXPECT_EQ(child->GetFirstChild()->GetText().rfind("screwpage.so ", 0), 0u);
        }
}

// The suite's libraries and the plate imager, linked beside the host as the
// engineer's set-up links them, are listed with the suite's version, as the
// host and its pages are.
TEST(Scan, TheSuitesLibrariesAndTheImagerCarryTheSuitesVersion) {
    namespace fs = std::filesystem;
    platetest::TempDir dir("statusversions");
    const std::string root = dir.path() + "/";
    std::vector<std::string> files;
    // The build supplies the paths as one string separated by "|".
    std::stringstream list(PLATE_SUITE_FILES);
    for (std::string file; std::getline(list, file, '|');) {
        // Each link bears its target's own file name, since that name is what the line in the tree
        // starts with.
        fs::create_symlink(file, root + fs::path(file).filename().string());
        files.push_back(fs::path(file).filename().string());
    }
    // With no files the loops below would check nothing and the test would pass.
    ASSERT_FALSE(files.empty());
    CReportTree tree;
    CReportItem* software = tree.InsertItem("Software", kImgGroup, kImgGroupSelected);
    ASSERT_EQ(AddFiles(tree, software, root, "rigbench"), e_NoError);
    std::map<std::string, std::string> versions;
    for (const auto& child : software->Children()) {
        const std::string text = child->GetText();
        const std::size_t blank = text.find(' ');
        ASSERT_NE(blank, std::string::npos) << text;
        // Takes what stands between the first blank and " ; ". In "libx.so v1 ; rest" the blank is
        // at 7 and " ; " at 10, so 10 - 7 - 1 = 2 characters, "v1", are cut out from position 8.
        versions[text.substr(0, blank)] = text.substr(blank + 1, text.find(" ; ") - blank - 1);
    }
    for (const std::string& file : files)
        EXPECT_EQ(versions[file], "v" PLATE_SUITE_VERSION) << file;
}

std::string StackText() {
    // ToString hands over an array that the caller must free with delete[], so the text is copied
    // first. A null result becomes an empty string.
    char* text = KxErrorC::GetStack()->ToString(false, false);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

// Runs `body` on a thread that has given up passing over folder permissions,
// as root otherwise would (capabilities belong to a thread). False when the
// thread could not give them up.
bool OnThreadHeldToPermissions(const std::function<void()>& body) {
    bool held = false;
    std::thread worker([&] {
        // The 0 is the process id field and means the calling thread, so the rest of the test
        // program keeps its rights.
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &head, data) != 0) return;
        // Both capability numbers are below 32, so they sit in the first of the two words. The set
        // was read beforehand, so the other capabilities are written back unchanged.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &head, data) != 0) return;
        held = true;
        body();
    });
    // The join also makes `held`, and whatever the body stored, readable here without a lock.
    worker.join();
    return held;
}

TEST(Scan, AFolderThatCannotBeListedGivesTheSystemsNumberedError) {
    namespace fs = std::filesystem;
    platetest::TempDir dir("statuslist");
    const std::string root = dir.path() + "/";
    platetest::WriteFile(root + "plain", "x");
    fs::create_directories(root + "locked");
    ASSERT_EQ(::chmod((root + "locked").c_str(), 0), 0);
    struct Case {
        const char* folder;
        KxErrorT code;
        const char* text;
    };
    // The codes are 0x20000000 plus the system's number. "plain/" names an ordinary file as if it
    // were a folder, which gives 3, path not found, while a name that does not exist gives 2.
    const Case cases[] = {
        {"missing/", KxErrorT(0x20000002), "The system cannot find the file specified."},
        {"plain/", KxErrorT(0x20000003), "The system cannot find the path specified."},
        {"locked/", KxErrorT(0x20000005), "Access is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        KxErrorC::ClearStack();
        const std::string folder = root + c.folder;
        // Starts as success, so a call that did not take place could not pass for the expected
        // error.
        KxErrorT code = e_NoError;
        bool unreadable = true;
        ASSERT_TRUE(OnThreadHeldToPermissions([&] {
            // Tries the folder with the same reduced rights first. The missing folder and the
            // plain file cannot be opened by anyone, so only the locked one can lead to the skip
            // below.
            if (DIR* probe = ::opendir(folder.c_str())) {
                ::closedir(probe);
                unreadable = false;
                return;
            }
            CReportTree none;
            // The null parent is never needed for an item, as the listing is expected to fail
            // before there is a file to add.
            code = AddFiles(none, nullptr, folder, "rigbench");
        })) << "the test thread could not give up its permission override";
        if (!unreadable) {
            (void)::chmod((root + "locked").c_str(), 0700);
            GTEST_SKIP() << "this user lists a folder of mode 0 whatever its permissions";
        }
        EXPECT_EQ(code, c.code);
        // The error was raised on the worker thread and is read here on the main one, so the check
        // relies on a stack that both threads see.
        const std::string stack = StackText();
        EXPECT_NE(stack.find("CstatuspagePage::CstatuspageView::AddFiles(): "), std::string::npos)
            << stack;
        EXPECT_NE(stack.find("FindFirstFile() returned error:"), std::string::npos) << stack;
        EXPECT_NE(stack.find(c.text), std::string::npos) << stack;
    }
    KxErrorC::ClearStack();
    // Gives the owner access again, so that a recursive removal of the temporary folder can open
    // it.
    ASSERT_EQ(::chmod((root + "locked").c_str(), 0700), 0);
}

} // namespace
