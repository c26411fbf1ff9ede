/*
 * Checks the shortcut rules at two levels. The LinkmakerRules tests call the functions directly
 * and compare exact texts. The LinkmakerProgram tests start the built program as a child process,
 * read its message boxes from standard error through a pipe and look at the exit status and the
 * files it leaves in a temporary folder. The program is looked for in the folder named by
 * PLATE_BIN_DIR. Some tests skip themselves when a desktop tool or root rights are missing.
 */
#include "linkmaker/linkmaker.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pathname/PathName.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;
using namespace linkmaker;

namespace {

// Without the variable the result is empty, and the program is then looked for directly under the
// root folder.
std::string BinDir() {
    const char* dir = std::getenv("PLATE_BIN_DIR");
    return dir ? dir : "";
}

struct Outcome {
    // Stays -1 when no pipe could be made; Collect also gives -1 for a child ended by a signal.
    int exit = -1;
    std::string output; // standard error: the boxes as "[linkmaker] text"
};

// What a started child wrote to the pipe's read end until it ended, and
// how it ended.
Outcome Collect(pid_t pid, int readEnd) {
    // The pipe is drained before waiting: a child that writes more than the pipe holds would
    // block, and waiting first would then never end. The read loop ends only when no process holds
    // the write end, so callers close their own copy before calling.
    Outcome out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(readEnd, buffer, sizeof buffer)) > 0)
        out.output.append(buffer, std::size_t(n));
    close(readEnd);
    int status = 0;
    waitpid(pid, &status, 0);
    out.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Runs the program with args; with asUser, as that user and group (no
// supplementary groups). Exit 127 means the program could not be started.
Outcome RunLinkmaker(const std::vector<std::string>& args, int asUser = -1) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const std::string program = BinDir() + "/linkmaker";
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard error goes into the pipe, because the boxes are written there. Input and
        // output go to the null device.
        dup2(fds[1], 2);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        close(fds[0]);
        close(fds[1]);
        // With this platform name main creates no QApplication, so a box becomes text and no
        // window waits for a click.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (asUser >= 0) {
            // Groups are dropped first and the user last: once the process has given up the
            // superuser's identity it may no longer change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(gid_t(asUser)) != 0 ||
                setuid(uid_t(asUser)) != 0)
                _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // The parent's copy of the write end must go, or Collect would never see the end of the
    // output.
    close(fds[1]);
    return Collect(pid, fds[0]);
}

// Runs a tool of the machine; its exit status and output.
Outcome RunTool(const std::vector<std::string>& args, const std::string& folder = "") {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams share one pipe, so a tool's complaints are caught wherever it prints them.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // The folder is changed in the child only, so the test process keeps its own. Status 126
        // tells this failure from 127, which the tests read as a tool that is not installed.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    return Collect(pid, fds[0]);
}

bool WaitForFile(const std::string& path) {
    // 600 tries of 50 milliseconds wait about 30 seconds at most. The wait is needed because a
    // launcher may end before the program it started has written its file.
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string Boxed(const std::string& text) {
    return "[linkmaker] " + text + "\n";
}

// --- rules --------------------------------------------------------------------

TEST(LinkmakerRules, DesktopEntryPath) {
    // The ending is replaced in any case, but only at the very end of the path; other paths come
    // back as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/App.lnk", "/d/App.desktop"},     {"/d/App.LNK", "/d/App.desktop"},
        {"/d/App.desktop", "/d/App.desktop"}, {"/d/App", "/d/App"},
        {"/d/my.lnk.txt", "/d/my.lnk.txt"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DesktopEntryPath(in), out) << in;
}

TEST(LinkmakerRules, ValuesAndExecQuoting) {
    const std::pair<const char*, const char*> values[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"back\\slash", "back\\\\slash"},
        {"\tx\r", "\\tx\\r"},
        {" lead", "\\slead"},
    };
    for (const auto& [in, out] : values)
        EXPECT_EQ(EscapeValue(in), out) << in;

    struct ExecCase {
        const char* program;
        std::vector<std::string> args;
        const char* exec;
    };
    // The expected texts carry both layers. For a"b the quoting gives "a\"b" and the escaping then
    // "a\\"b"; for c\d one backslash becomes two and then four. A percent sign alone asks for no
    // quotes, so 50% is only doubled.
    const ExecCase cases[] = {
        {"/usr/bin/app", {}, "/usr/bin/app"},
        {"/d/my dir/rec", {"-x", "50%", "-y"}, "\"/d/my dir/rec\" -x 50%% -y"},
        {"/a", {""}, "/a \"\""},
        {"/a", {"$HOME", "a\"b", "c\\d"}, "/a \"\\\\$HOME\" \"a\\\\\"b\" \"c\\\\\\\\d\""},
        {"/a", {"x;y", "~", "*.txt"}, "/a \"x;y\" \"~\" \"*.txt\""},
        {"/a", {"line\nbreak"}, "/a \"line\\nbreak\""},
    };
    for (const ExecCase& c : cases)
        EXPECT_EQ(ExecValue(c.program, c.args), c.exec) << c.exec;
}

