// The imager program end to end: started by the foundation's imager client
// or by a test parent that speaks the message queue itself, outputting
// pages through the test personality, which writes the raster it receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxErrors.h"
#include "KxImagerClient.h"
#include "KxJobTicket.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "imager_parent.h"
#include "imager_test_support.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/pipe.h"
#include "platform/presence.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace imagertest;

namespace {

// The foundation's imager client drives the imager.
class ClientUser : public ImagerUserC {
public:
    using ImagerUserC::ImagerUserC;
    KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& p) override {
        inbox.Add({p.nClass, p.nCode, p.nParameter, p.nSenderID, p.pString1 ? p.pString1 : "",
                   p.pString2 ? p.pString2 : ""});
        if (p.nClass == 0 && p.nCode == 144) (void)ReplyCopyInfo(0, 1, p.nSenderID - kChild);
        return KxErrors::e_NoError;
    }
    void NotifyImagerDied(const char*) override { died = true; }
    Inbox inbox;
    std::atomic<bool> died{false};
};

} // namespace

TEST_F(ImagerFixture, ClientRunsTheImagerWhichOutputsAPageThroughThePersonality) {
    const std::string imager = MakeImagerFolder(folder_, "tofile 1\ntransferbuffersize 1\n");
    // The file-output personality itself.
    fs::copy_file(BinDir() + "/VuVUZI.so", folder_ + "/VuVUZI.so",
                  fs::copy_options::overwrite_existing);
    const std::string raw = out_ + "/vuvuzi.raw";
    setenv("VUVUZI_OUTPUT", raw.c_str(), 1);
    const std::string templ = tmp_ + "/template.icf";
    Write(templ, ControlFile(200, 200));
    TiffLayout layout;
    layout.width = 200; // 25 bytes a line: records of 40 lines
    layout.lines = 100;
    const std::string image = Page("page one", layout);

    ClientUser client(imager.c_str(), "Queue");
    client.SetControlFolder((tmp_ + "/control").c_str());
    ImagerUserC::ImagerStartDataC start;
    start.m_ControlTemplate = templ.c_str();
    start.m_ParentCommsID = kParent;
    start.m_ChildCommsID = kChild;
    ASSERT_EQ(client.StartImager(start), 0);

    ICFC::ExposeInfoC job;
    job.m_pImagePath = image.c_str();
    job.m_JobId = 3;
    job.m_PlateSizeF = job.m_PlateSizeS = 200;
    job.m_WindowEndF = job.m_WindowEndS = job.m_ExposeEndF = job.m_ExposeEndS = 200;
    std::ostringstream controlName, jobName;
    ASSERT_EQ(client.StartExpose(job, controlName, jobName), 0);
    ASSERT_TRUE(client.inbox.WaitFor(Is(0, 133)));

    // The personality received the raster, block by block, and the record
    // was ended normally.
    EXPECT_EQ(Read(raw), Raster(layout));
    const std::string info = Read(raw + ".info");
    for (const char* line :
         {"pixels_per_line 200", "lines 100", "bytes_per_line 25", "image_size 2500",
          "image_file page one.tif", "blocks 3", "data_bytes 2500", "end normal"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    EXPECT_NE(info.find("plate"), std::string::npos);

    // Job messages carry the job's id; status, progress and completion.
    const auto all = client.inbox.All();
    auto seen = [&](int cls, int code, const std::string& text) {
        return std::any_of(all.begin(), all.end(), [&](const Msg& m) {
            return m.cls == cls && m.code == code && m.sender == kChild + 3 &&
                   (text.empty() || m.text == text);
        });
    };
    EXPECT_TRUE(seen(0, 131, ""));
    EXPECT_TRUE(seen(0, 115, "Waiting"));
    EXPECT_TRUE(seen(0, 115, "Initialising"));
    EXPECT_TRUE(seen(0, 115, "Connecting..."));
    EXPECT_TRUE(seen(0, 115, "Imaging"));
    EXPECT_TRUE(seen(0, 115, "OK"));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Msg& m) {
        return m.cls == 0 && m.code == 132 && m.text == "Imaging ...";
    }));

    ASSERT_EQ(client.StopImager(), 0);
    EXPECT_FALSE(client.died.load());
    unsetenv("VUVUZI_OUTPUT");

    // The logs: per process, renamed after the queue the client named.
    const std::string log = FindFile(folder_ + "/Logs/Queue_0_imager", "imager.log");
    ASSERT_FALSE(log.empty());
    const std::string text = Read(log);
    EXPECT_NE(text.find("########## BEGIN APPLICATION ##########"), std::string::npos);
    EXPECT_NE(text.find("##########  END  APPLICATION ##########"), std::string::npos);
    EXPECT_NE(text.find("TagFields:"), std::string::npos);
    // The job's opening lines go into the process log too, once each.
    const auto count = [](const std::string& in, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(text, "INFO: ########## BEGIN FILE ##########"), 1u) << text;
    EXPECT_EQ(count(text, "' started at : "), 1u) << text;
    const std::string jobLog =
        FindFile(folder_ + "/Logs/Queue_0_imager", fs::path(image).stem().string() + ".log");
    ASSERT_FALSE(jobLog.empty());
    const std::string jobText = Read(jobLog);
    EXPECT_NE(jobText.find("INFO: ########## BEGIN FILE ##########"), std::string::npos);
    EXPECT_NE(jobText.find("<001 of 001> - INFO: ########## BEGIN IMAGE EXPOSE"), std::string::npos)
        << jobText;
    // A weekday folder holds each log.
    const std::string day = fs::path(jobLog).parent_path().filename().string();
    EXPECT_EQ(day.size(), 3u);
}

TEST_F(ImagerParent, NonResidentOutputsTheOneJobAndEnds) {
    TiffLayout layout;
    layout.width = 80;
    layout.lines = 40;
    const std::string image = Page("single", layout);
    const std::string control = Control("single");
    Start({"-id", std::to_string(kChild), "-pid", std::to_string(kParent), "-nip", "-fl", image,
           "-pr", control});
    AnswerCopyInfo(1);
    EXPECT_EQ(WaitExit(), 0u);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 2), 5000));
    EXPECT_TRUE(inbox_.Has(0, 0));
    EXPECT_TRUE(inbox_.Has(0, 133));
    EXPECT_EQ(Read(out_ + "/single.tif.raw"), Raster(layout));
    // The control file of -pr gives a TIFF job no layout name.
    EXPECT_NE(Calls().find("InitialiseRecord single.tif 80x40"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("layout=<>\n"), std::string::npos) << Calls();
}

