// Thumbnail files and separations, display settings, the caption, the
// done-folder search and the start-up decisions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KxDBWIN.h"
#include "KxMonitor.h"
#include "app_fixture.h"
#include "sgui/ConsoleLog.h"
#include "debug_capture.h"
#include "platetest/in_order.h"
#include "plugincomms/SpoolHome.h"
#include "sguiapp/Helpers.h"
#include "sguiapp/StartUp.h"
#include "platform/presence.h"
#include "platform/sync.h"

using apptest::EntryLine;
using namespace sguiapp;
using V = std::vector<std::string>;

namespace {

// The letter before the extension is taken whatever its case and whatever folder comes first, so
// "job_c.tif" gives 'C'. A letter that is no separation, a name that does not fit the mask and an
// empty mask all fall back to 'K', so 'K' alone does not prove that a separation was recognised.
TEST(Thumbnails, SeparationLetter) {
    struct Case {
        std::string name, mask;
        char letter;
    } cases[] = {
        {"job_c.tif", "0>_1.tif", 'C'}, {"/a/b/job_M.tif", "0>_1.tif", 'M'},
        {"job_x.tif", "0>_1.tif", 'K'}, {"job_c.tif", "", 'K'},
        {"other", "0>_1.tif", 'K'},
    };
    for (const auto& k : cases)
        EXPECT_EQ(SeparationLetter(k.name, k.mask), k.letter) << k.name << " " << k.mask;
}

// The search goes down through subfolders and also accepts the job's name with ".tif" added. No
// match and a missing folder both give an empty string, so a caller cannot tell the two apart.
TEST(Thumbnails, FoundInSubfolderOrWithTifAdded) {
    apptest::Console c({EntryLine(7, 0, "job7.pdf", 0), EntryLine(8, 0, "job8.pdf", 0),
                        EntryLine(9, 0, "job9.pdf", 0)});
    const std::string dir = c.c_home() + "/thumbs";
    consoletest::WriteFile(dir + "/deep/er/job7.pdf", "x");
    consoletest::WriteFile(dir + "/job8.pdf.tif", "x");
    EXPECT_EQ(FindThumbnailFile(dir, *c.book.FindJobRecord(7)), dir + "/deep/er/job7.pdf");
    EXPECT_EQ(FindThumbnailFile(dir, *c.book.FindJobRecord(8)), dir + "/job8.pdf.tif");
    EXPECT_EQ(FindThumbnailFile(dir, *c.book.FindJobRecord(9)), "");
    EXPECT_EQ(FindThumbnailFile(dir + "/none", *c.book.FindJobRecord(7)), "");

    // A job of a single file goes by its own name, not by the image the
    // engine named for it.
    sgui::QEntry& named = *c.book.FindJobRecord(9);
    named.image_path = "low/job9_lowres.tif";
    consoletest::WriteFile(dir + "/low/job9_lowres.tif", "x");
    EXPECT_EQ(FindThumbnailFile(dir, named), "");
    consoletest::WriteFile(dir + "/late/job9.pdf", "x");
    EXPECT_EQ(FindThumbnailFile(dir, named), dir + "/late/job9.pdf");
}

TEST(DisplaySettings, DefaultsAndRoundTrip) {
    // The defaults show only while nothing has been stored, so this load has to come before the
    // save further down.
    DisplaySettings d = LoadDisplaySettings();
    EXPECT_FALSE(d.have_placement);
    EXPECT_EQ(d.header_mode, 1);
    EXPECT_EQ(d.job_mode, 0);
    // The default window is centred on the given screen: 986 wide leaves (1600 - 986) / 2 = 307 on
    // the left, and half the height of 1000 leaves (1000 - 500) / 2 = 250 above.
    Rect r = DefaultWindowRect({0, 0, 1600, 1000});
    EXPECT_EQ(r.width(), 986);
    EXPECT_EQ(r.left, 307);
    EXPECT_EQ(r.top, 250);
    EXPECT_EQ(r.height(), 500);
    int h = 0, j = 0;
    // False means that queue 3 has no options of its own. The header mode is still filled in from
    // the general settings passed as the last argument, which is why h changes from 0 to 1.
    EXPECT_FALSE(LoadQueueDisplayOptions(3, h, j, d));
    EXPECT_EQ(h, 1);

    d.show_job_ids = true;
    d.widths[2] = 150;
    d.window = {10, 20, 1010, 620};
    SaveDisplaySettings(d);
    // These are the reverse of the general modes 1 and 0, so the reload below cannot pass by
    // falling back to the defaults.
    SaveQueueDisplayOptions(3, 0, 1);
    DisplaySettings e = LoadDisplaySettings();
    // The test sets only the window rectangle. The flag comes back true by itself once a placement
    // has been saved.
    EXPECT_TRUE(e.have_placement);
    EXPECT_TRUE(e.show_job_ids);
    EXPECT_EQ(e.widths[2], 150);
    EXPECT_EQ(e.window.right, 1010);
    EXPECT_TRUE(LoadQueueDisplayOptions(3, h, j, e));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(j, 1);
}

// A stored width is taken as it is, 0 and wide ones included; only a value
// that would become a negative width keeps the default.
TEST(DisplaySettings, StoredColumnWidths) {
    // The limit is the largest signed 32-bit number. 2147483647 is kept, while 2147483648 would
    // turn negative as an int and so gives the default of 110.
    struct Case {
        uint32_t stored;
        int width;
    } cases[] = {
        {0, 0},
        {1, 1},
        {9999, 9999},
        {10000, 10000},
        {2147483647u, 2147483647},
        {2147483648u, 110},
        {4294967295u, 110},
    };
    for (const auto& k : cases) {
        // The value is written straight to the store because the int widths in the settings could
        // not carry the two largest cases. The stored names count columns from 1, the array from
        // 0.
        plugincomms::SetMachineDword(kDisplaySettingsKey, "Column 1 Width", k.stored);
        EXPECT_EQ(LoadDisplaySettings().widths[0], k.width) << k.stored;
    }
}

// The user part is removed only when a blank stands before the bracket and a caption is left in
// front of it. "Console[x]" and "[x]" therefore stay whole, and the form removed is the one
// AppendUserToCaption makes.
TEST(Caption, UserInAndOut) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Console [alice]", "Console"},
        {"Console[x]", "Console[x]"},
        {"Console", "Console"},
        {"[x]", "[x]"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(RemoveUserFromCaption(k.in), k.out) << k.in;
    EXPECT_EQ(AppendUserToCaption("Console", "bob"), "Console [bob]");
}

// The done folders are set relative to the spool home, while the files looked up have full paths,
// so the lookup has to join the two before it compares.
TEST(DoneFolders, FilterAndQueueOfFile) {
    apptest::Console c;
    c.book.targets[0].done_dir = "done/proof";
    c.book.targets[1].done_dir = "done/plate";
    const std::string d = c.c_home() + "/done/plate";
    for (const char* n : {"xABCx.tif", "abc.tif", "other.tif", "sub/zabc.tif"})
        consoletest::WriteFile(d + "/" + n, "x");
    V found;
    // The filter matches anywhere in the name and ignores case, so "abc" finds xABCx.tif too.
    // Without the subfolder flag sub/zabc.tif is left out, which makes the count 2.
    EXPECT_EQ(FindDoneFiles(d, false, "abc", found), 2);
    EXPECT_EQ(found, (V{d + "/abc.tif", d + "/xABCx.tif"}));
    found.clear();
    EXPECT_EQ(FindDoneFiles(d, true, "", found), 4);
    // A folder that does not exist gives -1, which keeps it apart from an existing folder with no
    // matching file.
    EXPECT_EQ(FindDoneFiles(d + "/missing", true, "", found), -1);
    EXPECT_EQ(FindQueueOfDoneFile(c.book, d + "/abc.tif"), 1);
    EXPECT_EQ(FindQueueOfDoneFile(c.book, d + "/sub/zabc.tif"), 1);
    // A file outside the done folders gives queue 0, the same number as a real hit in the first
    // queue, so the result alone does not show that a queue was found.
    EXPECT_EQ(FindQueueOfDoneFile(c.book, "/elsewhere/abc.tif"), 0);
}

// Each folder searched is named in the debug log, a subfolder with its path
// below the done folder.
TEST(DoneFolders, EachSearchIsLogged) {
    apptest::Console c;
    const std::string d = c.c_home() + "/done/plate";
    consoletest::WriteFile(d + "/abc.tif", "x");
    consoletest::WriteFile(d + "/sub/zabc.tif", "x");
    V found;
    std::string log;
    {
        consoletest::DebugCapture debug;
        EXPECT_EQ(FindDoneFiles(d, true, "", found), 2);
        // The text is copied out while the capture still exists, because the capture ends with
        // this block.
        log = debug.Text();
    }
    // The order matters: the done folder is announced before its subfolder, and the subfolder
    // before the file found in it. The file is logged by its bare name, without its folder.
    EXPECT_TRUE(platetest::InOrder(
        log, {"Searching in " + d + "\n", "DONE DIR searching : " + d + "\n",
              "Searching in " + d + ", ext = sub/\n", "DONE DIR searching : " + d + "/sub\n",
              "NOTIFY found file : zabc.tif\n"}));
}

// The lock flag is passed in and changed by the call, so each step depends on the ones before it.
// "exit" counts only while locked and leaves the lock on, and a second "enable" does nothing.
TEST(DoneFolders, FilterCommands) {
    bool locked = false;
    EXPECT_EQ(ApplyFilterCommand("exit", locked), FilterCommand::None);
    EXPECT_EQ(ApplyFilterCommand("enable", locked), FilterCommand::Locked);
    EXPECT_TRUE(locked);
    EXPECT_EQ(ApplyFilterCommand("enable", locked), FilterCommand::None);
    EXPECT_EQ(ApplyFilterCommand("exit", locked), FilterCommand::Exit);
    EXPECT_EQ(ApplyFilterCommand("disable", locked), FilterCommand::Unlocked);
    EXPECT_FALSE(locked);
}

// With -debug the console's own trace lines reach its debug log file.
TEST(StartUp, TracesReachTheDebugLog) {
    const std::string dir = ::testing::TempDir() + "/sgui_traces";
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/controller.log";
    // A log left by an earlier run could already hold the expected line and let the test pass
    // wrongly.
    std::filesystem::remove(log);
    const char* const saved = kxsup::g_MonitorFileName;
    const uint32_t level = kxsup::KxDBGetLevel();
    // The global keeps only a pointer into this string's buffer, so the string must stay alive and
    // unchanged until the saved pointer is put back.
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    sguiapp::SendTracesToTheDebugLog();
    sgui::DebugLog("Fell out of bottom of message loop. Calling CloseDown()\n");
    // Callbacks, level and file name belong to the whole process. They are reset here, before the
    // checks, so that a failing check cannot leave them changed for later tests.
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    kxsup::KxDBSetLevel(level);
    kxsup::pClose();
    kxsup::g_MonitorFileName = saved;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Fell out of bottom of message loop. Calling CloseDown()"),
              std::string::npos)
        << text.str();
}