LinkRequest Parse(const std::vector<std::string>& args, ParsedLine* parsed = nullptr) {
    // Goes the way of the real program: a program name in front, the words joined into one line as
    // main does, then CPathName with the same flags as Run. The whole outcome is copied to the
    // caller's variable, so nothing from an earlier call stays in it.
    std::vector<std::string> all{"/bin/linkmaker"};
    all.insert(all.end(), args.begin(), args.end());
    CPathName line(CPathName::JoinCommandLine(all), false, true);
    ParsedLine p = ParseCommandLine(line);
    if (parsed) *parsed = p;
    return p.request;
}

TEST(LinkmakerRules, Switches) {
    ParsedLine p;
    // Both window switches are given on purpose: -min wins and -max is ignored.
    Parse({"-linkpath", "/l.lnk", "-objpath", "/o", "-iconindex", "3", "-min", "-max"}, &p);
    EXPECT_TRUE(p.missing.empty());
    EXPECT_EQ(p.request.iconIndex, 0); // looked for only with an icon file
    EXPECT_TRUE(p.request.minimised);
    EXPECT_FALSE(p.request.maximised);
    // Mixed case shows that switch names match in any case.
    Parse(
        {"-LINKPATH", "/l.lnk", "-ObjPath", "/o", "-iconfile", "/i.png", "-iconindex", "3", "-max"},
        &p);
    EXPECT_EQ(p.request.iconIndex, 3);
    EXPECT_TRUE(p.request.maximised);
    EXPECT_EQ(p.request.objPath, "/o");

    const std::pair<std::vector<std::string>, const char*> missing[] = {
        {{"-objpath", "/o"}, "-linkpath"},
        {{"-linkpath", "/l"}, "-objpath"},
    };
    for (const auto& [args, name] : missing) {
        Parse(args, &p);
        EXPECT_EQ(p.missing, name);
    }
    // A switch given with an empty value is there: its value is empty.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-linkpath", "", "-objpath", "/o"},
          std::vector<std::string>{"-linkpath", "/l", "-objpath"}}) {
        // In the second line -objpath is the last word, with nothing after it at all.
        Parse(args, &p);
        EXPECT_EQ(p.missing, "");
    }
    Parse({"/?"}, &p);
    EXPECT_TRUE(p.usage);
    // The needed -objpath is absent here, yet usage is reported, because it is looked for first.
    Parse({"-linkpath", "/l", "-?"}, &p);
    EXPECT_TRUE(p.usage);
}

TEST(LinkmakerRules, DesktopEntryKeys) {
    // The description holds a line break followed by what looks like a key, which must stay inside
    // Comment. The empty -workpath counts as not given, so Path falls back to the program's
    // folder, "/d/my dir".
    LinkRequest r = Parse({"-linkpath", "/d/new/App.lnk", "-linkdesc", "My app\nExec=x", "-objpath",
                           "/d/my dir/rec", "-objargs", "-x 50% -y", "-workpath", "", "-iconindex",
                           "3", "-min", "-max"});
    EXPECT_EQ(DesktopEntry(r), "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=App\n"
                               "Comment=My app\\nExec=x\n"
                               "Exec=\"/d/my dir/rec\" -x 50%% -y\n"
                               "Path=/d/my dir\n");
    // The given working folder is used although the program path names none, and without a
    // description there is no Comment line.
    r = Parse({"-linkpath", "/d/App.lnk", "-objpath", "rec", "-workpath", "/w", "-iconfile",
               "/icons/app.png"});
    EXPECT_EQ(DesktopEntry(r), "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=App\n"
                               "Exec=rec\n"
                               "Path=/w\n"
                               "Icon=/icons/app.png\n");
    // A program without a folder names no folder to start in.
    r = Parse({"-linkpath", "/d/App.lnk", "-objpath", "rec"});
    EXPECT_EQ(WorkingFolder(r), "");
    EXPECT_EQ(DesktopEntry(r).find("Path="), std::string::npos);
    // The root needs its own case: cutting before the only slash would leave an empty folder.
    r = Parse({"-linkpath", "/d/App.lnk", "-objpath", "/rec"});
    EXPECT_EQ(WorkingFolder(r), "/");
}