// A TIFF job sent with -pr has no layout name: only a ticket's control file
// names the layout.
TEST_F(ImagerParent, ATiffJobSentWithAControlFileHasNoLayoutName) {
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    RunJob("unnamed", TiffLayout{}, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    const std::string calls = Calls();
    EXPECT_NE(calls.find("InitialiseRecord unnamed.tif "), std::string::npos) << calls;
    EXPECT_NE(calls.find("layout=<>\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("layout=<unnamed>"), std::string::npos) << calls;
}

// A job file that cannot be read ends a non-resident imager with the fatal
// start-up report alone, after the personality was loaded and the imager
// announced itself ready.
class BadJobFile : public ImagerParent {
protected:
    void Run(const std::string& image) {
        Start({"-id", std::to_string(kChild), "-pid", std::to_string(kParent), "-nip", "-fl", image,
               "-pr", Control("c")},
              "tofile 1\ndebuglevel 11\n");
        EXPECT_NE(WaitExit(), 0u);
        ASSERT_TRUE(inbox_.WaitFor(Is(2, 2056), 5000));
        const auto all = inbox_.All();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [](const Msg& m) { return m.cls == 2 && m.code == 2056; });
        EXPECT_EQ(it->text,
                  "Fatal Error. Failed to read file <" + image + ">. Process will terminate.");
        // The personality loaded without error: its error record holds none.
        EXPECT_EQ(it->qualifier, "No Error: 0");
        EXPECT_FALSE(inbox_.Has(1, 1001));
        EXPECT_FALSE(inbox_.Has(0, 133));
        // Ready before the job file was read, and the end announced.
        const auto ready = std::find_if(all.begin(), all.end(),
                                        [](const Msg& m) { return m.cls == 0 && m.code == 0; });
        ASSERT_NE(ready, all.end());
        EXPECT_LT(ready - all.begin(), it - all.begin());
        EXPECT_TRUE(inbox_.WaitFor(Is(0, 2), 5000));
        const std::string log = Read(FindFile(folder_ + "/Logs", "imager.log"));
        EXPECT_NE(log.find("WinMain(): JLP_in = 0x"), std::string::npos) << log;
        // The fatal line is a plain line at level 0, not an error line.
        const std::size_t fatal = log.find("Fatal Error: Fatal Error. Failed to read file <");
        ASSERT_NE(fatal, std::string::npos) << log;
        const std::size_t lineStart = log.rfind('\n', fatal);
        const std::string line = log.substr(
            lineStart == std::string::npos ? 0 : lineStart + 1,
            log.find('\n', fatal) - (lineStart == std::string::npos ? 0 : lineStart + 1));
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        EXPECT_EQ(log.find("BEGIN ERROR DUMP"), std::string::npos) << log;
    }
};

TEST_F(BadJobFile, Missing) {
    Run(tmp_ + "/missing.tif");
}

// An empty job file names no job: the imager ends as for one it cannot
// read, and does not wait for a job.
TEST_F(BadJobFile, NoneNamed) {
    Run("");
}

TEST_F(BadJobFile, Damaged) {
    const std::string image = tmp_ + "/damaged.tif";
    Write(image, "II*? this is no image at all");
    Run(image);
}

// A library that fails the start-up test ends the imager: the memory is
// not opened, but the command line is still read, and that read reports
// the end as the fatal error "Process terminated.".
TEST_F(ImagerParent, AFailedLibraryTestEndsTheImagerThroughTheCommandLineRead) {
    const std::string imager = MakeImagerFolder(folder_, "tofile 1\ndebuglevel 10\n");
    // A library that loads but has no interface tag stands beside the imager
    // as its engine driver (a file that does not load at all would send the
    // search on to the build's own folder, where the sound one is).
    fs::copy_file(BinDir() + "/groundwork_notagmod.so", folder_ + "/setterdrive.so",
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> argv{imager};
    for (const std::string& arg : Resident())
        argv.push_back(arg);
    // Without the build's library folder the imager looks for its libraries
    // beside itself first, where the unsuitable one is.
    const char* const set = std::getenv("PLATE_BIN_DIR");
    const std::string binDir = set ? set : "";
    unsetenv("PLATE_BIN_DIR");
    auto proc = plat::start_process(argv);
    if (set) setenv("PLATE_BIN_DIR", binDir.c_str(), 1);
    ASSERT_TRUE(proc);
    if (plat::wait(*proc, 20000) != plat::kWaitObject0) {
        proc->terminate(9);
        FAIL() << "the imager did not end";
    }
    EXPECT_NE(proc->exit_code(), 0u);
    const std::string path = FindFile(folder_ + "/Logs", "imager.log");
    ASSERT_FALSE(path.empty());
    const std::string log = Read(path);
    EXPECT_NE(log.find("TestLibraries(): "), std::string::npos) << log;
    EXPECT_NE(log.find("About to call ParseParams with <"), std::string::npos) << log;
    EXPECT_NE(log.find("Fatal Error: Process terminated."), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to Start Memory Management."), std::string::npos) << log;
}

TEST_F(ImagerParent, StartedWithoutIdsEndsWithAFatalError) {
    const std::string imager = MakeImagerFolder(folder_, "tofile 1\n");
    auto proc = plat::start_process({imager, "-nip"});
    ASSERT_TRUE(proc);
    ASSERT_EQ(plat::wait(*proc, 20000), plat::kWaitObject0);
    EXPECT_NE(proc->exit_code(), 0u);
    const std::string log = FindFile(folder_ + "/Logs", "imager.log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(Read(log).find("Missing ID and/or Process ID arguments"), std::string::npos);
}

TEST_F(ImagerParent, AbortDuringOutputEndsTheJobAndTheNextJobRuns) {
    TiffLayout big;
    big.width = 1024; // 128 bytes a line: 8 lines a record, 64 records
    big.lines = 512;
    RunSlowJob("big", big, 2);
    if (HasFatalFailure()) return;
    Send(3, 5, kChild + 1, "");
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2051)));
    const auto all = inbox_.All();
    const auto aborted = std::find_if(all.begin(), all.end(),
                                      [](const Msg& m) { return m.cls == 1 && m.code == 2051; });
    EXPECT_EQ(aborted->text, "Aborted by User");
    EXPECT_EQ(aborted->value, 2051);
    EXPECT_NE(Calls().find("AbortRecord"), std::string::npos);
    EXPECT_FALSE(inbox_.Has(0, 133));

    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    TiffLayout small;
    RunJob("after", small, 2);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    EXPECT_EQ(Read(out_ + "/after.tif.raw"), Raster(small));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

// A job that finds every entry taken is refused at once (class 2, 2001,
// "Failed to store job details", from the imager itself) and leaves no trace
// in the list: the imager goes on serving the parent, whose abort still
// reaches the running job, and a later job runs.
TEST_F(ImagerParent, AJobFindingNoFreeEntryIsRefusedAtOnceAndTheImagerServesOn) {
    TiffLayout big;
    big.width = 1024; // 128 bytes a line: 8 lines a record, 256 records
    big.lines = 2048;
    RunSlowJob("running", big, 1);
    if (HasFatalFailure()) return;
    const std::string job = tmp_ + "/job2.txt";
    Write(job, "-jobid 2 -fl \"" + Page("refused", TiffLayout{}) + "\" -pr \"" +
                   Control("refused") + "\"\r\n");
    Send(3, 135, kChild + 2, job);
    ASSERT_TRUE(inbox_.WaitFor(Is(2, 2001)));
    for (const Msg& m : inbox_.All()) {
        if (m.cls != 2) continue;
        EXPECT_EQ(m.value, 2001);
        EXPECT_EQ(m.text, "Failed to store job details");
        EXPECT_EQ(m.sender, kChild);
    }
    EXPECT_EQ(inbox_.CountIf([](const Msg& m) { return m.sender == kChild + 2; }), 0);

    Send(3, 5, kChild + 1, "");
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2051)));
    EXPECT_FALSE(inbox_.Has(0, 133));
    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    TiffLayout small;
    RunJob("later", small, 3);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    EXPECT_EQ(Read(out_ + "/later.tif.raw"), Raster(small));
    EXPECT_FALSE(fs::exists(out_ + "/refused.tif.raw"));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("DoProcessJobCommand: Failed to store job details for <" + job + ">"),
              std::string::npos)
        << log;
}