// Options are looked for as substrings. With none given the engine is started, "-ns" turns that
// off, and "-hidden" also turns prompts off. Text that is refused leaves the settings at their
// defaults.
TEST(StartUp, CommandLine) {
    struct Case {
        std::string text;
        bool ok;
        bool resume, start, hidden, no_prompt;
    } cases[] = {
        {"", true, false, true, false, false},
        {"-resume -ns", true, true, false, false, false},
        {"x-resumeY", true, true, true, false, false}, // found as a substring
        {"-hidden", true, false, true, true, true},
        {"-bogus", false, false, true, false, false},
        // Only blanks or tabs are not an empty command line: the usage text.
        {" ", false, false, true, false, false},
        {" \t ", false, false, true, false, false},
    };
    for (const auto& k : cases) {
        StartSettings s;
        EXPECT_EQ(ParseCommandLine(k.text, s), k.ok) << k.text;
        EXPECT_EQ(s.resume, k.resume) << k.text;
        EXPECT_EQ(s.start_engine, k.start) << k.text;
        EXPECT_EQ(s.hidden, k.hidden) << k.text;
        EXPECT_EQ(s.no_prompt, k.no_prompt) << k.text;
    }
    // A backward search that starts at position 0 can match only there, so this checks that the
    // text begins with these lines.
    EXPECT_EQ(UsageText().rfind(
                  "Command line options:\r\n-resume\t:\tResume the engine immediately\r\n", 0),
              0u);
    EXPECT_NE(UsageText().find("\r\n-hidden :\tHide the GUI\r\n"), std::string::npos);
    StartSettings s;
    // no_prompt is left unset here, yet "-noprompt" is expected: hiding the console is enough to
    // pass it on to the engine.
    s.resume = s.debug = s.hidden = true;
    EXPECT_EQ(EngineArguments("/s/Engine.exe", s),
              (V{"/s/Engine.exe", "-resume", "-debug", "-noprompt"}));
}

