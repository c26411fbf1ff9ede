// The Editor program as a process: its modes, its single instance and the
// running-console notice.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <thread>

#include "editor_fixture.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "spool/users.h"
#include "spoolcfg/editor_start.h"
#include "spoolcfg/files.h"

namespace {

namespace fs = std::filesystem;

// Runs the built Editor, and in one test the Spreader, as child processes and judges them from
// outside: by exit code, error output, log text and the files left in a temporary home. The
// fixture puts a copy of the Editor below that home; Start launches a program in a separate
// working folder, waits for its end and returns an Outcome. Tests that must act on a living editor
// launch it themselves and wait until its presence name is held before they send requests. Files
// carry over between the runs of one test, so loops restore or delete what the next check relies
// on.
struct Outcome {
    // Stays -1 when the process could not be started, which matches neither 0 nor 1, the codes the
    // tests expect.
    int code = -1;
    std::string errors;
};

class Program : public editor_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        const char* bin = std::getenv("PLATE_BIN_DIR");
        // Checked before the value goes into a std::string, which must not be built from a null
        // pointer. A fatal failure here also keeps the test body from running, so later code may
        // use the variable without asking again.
        ASSERT_NE(bin, nullptr);
        built = std::string(bin) + "/Editor";
        ASSERT_TRUE(fs::exists(built));
        fs::create_directories(home + "/System");
        // Modes that are given no home on the command line, such as -silent and the plain window,
        // are started from this copy in the home's System folder. The program at its build
        // location refuses a plain start, as CommandLineBoxes shows.
        installed = home + "/System/Editor";
        fs::copy_file(built, installed, fs::copy_options::overwrite_existing);
    }

    // Runs the program with its error output in a file; waits at most a
    // minute.
    Outcome Start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {}) {
        // The shell takes the program as $0 and its arguments as "$@"; the quotes keep an argument
        // with a blank, such as a home named "Spool Home", in one piece. Because of exec the
        // program replaces the shell, so the exit code and a terminate concern the program itself.
        // The redirection empties errors.txt at each start, so the text read afterwards belongs to
        // this run alone.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>errors.txt", program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = plat::start_process(argv, {work, environment, true});
        EXPECT_NE(child, nullptr);
        Outcome run;
        if (!child) return run;
        // 1200 looks of 50 ms make the minute; a program that ends early is noticed within about
        // one step.
        for (int i = 0; i < 1200 && child->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A hung program is ended here so that the test can go on; 99 is none of the codes the
        // tests accept, so a timeout does not pass for a normal end.
        if (child->running()) child->terminate(99);
        run.code = static_cast<int>(child->exit_code());
        run.errors = platetest::ReadFile(work + "/errors.txt");
        return run;
    }

    std::string built, installed;
    // Built while the fixture is constructed, before SetUp, from the base class's dir, which
    // exists by then. The folder stands beside dir's folder and not inside it, which keeps
    // errors.txt and editor.log apart from the files below dir.
    std::string work = [this] {
        const std::string w = dir.path() + "-work";
        fs::create_directories(w);
        return w;
    }();
    editor_test::QuietSound quiet;
};

// The usage text and the missing home both end with 0 and only the wrong folder ends with 1, so
// the exit code alone cannot tell the cases apart and each message is checked as well.
TEST_F(Program, CommandLineBoxes) {
    const Outcome usage = Start(built, {"-x"});
    EXPECT_EQ(usage.code, 0);
    EXPECT_NE(usage.errors.find("[Editor] Command line options:"), std::string::npos);

    // A plain file stands where the path needs a folder, so "file/below" neither exists nor can be
    // created.
    platetest::WriteFile(home + "/file", "");
    const Outcome noHome = Start(built, {"-preferences", home + "/file/below"});
    EXPECT_EQ(noHome.code, 0);
    EXPECT_NE(noHome.errors.find("Could not find the specified home directory in the command "
                                 "line:\n\n-preferences " +
                                 home + "/file/below\n\nCannot continue."),
              std::string::npos);

    // Without a blank the home is not a separate argument; the message must show the option word
    // just as it was typed.
    const Outcome glued = Start(built, {"-preferencesX"});
    EXPECT_EQ(glued.code, 0);
    EXPECT_NE(glued.errors.find("Could not find the specified home directory in the command "
                                "line:\n\n-preferencesX\n\nCannot continue."),
              std::string::npos)
        << glued.errors;
    // "X" is what remains of the word after "-preferences". Taken as a relative path it would land
    // in the working folder, hence the look there.
    EXPECT_FALSE(fs::exists(work + "/X")) << "no folder made from the option word";

    const Outcome wrong = Start(built, {});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.errors.find("Application not running in the correct folder; can't continue."),
              std::string::npos);
}