TEST_F(ImagerParent, AFailedBlockEndsTheJobWithThePersonalitysErrorAndTheNextJobRuns) {
    setenv("PLATE_TESTPERSONA_FAIL", "data", 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 1024;
    layout.lines = 64;
    RunJob("failing", layout, 1);
    // The personality's inner code is the job's error, reported once.
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 6)));
    EXPECT_EQ(inbox_.Count(1, 6), 1);
    // The second block fails while the loaded blocks are sent: the text names
    // the copy's first block.
    for (const Msg& m : inbox_.All()) {
        if (m.cls == 1 && m.code == 6) {
            EXPECT_EQ(m.text.rfind("Output failed writing block 0.", 0), 0u) << m.text;
        }
    }
    EXPECT_FALSE(inbox_.Has(0, 133));
    EXPECT_NE(Calls().find("AbortRecord"), std::string::npos);
    unsetenv("PLATE_TESTPERSONA_FAIL");
    plat::sleep_ms(200);
    RunJob("fine", TiffLayout{}, 2);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    const std::string jobLog = QuitAndReadLog("failing.log");
    EXPECT_NE(jobLog.find("////////// BEGIN ERROR DUMP //////////"), std::string::npos);
    EXPECT_EQ(jobLog.find("////////// BEGIN ERROR DUMP //////////"),
              jobLog.rfind("////////// BEGIN ERROR DUMP //////////"));
}

TEST_F(ImagerParent, CancelAllDuringOutputClearsTheQueuedJobsAndKeepsServing) {
    TiffLayout big;
    big.width = 1024;
    big.lines = 256;
    RunSlowJob("first", big, 3, "second");
    if (HasFatalFailure()) return;
    // Cancel all: the current job is finished, the queued one removed.
    Send(3, 192, kChild, "");
    ASSERT_TRUE(inbox_.WaitFor([](const Msg& m) {
        return m.cls == 0 && m.code == 192 && m.sender == kChild + 2 && m.text == "OK";
    }));
    ASSERT_TRUE(
        inbox_.WaitFor([](const Msg& m) { return m.code == 133 && m.sender == kChild + 1; }));
    EXPECT_EQ(Read(out_ + "/first.tif.raw"), Raster(big));
    EXPECT_TRUE(fs::exists(out_ + "/first.tif.raw"));
    EXPECT_FALSE(fs::exists(out_ + "/second.tif.raw"));
    // Still serving: a new job runs, and the quit ends the process.
    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    RunJob("third", TiffLayout{}, 3);
    ASSERT_TRUE(
        inbox_.WaitFor([](const Msg& m) { return m.code == 133 && m.sender == kChild + 3; }));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

TEST_F(ImagerParent, UnderTheSpoolSystemTheImagerEndsWhenTheConsolePipeGoes) {
    auto console = plat::NamedPipe::create_server("\\\\.\\pipe\\Spooler Viewer Pipe", 4);
    ASSERT_TRUE(console);
    Start({"-pid", std::to_string(kParent), "-id", std::to_string(kChild)});
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    plat::sleep_ms(300);
    EXPECT_TRUE(proc_->running());
    console.reset();
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 20), 10000));
    EXPECT_EQ(WaitExit(), 0u);
    EXPECT_TRUE(inbox_.Has(0, 2));
}

TEST_F(ImagerParent, AQueueNameCannotMoveTheLogsOutsideTheLogFolder) {
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 194)));
    Send(0, 194, 0, "../escaped");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    EXPECT_FALSE(fs::exists(folder_ + "/escaped"));
    const std::string log = FindFile(folder_ + "/Logs", "imager.log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(fs::path(log).parent_path().parent_path().filename().string().find("imager_"),
              std::string::npos);
    EXPECT_NE(Read(log).find("cannot name a log folder"), std::string::npos);
}