// The start-failure box shows the command line with the path of the engine
// beside the console in double quotes, and the one in the home's System
// folder as it stands.
TEST(StartUp, EngineCommandLineQuotesOnlyTheFirstChoice) {
    struct Case {
        V argv;
        std::string line;
    } cases[] = {
        {{"/c dir/Engine.exe", "-resume", "-debug"}, "\"/c dir/Engine.exe\" -resume -debug"},
        {{"/c dir/Engine.exe"}, "\"/c dir/Engine.exe\""},
        {{"/home/System/Engine.exe", "-telvar", "-noprompt"},
         "/home/System/Engine.exe -telvar -noprompt"},
        {{"/home/System/Engine.exe"}, "/home/System/Engine.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EngineCommandLine("/c dir", c.argv), c.line) << c.line;
}

TEST(StartUp, AnyLeftoverEngineIsEndedAndRefusedOnlyWhenItStays) {
    int ended = 0;
    auto probe = [&](bool found, std::string program, bool ends) {
        LeftoverProbe p;
        p.find = [=](int& pid, std::string& prog) {
            pid = 42;
            prog = program;
            return found;
        };
        p.end = [&, ends](int) {
            ++ended;
            return ends;
        };
        return p;
    };
    const struct {
        bool found;
        const char* program;
        bool ends;
        LeftoverResult result;
    } cases[] = {
        {false, "", true, LeftoverResult::None},
        {true, "/usr/bin/other", true, LeftoverResult::Ended},
        {true, "/home/s/System/Engine", true, LeftoverResult::Ended},
        {true, "/home/s/System/Engine", false, LeftoverResult::Refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckLeftoverEngine(probe(c.found, c.program, c.ends)), c.result) << c.program;
    // Three cases report an engine, and each is ended once, whatever its program path. When none
    // is found, the end function is not called.
    EXPECT_EQ(ended, 3);
}

// An engine that holds its name but does not answer (here a stopped one)
// is found by the socket it serves the name on, and ended.
TEST(StartUp, ALeftoverEngineThatDoesNotAnswerIsEnded) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array. The variable
    // naming the folder is set before the fork so that both processes share it.
    char dir[] = "/tmp/sgui-leftover-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("PLATE_RUNTIME_DIR", dir, 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes the name, reports 'y' or 'n' through the pipe and then stops itself, so it
    // still holds the name but cannot answer. It leaves by _exit so that it does not run the test
    // program's own exit handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = plat::Presence::announce(kEnginePresenceName, "Engine", nullptr);
        const char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // This waits until the child has tried to take the name. The parent closed its own write end
    // first, so if the child dies early the read returns 0 and fails the test instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    int status = 0;
    // WUNTRACED makes the call return when the child stops, not only when it ends, so the checks
    // below start with an engine that is certain to be stopped.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(plat::presence_holder(kEnginePresenceName), child);
    EXPECT_EQ(CheckLeftoverEngine(SystemLeftoverProbe(5000)), LeftoverResult::Ended);
    // SIGKILL ends even a stopped process, whereas SIGTERM would stay pending until it was
    // continued. The child keeps its process number until this call collects it, so the check
    // above had to report Ended without waiting for that number to vanish.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // With the holder gone, nothing is left over.
    EXPECT_EQ(CheckLeftoverEngine(SystemLeftoverProbe(100)), LeftoverResult::None);
    ::unsetenv("PLATE_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
}

// Both ";" and "," separate addresses, blanks around them are trimmed and empty pieces are
// dropped. A list such as ";;" still gives a complete message, only without recipients.
TEST(LogMail, AddressesSplitAndTrimmed) {
    struct Case {
        std::string addresses;
        V expected;
    } cases[] = {
        {"a@b", {"a@b"}},
        {"a@b;  c@d", {"a@b", "c@d"}},
        {" a@b , c@d ;", {"a@b", "c@d"}},
        {";;", {}},
        {"", {}},
    };
    for (const auto& k : cases) {
        const plat::MailMessage m = LogMailMessage("/x/logs/Engine_MON.log", k.addresses);
        V got;
        for (const auto& r : m.recipients)
            got.push_back(r.address);
        EXPECT_EQ(got, k.expected) << k.addresses;
        EXPECT_EQ(m.subject, "Ostrel Logfile");
        // The checks below index the first attachment, so the test has to stop here if there is
        // none.
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].path, "/x/logs/Engine_MON.log");
        EXPECT_EQ(m.attachments[0].name, "Engine_MON.log");
    }
}

// The log reaches the mail program's outbox; without a program or an
// address nothing is sent.
TEST(LogMail, SentThroughTheMailProgram) {
    const std::string dir = platetest::MakeTempFolder("logmail");
    const std::string outbox = dir + "/outbox";
    std::filesystem::create_directories(outbox);
    const std::string log = dir + "/Engine_MON.log";
    consoletest::WriteFile(log, "engine line one\r\n");
    const char* bin = std::getenv("PLATE_BIN_DIR");
    const std::string settings = dir + "/mail.ini";
    ::setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
    ::setenv("SENDMAIL_OUTBOX", outbox.c_str(), 1);

    // A settings file without a Program entry counts as having no mail program, even though the
    // address is valid.
    consoletest::WriteFile(settings, "[MAIL]\r\n");
    EXPECT_EQ(MailLogFile(log, "ops@example.org"), plat::MailResult::not_available);

    consoletest::WriteFile(settings,
                           "[MAIL]\r\nProgram=" + std::string(bin ? bin : ".") + "/sendmail\r\n");
    {
        // The list " ; " holds no address once trimmed. The user is told so in a message box,
        // which is caught here so that its text can be checked.
        consoletest::BoxCatcher boxes;
        EXPECT_EQ(MailLogFile(log, " ; "), plat::MailResult::bad_message);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"No mail recipients found."});
    }
    // Neither failed call may leave a message behind. This also makes sure that the msg-1.eml read
    // below comes from the call that succeeds.
    EXPECT_FALSE(std::filesystem::exists(outbox + "/msg-1.eml"));

    // One message goes to both recipients, so both addresses are looked for in the same file.
    ASSERT_EQ(MailLogFile(log, "ops@example.org; boss@example.org"), plat::MailResult::sent);
    const std::string mail = consoletest::ReadFile(outbox + "/msg-1.eml");
    EXPECT_NE(mail.find("Subject: Ostrel Logfile"), std::string::npos);
    EXPECT_NE(mail.find("ops@example.org"), std::string::npos);
    EXPECT_NE(mail.find("boss@example.org"), std::string::npos);
    EXPECT_NE(mail.find("Engine_MON.log"), std::string::npos);
    ::unsetenv("PLATE_MAIL_SETTINGS");
    ::unsetenv("SENDMAIL_OUTBOX");
}