// --- the program ------------------------------------------------------------------

class LinkmakerProgram : public ::testing::Test {
protected:
    // Each test gets a new fixture object and so a folder of its own, which lets a test check that
    // nothing was written.
    platetest::TempDir dir{"linkmaker"};
};

TEST_F(LinkmakerProgram, UsageAndMissingSwitches) {
    const std::string usageHead = "[linkmaker] Usage:\n\n   linkmaker -linkpath linkpath -linkdesc "
                                  "linkdesc -objpath objpath [ -objargs objargs ]\n";
    for (const char* ask : {"-?", "/?"}) {
        const Outcome o = RunLinkmaker({ask});
        // An exit status keeps only the low 8 bits, so the code -1 arrives as 255.
        EXPECT_EQ(o.exit, 255) << ask;
        EXPECT_EQ(o.output.rfind(usageHead, 0), 0u) << o.output;
        EXPECT_NE(o.output.find("   -max                            Maximise the application "
                                "window upon launch.\n"),
                  std::string::npos);
    }
    const Outcome o = RunLinkmaker({"-linkpath", dir.file("App.lnk"), "-linkdesc", "d"});
    EXPECT_EQ(o.exit, 2);
    // A search from the back limited to offset 0 is a test for a prefix: the box naming the switch
    // must come first and the usage right after it.
    EXPECT_EQ(
        o.output.rfind(Boxed("Missing -objpath argument. See usage for details.") + usageHead, 0),
        0u)
        << o.output;
    EXPECT_TRUE(dir.entries().empty());

    // An empty shortcut path names no file: the save fails.
    const Outcome empty = RunLinkmaker({"-linkpath", "", "-objpath", "/bin/true"});
    // The status is 4 and not 5: an empty path has no folder to make, so the run gets as far as
    // writing the file.
    EXPECT_EQ(empty.exit, 4);
    EXPECT_EQ(empty.output.rfind("[linkmaker] Failed creating link: ", 0), 0u) << empty.output;
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(LinkmakerProgram, WritesAnEntryThatStartsTheProgram) {
    // A harmless call to each tool finds out whether it is installed.
    if (RunTool({"desktop-file-validate", "--help"}).exit == 127 ||
        RunTool({"gio", "help"}).exit == 127)
        GTEST_SKIP() << "desktop-file-validate or gio missing";
    // The blank in the folder's name forces quotes in Exec, so the launch below also proves that
    // they are read back rightly.
    const std::string objFolder = dir.file("my dir");
    fs::create_directories(objFolder);
    const std::string program = objFolder + "/rec";
    fs::copy_file(BinDir() + "/argrec", program);
    // Neither "new" nor "sub" exists yet, so the program has to make both.
    const std::string link = dir.file("new/sub/App.lnk");
    const Outcome o = RunLinkmaker({"-linkpath", link, "-linkdesc", "My app", "-objpath", program,
                                    "-objargs", "-x 50% -y", "-workpath", ""});
    ASSERT_EQ(o.exit, 0) << o.output;
    EXPECT_EQ(o.output, "");
    const std::string entry = dir.file("new/sub/App.desktop");
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(link));
    EXPECT_EQ(fs::directory_iterator(dir.file("new/sub"))->path(), entry); // no leftovers

    const Outcome valid = RunTool({"desktop-file-validate", entry});
    EXPECT_EQ(valid.exit, 0) << valid.output;
    EXPECT_EQ(valid.output, "");

    const std::string record = dir.file("args.txt");
    // Set in the test process because the launcher and the program it starts inherit them, and
    // removed afterwards so that later tests do not.
    setenv("ARGREC_FILE", record.c_str(), 1);
    setenv("ARGREC_CREATE", "created.txt", 1);
    // The launcher starts in a folder other than the program's, so the place where the relative
    // "created.txt" turns up tells whether Path was obeyed.
    const Outcome launch = RunTool({"gio", "launch", entry}, dir.path());
    unsetenv("ARGREC_FILE");
    unsetenv("ARGREC_CREATE");
    ASSERT_EQ(launch.exit, 0) << launch.output;
    ASSERT_TRUE(WaitForFile(record));
    // The doubled percent sign in Exec has become a single one again by the time the program gets
    // it.
    EXPECT_EQ(platetest::ReadFile(record), "-x\n50%\n-y\n");
    // Started in the program's own folder.
    EXPECT_TRUE(WaitForFile(objFolder + "/created.txt"));
    EXPECT_FALSE(fs::exists(dir.file("created.txt")));
}