// A log root on another file system takes the process's logs with it: the
// folder is moved there, not left behind.
TEST_F(ImagerParent, ALogRootOnAnotherFileSystemTakesTheLogs) {
    struct stat here {
    }, there{};
    if (stat(tmp_.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
        access("/dev/shm", W_OK) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to move the logs to";
    const std::string root = "/dev/shm/imager_logs_" + std::to_string(getpid());
    fs::remove_all(root);
    Start(Resident(), "tofile 1\nlogroot " + root + "\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    const std::string moved = FindFile(root, "imager.log");
    EXPECT_FALSE(moved.empty()) << "the logs stayed behind";
    EXPECT_TRUE(FindFile(folder_ + "/Logs", "imager.log").empty());
    if (!moved.empty()) {
        const std::string log = Read(moved);
        EXPECT_NE(log.find("BEGIN APPLICATION"), std::string::npos) << log;
        EXPECT_EQ(log.find("PerformFileOp(): Error"), std::string::npos) << log;
    }
    fs::remove_all(root);
}

TEST_F(ImagerParent, SettingsThatSizeTablesAreKeptWithinThem) {
    Start(Resident(), "tofile 1\ntransferbuffers 500\nmaxactivejobs 0\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("Setting 'transferbuffers' = 500 is outside 1 to 50 - using 50"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Setting 'maxactivejobs' = 0 is outside 1 to 10 - using 1"),
              std::string::npos);
}

// The settings file is read by the preferences reader: keys in any case,
// "#" comments and "rem" remarks skipped, a key joined to its value by "="
// unknown, and a line longer than 255 characters cut there, its 256th
// character lost and the rest read as a line of its own.
// The manufacturer and product names come from OEMConfig.ini in the
// system's Windows folder (the parent of the system folder), each with its
// built-in name as default; a file of that name beside the program is not
// read.
TEST_F(ImagerParent, TheOemFileInTheWindowsFolderNamesManufacturerAndProduct) {
    const std::string windows = tmp_ + "/windows";
    fs::create_directories(windows + "/system32");
    fs::create_directories(folder_);
    Write(windows + "/OEMConfig.ini", "[Manufacturer]\r\nManufacturer=Halden Plates\r\n");
    Write(folder_ + "/OEMConfig.ini",
          "[Manufacturer]\r\nManufacturer=Beside The Program\r\nProduct=Beside\r\n");
    const char* old = std::getenv("PLATE_WINDOWS_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("PLATE_WINDOWS_DIR", (windows + "/system32").c_str(), 1);
    Start(Resident(), "tofile 1\ndebuglevel 5\n");
    if (saved)
        setenv("PLATE_WINDOWS_DIR", saved->c_str(), 1);
    else
        unsetenv("PLATE_WINDOWS_DIR");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("Company Name: Halden Plates\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Product Name: imager\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Beside"), std::string::npos) << log;
}

TEST_F(ImagerParent, TheSettingsFileFollowsThePreferencesReadersRules) {
    const std::string settings = "tofile 1\ndebuglevel 1\n"
                                 "# maxactivejobs 9\n"
                                 "rem maxactivejobs 8\n"
                                 "TransferBuffers 7\n"
                                 "readerbuffers=3\n" +
                                 std::string(256, 'x') + "maxactivejobs 4\n";
    Start(Resident(), settings);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("MaxXferBlocks set to 7\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("MaxActiveJobs set to 4\r\n"), std::string::npos);
    EXPECT_EQ(log.find("MaxActiveJobs set to 9"), std::string::npos);
    EXPECT_EQ(log.find("MaxActiveJobs set to 8"), std::string::npos);
    EXPECT_EQ(log.find("NumReaderBuffs set to"), std::string::npos);
}

// At debug level 4 the job log reports, value by value and in order, what
// the job's connection hands the personality.
TEST_F(ImagerParent, AtLevelFourTheJobLogReportsEverySetUpValue) {
    Start(Resident(), "tofile 1\ndebuglevel 4\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 80;
    layout.lines = 40;
    RunJob("setup", layout, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    const std::string log = QuitAndReadLog("setup.log");
    const char* const names[] = {"CardName",
                                 "RefNum",
                                 "RetryLimit",
                                 "ImagePixels",
                                 "TopMargin",
                                 "LeftMargin",
                                 "BottomMargin",
                                 "RightMargin",
                                 "TrueRightMargin",
                                 "MarginColour",
                                 "PosPlate",
                                 "PlateTypeID",
                                 "PlateThickness_MM",
                                 "PlateSizeFast_MM",
                                 "PlateSizeSlow_MM",
                                 "ExtraScrubDistance_MM",
                                 "LaserPower",
                                 "NoLoadPlate",
                                 "NoUnloadPlate",
                                 "NoNewPlate",
                                 "IgnoreUserLoadPlate",
                                 "NoFlyback",
                                 "NoArmClamp",
                                 "NoAutoUnloader",
                                 "NoBallScrew",
                                 "NoBridge",
                                 "NoCrossBar",
                                 "NoLaser",
                                 "NoOffsetTimer",
                                 "NoPlateHandler",
                                 "NoRoller",
                                 "NoPws",
                                 "NoShutter",
                                 "NoSpinner",
                                 "NoTiltTable",
                                 "NoVacuum",
                                 "NoVacuumSequencer",
                                 "IgnoreUnknownLimits",
                                 "IgnoreSizeChecking",
                                 "IgnoreSpuriousErrors",
                                 "NoRecoverEngine",
                                 "IgnoreClamp",
                                 "AlwaysCycleVacSequencer",
                                 "AlwaysCycleClamp"};
    std::size_t at = log.find("SetUp4CTS: ImToCts report\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    for (const char* name : names) {
        std::string head = std::string("SetUp4CTS: ") + name;
        head.resize(std::max<std::size_t>(head.size(), 33), ' ');
        const std::size_t next = log.find(head + "= ", at);
        EXPECT_NE(next, std::string::npos) << name;
        if (next != std::string::npos) at = next;
    }
    EXPECT_NE(log.find("SetUp4CTS: ImagePixels           = 80\r\n"), std::string::npos);
    EXPECT_NE(log.find("SetUp4CTS: CardName              = 'VuVUZI'\r\n"), std::string::npos);
}

// At level 10 a ticket's job log names its log reference and level, lists
// the ticket's entries, and follows the image handle to its close.
TEST_F(ImagerParent, AtLevelTenATicketsJobLogShowsItsReferenceEntriesAndImageHandle) {
    const std::string jobFolder = tmp_ + "/job 12";
    fs::create_directories(jobFolder);
    TiffLayout layout;
    WriteTiff(jobFolder + "/Black.tif", layout);
    Write(jobFolder + "/plate.icf", ControlFile(200, 200, {}));
    kxsup::JobTicketEntry* ticket = nullptr;
    kxsup::JT_SetIntegerEntry(&ticket, "VERSION", 1);
    kxsup::JT_SetStringEntry(&ticket, "JOBPATH", jobFolder.c_str());
    kxsup::JT_SetStringEntry(&ticket, "ICFFILEPATH", "plate.icf");
    kxsup::JT_SetStringEntry(&ticket, "DISPLAYNAME", "Black of job 12");
    const std::string path = tmp_ + "/job12.tkt";
    ASSERT_EQ(kxsup::WriteJobTicket(&ticket, path.c_str()), 0);
    kxsup::JT_FreeTicket(&ticket);

    Start(Resident(), "tofile 1\ndebuglevel 10\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string job = tmp_ + "/job1.txt";
    Write(job, "-jobid 1 -fl \"" + path + "\"\r\n");
    Send(3, 135, kChild + 1, job);
    AnswerCopyInfo(1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    EXPECT_EQ(Read(out_ + "/Black.tif.raw"), Raster(layout));
    // The ticket's control file names the layout.
    EXPECT_NE(Calls().find("layout=<plate>\n"), std::string::npos) << Calls();
    const std::string log = Read(FindFile(folder_ + "/Logs", "job12.log"));
    for (const std::string& line :
         {std::string("ReadFileInfo(): DbgRefNum = 0x"),
          std::string("ReadFileInfo(): Debug Level is 10\r\n"),
          "JOBPATH -> '" + jobFolder + "'\r\n", std::string("ICFFILEPATH -> 'plate.icf'\r\n"),
          std::string("DISPLAYNAME -> 'Black of job 12'\r\n"),
          std::string("plate.icf> are 128\r\n"), std::string("File Handle - PreDestroy [ "),
          std::string("File Handle - Pre-Null [ "), std::string("File Handle - Post-Null [ ")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A ticket whose job folder holds no image is refused; the job log says
// why in the system's words (no such file), not in the imager's own code.
TEST_F(ImagerParent, ATicketWithoutAnImageIsRefusedWithTheSystemsReason) {
    const std::string jobFolder = tmp_ + "/empty job";
    fs::create_directories(jobFolder);
    kxsup::JobTicketEntry* ticket = nullptr;
    kxsup::JT_SetIntegerEntry(&ticket, "VERSION", 1);
    kxsup::JT_SetStringEntry(&ticket, "JOBPATH", jobFolder.c_str());
    kxsup::JT_SetStringEntry(&ticket, "ICFFILEPATH", "plate.icf");
    const std::string path = tmp_ + "/noimage.tkt";
    ASSERT_EQ(kxsup::WriteJobTicket(&ticket, path.c_str()), 0);
    kxsup::JT_FreeTicket(&ticket);

    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string job = tmp_ + "/job1.txt";
    Write(job, "-jobid 1 -fl \"" + path + "\"\r\n");
    Send(3, 135, kChild + 1, job);
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2020)));
    const std::string log = QuitAndReadLog("noimage.log");
    const std::string expected =
        std::string("DetermineFileType(): Failed to find TIFF file - error ") +
        KxErrToStr(static_cast<KxErrors::KxErrorT>(0x20000000 | 2)) + "\r\n";
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    // The refused job's log ends where it was refused: its release writes
    // nothing more into it.
    EXPECT_EQ(log.find("END  FILE"), std::string::npos) << log;
    EXPECT_EQ(log.find("completed at"), std::string::npos) << log;
}

// The queue name the parent gives moves the log folder while a job is being
// output: the job's log follows, and says so, as the process log does. The
// move's report is written whatever the debug level; only its source and
// destination lines wait for level 5.
TEST_F(ImagerParent, TheQueueNameMovesTheLogsOfTheJobsInTheList) {
    setenv("PLATE_TESTPERSONA_DELAY_MS", "200", 1);
    Start(Resident(), "tofile 1\ndebuglevel 1\ntransferbuffersize 1\ntransferbuffers 4\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 194)));
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 1024;
    layout.lines = 64; // 8 blocks, each held by the personality for a while
    RunJob("moving", layout, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 131)));
    Send(0, 194, 0, "Queue7");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    const std::string jobLog = FindFile(folder_ + "/Logs/Queue7", "moving.log");
    ASSERT_FALSE(jobLog.empty());
    const std::string expected = "AdjustDebugFiles(): Updated log path for 'moving' to '";
    EXPECT_NE(Read(jobLog).find(expected), std::string::npos) << Read(jobLog);
    const std::string processLog = Read(FindFile(folder_ + "/Logs/Queue7", "imager.log"));
    EXPECT_NE(processLog.find(expected), std::string::npos) << processLog;
    for (const char* line :
         {"AdjustDebugFiles(): Renaming log folder from '",
          "AdjustDebugFiles(): Will update information for all log files for this process\r\n",
          "AdjustDebugFiles(): Updated default LogPath to '",
          "AdjustDebugFiles(): Updated default ModuleName to 'Queue7'\r\n"})
        EXPECT_NE(processLog.find(line), std::string::npos) << line << "\n" << processLog;
    EXPECT_EQ(processLog.find("AdjustDebugFiles(): Source = '"), std::string::npos) << processLog;
    EXPECT_EQ(Read(out_ + "/moving.tif.raw"), Raster(layout));
}

namespace {

// The page as Group 4, converted from the plain page by libtiff's tool.
std::string MakeG4(const std::string& plain) {
    const std::string g4 = plain.substr(0, plain.size() - 4) + "-g4.tif";
    auto p = plat::start_process({"/usr/bin/tiffcp", "-c", "g4", plain, g4});
    if (!p || plat::wait(*p, 20000) != plat::kWaitObject0 || p->exit_code() != 0) return {};
    return g4;
}

} // namespace

TEST_F(ImagerParent, TwoCopiesOfAGroup4PageReachTheFilePersonalityPaddedAsBlocksArePadded) {
    // The file-output personality itself, and a ring of two places: three
    // blocks a copy, so places are refilled and the second copy is loaded
    // into the places the first one frees.
    const std::string raw = out_ + "/copies.raw";
    setenv("VUVUZI_OUTPUT", raw.c_str(), 1);
    filePersonality_ = true;
    Start(Resident(),
          "tofile 1\ndebuglevel 5\ntransferbuffersize 1\ntransferbuffers 2\nreaderbuffers 2\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 200; // 25 bytes a line: blocks of 40 lines
    layout.lines = 102; // the last block holds 22 lines: padded with 2 more
    const std::string g4 = MakeG4(Page("twice", layout));
    ASSERT_FALSE(g4.empty());
    SendJob(g4, Control("twice"), 1);
    AnswerCopyInfo(1, 2);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    const std::string copy = Raster(layout) + std::string(2 * 25, '\0');
    EXPECT_EQ(Read(raw), copy + copy);
    EXPECT_EQ(inbox_.Count(0, 145), 1);
    const std::string info = Read(raw + ".info");
    EXPECT_NE(info.find("blocks 3"), std::string::npos) << info;
    EXPECT_NE(info.find("data_bytes 2600"), std::string::npos) << info;
    EXPECT_EQ(info.find("end abort"), std::string::npos) << info;
    // The job log holds the throughput table of each copy.
    const std::string jobLog = Read(FindFile(folder_ + "/Logs", "twice-g4.log"));
    EXPECT_NE(jobLog.find("Dumping buffer logs"), std::string::npos);
    EXPECT_NE(jobLog.find("timeStamp\t\tindex\tempty\tf'ing\tfull\te'ing\tstate"),
              std::string::npos);
    EXPECT_NE(jobLog.find("EOF Write"), std::string::npos);
    // Each copy streams above normal priority and then goes back.
    for (const char* line : {"ImagerMain(): SetThreadPriority(Imager) set to 1",
                             "ImagerMain(): SetThreadPriority(Imager) restored to 0"}) {
        const std::size_t first = jobLog.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        if (first != std::string::npos) {
            EXPECT_NE(jobLog.find(line, first + 1), std::string::npos) << line << " (copy 2)";
        }
    }
    // The loading state is dumped only at the highest level.
    EXPECT_EQ(jobLog.find("PreloadImageBuffers(): PreloadAllowed"), std::string::npos);
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    unsetenv("VUVUZI_OUTPUT");
}

// At the highest debug level each loading step dumps the job's loading
// state and the length held in every place of the ring.
TEST_F(ImagerParent, AtTheHighestLevelEachLoadingStepDumpsItsState) {
    const std::string raw = out_ + "/dumped.raw";
    setenv("VUVUZI_OUTPUT", raw.c_str(), 1);
    filePersonality_ = true;
    Start(Resident(), "tofile 1\ndebuglevel 1000\ntransferbuffersize 1\ntransferbuffers 2\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 200;
    layout.lines = 102;
    RunJob("dumped", layout, 1, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    const std::string jobLog = Read(FindFile(folder_ + "/Logs", "dumped.log"));
    for (const char* line :
         {"PreloadImageBuffers(): PreloadAllowed = 1",
          "PreloadImageBuffers(): PreloadBlocksInUse = ",
          "PreloadImageBuffers(): OutputBlocksInUse = ", "PreloadImageBuffers(): PreloadInfoSet = ",
          "PreloadImageBuffers(): ReaderStarted = ", "PreloadImageBuffers(): LastBuffer = ",
          "PreloadImageBuffers(): FirstBlockIndex = ", "PreloadImageBuffers(): BlocksLoaded = ",
          "PreloadImageBuffers(): BytesLoaded = ", "PreloadImageBuffers(): IOData [ 0 ].buffLen = ",
          "PreloadImageBuffers(): IOData [ 1 ].buffLen = "})
        EXPECT_NE(jobLog.find(line), std::string::npos) << line;
    EXPECT_EQ(jobLog.find("PreloadImageBuffers(): IOData [ 2 ]"), std::string::npos);
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    unsetenv("VUVUZI_OUTPUT");
}

TEST_F(ImagerParent, ACancelDuringTheFirstOfTwoCopiesEndsTheJobAsAbortedAndTheNextJobRuns) {
    setenv("PLATE_TESTPERSONA_DELAY_MS", "40", 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1\ntransferbuffers 4\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout big;
    big.width = 1024; // 128 bytes a line: 8 lines a block, 64 blocks
    big.lines = 512;
    RunJob("cancelled", big, 1, 2);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.cls == 0 && m.code == 115 && m.text == "Imaging"; }));
    Send(3, 5, kChild + 1, "");
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2051)));
    EXPECT_FALSE(inbox_.Has(0, 133));
    EXPECT_FALSE(inbox_.Has(0, 145));
    EXPECT_NE(Calls().find("AbortRecord"), std::string::npos);

    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    TiffLayout small;
    RunJob("next", small, 2);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    EXPECT_EQ(Read(out_ + "/next.tif.raw"), Raster(small));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

// Waits (a minute at most) until the log `name` below `logs` holds `text`.
bool LogSays(const std::string& logs, const std::string& name, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
        const std::string log = FindFile(logs, name);
        if (!log.empty() && Read(log).find(text) != std::string::npos) return true;
        plat::sleep_ms(100);
    }
    return false;
}

// A cancel of the job being output while its second copy is preloaded: the
// places that copy had loaded are freed, and the second copy is never
// reported as output from those empty places.
TEST_F(ImagerParent, ACancelledFurtherCopyIsNotOutputFromTheFreedPlaces) {
    const std::string gate = tmp_ + "/release";
    setenv("PLATE_TESTPERSONA_HOLD", ("2:" + gate).c_str(), 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1\ntransferbuffers 4\ndebuglevel 5\n");
    unsetenv("PLATE_TESTPERSONA_HOLD");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout two;
    two.width = 1024; // 128 bytes a line: 8 lines a block, two blocks
    two.lines = 16;
    RunJob("twice", two, 1, 2);
    // The first copy's second block is held in the engine; the second copy
    // loads into the places the first has freed.
    const std::string logs = folder_ + "/Logs";
    ASSERT_TRUE(
        LogSays(logs, "twice.log", "PreloadImageBuffers(): Last block (3) has been filled"));
    Send(3, 192, kChild + 1, "");
    ASSERT_TRUE(
        LogSays(logs, "twice.log", "CancelJob(): Stop pre-loading next copy of current job."));
    Write(gate, "");
    ASSERT_TRUE(inbox_.WaitFor([](const Msg& m) {
        return m.sender == kChild + 1 && (m.cls == 1 || (m.cls == 0 && m.code == 133));
    }));
    EXPECT_FALSE(inbox_.Has(0, 133)) << "the second copy reported as output";
    const auto all = inbox_.All();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [](const Msg& m) { return m.cls == 1 && m.sender == kChild + 1; }));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

// An abort while the first of two copies waits for its blocks in the
// engine, before the second copy has loaded anything: there is no further
// copy's loading to stop, and the clean-up stops none.
TEST_F(ImagerParent, AnAbortBeforeTheNextCopyLoadsStopsNoFurtherLoading) {
    const std::string gate = tmp_ + "/release";
    setenv("PLATE_TESTPERSONA_HOLD", ("1:" + gate).c_str(), 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1\ntransferbuffers 4\ndebuglevel 10\n");
    unsetenv("PLATE_TESTPERSONA_HOLD");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout two;
    two.width = 1024;
    two.lines = 16;
    RunJob("held", two, 1, 2);
    const std::string logs = folder_ + "/Logs";
    ASSERT_TRUE(LogSays(logs, "held.log", "PlotImage(): Waiting for block 0 to finish"));
    Send(3, 5, kChild + 1, "");
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2051)));
    Write(gate, "");
    const std::string log = Read(FindFile(logs, "held.log"));
    EXPECT_NE(log.find("HandleSignalledObject(): User Abort received while waiting for block 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("DoCleanUp(): Stopping reader thread after error of some kind"),
              std::string::npos)
        << log;
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

TEST_F(ImagerParent, AnEngineErrorDuringACopyEndsTheJobWithThePersonalitysCodeAndTheNextJobRuns) {
    setenv("PLATE_TESTPERSONA_FAIL", "engine", 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1\ntransferbuffers 4\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    layout.width = 1024;
    layout.lines = 128; // 16 blocks through 4 places
    RunJob("engine", layout, 1, 2);
    // The recorded error carries the personality's inner code, once; the job
    // is not complete and no second copy starts.
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 6)));
    EXPECT_EQ(inbox_.Count(1, 6), 1);
    EXPECT_FALSE(inbox_.Has(0, 133));
    EXPECT_FALSE(inbox_.Has(0, 145));
    EXPECT_NE(Calls().find("AbortRecord"), std::string::npos);
    unsetenv("PLATE_TESTPERSONA_FAIL");
    plat::sleep_ms(200);
    TiffLayout small;
    RunJob("after-engine", small, 2);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    EXPECT_EQ(Read(out_ + "/after-engine.tif.raw"), Raster(small));
    const std::string jobLog = QuitAndReadLog("engine.log");
    EXPECT_NE(jobLog.find("Exposer reported an error while waiting for block"), std::string::npos);
}

// A page refused while its header is read (not a bitmap) has its own log
// closed there; the process log still says when the job was done with.
TEST_F(ImagerParent, ARefusedPagesEndIsStampedInTheProcessLog) {
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout grey;
    grey.bitsPerSample = 8;
    SendJob(Page("grey", grey), Control("grey"), 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 2003)));
    const std::string processLog = QuitAndReadLog("imager.log");
    const size_t at = processLog.find("' completed at ");
    ASSERT_NE(at, std::string::npos) << processLog;
    const size_t line = processLog.rfind("\n", at);
    EXPECT_NE(processLog.substr(line, at - line).find(" Processing job '"), std::string::npos)
        << processLog;
    EXPECT_NE(processLog.substr(line, at - line).find("grey"), std::string::npos) << processLog;
}