TEST_F(Program, UpdateRewritesAHomeWithABlank) {
    // The blank in the folder name tests that the path given to -update is used whole, both for
    // reading and for writing.
    const std::string spaced = home + "/Spool Home";
    fs::create_directories(spaced);
    for (const char* name : {"Queues.cfg", "Applications.cfg", "SPPrefs.cfg"})
        fs::copy_file(home + "/" + name, spaced + "/" + name);
    platetest::WriteFile(spaced + "/Users.cfg", "alice 03616263\r\n");
    const Outcome run = Start(built, {"-update", spaced});
    EXPECT_EQ(run.code, 0) << run.errors;
    // Two checks belong together: the log-in must still work, so the entry was not dropped, and
    // the old digits must be gone, so it was not merely left as it stood.
    EXPECT_TRUE(spool::CheckLogIn(spaced + "/Users.cfg", "alice", "abc"));
    EXPECT_EQ(platetest::ReadFile(spaced + "/Users.cfg").find("03616263"), std::string::npos);
    EXPECT_TRUE(fs::exists(spaced + "/Queues.old"));
}

// An installer runs the update (and may run the silent check) as a
// background process with no display named at all: both still do their work,
// their boxes going to the error output.
TEST_F(Program, TheBackgroundModesRunWithoutADisplay) {
    // Start's environment list holds NAME=value entries, so the unsetting is left to env -u. These
    // words go before the editor's own arguments; both runs below extend a copy of the list.
    const std::vector<std::string> noDisplay{"-u", "DISPLAY",         "-u",     "WAYLAND_DISPLAY",
                                             "-u", "QT_QPA_PLATFORM", installed};
    platetest::WriteFile(home + "/Users.cfg", "alice 03616263\r\n");
    std::vector<std::string> update = noDisplay;
    update.insert(update.end(), {"-update", home});
    const Outcome updated = Start("/usr/bin/env", update);
    EXPECT_EQ(updated.code, 0) << updated.errors;
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "alice", "abc"));
    EXPECT_EQ(platetest::ReadFile(home + "/Users.cfg").find("03616263"), std::string::npos);
    EXPECT_TRUE(fs::exists(home + "/Queues.old"));

    // The update has already left a Queues.old, so that file could not prove the second run's
    // save. With Queues.cfg deleted, its return can only come from the silent run.
    fs::remove(home + "/Queues.cfg");
    std::vector<std::string> silent = noDisplay;
    silent.push_back("-silent");
    const Outcome saved = Start("/usr/bin/env", silent);
    EXPECT_EQ(saved.code, 0) << saved.errors;
    EXPECT_TRUE(fs::exists(home + "/Queues.cfg")) << saved.errors;
}