TEST_F(LinkmakerProgram, TextsStayInTheirKeys) {
    const std::string entry = dir.file("T.desktop");
    const Outcome o =
        RunLinkmaker({"-linkpath", dir.file("T.lnk"), "-linkdesc", "first\nExec=x", "-objpath",
                      "/usr/bin/true", "-iconindex", "3", "-min", "-max"});
    ASSERT_EQ(o.exit, 0) << o.output;
    const std::string text = platetest::ReadFile(entry);
    // Comparing the whole text also shows that -iconindex, -min and -max leave no trace in the
    // entry.
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=T\nComment=first\\nExec=x\n"
                    "Exec=/usr/bin/true\nPath=/usr/bin\n");
    const Outcome valid = RunTool({"desktop-file-validate", entry});
    // Without the validator only this last check is left out; those above still count.
    if (valid.exit != 127) {
        EXPECT_EQ(valid.exit, 0) << valid.output;
    }
}

TEST_F(LinkmakerProgram, FailuresWriteNothing) {
    // A plain file stands where a folder is needed, so making the folders fails before any entry
    // is written.
    platetest::WriteFile(dir.file("blocker"), "a file where a folder should be");
    const std::string inFile = dir.file("blocker/sub/App.lnk");
    Outcome o = RunLinkmaker({"-linkpath", inFile, "-objpath", "/usr/bin/true"});
    EXPECT_EQ(o.exit, 5);
    // The box, after the foundation's log line, with the system's text.
    EXPECT_NE(
        o.output.find("[linkmaker] Failed creating folders for: " + inFile + ", Not a directory\n"),
        std::string::npos)
        << o.output;

    // The entry's name is taken by a folder: the rename fails, nothing is left.
    fs::create_directories(dir.file("out/App.desktop/inner"));
    o = RunLinkmaker({"-linkpath", dir.file("out/App.lnk"), "-objpath", "/usr/bin/true"});
    EXPECT_EQ(o.exit, 4);
    EXPECT_EQ(o.output.rfind("[linkmaker] Failed creating link: ", 0), 0u) << o.output;
    // Longer than the bare message, so some error text must follow the colon.
    EXPECT_GT(o.output.size(), std::string("[linkmaker] Failed creating link: \n").size());
    // A temporary file left behind by the failed replacement would show up here as a second name.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.file("out")))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"App.desktop"});
}

TEST_F(LinkmakerProgram, RefusesUsersWhoAreNoAdministrators) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    // A folder the other user could write in, so that a refusal is what keeps it empty.
    const std::string open = dir.file("open");
    fs::create_directories(open);
    // The mode given at creation is cut by the process's umask, so it is set again here.
    chmod(open.c_str(), 0777);
    const Outcome o =
        RunLinkmaker({"-linkpath", open + "/App.lnk", "-objpath", "/usr/bin/true"}, 65534);
    // 127 comes from a failed change of user as well as from a program that user cannot run;
    // neither says anything about the refusal.
    if (o.exit == 127) GTEST_SKIP() << "user 65534 cannot reach the build";
    EXPECT_EQ(o.exit, 1) << o.output;
    // An exact match: one box and no other, so the user lookups themselves succeeded.
    EXPECT_EQ(o.output, Boxed("You need to be logged in as an administrator to create links"));
    EXPECT_TRUE(fs::is_empty(open));
}

} // namespace