// A reader that cannot start (no slots) fails the job with the reader's
// code; the job's image is closed right there, before the job is released.
TEST_F(ImagerParent, AReaderThatCannotStartClosesTheJobsImageAndFailsTheJob) {
    Start(Resident(), "tofile 1\ndebuglevel 10\nreaderbuffers 0\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout layout;
    RunJob("noreader", layout, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(1, 1004)));
    const std::string log = QuitAndReadLog("noreader.log");
    const std::string failed = "PreloadImageBuffers(): Failed to start reader thread: - ";
    const size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t closed = log.find("File Handle - PreDestroy [ 0x", at);
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(closed, log.find("ImagerMain(): Error whilst preloading image data", at)) << log;
}

// A ring of transfer blocks that the personality's buffer provider cannot
// give ends the imager during start-up: the parent hears why as a process
// error and never hears that the imager is ready.
TEST_F(ImagerParent, ARingTheProviderCannotGiveEndsTheImagerBeforeAnyJob) {
    setenv("PLATE_TESTPERSONA_PROVIDER_KB", "4096", 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1024\ntransferbuffers 8\n");
    EXPECT_EQ(WaitExit(), 1u);
    ASSERT_TRUE(inbox_.WaitFor(Is(2, 6), 10000));
    const auto all = inbox_.All();
    const auto it = std::find_if(all.begin(), all.end(), Is(2, 6));
    EXPECT_EQ(it->text, "Failed to allocate transfer buffers.");
    EXPECT_EQ(it->value, 6);
    EXPECT_EQ(it->qualifier, "");
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const Msg& m) {
        return m.cls == 0 && m.code == 0 && m.value == 4;
    }));
    const std::string log = Read(FindFile(folder_ + "/Logs", "imager.log"));
    EXPECT_NE(log.find("AllocateBuffers(): Failed to allocate data buffer for block 4"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WinMain(): Fatal Error: Failed to allocate transfer buffers. Process will "
                       "terminate."),
              std::string::npos);
    EXPECT_EQ(log.find("WinMain(): About to start processing files"), std::string::npos);
    // The personality was loaded, and is unloaded at close-down.
    EXPECT_NE(Calls().find("DeinitPersonality"), std::string::npos);
}