// The background runs end on a damaged file without waiting for anyone: the
// load problem goes to the error output and the log, and nothing is saved.
TEST_F(Program, SilentLeavesADamagedQueueFileAlone) {
    Write("Queues.cfg", std::string(editor_test::kQueuesTemplate) + "Broken::x\r\n");
    // One snapshot serves both modes, since neither run may change a file; the second run
    // therefore also starts from the same damaged state.
    const auto before = editor_test::Take(home);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-silent"}, std::vector<std::string>{"-update", home}}) {
        SCOPED_TRACE(args.front());
        // Removed before each run, so that the log line found below cannot stem from the run
        // before.
        fs::remove(work + "/editor.log");
        const Outcome run = Start(installed, args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(editor_test::Take(home), before);
        EXPECT_NE(run.errors.find("[Editor] The file \"" + home +
                                  "/Queues.cfg\" cannot be read "
                                  "whole: line 4: "),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(platetest::ReadFile(work + "/editor.log").find("Queues.cfg line 4: "),
                  std::string::npos);
    }
}

// The programs themselves on damaged files (the whole table of damage runs
// in-process in the data set's tests): "Editor -update" names the file and
// line on its error output, ends with 1 and leaves every file as it was; the
// Spreader reads on to the engine (there is none here, so it ends with 1
// after waiting for it). Keys the editor does not know survive its save, and
// the Spreader reads past them.
TEST_F(Program, DamagedFilesStopTheUpdateNotTheSpreader) {
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::string editorSays;
        std::string spreaderLog;
    } cases[] = {
        {"garbage queue file", "Queues.cfg", "This is not\r\na queue file\r\n",
         "Queues.cfg line 1: the line ends before the hot directory",
         "SPPrefs.cfg line 5: INPUT_QUEUE 0 names no queue of Queues.cfg, which holds 0 queue(s)"},
    };
    // Starts the Spreader on this home with a short wait for the engine and gives its exit code,
    // or -1 if it did not start. The old log is deleted first, so the log checks see only the
    // latest run. It is started directly, without the shell, because only its log and code are
    // examined.
    auto runSpreader = [&] {
        fs::remove(home + "/SPLogfile.log");
        std::vector<std::string> argv{std::string(std::getenv("PLATE_BIN_DIR")) + "/Spreader"};
        auto child = plat::start_process(
            argv, {work, {"PLATE_SPOOL_HOME=" + home, "PLATE_SPREADER_WAIT_MS=20"}, true});
        EXPECT_NE(child, nullptr);
        if (!child) return -1;
        for (int i = 0; i < 1200 && child->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (child->running()) child->terminate(99);
        return static_cast<int>(child->exit_code());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written afresh for each case, so the damage of one row does not reach the
        // next; only then is the row's file overwritten.
        Write("Queues.cfg", editor_test::kQueuesTemplate);
        Write("SPPrefs.cfg", editor_test::kSpreaderTemplate);
        platetest::WriteFile(home + "/" + c.file, c.text);
        const auto before = editor_test::Take(home);
        const Outcome run = Start(built, {"-update", home});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.errors.find(home + "/" + c.editorSays), std::string::npos) << run.errors;
        // An exit code of 1 is not enough: comparing the whole snapshot also catches a run that
        // reports the problem but has already written some other file.
        EXPECT_EQ(editor_test::Take(home), before);
        EXPECT_EQ(runSpreader(), 1);
        const std::string log = platetest::ReadFile(home + "/SPLogfile.log");
        EXPECT_NE(log.find(c.spreaderLog), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
        // This line shows that the Spreader got past its settings and reached the wait for the
        // engine. Exit code 1 by itself could also mean that it stopped at the damaged file.
        EXPECT_NE(log.find("Spooler not responding"), std::string::npos) << log;
    }

    // The last row left a damaged queue file behind, which would stop the update below.
    Write("Queues.cfg", editor_test::kQueuesTemplate);
    Write("Preferences.cfg", spoolcfg::FormatPreferences({}) +
                                 "SPOOLER_WORKFLOW_MANAGEMENT TRUE\r\nNEW_SWITCH  a b c\r\n");
    std::string withKeys = Expected(editor_test::kSpreaderTemplate);
    // "OUTPUT_QUEUE 1" has 14 characters and its line end 2, so an offset of 16 puts the unknown
    // key directly after that line, in the middle of a group and not at the end of the file.
    withKeys.insert(withKeys.find("OUTPUT_QUEUE 1\r\n") + 16, "QUEUE_PRIORITY 3\r\n");
    platetest::WriteFile(home + "/SPPrefs.cfg", withKeys);
    const Outcome run = Start(built, {"-update", home});
    EXPECT_EQ(run.code, 0) << run.errors;
    const std::string kept = Read("Preferences.cfg");
    EXPECT_NE(kept.find("\r\nSPOOLER_WORKFLOW_MANAGEMENT TRUE\r\n"), std::string::npos) << kept;
    // The line ends on both sides make this a match of the whole line, and the two blanks after
    // the key must survive too: an unknown line is kept as text, not formatted anew.
    EXPECT_NE(kept.find("\r\nNEW_SWITCH  a b c\r\n"), std::string::npos) << kept;
    // Byte for byte the same, so the unknown key also keeps its place within its group.
    EXPECT_EQ(Read("SPPrefs.cfg"), withKeys);
    runSpreader();
    const std::string log = platetest::ReadFile(home + "/SPLogfile.log");
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Spooler not responding"), std::string::npos) << log;
}

// Settings behind an INPUT_QUEUE that names no Spreader input queue, and a
// key of a group that stands before its group's INPUT_QUEUE, apply to no
// queue: they are noted in the log and left out, and the background runs
// save and end well.
TEST_F(Program, SettingsOfNoQueueAreLeftOutAndTheRunsSave) {
    const std::string expected = Expected(editor_test::kSpreaderTemplate);
    struct Case {
        const char* what;
        std::string text;
        const char* note; // in the debug log
    } cases[] = {
        {"INPUT_QUEUE of no queue",
         expected + "\r\n# Gone\r\nQUEUE_GROUP 5\r\nINPUT_QUEUE 9\r\n"
                    "TIME_PRIORITY_VALUE 80\r\nOUTPUT_QUEUE 1\r\n",
         "INPUT_QUEUE 9 names no Spreader input queue; its settings are ignored"},
        {"group key before its INPUT_QUEUE",
         expected.substr(0, expected.find("INPUT_QUEUE 0")) + "TIME_PRIORITY_VALUE 80\r\n" +
             expected.substr(expected.find("INPUT_QUEUE 0")),
         "line 5: TIME_PRIORITY_VALUE stands before the INPUT_QUEUE line of its group and "
         "applies to no queue; it is ignored"},
    };
    for (const Case& c : cases) {
        // Two texts in two modes give four runs, each of which must save.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-silent"}, std::vector<std::string>{"-update", home}}) {
            SCOPED_TRACE(std::string(c.what) + " " + args.front());
            // The run before has saved a cleaned file, so the faulty text must be put back each
            // time. Queues.old is deleted for a like reason: its return shows that this run saved.
            Write("SPPrefs.cfg", c.text);
            fs::remove(home + "/Queues.old");
            fs::remove(work + "/editor.log");
            const Outcome run = Start(installed, args);
            EXPECT_EQ(run.code, 0) << run.errors;
            EXPECT_EQ(run.errors.find("nothing saved"), std::string::npos) << run.errors;
            EXPECT_TRUE(fs::exists(home + "/Queues.old"));
            // Both texts are the expected one plus lines that apply to no queue. Equality with it
            // shows that exactly those lines went and that the valid settings around them stayed.
            EXPECT_EQ(Read("SPPrefs.cfg"), expected);
            const std::string log = platetest::ReadFile(work + "/editor.log");
            EXPECT_NE(log.find(c.note), std::string::npos) << log;
        }
    }
}

