// previewjob: its arguments and folders in this process, and the program
// itself, copied into a temporary folder (its own "Logs"), run under the
// stand-in spool engine, which starts it, answers its copy-information
// request, sends it commands and records every message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "KxMessageQueue.h"

#include "Job.h"
#include "lowres_fixture.h"
#include "platetest/temp.h"
#include "rasdecode/rasdecode.h"

using namespace lowrestest;

namespace {

// Checks the job at three levels: its functions called in this process, the built program run by
// the test engine, and the program run alone. Job lays out a temporary folder and its Engine
// method forks the engine with a scenario, then sorts the engine's record into a JobRun; Alone
// reuses the folders but starts the program directly. Messages are compared as text in the form
// class;code;id;parameter;text1;text2. PLATE_BIN_DIR must name the folder that holds the built
// programs.
TEST(Arguments, Parse) {
    // The -flx case has two values between the option and the file name, and its -op folder gains
    // a closing "/". A missing log name still gives 0, with a default name and a warning, while a
    // missing file or id gives -1.
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string file, root, log, error, warning;
        bool cip3;
    } cases[] = {
        {{"-fl", "/d/p.tif", "-id", "20", "-pid", "2", "-pr", "j.log"},
         0,
         "/d/p.tif",
         "",
         "j.log",
         "",
         "",
         false},
        {{"-fl", "\"/d/p q.tif\"", "-id", "20", "-pr", "j.log", "-force_idg"},
         0,
         "/d/p q.tif",
         "",
         "j.log",
         "",
         "",
         false},
        {{"-flx", "a", "b", "/d/p.tif", "-id", "20", "-op", "/out", "-pr", "j.log", "-force_CIP3"},
         0,
         "/d/p.tif",
         "/out/",
         "j.log",
         "",
         "",
         true},
        {{"-fl", "/d/p.tif", "-id", "20"},
         0,
         "/d/p.tif",
         "",
         "previewjob.log",
         "",
         "LRG: Missing log filename parameter",
         false},
        // Options are matched exactly.
        {{"-FL", "/d/p.tif", "-id", "20"},
         -1,
         "",
         "",
         "",
         "LRG: Missing filename parameter",
         "",
         false},
        {{"-fl", "/d/p.tif"}, -1, "/d/p.tif", "", "", "LRG: Missing comms id parameter", "", false},
        {{"-fl", "/d/p.tif", "-id"},
         -1,
         "/d/p.tif",
         "",
         "",
         "LRG: Missing comms id parameter",
         "",
         false},
    };
    for (const Case& c : cases) {
        previewjob::Arguments args;
        std::string error, warning;
        EXPECT_EQ(previewjob::ParseArguments(c.args, args, error, warning), c.result) << c.error;
        EXPECT_EQ(error, c.error);
        // After an error the partly filled arguments are not compared, so the file named in those
        // cases is not checked.
        if (c.result != 0) continue;
        EXPECT_EQ(args.file, c.file);
        EXPECT_EQ(args.outputRoot, c.root);
        EXPECT_EQ(args.logName, c.log);
        EXPECT_EQ(warning, c.warning);
        EXPECT_EQ(args.cip3Only, c.cip3);
    }
}