// The provider of the transfer ring's buffers is open only while they are
// taken and while they are given back: opened and closed around the filling
// of the ring at start-up, and again around the freeing at close-down (or at
// once, when the ring cannot be filled).
namespace {
std::string ProviderCalls(const std::string& calls) {
    std::string seen;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
        for (const char* name :
             {"OpenBufferProvider", "CloseBufferProvider", "AllocateBuffer", "FreeBuffer"})
            if (line.find(name) != std::string::npos) {
                seen += std::string(seen.empty() ? "" : " ") + name;
                break;
            }
    return seen;
}
} // namespace

TEST_F(ImagerParent, TheRingsProviderIsOpenOnlyWhileBuffersAreTakenOrGivenBack) {
    Start(Resident(), "tofile 1\ntransferbuffersize 1024\ntransferbuffers 3\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    (void)QuitAndReadLog("imager.log");
    EXPECT_EQ(ProviderCalls(Calls()),
              "OpenBufferProvider AllocateBuffer AllocateBuffer AllocateBuffer "
              "CloseBufferProvider "
              "OpenBufferProvider FreeBuffer FreeBuffer FreeBuffer CloseBufferProvider");
}

TEST_F(ImagerParent, ARingThatCannotBeFilledGivesBackItsBuffersAndClosesTheProvider) {
    setenv("PLATE_TESTPERSONA_PROVIDER_KB", "4096", 1);
    Start(Resident(), "tofile 1\ntransferbuffersize 1024\ntransferbuffers 8\n");
    EXPECT_EQ(WaitExit(), 1u);
    EXPECT_EQ(ProviderCalls(Calls()),
              "OpenBufferProvider AllocateBuffer AllocateBuffer AllocateBuffer AllocateBuffer "
              "CloseBufferProvider "
              "OpenBufferProvider FreeBuffer FreeBuffer FreeBuffer FreeBuffer CloseBufferProvider");
}

// A personality that refuses the child-error event still starts, and the
// process log says that the engine's errors will not raise the event.
TEST_F(ImagerParent, APersonalityThatRefusesTheChildErrorEventIsLogged) {
    setenv("PLATE_TESTPERSONA_FAIL", "2007", 1);
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("ERROR: Child_SetErrorEvent(): Failed to set Child Error Event ("),
              std::string::npos)
        << log;
}