TEST_F(Program, SilentSaveWithTheConsoleRunningTellsAndWrites) {
    // The test announces the console's class name itself, so no console program has to run. The
    // object is kept in a local variable to the end of the test, past the editor's run.
    auto console = plat::Presence::announce(spoolcfg::kConsoleWindowClass, "console", nullptr);
    ASSERT_NE(console, nullptr);
    const Outcome run = Start(installed, {"-silent"});
    EXPECT_EQ(run.code, 0) << run.errors;
    EXPECT_NE(run.errors.find("You are currently running Ostrel Output Controller."),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home + "/Queues.old"));
}

// A runtime folder that other users may enter holds the names by which the
// editor and the console find each other: every mode that uses them ends
// with 1 after a box and a log line, before any file is touched. The update
// uses none of them and runs.
TEST_F(Program, ARuntimeFolderOpenToOthersStopsTheModesThatUseIt) {
    const std::string runtime = work + "/runtime";
    fs::create_directories(runtime);
    // Set explicitly, because the mode of a newly created folder depends on the umask of whoever
    // runs the tests.
    fs::permissions(runtime, fs::perms(0755));
    const std::vector<std::string> env{"PLATE_RUNTIME_DIR=" + runtime};
    const auto before = editor_test::Take(home);
    // The empty argument list is the normal window mode, traced as "window" because there is no
    // first argument to name it by.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-silent"},
          std::vector<std::string>{"-preferences", home}}) {
        SCOPED_TRACE(args.empty() ? "window" : args.front());
        fs::remove(work + "/editor.log");
        const Outcome run = Start(installed, args, env);
        EXPECT_EQ(run.code, 1) << run.errors;
        // The message must name the folder, the mode found and the mode wanted, so that the reader
        // can mend it from the text alone.
        for (const std::string& part : {"The runtime folder\n\n\"" + runtime + "\"",
                                        std::string("it has mode 0755"), std::string("mode 0700")})
            EXPECT_NE(run.errors.find(part), std::string::npos) << part << "\n" << run.errors;
        EXPECT_NE(platetest::ReadFile(work + "/editor.log").find("InitApp(): The runtime folder"),
                  std::string::npos);
        EXPECT_EQ(editor_test::Take(home), before);
        EXPECT_FALSE(plat::presence_held(spoolcfg::kEditorWindowClass));
    }
    // Same environment, still with the open folder: only the mode differs from the refused runs.
    const Outcome update = Start(built, {"-update", home}, env);
    EXPECT_EQ(update.code, 0) << update.errors;
    EXPECT_EQ(update.errors.find("The runtime folder"), std::string::npos) << update.errors;
    fs::permissions(runtime, fs::perms(0700));
}