TEST(Folders, OfEachKind) {
    // "bitmaps" is matched in any case and as a bare prefix: /pd/plotdata/bitmaps2 becomes view2
    // and MRInkDucts2. Outside the data root the last folder is replaced, so /in/job7 gives
    // /in/view. The CIP3 folder takes just the last folder name and lies below the data root in
    // each case. The output root moves the view folder alone.
    struct Case {
        const char* file;
        const char* root;
        const char* data;
        const char* view;
        const char* inkDuct;
        const char* cip3;
    } cases[] = {
        {"/pd/plotdata/bitmaps/job7/p1.tif", "", "/pd", "/pd/plotdata/view/job7",
         "/pd/plotdata/MRInkDucts/job7", "/pd/plotdata/CIP3/LowRes/job7"},
        {"/PD/PlotData/Bitmaps/job7/p1.tif", "", "/pd/", "/pd/plotdata/view/job7",
         "/pd/plotdata/MRInkDucts/job7", "/pd/plotdata/CIP3/LowRes/job7"},
        {"/in/job7/p1.tif", "", "/pd", "/in/view", "/in/MRInkDucts",
         "/pd/plotdata/CIP3/LowRes/job7"},
        {"/pd/plotdata/bitmaps2/x.tif", "", "/pd", "/pd/plotdata/view2", "/pd/plotdata/MRInkDucts2",
         "/pd/plotdata/CIP3/LowRes/bitmaps2"},
        {"/pd/plotdata/bitmaps/p.tif", "", "/pd", "/pd/plotdata/view", "/pd/plotdata/MRInkDucts",
         "/pd/plotdata/CIP3/LowRes/bitmaps"},
        {"/jobs/j1/p.tif", "/out/", "/pd", "/out/jobs/j1/view", "/jobs/MRInkDucts",
         "/pd/plotdata/CIP3/LowRes/j1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(previewjob::ViewFolder(c.file, c.root, c.data), c.view) << c.file;
        EXPECT_EQ(previewjob::InkDuctFolder(c.file, c.data), c.inkDuct) << c.file;
        EXPECT_EQ(previewjob::Cip3Folder(c.file, c.data), c.cip3) << c.file;
    }
    // The ending must be exactly ".tif" apart from case, so "a.tiff" gets a second one.
    struct Name {
        const char* name;
        const char* view;
    } names[] = {{"p1.tif", "p1.tif"},
                 {"P1.TIF", "P1.TIF"},
                 {"page.ps", "page.ps.tif"},
                 {"a.tiff", "a.tiff.tif"},
                 {"x", "x.tif"}};
    for (const Name& n : names)
        EXPECT_EQ(previewjob::ViewName(n.name), n.view);
}

TEST(Folders, MakeDirectoryMakesEveryMissingLevel) {
    const std::string top = platetest::MakeTempFolder("makedir");
    previewjob::makeDirectory(top + "/a/b/c");
    EXPECT_TRUE(fs::is_directory(top + "/a/b/c"));
    previewjob::makeDirectory(top + "/a/b/c"); // all there: nothing to do
    EXPECT_TRUE(fs::is_directory(top + "/a/b/c"));
    // A file in the way is already there: only the level below it, which
    // cannot be made, is printed.
    std::ofstream(top + "/x") << "a file in the way";
    // makeDirectory returns nothing, so a failure can be seen only in what it prints.
    testing::internal::CaptureStdout();
    previewjob::makeDirectory(top + "/x/y");
    const std::string printed = testing::internal::GetCapturedStdout();
    // The line break in the searched text ends the path; without it "/x" would also be found
    // inside the expected line for "/x/y".
    EXPECT_EQ(printed.find("creating " + top + "/x\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("creating " + top + "/x/y\n"), std::string::npos) << printed;
}

// With an output root, a view folder that does not fit is refused: the
// root's folder alone, or the root's folder, the file's folder (each with
// its separator) and "view", of 256 characters or more.
TEST(Folders, ViewFolderUnderAnOutputRootHasALimit) {
    // The sum counts both closing separators and the four letters of "view": 10 + 241 + 4 = 255
    // fits, 10 + 242 + 4 = 256 does not. The file's folder counts with its leading "/" too, so the
    // joined path is one character shorter than the sum.
    struct Case {
        std::size_t rootLength;       // with its closing "/"
        std::size_t fileFolderLength; // with its closing "/"
        bool fits;
    } cases[] = {
        {10, 241, true}, {10, 242, false}, {255, 2, false}, {256, 2, false},
        {200, 50, true}, {200, 53, false}, {2, 249, true},  {2, 250, false},
    };
    for (const Case& c : cases) {
        // Two characters go to the separators, so length 10 has eight letters and length 2 is just
        // "//".
        const std::string root = "/" + std::string(c.rootLength - 2, 'r') + "/";
        const std::string file = "/" + std::string(c.fileFolderLength - 2, 'f') + "/p.tif";
        const std::string folder = previewjob::ViewFolder(file, root, "/pd");
        SCOPED_TRACE(std::to_string(c.rootLength) + " + " + std::to_string(c.fileFolderLength));
        if (c.fits)
            EXPECT_EQ(folder, root + std::string(c.fileFolderLength - 2, 'f') + "/view");
        else
            EXPECT_EQ(folder, "");
    }
}

TEST(CopyInfo, Answer) {
    // The answer is the second number less one: "2;3" gives "2". Zero copies are not refused and
    // give "-1", while "2;" fails because nothing follows the separator.
    struct Case {
        const char* text2;
        bool ok;
        const char* answer;
    } cases[] = {{"2;3", true, "2"}, {"1;1", true, "0"}, {"0;0", true, "-1"}, {"x", false, ""},
                 {"2", false, ""},   {"", false, ""},    {"2;", false, ""}};
    for (const Case& c : cases) {
        std::string answer;
        EXPECT_EQ(previewjob::CopyInfoAnswer(c.text2, answer), c.ok) << c.text2;
        if (c.ok) {
            EXPECT_EQ(answer, c.answer) << c.text2;
        }
    }
}

// ---- the program under the stand-in engine ------------------------------------------

struct JobRun {
    std::vector<std::string> messages; // from the child, in order
    std::vector<std::string> sent;     // to the child
    // Keeps this value when the record has no exit line, which tells a child that was never seen
    // to end from one that returned a status.
    int childExit = -1000;
    // -1 means the engine was still running when the wait ran out; 1000 means that a signal ended
    // it.
    int engineExit = -1;
    // The record is kept whole, so that a failed check can print everything the engine saw.
    std::string record, log, out;

    // Progress is sent by the clock, so the number of such reports depends on the machine.
    // Dropping them leaves a sequence that can be compared exactly.
    std::vector<std::string> withoutProgress() const {
        std::vector<std::string> out;
        for (const std::string& m : messages)
            if (m.rfind("0;1;", 0) != 0) out.push_back(m);
        return out;
    }
    // The last message beside progress reports: the reporter stops after the
    // finished message, so one of its reports may still follow that.
    std::string lastBesideProgress() const {
        const std::vector<std::string> rest = withoutProgress();
        return rest.empty() ? std::string() : rest.back();
    }
    // Looks at the start of a message, so "1;" finds any class 1 error and a matching piece of a
    // later text does not count.
    bool has(const std::string& prefix) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }
};

// Gives each test its own data root, home folder, runtime folder and copy of the program. The
// program keeps its logs beside itself, so the copy also keeps the logs of different tests apart.
class Job : public ::testing::Test {
protected:
    void SetUp() override {
        root = platetest::MakeTempFolder("previewjob");
        data = root + "/D";
        bitmaps = data + "/plotdata/bitmaps";
        fs::create_directories(root + "/prog");
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/rt");
        fs::permissions(root + "/rt", fs::perms::owner_all);
        fs::copy_file(std::string(std::getenv("PLATE_BIN_DIR")) + "/previewjob",
                      root + "/prog/previewjob");
        // An empty configuration leaves the program on its default settings until a test writes
        // its own.
        Config("");
    }
    void Config(const std::string& text) { Write(root + "/home/plotter.cfg", text); }

    // Runs the engine with `scenario` (whose "child" line names the copied
    // program as PROG) and reads what it recorded. A file-size limit (bytes,
    // 0 for none) holds for the engine and the program it starts: a write
    // past it fails as on a full disk.
    JobRun Engine(std::string scenario, rlim_t fileSizeLimit = 0) {
        for (std::size_t at; (at = scenario.find("PROG")) != std::string::npos;)
            scenario.replace(at, 4, root + "/prog/previewjob");
        Write(root + "/scenario", scenario);
        // The engine appends to its record.
        fs::remove(root + "/record");
        const std::string engine = std::string(std::getenv("PLATE_BIN_DIR")) + "/Engine";
        const pid_t pid = fork();
        // The environment is set after the fork, so the test process keeps its own. The child
        // leaves with _exit, which neither runs the test framework's exit handlers nor writes out
        // its buffered output a second time.
        if (pid == 0) {
            // The statuses 126, 125 and 127 show in engineExit whether the folder change, the size
            // limit or the exec failed.
            if (chdir(root.c_str()) != 0) _exit(126);
            setenv("PLATE_RUNTIME_DIR", (root + "/rt").c_str(), 1);
            setenv("PLATE_SIM_ENGINE_SCRIPT", (root + "/scenario").c_str(), 1);
            setenv("PLATE_SIM_ENGINE_RECORD", (root + "/record").c_str(), 1);
            setenv("PLATE_SIM_ENGINE_EXPECT_MS", "60000", 1);
            setenv("PLOTDATADIR", data.c_str(), 1);
            setenv("PLOTHOME", (root + "/home").c_str(), 1);
            // The program started by the engine inherits this file as its output, so JobRun::out
            // holds its lines too. Truncating it keeps one run's lines out of the next.
            const int out = open((root + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            if (fileSizeLimit) {
                // By default this signal ends the process. Ignoring it makes the write fail with
                // an error instead, and both the ignored signal and the limit outlive fork and
                // exec.
                signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit { fileSizeLimit, fileSizeLimit };
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
            }
            execl(engine.c_str(), engine.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        JobRun run;
        int status = 0;
        // Bounded: the engine's own waits end well within this.
        for (int i = 0; i < 1800; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // 1000 lies outside the exit statuses 0 to 255, so it cannot be mistaken for one.
                run.engineExit = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Ends and reaps an engine that never finished, so it does not run on beside later tests;
        // engineExit stays -1 and shows the failure.
        if (run.engineExit < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        run.record = Read(root + "/record");
        run.out = Read(root + "/console");
        std::istringstream in(run.record);
        std::string line;
        while (std::getline(in, line)) {
            // A message line is a kind, a time in milliseconds and the text, such as "msg 120
            // 0;2;20;0;LRG: Finished LRG file: ;/x". The time is read and dropped.
            std::istringstream l(line);
            std::string kind;
            long ms = 0;
            l >> kind;
            if (kind == "msg" || kind == "sent") {
                l >> ms;
                // Removes the one space after the time, so that getline returns the message
                // exactly, with any spaces of its own.
                l.get();
                std::string text;
                std::getline(l, text);
                (kind == "msg" ? run.messages : run.sent).push_back(text);
            } else if (kind == "exit") {
                l >> run.childExit;
            }
        }
        return run;
    }
    std::string Log(const std::string& name = "job42.log") {
        return Read(root + "/prog/Logs/" + name);
    }

    // The temporary folder, the data root passed as PLOTDATADIR, and the folder below it whose
    // files get their copies in the data tree.
    std::string root, data, bitmaps;
};

TEST_F(Job, MakesTheViewAndInkDuctCopiesAndReportsEachStep) {
    Config("MR_ID_RES 10.16\n");
    const std::string file = bitmaps + "/job7/p1.tif";
    ASSERT_TRUE(WritePage(file, {2400, 240, 1, 2400}));
    const JobRun run = Engine("child PROG -fl " + file + " -id 20 -pid 2 -pr job42.log\nwait\n");
    ASSERT_EQ(run.engineExit, 0) << run.record;
    EXPECT_EQ(run.childExit, 0);
    const std::string inkDuct = data + "/plotdata/MRInkDucts/job7/p1.tif";
    // The program's own reports carry id 20, and the copy request and its answer carry 21. The
    // engine tells "2;3", hence the answer "2". The 0;133 report names the ink-duct copy, not the
    // view copy, and 0;2 comes last from main.
    const std::vector<std::string> expected{"0;0;20;100;LRG: Starting: ;" + file,
                                            "0;131;20;100;LRG: Starting - ;" + file,
                                            "0;144;21;0;;",
                                            "0;145;21;0;2;",
                                            "0;133;20;0;LRG: Finishing - ;" + inkDuct,
                                            "0;2;20;0;LRG: Finished LRG file: ;" + file};
    EXPECT_EQ(run.withoutProgress(), expected) << run.record;
    // Progress comes only after the copy information: the reporter is
    // stopped after the process's finished report, so one last progress
    // report may still follow it.
    const auto first = std::find(run.messages.begin(), run.messages.end(), "0;145;21;0;2;");
    for (auto it = run.messages.begin(); it != run.messages.end(); ++it)
        if (it->rfind("0;1;", 0) == 0) {
            EXPECT_TRUE(it > first) << *it;
            EXPECT_NE(it->find(";LRG: progress - ;"), std::string::npos) << *it;
        }
    // 2400 pixels at 2400 dpi are one inch: 72 pixels at the default view resolution, and 10.16,
    // cut to 10, for the ink-duct copy.
    EXPECT_EQ(ReadSize(data + "/plotdata/view/job7/p1.tif").width, 72u);
    EXPECT_EQ(ReadSize(inkDuct).width, 10u);
    EXPECT_FALSE(Exists(data + "/plotdata/view/job7/p1.tmptif"));
    const std::string log = Log();
    EXPECT_NE(log.find("LRG: Finished LRG file: " + inkDuct + "\r\n"), std::string::npos) << log;
    // The configuration names no version, so the log shows the default from Settings.
    EXPECT_NE(log.find("Vandrel Release Version Unknown"), std::string::npos);
}

TEST_F(Job, CopyPaths) {
    // With -force_CIP3 and CIP3RES 0 the view copy is made instead, still without asking for
    // copies. The view copy of page.ps adds ".tif" while the ink-duct copy replaces the ending.
    // VIEWRES 0 makes no view folder at all, yet the job reports its finish as usual.
    struct Case {
        const char* config;
        std::string file;                // below root
        std::string extra;               // more arguments
        bool askCopies;                  // a 0/144 is sent
        std::vector<std::string> made;   // below root
        std::vector<std::string> absent; // below root
    } cases[] = {
        {"", "/in/job7/p1.tif", "", true, {"/in/view/p1.tif"}, {"/D/plotdata/view"}},
        {"CIP3RES 20\n",
         "/D/plotdata/bitmaps/job7/p1.tif",
         "-force_CIP3",
         false,
         {"/D/plotdata/CIP3/LowRes/job7/p1.tif"},
         {"/D/plotdata/view", "/D/plotdata/MRInkDucts"}},
        {"CIP3RES 0\n",
         "/D/plotdata/bitmaps/job7/p1.tif",
         "-force_CIP3",
         false,
         {"/D/plotdata/view/job7/p1.tif"},
         {"/D/plotdata/CIP3"}},
        {"MR_ID_RES 36\n",
         "/D/plotdata/bitmaps/job7/page.ps",
         "",
         true,
         {"/D/plotdata/view/job7/page.ps.tif", "/D/plotdata/MRInkDucts/job7/page.tif"},
         {}},
        {"", "/D/plotdata/bitmaps2/x.tif", "", true, {"/D/plotdata/view2/x.tif"}, {}},
        {"", "/jobs/j1/p.tif", "-op OUT", true, {"/out/ROOT/jobs/j1/view/p.tif"}, {"/jobs/view"}},
        {"VIEWRES 0\n", "/D/plotdata/bitmaps/p.tif", "", true, {}, {"/D/plotdata/view"}},
    };
    for (Case c : cases) {
        // Sources and results of the case before are removed, since a leftover copy would satisfy
        // the "made" checks and break the "absent" ones.
        fs::remove_all(root + "/D");
        fs::remove_all(root + "/in");
        fs::remove_all(root + "/out");
        fs::remove_all(root + "/jobs");
        Config(c.config);
        ASSERT_TRUE(WritePage(root + c.file));
        std::string extra = c.extra;
        // The temporary folder is known only at run time, so the table holds a word that is
        // exchanged here.
        if (extra == "-op OUT") extra = "-op " + root + "/out";
        // The output root takes the file's whole folder below it, the temporary folder included.
        // The leading "/" is dropped because the expected path already has one before ROOT.
        const std::string rootBelow = root.substr(1);
        const JobRun run = Engine("child PROG -fl " + root + c.file + " -id 20 -pid 2 -pr j.log " +
                                  extra + "\nwait\n");
        ASSERT_EQ(run.childExit, 0) << run.record;
        // The request is checked in both directions: a CIP3 run must not ask, and the other runs
        // must.
        EXPECT_EQ(run.has("0;144;21;0;;"), c.askCopies) << c.file << "\n" << run.record;
        EXPECT_TRUE(run.has("0;133;20;0;LRG: Finishing - ;")) << run.record;
        EXPECT_EQ(run.lastBesideProgress(), "0;2;20;0;LRG: Finished LRG file: ;" + root + c.file);
        for (std::string m : c.made) {
            if (m.find("ROOT") != std::string::npos) m.replace(m.find("ROOT"), 4, rootBelow);
            EXPECT_GT(ReadSize(root + m).width, 0u) << m << "\n" << run.record;
        }
        for (const std::string& a : c.absent)
            EXPECT_FALSE(Exists(root + a)) << a;
    }
}

// Both low-res programs write one ink-duct tree: an existing one in the
// other program's spelling is used, and no second one is made.
TEST_F(Job, InkDuctCopiesGoToTheTreeThatExists) {
    Config("MR_ID_RES 36\n");
    // The folder differs from the usual name only in its first two letters, so the last check
    // needs a file system that tells case apart.
    fs::create_directories(data + "/plotdata/mrInkDucts");
    const std::string file = bitmaps + "/job7/p1.tif";
    ASSERT_TRUE(WritePage(file));
    const JobRun run = Engine("child PROG -fl " + file + " -id 20 -pid 2 -pr j.log\nwait\n");
    ASSERT_EQ(run.childExit, 0) << run.record;
    // 12 pixels at 36 dpi show that the copy was really made in the existing tree.
    EXPECT_EQ(ReadSize(data + "/plotdata/mrInkDucts/job7/p1.tif").width, 12u);
    EXPECT_FALSE(Exists(data + "/plotdata/MRInkDucts"));
}

// GENERATE_INK_DUCT_DATA alone decides whether a 1-bit file's ink-duct data
// is written; -force_idg is accepted and changes nothing. Nothing but the
// job's own lines reaches the console.
TEST_F(Job, InkDuctDataFollowsThePlotterConfigAlone) {
    struct Case {
        const char* config;
        const char* extra;
        bool idg;
    } cases[] = {
        {"", "", false},
        {"", " -force_idg", false},
        {"GENERATE_INK_DUCT_DATA 0\n", " -force_idg", false},
        {"GENERATE_INK_DUCT_DATA 1\n", "", true},
        {"GENERATE_INK_DUCT_DATA 1\n", " -force_idg", true},
    };
    const std::string file = bitmaps + "/job7/p1.tif";
    // The data file repeats the source's path from "plotdata" on below InkDucts/Input and adds
    // ".idg" to the full name.
    const std::string idg = data + "/plotdata/InkDucts/Input/plotdata/bitmaps/job7/p1.tif.idg";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.extra);
        // Removes the data file of the case before, which would otherwise make a case that expects
        // none fail.
        fs::remove_all(data);
        Config(c.config);
        ASSERT_TRUE(WritePage(file, {240, 120, 1, 720}));
        const JobRun run =
            Engine("child PROG -fl " + file + " -id 20 -pid 2 -pr j.log" + c.extra + "\nwait\n");
        ASSERT_EQ(run.childExit, 0) << run.record;
        EXPECT_EQ(Exists(idg), c.idg);
        if (c.idg) {
            const std::string bytes = Read(idg);
            // Stops the test before the bytes below are read from a file that is missing or too
            // short.
            ASSERT_GE(bytes.size(), 9u);
            EXPECT_EQ(bytes.substr(0, 4), std::string("\x97\x19\x12\x08", 4)); // magic
            EXPECT_EQ(bytes[4], '\0');                                         // sums follow
            // For this page of 240 by 120 pixels that is 9 + 480 + 4 + 960 = 1453 bytes, with four
            // bytes for each row and each column.
            EXPECT_EQ(bytes.size(), 9u + 4 * 120 + 4 + 4 * 240);
        }
        // The listener prints the copy information it got.
        EXPECT_NE(run.out.find("Dummy: Got - 0;144;2;0;;2;3\ntype = 0, code = 144\n"),
                  std::string::npos)
            << run.out;
    }
}

// A file ending in .TKT goes through the same exchange of reports, but no image is generated. The
// finishing report therefore names the source file itself.
TEST_F(Job, TicketMakesNoCopyAndNamesTheFile) {
    const std::string file = bitmaps + "/job7/order.TKT";
    Write(file, "ticket");
    const JobRun run = Engine("child PROG -fl " + file + " -id 20 -pid 2 -pr j.log\nwait\n");
    const std::vector<std::string> expected{"0;0;20;100;LRG: Starting: ;" + file,
                                            "0;131;20;100;LRG: Starting - ;" + file,
                                            "0;144;21;0;;",
                                            "0;145;21;0;2;",
                                            "0;133;20;0;LRG: Finishing - ;" + file,
                                            "0;2;20;0;LRG: Finished LRG file: ;" + file};
    // Compares the full list, progress included: the reporter starts with the first image, so a
    // ticket must produce no progress report.
    EXPECT_EQ(run.messages, expected) << run.record;
    EXPECT_FALSE(Exists(data + "/plotdata/view"));
    EXPECT_FALSE(Exists(data + "/plotdata/MRInkDucts"));
}

TEST_F(Job, KeptCopiesAreReplacedUnlessNewer) {
    // The age is subtracted from the source's time: 60 makes the copy a minute older and -60 a
    // minute newer. Equal times count as out of date, so the copy is made again.
    struct Case {
        double copyAge; // seconds before the source's time
        bool replaced;
    } cases[] = {{60, true}, {0, true}, {-60, false}};
    const std::string file = bitmaps + "/job7/p1.tif";
    const std::string copy = data + "/plotdata/MRInkDucts/job7/p1.tif";
    for (const Case& c : cases) {
        // VIEWRES 0 leaves the ink-duct copy as the only one the job could make.
        Config("MR_ID_RES 36\nVIEWRES 0\n");
        ASSERT_TRUE(WritePage(file));
        Write(copy, "old copy");
        // Ten minutes back, so that even the copy dated a minute after its source is not dated in
        // the future.
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(600);
        fs::last_write_time(file, when);
        fs::last_write_time(copy, when - std::chrono::duration_cast<fs::file_time_type::duration>(
                                             std::chrono::duration<double>(c.copyAge)));
        // No answer to the copy-information request: the job goes on after
        // the (shortened) wait.
        const JobRun run =
            Engine("answers none\nchild PROG -fl " + file + " -id 20 -pid 2 -pr j.log\nwait\n");
        EXPECT_FALSE(run.has("0;145;")) << run.record;
        // The finishing report names the copy whether it was made now or kept.
        EXPECT_TRUE(run.has("0;133;20;0;LRG: Finishing - ;" + copy)) << run.record;
        // The old text is no image, so finding it unchanged proves that the file was left alone.
        EXPECT_EQ(Read(copy) != "old copy", c.replaced) << c.copyAge;
        if (c.replaced) {
            EXPECT_EQ(ReadSize(copy).width, 12u);
        }
        EXPECT_FALSE(Exists(data + "/plotdata/MRInkDucts/job7/p1.tmptif"));
    }
}

TEST_F(Job, AbortDuringGenerationEndsTheJobWithoutCompletion) {
    const std::string file = bitmaps + "/job7/big.tif";
    // Large in pixels, small on disk: the abort, sent as soon as the copy
    // information is answered, reaches the job before its last row, however
    // fast the machine (a progress report, a second into the run, may not).
    ASSERT_TRUE(WritePage(file, {60000, 60000, 1, 2400, COMPRESSION_CCITTFAX4, 256}));
    // The scenario waits for the program's copy answer before it sends the abort, so the command
    // arrives after the listener has started and the job is under way.
    const JobRun run = Engine("child PROG -fl " + file +
                              " -id 20 -pid 2 -pr j.log\nexpect 0;145\nabort 0\nwait\n");
    ASSERT_EQ(run.engineExit, 0) << run.record;
    EXPECT_EQ(run.childExit, 0);
    // Exactly one, because the listener returns after the first abort command.
    EXPECT_EQ(
        std::count(run.messages.begin(), run.messages.end(), "0;3;20;0;LRG: Aborted by user;"), 1);
    // An aborted run sends neither the finishing report of a copy nor an error, since JobLowResGen
    // keeps quiet about a run the user ended.
    EXPECT_FALSE(run.has("0;133;")) << run.record;
    EXPECT_FALSE(run.has("1;")) << run.record;
    // The closing report still comes: main sends it whenever RunJob returns true, and an abort
    // does not change that.
    EXPECT_EQ(run.lastBesideProgress(), "0;2;20;0;LRG: Finished LRG file: ;" + file);
    EXPECT_FALSE(Exists(data + "/plotdata/view/job7/big.tif"));
}

TEST_F(Job, CopyInformationWithoutNumbersIsLoggedNotAnswered) {
    const std::string file = bitmaps + "/p.tif";
    ASSERT_TRUE(WritePage(file));
    // The engine's own answer is switched off and the scenario tells "x" in its place, which
    // CopyInfoAnswer refuses. The 0;134 message after it shows that the listener goes on reading,
    // and that a code it does not act on is still printed.
    const JobRun run = Engine("answers none\nchild PROG -fl " + file +
                              " -id 20 -pid 2 -pr j.log\nexpect 0;144\ntell 0;144;2;0;;x\n"
                              "tell 0;134;2;0;;\nwait\n");
    EXPECT_FALSE(run.has("0;145;")) << run.record;
    // The job goes on to its copy although it never got usable numbers.
    EXPECT_TRUE(run.has("0;133;")) << run.record;
    EXPECT_NE(Log("j.log").find("LRG: Copy information without copy numbers: x"),
              std::string::npos);
    // Every message is printed as it came and as it was read.
    EXPECT_NE(run.out.find("Dummy: Got - 0;134;2;0;;\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("type = 0, code = 134\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("type = 0, code = 144\n"), std::string::npos) << run.out;
}

TEST_F(Job, AViewFolderTooLongForTheOutputRootFailsTheJob) {
    const std::string file = bitmaps + "/job7/p1.tif";
    ASSERT_TRUE(WritePage(file));
    // The 250 letters, the temporary folder and the separators together pass 255 characters, so
    // ViewFolder returns an empty string.
    const std::string outRoot = root + "/" + std::string(250, 'o');
    const JobRun run =
        Engine("child PROG -fl " + file + " -op " + outRoot + " -id 20 -pid 2 -pr j.log\nwait\n");
    ASSERT_EQ(run.engineExit, 0) << run.record;
    EXPECT_EQ(run.childExit, 0);
    // The failure is reported as an error naming the source file, while the process still ends
    // with 0 and sends its closing report.
    EXPECT_TRUE(run.has("1;1001;20;2;PreviewJob returned error.;" + file)) << run.record;
    EXPECT_FALSE(run.has("0;133;")) << run.record;
    EXPECT_EQ(run.lastBesideProgress(), "0;2;20;0;LRG: Finished LRG file: ;" + file);
    EXPECT_NE(Log("j.log").find("PreviewJob returned error."), std::string::npos);
    // The length is checked before any folder is made, so not even the root appears.
    EXPECT_FALSE(fs::exists(outRoot));
}

// A log fault while the queue is full: the report waits for room as long as
// that takes (no bounded wait drops it), and reaches the engine once there
// is room.
TEST(LogFaults, AFullQueueHoldsTheReportUntilThereIsRoom) {
    const std::string runtime = platetest::MakeTempFolder("previewjob_rt");
    fs::permissions(runtime, fs::perms::owner_all);
    // The queue is opened in this process, so the variable is set here and removed again at the
    // end for the tests that follow.
    setenv("PLATE_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(VdOpenComms(30), 0);
    // Sets by hand what main sets from the arguments. Without a parent id and an open queue
    // SendReport would only print.
    previewjob::ownId = 30;
    previewjob::parentId = 30; // its own id: the test reads what is sent
    previewjob::queueOpen = true;
    int sent = 0;
    // A wait of 0 makes the send fail at once when there is no room, which ends the loop. The
    // count is a guard against a pool that never fills.
    while (sent < 1000 && VdSendMessage("0;0;30;0;fill;", 0, 30) == 0)
        ++sent;
    ASSERT_LT(sent, 1000) << "the pool never filled";
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    // ReportLogFault waits without limit for room, so it needs its own thread; the promise is kept
    // only once the call has returned.
    std::thread reporter([&] {
        previewjob::ReportLogFault("LRG: logMessage: Disk Full");
        done.set_value();
    });
    // While the pool stays full the report keeps waiting.
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(5)), std::future_status::timeout);
    char buffer[256];
    ASSERT_EQ(VdReceiveMessage(buffer, sizeof buffer, 0), 0); // room for one
    // Returns only after the report has found the room made by the receive above.
    reporter.join();
    bool reported = false;
    // Reads past the filling messages still queued ahead of the report; an empty buffer marks the
    // end.
    while (VdReceiveMessage(buffer, sizeof buffer, 0) == 0 && buffer[0]) {
        const std::string message = buffer;
        // The fourth field is the saved system error, whose value is not fixed here, so the text
        // after it is looked for separately.
        if (message.rfind("1;0;30;", 0) == 0 &&
            message.find(";LRG: logMessage: Disk Full;") != std::string::npos)
            reported = true;
    }
    EXPECT_TRUE(reported);
    // Cleared before the queue closes, so that a later report in this process is printed and not
    // sent.
    previewjob::queueOpen = false;
    VdCloseComms();
    unsetenv("PLATE_RUNTIME_DIR");
}

// The job's log on a full disk: every line that cannot be written reaches the
// engine as an error (class 1, code 0, the queue's saved system error), and
// the job still makes its copy and ends as usual.
TEST_F(Job, LogFaultsReachTheEngine) {
    // In the first case the log already has the size of the limit, so each append fails. In the
    // second it is a link to /dev/full, where opening works and writing reports a full disk.
    struct Case {
        const char* what;
        rlim_t limit; // a file-size limit at the log's size; 0: the log is a full device
    } cases[] = {{"file-size limit", 65536}, {"full device", 0}};
    const std::string file = bitmaps + "/job7/p1.tif";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the second case this removes the link itself, not the device it points to.
        fs::remove_all(root + "/prog/Logs");
        fs::remove_all(data);
        fs::create_directories(root + "/prog/Logs");
        const std::string log = root + "/prog/Logs/job42.log";
        // The limit holds for each file separately, so the page copy, the record and the console
        // output must stay below 65536 bytes for the rest of the run to work.
        if (c.limit)
            Write(log, std::string(c.limit, 'x'));
        else
            fs::create_symlink("/dev/full", log);
        ASSERT_TRUE(WritePage(file));
        const JobRun run =
            Engine("child PROG -fl " + file + " -id 20 -pid 2 -pr job42.log\nwait\n", c.limit);
        ASSERT_EQ(run.engineExit, 0) << run.record;
        EXPECT_EQ(run.childExit, 0);
        // The number of log lines is not fixed, so one fault is enough, but each one found must
        // carry the full-disk text.
        std::size_t faults = 0;
        for (const std::string& m : run.messages)
            if (m.rfind("1;0;20;", 0) == 0) {
                ++faults;
                EXPECT_NE(m.find(";LRG: logMessage: Disk Full;"), std::string::npos) << m;
            }
        EXPECT_GE(faults, 1u) << run.record;
        EXPECT_EQ(run.lastBesideProgress(), "0;2;20;0;LRG: Finished LRG file: ;" + file);
        EXPECT_GT(ReadSize(data + "/plotdata/view/job7/p1.tif").width, 0u);
        if (c.limit) {
            // The log has neither grown nor been cut by the failed writes.
            EXPECT_EQ(fs::file_size(log), c.limit);
        }
    }
}

// ---- the program on its own ----------------------------------------------------------

struct Direct {
    // -1 means still running when the wait ended, and -2 that a signal ended the program.
    int status = -1;
    std::string out;
};

// Runs the copied program without an engine, for cases that need no parent: argument errors,
// console reports and log contents.
class Alone : public Job {
protected:
    Direct Run(const std::vector<std::string>& args, bool dataDir = true) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("PLATE_RUNTIME_DIR", (root + "/rt").c_str(), 1);
            if (dataDir)
                setenv("PLOTDATADIR", data.c_str(), 1);
            else
                unsetenv("PLOTDATADIR");
            setenv("PLOTHOME", (root + "/home").c_str(), 1);
            const int out = open((root + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // execv takes pointers to non-const characters but does not change them. They point
            // into args, which lives until the exec replaces the process.
            std::vector<char*> argv{const_cast<char*>("previewjob")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv((root + "/prog/previewjob").c_str(), argv.data());
            _exit(127);
        }
        Direct run;
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Kept different from -1, so that the branch below does not send a signal to a
                // process number that has already been reaped.
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (run.status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        run.out = Read(root + "/console");
        return run;
    }
};

TEST_F(Alone, ArgumentErrorsEndWithMinusOne) {
    struct Case {
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {
        {{}, "LRG: No Executable Filename"},
        {{"-fl", "/x/p.tif", "-pid", "2"}, "LRG: Missing comms id parameter"},
        {{"-id", "20"}, "LRG: Missing filename parameter"},
    };
    for (const Case& c : cases) {
        const Direct run = Run(c.args);
        // main returns -1, of which the system keeps the low eight bits: 255.
        EXPECT_EQ(run.status, 255) << c.printed;
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
    }
}

// Without -pid the parent id is 0, so SendReport prints each report and stops before the queue.
// Without -pr the log gets its default name.
TEST_F(Alone, WithoutParentReportsGoToTheConsoleOnly) {
    const std::string file = bitmaps + "/p.tif";
    ASSERT_TRUE(WritePage(file));
    const Direct run = Run({"-fl", file, "-id", "20"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("LRG: Missing log filename parameter"), std::string::npos);
    // The report text ends in "- " and PrintReport puts " - " before the second text, hence the
    // doubled dash.
    EXPECT_NE(run.out.find("LRG: Finishing -  - " + data + "/plotdata/view/p.tif"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(Exists(root + "/prog/Logs/previewjob.log"));
    EXPECT_EQ(ReadSize(data + "/plotdata/view/p.tif").width, 24u);
}

// A grey raster page (read through the raster decoder module) of 240 x 240
// at 720 dpi.
void WriteRasterPage(const std::string& path) {
    using namespace rasdecode;
    // Starts with a header of zeros, so fields not set below are 0; the pixels are appended behind
    // it.
    std::vector<uint8_t> file(kHeaderSize, 0);
    // Copies the four bytes in the machine's own order and works at any offset, aligned or not.
    const auto put = [&](uint32_t at, uint32_t value) { std::memcpy(&file[at], &value, 4); };
    std::memcpy(file.data(), kMagic, 4);
    put(kFieldVersion, 1);
    put(kFieldWidth, 240);
    put(kFieldHeight, 240);
    put(kFieldColourType, 2);
    put(kFieldBits, 8);
    put(kFieldPlanes, 1);
    put(kFieldXResolution, 720);
    put(kFieldYResolution, 720);
    std::strcpy(reinterpret_cast<char*>(&file[kFieldColourSpace]), "DeviceGray");
    // One byte per pixel, row by row: 255 on the diagonal and 0 elsewhere, 57600 bytes in all.
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 240; ++x)
            file.push_back(static_cast<uint8_t>(x == y ? 255 : 0));
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

// The per-job process reads with the image library's own search, which
// takes raster pages too.
TEST_F(Alone, ARasterPageGetsItsViewCopy) {
    const std::string file = bitmaps + "/r.ras";
    WriteRasterPage(file);
    const Direct run = Run({"-fl", file, "-id", "20", "-pr", "r.log"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The name does not end in ".tif", so the view copy is r.ras.tif; 240 pixels at 720 dpi become
    // 24 at 72.
    EXPECT_NE(run.out.find("LRG: Finishing -  - " + data + "/plotdata/view/r.ras.tif"),
              std::string::npos)
        << run.out << Log("r.log");
    EXPECT_EQ(ReadSize(data + "/plotdata/view/r.ras.tif").width, 24u);
}

// The engine's own lines say why the copy failed, in the job's log.
TEST_F(Alone, AFailedCopyLogsTheEngineCause) {
    const std::string file = bitmaps + "/p.tif";
    // The name passes as an image but the content does not, so the failure comes from opening the
    // source.
    Write(file, "this is not an image at all");
    const Direct run = Run({"-fl", file, "-id", "20", "-pr", "bad.log"});
    const std::string log = Log("bad.log");
    // Both lines must be there: the check that failed, and the message that the start failed.
    for (const char* line :
         {"LRSstart() - aok = ( (LRSband *)NULL != bandP)=FALSE", ": LRSstart failed\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log << run.out;
}

TEST_F(Alone, MissingDataFolderEndsTheJobAtOnce) {
    const std::string file = bitmaps + "/p.tif";
    ASSERT_TRUE(WritePage(file));
    // The data variable is left out on purpose. RunJob then returns false, so main skips the
    // closing report but still ends with status 0.
    const Direct run = Run({"-fl", file, "-id", "20", "-pr", "j.log"}, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("[PreviewJob] PLOTDATADIR environment variable missing"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("LRG: PLOTDATADIR environment variable missing."), std::string::npos);
    EXPECT_EQ(run.out.find("LRG: Finished LRG file"), std::string::npos);
}

} // namespace