// The editor the console started is ended at close-down; one that has
// already ended is only forgotten.
TEST(StartUp, KillEditorEndsOnlyARunningStartedEditor) {
    std::shared_ptr<plat::ProcessHandle> none;
    EXPECT_FALSE(KillEditor(none, 50));

    auto ended = plat::start_process({"/bin/true"}, {});
    ASSERT_TRUE(ended);
    // The process must have ended before the call, otherwise KillEditor could still find it
    // running and return true.
    plat::wait(*ended, 10000);
    EXPECT_FALSE(KillEditor(ended, 50));
    EXPECT_EQ(ended, nullptr);

    auto running = plat::start_process({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(running);
    // KillEditor clears the pointer it is given, so a second owner is needed to ask for the state
    // and exit code afterwards.
    auto kept = running;
    EXPECT_TRUE(KillEditor(running, 50));
    EXPECT_EQ(running, nullptr);
    EXPECT_FALSE(kept->running());
    EXPECT_EQ(kept->exit_code(), 0u);

    // It is terminated at once, not waited for first: an editor that would
    // end by itself a little later with its own code still ends with 0.
    auto later = plat::start_process({"/bin/sh", "-c", "sleep 3; exit 3"}, {});
    ASSERT_TRUE(later);
    kept = later;
    // The limit of 20000 is far longer than the editor's three seconds. If KillEditor waited
    // before terminating, the process would end by itself with code 3 and the check for 0 would
    // fail.
    EXPECT_TRUE(KillEditor(later, 20000));
    EXPECT_FALSE(kept->running());
    EXPECT_EQ(kept->exit_code(), 0u);
}

TEST(DragScroll, StepsByTheMouseHeight) {
    using S = DragScroll;
    // With a height of 400 the top zones end at 5 and 30 and the bottom ones begin at 400 - 30 =
    // 370 and 400 - 5 = 395. So 4 pages up, 5 to 29 step a line up, 30 to 369 do nothing, 370
    // steps a line down and 395 pages down. Positions outside the window count as the nearest
    // edge.
    struct Case {
        int y;
        bool left_down;
        S scroll;
        bool cancel;
    } cases[] = {
        {-20, true, S::PageUp, false},   {0, true, S::PageUp, false},
        {4, true, S::PageUp, false},     {5, true, S::LineUp, false},
        {29, true, S::LineUp, false},    {30, true, S::None, false},
        {200, true, S::None, false},     {369, true, S::None, false},
        {370, true, S::LineDown, false}, {371, true, S::LineDown, false},
        {395, true, S::PageDown, false}, {450, true, S::PageDown, false},
        {200, false, S::None, false},    {10, false, S::LineUp, true},
        {450, false, S::PageDown, true}, {380, false, S::LineDown, false},
    };
    for (const auto& k : cases) {
        // The scroll step is worked out from the position even with the button up. Cancel is
        // reported separately, so a caller has to look at both.
        const DragStep step = DragScrollStep(k.y, 400, k.left_down);
        EXPECT_EQ(step.scroll, k.scroll) << k.y << " " << k.left_down;
        EXPECT_EQ(step.cancel, k.cancel) << k.y << " " << k.left_down;
    }
}

// An empty first text is replaced by the built-in name, and the second is added after " : " only
// when it is not empty. The third has no effect on the caption, as the "Hub" case shows.
TEST(StartUp, ProfileCaption) {
    struct Case {
        ProfileTexts texts;
        std::string caption;
    } cases[] = {
        {{}, "Ostrel Output Controller"},
        {{"Plate Hub", "", "Hub"}, "Plate Hub"},
        {{"Plate Hub", "Night Shift", ""}, "Plate Hub : Night Shift"},
        {{"", "Night Shift", ""}, "Ostrel Output Controller : Night Shift"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ProfileCaption(k.texts), k.caption);
}

} // namespace