// A status server that cannot start is only a warning, which names why.
TEST_F(ImagerParent, AStatusServerThatCannotStartIsAWarningWithItsReason) {
    setenv("PLATE_TESTPERSONA_FAIL", "2001", 1);
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    const std::string child = "Child_StartStatusServer(): Failed to start Status Server (";
    const std::size_t at = log.find(child);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t from = at + child.size();
    const std::string why = log.substr(from, log.find(")\r\n", from) - from);
    EXPECT_FALSE(why.empty());
    EXPECT_NE(log.find("WARNING: WinMain(): Failed to start status server - " + why + "\r\n"),
              std::string::npos)
        << log;
}

// The status server starts on the port of the settings file's `statusport`
// (hexadecimal), and without that setting on 4660, where status viewers look
// for it: never on port 0, which would leave it on a port nobody knows.
struct StatusPortCaseT {
    const char* name;
    const char* settings;
    const char* started; // the call the personality notes
};

class ImagerStatusPort : public ImagerParent,
                         public ::testing::WithParamInterface<StatusPortCaseT> {};

TEST_P(ImagerStatusPort, TheStatusServerStartsOnTheConfiguredPort) {
    const StatusPortCaseT& c = GetParam();
    Start(Resident(), c.settings);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    QuitAndReadLog("imager.log");
    const std::string calls = Calls();
    EXPECT_NE(calls.find(std::string(c.started) + "\n"), std::string::npos) << calls;
    // Started once, before the personality is configured.
    EXPECT_EQ(calls.find("SerialCmd 2001"), calls.rfind("SerialCmd 2001")) << calls;
    EXPECT_LT(calls.find("SerialCmd 2001"), calls.find("ConfigurePersonality")) << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ImagerStatusPort,
    ::testing::Values(StatusPortCaseT{"NoSetting", "tofile 1\n", "SerialCmd 2001 port=4660"},
                      StatusPortCaseT{"Hexadecimal", "tofile 1\nstatusport 1f90\n",
                                      "SerialCmd 2001 port=8080"},
                      StatusPortCaseT{"OtherKeysOnly", "tofile 1\ndebuglevel 1\nmaxactivejobs 2\n",
                                      "SerialCmd 2001 port=4660"}),
    [](const ::testing::TestParamInfo<StatusPortCaseT>& info) {
        return std::string(info.param.name);
    });

constexpr const char* kImagerClass = "SerratImager{AC2ACF77-5E6A-4fc7-B645-DEA1A6E94F88}";

TEST_F(ImagerParent, AHostsCloseThroughTheWindowClassEndsTheImagerWhenIdle) {
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    ASSERT_TRUE(plat::presence_held(kImagerClass));
    ASSERT_TRUE(plat::presence_request(kImagerClass, plat::PresenceRequest::Close));
    EXPECT_EQ(WaitExit(), 0u);
    EXPECT_TRUE(plat::presence_wait_gone(kImagerClass, 10000));
}

// A Close during a job lets that job's output finish: only then does the
// imager end, and the job queued behind it is not started.
TEST_F(ImagerParent, AHostsCloseDuringAJobLetsThatJobsOutputFinish) {
    TiffLayout big;
    big.width = 1024; // 128 bytes a line: 8 lines a record, 32 records
    big.lines = 256;
    RunSlowJob("closing", big, 3, "queued");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(plat::presence_request(kImagerClass, plat::PresenceRequest::Close));
    EXPECT_EQ(WaitExit(), 0u);
    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    EXPECT_TRUE(inbox_.Has(0, 133));
    EXPECT_FALSE(inbox_.Has(1, 2051));
    EXPECT_EQ(Calls().find("AbortRecord"), std::string::npos);
    EXPECT_EQ(Read(out_ + "/closing.tif.raw"), Raster(big));
    EXPECT_FALSE(fs::exists(out_ + "/queued.tif.raw"));
}

TEST_F(ImagerParent, ASecondImagerRunsWithoutTheWindowClass) {
    auto holder = plat::Presence::announce(kImagerClass, "first imager", nullptr);
    ASSERT_TRUE(holder);
    Start(Resident());
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    EXPECT_TRUE(proc_->running());
    plat::PresenceInfo info;
    ASSERT_TRUE(plat::presence_find(kImagerClass, info));
    EXPECT_EQ(info.pid, plat::current_process_id());
}

namespace {

// A Group 4 page whose one strip keeps only its first sixteenth (its byte
// count with it): the image data end after a few lines.
bool WriteCutG4Page(const std::string& path, uint32_t width, uint32_t lines) {
    platetest::BilevelTiff page;
    page.width = width;
    page.height = lines;
    page.dpiX = page.dpiY = 1000;
    const std::string whole = path + ".whole.tif";
    std::vector<uint8_t> rows;
    if (!platetest::WriteBilevelPage(whole, page, rows, 3)) return false;
    TIFF* in = TIFFOpen(whole.c_str(), "r");
    if (!in) return false;
    std::vector<uint8_t> raw(size_t(TIFFRawStripSize(in, 0)));
    const tmsize_t n = TIFFReadRawStrip(in, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(in);
    if (n <= 0) return false;
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (!out) return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, lines);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, lines);
    TIFFSetField(out, TIFFTAG_XRESOLUTION, 1000.0);
    TIFFSetField(out, TIFFTAG_YRESOLUTION, 1000.0);
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    const bool ok = TIFFWriteRawStrip(out, 0, raw.data(), n / 16) == n / 16;
    TIFFClose(out);
    return ok;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++count;
    return count;
}

} // namespace