TEST_F(Program, SecondStartBringsTheFirstForward) {
    std::vector<std::string> argv{installed};
    // Started without Start, which would wait for its end; this editor has to stay alive while the
    // second one runs.
    auto first = plat::start_process(argv, {work, {}, true});
    ASSERT_NE(first, nullptr);
    // Up to 30 seconds (600 times 50 ms) for the first editor to take its name. A second start
    // before that moment would find no name held and could become the first itself.
    for (int i = 0; i < 600 && !plat::presence_held(spoolcfg::kEditorWindowClass); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(plat::presence_held(spoolcfg::kEditorWindowClass));
    const Outcome second = Start(installed, {});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(first->running());
    // Both editors run in the same working folder, so the second one's line is found in the common
    // log.
    EXPECT_NE(platetest::ReadFile(work + "/editor.log").find("the editor already runs"),
              std::string::npos);
    // The request only asks; the loop below waits for the actual end, and exit code 0 shows an
    // orderly close, not a forced one.
    EXPECT_TRUE(plat::presence_request(spoolcfg::kEditorWindowClass, plat::PresenceRequest::Close));
    for (int i = 0; i < 600 && first->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (first->running()) first->terminate(99);
    EXPECT_EQ(first->exit_code(), 0u);
}

TEST_F(Program, ProfilesNameTheCaptionAndTheProduct) {
    // The profile must lie in the home before the start. Its PRODUCT_NAME then replaces "Editor"
    // in the brackets before each message, and its SYSTEM_NAME replaces the product named in the
    // running-console notice.
    fs::create_directories(home + "/Profile/Editor");
    platetest::WriteFile(home + "/Profile/Editor/EditorProfile.cfg",
                         "PRODUCT_NAME = Queue Setup\r\nSYSTEM_NAME = Corvane Plate Spool\r\n");
    // A viewer profile with an icon that is no picture: told, and the run
    // goes on.
    fs::create_directories(home + "/Profile/Viewer");
    platetest::WriteFile(home + "/Profile/Viewer/Viewer.ico", "no icon here");
    auto console = plat::Presence::announce(spoolcfg::kConsoleWindowClass, "console", nullptr);
    ASSERT_NE(console, nullptr);
    const Outcome run = Start(installed, {"-silent"});
    EXPECT_EQ(run.code, 0) << run.errors;
    EXPECT_NE(run.errors.find("[Queue Setup] You are currently running Corvane Plate Spool."),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("[Queue Setup] Could not get the viewer profile resources.\r\n\r\n"
                              "The customisation module could not load"),
              std::string::npos)
        << run.errors;
    // Proves that the unusable viewer icon was only reported: the save still took place after the
    // message.
    EXPECT_TRUE(fs::exists(home + "/Queues.old"));
}

TEST_F(Program, SplashShowsWhileTheInteractiveEditorLoads) {
    fs::create_directories(home + "/Profile/Editor");
    QImage splash(40, 20, QImage::Format_RGB32);
    splash.fill(Qt::blue);
    ASSERT_TRUE(
        splash.save(QString::fromStdString(home + "/Profile/Editor/EditorSplash.bmp"), "BMP"));
    std::vector<std::string> argv{installed};
    auto editor = plat::start_process(argv, {work, {}, true});
    ASSERT_NE(editor, nullptr);
    for (int i = 0; i < 600 && !plat::presence_held(spoolcfg::kEditorWindowClass); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(plat::presence_request(spoolcfg::kEditorWindowClass, plat::PresenceRequest::Close));
    for (int i = 0; i < 600 && editor->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (editor->running()) editor->terminate(99);
    EXPECT_EQ(editor->exit_code(), 0u);
    // The picture itself is not observed; the log line is the evidence, read after the process has
    // ended.
    EXPECT_NE(platetest::ReadFile(work + "/editor.log").find("splash screen shown"),
              std::string::npos);
}

TEST_F(Program, PreferencesModeAnswersItsDialog) {
    // Only two settings are given, so a file written again by OK differs from this text even
    // though both values stay the same.
    Write("Preferences.cfg", "SPOOLER_FILE_SETTLE_TIME 7\r\nSPOOLER_MAX_LOGSIZE 900\r\n");
    struct Case {
        const char* answer;
        bool rewritten;
    } cases[] = {{"cancel", false}, {"ok", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Taken anew in each round, as the comparison concerns this round's run only. The answer
        // reaches the dialog through the environment the child inherits, and is unset right after
        // the run so that later runs do not get it.
        const auto before = editor_test::Take(home);
        ::setenv("PLATE_EDITOR_ANSWER", c.answer, 1);
        const Outcome run = Start(built, {"-preferences", home});
        ::unsetenv("PLATE_EDITOR_ANSWER");
        EXPECT_EQ(run.code, 0) << run.errors;
        const auto after = editor_test::Take(home);
        if (!c.rewritten) {
            EXPECT_EQ(after, before);
            continue;
        }
        // OK writes the file again with the values it read.
        const std::string prefs = Read("Preferences.cfg");
        EXPECT_NE(prefs, before.at("Preferences.cfg"));
        spoolcfg::SpoolerGlobals globals;
        spoolcfg::ParsePreferences(prefs, globals);
        // The changed text is parsed back: the layout may differ, but the values read at the start
        // must still be there.
        EXPECT_EQ(globals.settleTime, 7);
        EXPECT_EQ(globals.maxLogSize, 900);
    }
}

// The dialog of -preferences goes by the editor's class name: the console's
// Options finds it and brings it forward. Confirmed while the console runs,
// it writes the file and ends without a notice.
TEST_F(Program, PreferencesDialogIsFoundAndSavesWithoutANotice) {
    auto console = plat::Presence::announce(spoolcfg::kConsoleWindowClass, "console", nullptr);
    ASSERT_NE(console, nullptr);
    // The same shell line as in Start, written out here because Start returns only after the
    // program has ended, while this test has to talk to the open dialog.
    std::vector<std::string> argv{"/bin/sh", "-c",           "exec \"$0\" \"$@\" 2>errors.txt",
                                  built,     "-preferences", home};
    auto editor = plat::start_process(argv, {work, {}, true});
    ASSERT_NE(editor, nullptr);
    for (int i = 0; i < 600 && !plat::presence_held(spoolcfg::kEditorWindowClass); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plat::PresenceInfo info;
    ASSERT_TRUE(plat::presence_find(spoolcfg::kEditorWindowClass, info, 10000));
    EXPECT_EQ(info.title, "General Preferences");
    EXPECT_TRUE(plat::presence_request(spoolcfg::kEditorWindowClass, plat::PresenceRequest::Show));
    bool forward = false;
    // The Show request does not tell when the editor has acted on it, so the log is read again for
    // up to 30 seconds until the line appears.
    for (int i = 0; i < 600 && !forward; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        forward = platetest::ReadFile(work + "/editor.log").find("asked to come to the front") !=
                  std::string::npos;
    }
    EXPECT_TRUE(forward);
    EXPECT_TRUE(editor->running()) << "brought forward, not ended";
    EXPECT_TRUE(plat::presence_request(spoolcfg::kEditorWindowClass, plat::PresenceRequest::Close));
    for (int i = 0; i < 600 && editor->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (editor->running()) editor->terminate(99);
    EXPECT_EQ(editor->exit_code(), 0u);
    EXPECT_FALSE(plat::presence_held(spoolcfg::kEditorWindowClass));
    EXPECT_EQ(platetest::ReadFile(work + "/errors.txt").find("You are currently running"),
              std::string::npos)
        << "closed without a save, nothing to tell";

    // Closing the dialog by request must not have saved. The missing file also makes the later
    // check meaningful: if it exists after the second run, that run's OK wrote it.
    ASSERT_FALSE(fs::exists(home + "/Preferences.cfg"));
    ::setenv("PLATE_EDITOR_ANSWER", "ok", 1);
    const Outcome saved = Start(built, {"-preferences", home});
    ::unsetenv("PLATE_EDITOR_ANSWER");
    EXPECT_EQ(saved.code, 0) << saved.errors;
    // The console is still announced at this point, the condition under which a silent save does
    // give the notice; this mode must stay quiet.
    EXPECT_EQ(saved.errors.find("You are currently running"), std::string::npos) << saved.errors;
    EXPECT_TRUE(fs::exists(home + "/Preferences.cfg"));
}

} // namespace