// With two job entries the second job is read ahead into the places the
// first job's last blocks free. A page whose data end early fails while it
// is read ahead: when its turn comes it ends at once with the error it
// recorded, without being read again or connected, and the job after it
// is output whole.
TEST_F(ImagerParent, AJobThatFailedWhileReadAheadEndsWithItsErrorWithoutConnecting) {
    setenv("PLATE_TESTPERSONA_DELAY_MS", "20", 1);
    Start(Resident(),
          "tofile 1\ndebuglevel 10\ntransferbuffersize 1\ntransferbuffers 4\nmaxactivejobs 2\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    TiffLayout first;
    first.width = 1024; // 128 bytes a line: 8 lines a block, 16 blocks
    first.lines = 128;
    const std::string cut = tmp_ + "/cut.tif";
    ASSERT_TRUE(WriteCutG4Page(cut, 1024, 256)); // 32 blocks, data for about two
    SendJob(Page("whole", first), Control("whole"), 1);
    SendJob(cut, Control("cut"), 2);
    // Both are read in before the first one's output starts.
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 2 && m.cls == 0 && m.code == 144; }));
    AnswerCopyInfo(1);
    AnswerCopyInfo(2);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 2 && (m.cls == 1 || m.code == 133); }));
    unsetenv("PLATE_TESTPERSONA_DELAY_MS");
    EXPECT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 1 && m.cls == 0 && m.code == 133; }, 0));
    EXPECT_EQ(Read(out_ + "/whole.tif.raw"), Raster(first));
    const auto all = inbox_.All();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Msg& m) {
                                return m.sender == kChild + 2 && m.cls == 1 && m.code == 2042;
                            }),
              1);
    EXPECT_EQ(Calls().find("InitialiseRecord cut.tif"), std::string::npos)
        << "the failed job was connected";
    const std::string cutLog = Read(FindFile(folder_ + "/Logs", "cut.log"));
    EXPECT_NE(cutLog.find("PlotImage(): Preloading next image."), std::string::npos);
    EXPECT_NE(cutLog.find("ImagerMain(): Error already reported prior to preload start"),
              std::string::npos)
        << cutLog;
    EXPECT_EQ(Occurrences(cutLog, "PreloadImageBuffers(): Starting Reader Thread"), 1u)
        << "the failed page was read again";

    TiffLayout next;
    RunJob("next", next, 3);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 3 && (m.cls == 1 || m.code == 133); }));
    EXPECT_TRUE(
        inbox_.WaitFor([](const Msg& m) { return m.sender == kChild + 3 && m.code == 133; }, 0));
    EXPECT_EQ(Read(out_ + "/next.tif.raw"), Raster(next));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
}

// A page whose data end early fails while its first blocks are preloaded;
// with a cancel of all jobs received meanwhile, the copy's close says that
// the caller suspended the output.
TEST_F(ImagerParent, APreloadFailureAfterACancelOfAllJobsSaysTheCallerSuspended) {
    Start(Resident(), "tofile 1\ndebuglevel 11\ntransferbuffersize 1\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string cut = tmp_ + "/cut.tif";
    ASSERT_TRUE(WriteCutG4Page(cut, 1024, 256)); // 32 blocks, data for about two
    SendJob(cut, Control("cut"), 1);
    ASSERT_TRUE(inbox_.WaitFor(
        [](const Msg& m) { return m.sender == kChild + 1 && m.cls == 0 && m.code == 144; }));
    Send(3, 192, kChild, "");
    AnswerCopyInfo(1);
    ASSERT_TRUE(inbox_.WaitFor([](const Msg& m) { return m.sender == kChild + 1 && m.cls == 1; }));
    Send(3, 134, 0, "");
    EXPECT_EQ(WaitExit(), 0u);
    EXPECT_FALSE(inbox_.Has(0, 133));
    EXPECT_EQ(Calls().find("InitialiseRecord cut.tif"), std::string::npos);
    const std::string log = Read(FindFile(folder_ + "/Logs", "cut.log"));
    EXPECT_NE(log.find("ImagerMain(): Error whilst preloading image data"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ImagerMain(): Suspended by caller - stop reader thread"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("ImagerMain(): Job Aborted - stop reader thread"), std::string::npos);
}

// The log header names the version of each library the imager needs, as
// the file's version information gives it ("4, 0, 2, 0" is written with
// dots); the libraries without one of their own carry the suite's.
TEST_F(ImagerParent, TheLogHeaderNamesTheVersionOfEachRequiredLibrary) {
    Start(Resident(), "tofile 1\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_NE(log.find("setterdrive.dll Version: 4.0.2.0"), std::string::npos) << log;
    EXPECT_NE(log.find("enginelink.dll Version: 4.0.2.0"), std::string::npos);
    EXPECT_NE(log.find("squeeze2.dll Version: 1.0.0.0"), std::string::npos) << log;
    for (const char* library : {"groundwork.dll", "setterstatus.dll", "pixio1.dll"})
        EXPECT_NE(log.find(std::string(library) + " Version: "), std::string::npos) << library;
}

// The imager's texts come from the language library of the user's language
// beside the program; without one, or when it does not load, from its own
// English table.
struct LanguageCaseT {
    const char* name;
    const char* locale;  // LANG
    const char* library; // "Languages/<file>" put beside the imager, or ""
    bool loads;          // the library is the real one (else a damaged file)
    const char* progress;
    bool failureLogged;
};

class ImagerLanguage : public ImagerParent, public ::testing::WithParamInterface<LanguageCaseT> {
protected:
    void SetUp() override {
        ImagerParent::SetUp();
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* old = std::getenv(v);
            saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
            unsetenv(v);
        }
    }
    void TearDown() override {
        ImagerParent::TearDown();
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(ImagerLanguage, TheProgressTextFollowsTheUsersLanguage) {
    const LanguageCaseT& c = GetParam();
    setenv("LANG", c.locale, 1);
    Start(Resident(), "tofile 1\n");
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 0)));
    // The language is chosen at the first text the imager needs.
    if (*c.library) {
        fs::create_directories(folder_ + "/Languages");
        const std::string file = folder_ + "/Languages/" + c.library;
        if (c.loads)
            fs::copy_file(BinDir() + "/imager_testlanguage.so", file,
                          fs::copy_options::overwrite_existing);
        else
            Write(file, "not a library");
    }
    RunJob("page", TiffLayout{}, 1);
    ASSERT_TRUE(inbox_.WaitFor(Is(0, 133)));
    const auto all = inbox_.All();
    EXPECT_TRUE(std::any_of(
        all.begin(), all.end(),
        [&](const Msg& m) { return m.cls == 0 && m.code == 132 && m.text == c.progress; }))
        << "no progress message with '" << c.progress << "'";
    const std::string log = QuitAndReadLog("imager.log");
    EXPECT_EQ(log.find("GetLanguageResourceHandle(): ERROR: Failed to Load dll: ") !=
                  std::string::npos,
              c.failureLogged)
        << log;
    if (c.failureLogged) {
        EXPECT_NE(log.find("/Languages/German.so: Reason: "), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ImagerLanguage,
    ::testing::Values(LanguageCaseT{"NoLocale", "C", "", false, "Imaging ...", false},
                      LanguageCaseT{"GermanWithItsLibrary", "de_DE.UTF-8", "German.so", true,
                                    "Belichten ...", false},
                      LanguageCaseT{"GermanLibraryDamaged", "de_DE.UTF-8", "German.so", false,
                                    "Imaging ...", true},
                      LanguageCaseT{"GermanLibraryMissing", "de_AT", "", false, "Imaging ...",
                                    true},
                      LanguageCaseT{"EnglishNeedsNoLibrary", "en_GB.UTF-8", "English.so", false,
                                    "Imaging ...", false}),
    [](const ::testing::TestParamInfo<LanguageCaseT>& info) {
        return std::string(info.param.name);
    });
