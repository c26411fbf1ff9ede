// The parameter file, the associations file and the field check.
#include <gtest/gtest.h>

#include <thread>

#include "editor_fixture.h"
#include "spoolcfg/associations.h"
#include "spoolcfg/command_line.h"
#include "spoolcfg/field_check.h"

namespace {

using namespace spoolcfg;
using Params = std::vector<std::string>;

// Pieces of one line come back last first, but lines keep their file order: "C:\x::-d" and then
// "-e" give -d, -e. Text before "::" is dropped, an empty piece between two commas is kept, and
// "#" lines give nothing.
TEST(ParameterFile, FieldsStartingWithADashAreCutAtTheirCommas) {
    EXPECT_EQ(ParseCommandLineParams("-a,-b,-c\r\n"), (Params{"-c", "-b", "-a"}));
    EXPECT_EQ(ParseCommandLineParams("x::-p,q"), (Params{"q", "-p"}));
    EXPECT_EQ(ParseCommandLineParams("-p,,q"), (Params{"q", "", "-p"}));
    EXPECT_EQ(ParseCommandLineParams("# comment\r\nC:\\x::-d\n-e"), (Params{"-d", "-e"}));
    // The two lines hold twelve parameters, and the list stops at ten.
    EXPECT_EQ(ParseCommandLineParams("-1,-2,-3,-4,-5,-6\n-7,-8,-9,-10,-11,-12").size(), 10u);
    // One parameter of 401 characters, the dash and 400 letters, is cut to 259 rather than refused
    // or split.
    const Params cut = ParseCommandLineParams("-" + std::string(400, 'z'));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 259u);
}

class ParameterFileTest : public editor_test::HomeTest {};

// Follows one object from the missing file through creation, a rewrite seen by the watch, and the
// joining of chosen parameters to a command.
TEST_F(ParameterFileTest, IsCreatedOnceReadAndWatched) {
    CommandLineParams params(home, "Editor");
    {
        // The inner scope ends this recorder before the next one is made, so the later check for
        // no boxes starts from an empty list.
        editor_test::Boxes boxes;
        params.EnsureAndRead();
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0].rfind("There is no parameter file.\r\nA file will be created", 0),
                  0u);
    }
    // The file is created empty, so the second call finds it, shows no box and yields an empty
    // list.
    EXPECT_EQ(Read("CommandLine.cfg"), "");
    editor_test::Boxes none;
    params.EnsureAndRead();
    EXPECT_TRUE(none.texts.empty());
    EXPECT_TRUE(params.Params().empty());

    Write("CommandLine.cfg", "-a,-b\r\n");
    // Moves the file's time five seconds ahead. Both writes may fall within one step of the file
    // system's clock, and the rewrite could then look unchanged.
    std::filesystem::last_write_time(home + "/CommandLine.cfg",
                                     std::filesystem::file_time_type::clock::now() +
                                         std::chrono::seconds(5));
    EXPECT_TRUE(params.RefreshIfChanged());
    EXPECT_EQ(params.Params(), (Params{"-b", "-a"}));
    // The refresh before this one took the new state as its reference, so without another write
    // there is nothing to report.
    EXPECT_FALSE(params.RefreshIfChanged());

    // The flags go by place in Params(), here -b and then -a. Outer blanks are trimmed, and -b is
    // not added again because the command already holds it.
    EXPECT_EQ(params.AppendSelected("  /bin/tool -b ", {true, true}), "/bin/tool -b -a");
    // A command of blanks stays empty: the chosen parameters are not joined to a missing program.
    EXPECT_EQ(params.AppendSelected("   ", {true, true}), "");
    EXPECT_EQ(params.AppendSelected("/bin/tool", {false, true}), "/bin/tool -a");
}

// A watched file that is deleted empties the list once; the watch then
// waits for the file to come back instead of reading it on every tick.
TEST_F(ParameterFileTest, ADeletedFileIsReadOnceUntilItComesBack) {
    CommandLineParams params(home, "Editor");
    Write("CommandLine.cfg", "-a,-b\r\n");
    // Read also sets what later refreshes compare against, so the removal below counts as a change
    // although EnsureAndRead was not called.
    params.Read();
    ASSERT_EQ(params.Params(), (Params{"-b", "-a"}));
    std::filesystem::remove(home + "/CommandLine.cfg");
    EXPECT_TRUE(params.RefreshIfChanged());
    EXPECT_TRUE(params.Params().empty());
    EXPECT_FALSE(params.RefreshIfChanged());
    EXPECT_FALSE(params.RefreshIfChanged());
    // No file time is set by hand here: the file's return is in itself a change from the missing
    // state.
    Write("CommandLine.cfg", "-c\r\n");
    EXPECT_TRUE(params.RefreshIfChanged());
    EXPECT_EQ(params.Params(), (Params{"-c"}));
    EXPECT_FALSE(params.RefreshIfChanged());
}

TEST_F(ParameterFileTest, EditStartsTheTextEditorOrSaysWhyNot) {
    CommandLineParams params(home, "Editor");
    // "true" is the standard command that ignores its arguments and exits with success, so the
    // start succeeds without opening a window.
    params.SetOpener("true");
    EXPECT_TRUE(params.Edit());
    // The test wrote no parameter file, so Edit itself must have made it before starting the
    // opener.
    EXPECT_TRUE(std::filesystem::exists(params.Path()));
    params.SetOpener(home + "/no-such-opener");
    editor_test::Boxes boxes;
    EXPECT_FALSE(params.Edit());
    EXPECT_TRUE(boxes.Saw("Can't find application for .txt files"));
}

// The desktop's program for text files opens the parameter file; when none
// is set up, or it cannot be started, the operator is told which.
TEST_F(ParameterFileTest, DesktopTextProgramOpensTheFileOrTheFailureIsTold) {
    namespace fs = std::filesystem;
    // The desktop configuration and the programs lie under the test's home, so the result does not
    // depend on what is installed for the user running the tests.
    const std::string config = home + "/xdg/config", data = home + "/xdg/data";
    const std::string apps = data + "/applications";
    fs::create_directories(config);
    fs::create_directories(apps);
    const std::string opened = home + "/opened.txt";
    const std::string texted = home + "/bin/texted";
    platetest::WriteFile(texted, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened + "'\n");
    fs::permissions(texted, fs::perms::owner_all);
    // This file exists but is not made executable, while bin/absent below does not exist at all.
    // The two kinds of failed start have different messages.
    platetest::WriteFile(home + "/bin/plain", "not a program");
    // The quoted Exec path must lose its quotes, and %f must become the parameter file's path.
    platetest::WriteFile(apps + "/texted.desktop",
                         "[Desktop Entry]\nName=T\nExec=\"" + texted + "\" --edit %f\n");
    // This entry has no field code, yet the program is still expected to get the file's path as
    // its argument.
    platetest::WriteFile(apps + "/bare.desktop", "[Desktop Entry]\nExec=" + texted + "\n");
    platetest::WriteFile(apps + "/absent.desktop",
                         "[Desktop Entry]\nExec=" + home + "/bin/absent %U\n");
    platetest::WriteFile(apps + "/plain.desktop", "[Desktop Entry]\nExec=" + home + "/bin/plain\n");
    struct Env {
        const char* name;
        std::string value;
    };
    std::vector<Env> saved;
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
        const char* v = std::getenv(name);
        // Copies the value into a string, because the setenv calls below may invalidate the
        // pointer from getenv. An unset variable is stored as an empty text.
        saved.push_back({name, v ? v : ""});
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home + "/xdg/none").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home + "/xdg/none").c_str(), 1);

    struct Case {
        const char* list;  // mimeapps.list in the configuration folder
        const char* cache; // mimeinfo.cache
        const char* told;  // "" when the program starts
        const char* args;  // what the program was given, after the file
    };
    // An entry for text/html does not serve text/plain. A named desktop file that does not exist
    // is passed over for the next in the list, so gone.desktop leads to texted.desktop. Added
    // associations and the MIME cache each suffice when no default is set.
    const Case cases[] = {
        {"", "", "There's no application configured in Windows for .txt files", ""},
        {"[Default Applications]\ntext/html=absent.desktop\n", "",
         "There's no application configured in Windows for .txt files", ""},
        {"[Default Applications]\ntext/plain=gone.desktop;texted.desktop;\n", "", "", "--edit\n"},
        {"[Added Associations]\ntext/plain=bare.desktop;\n", "", "", ""},
        {"", "[MIME Cache]\ntext/plain=bare.desktop;\n", "", ""},
        {"[Default Applications]\ntext/plain=absent.desktop\n", "",
         "Can't find application for .txt files", ""},
        {"[Default Applications]\ntext/plain=plain.desktop\n", "",
         "Can't open cfg file in application for .txt files", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + c.cache);
        // Both lists are rewritten in each round, even when empty, so that no case finds a program
        // through the entries of the one before.
        platetest::WriteFile(config + "/mimeapps.list", c.list);
        platetest::WriteFile(apps + "/mimeinfo.cache", c.cache);
        // Old output would end the wait below at once and could pass for this case's result.
        // Removing the parameter file as well makes Edit create it again.
        fs::remove(opened);
        fs::remove(home + "/CommandLine.cfg");
        // No opener is set on this object, which is what sends Edit to the desktop's own
        // configuration.
        CommandLineParams params(home, "Editor");
        editor_test::Boxes boxes;
        const bool started = params.Edit();
        if (*c.told) {
            EXPECT_FALSE(started);
            ASSERT_EQ(boxes.texts.size(), 1u);
            EXPECT_EQ(boxes.texts[0], c.told);
            continue;
        }
        ASSERT_TRUE(started);
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_TRUE(fs::exists(params.Path())) << "made empty for the editor";
        // Edit does not wait for the program it starts, so the output is polled: at most 400
        // pauses of 25 ms, or about ten seconds.
        for (int i = 0; i < 400 && platetest::ReadFile(opened).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The fixed arguments come first and the path last: for texted.desktop the lines are
        // "--edit" and then the path.
        EXPECT_EQ(platetest::ReadFile(opened), c.args + params.Path() + "\n");
    }
    for (const Env& e : saved) {
        // Unset and empty were saved alike, and both are put back as unset. The XDG rules treat
        // the two the same way.
        if (e.value.empty())
            ::unsetenv(e.name);
        else
            ::setenv(e.name, e.value.c_str(), 1);
    }
}

class AssociationsTest : public editor_test::HomeTest {};

TEST_F(AssociationsTest, StoresReplacesAndLooksUp) {
    std::filesystem::remove(home + "/OEMApps.cfg");
    Associations a(home, "Editor");
    // Starts at a value that is no answer, so the -1 below shows that a failed lookup writes to
    // the line number too.
    int line = 7;
    std::string program;
    EXPECT_FALSE(a.Lookup("Proof", line, program));
    EXPECT_EQ(line, -1);
    // Line -1 adds a new line at the end, while a number from 0 up replaces that line, as the
    // later calls with 0 and 1 do.
    ASSERT_TRUE(a.Store("Proof", -1, home + "/bin/rip.exe"));
    ASSERT_TRUE(a.Store("Plate", -1, home + "/bin/gone"));
    EXPECT_TRUE(a.Lookup("Proof", line, program));
    EXPECT_EQ(line, 0);
    EXPECT_EQ(program, home + "/bin/rip.exe");
    // A shorter key takes the longer key's line; its program text is then
    // "of : ..." and names no file.
    EXPECT_FALSE(a.Lookup("Pro", line, program));

    EXPECT_FALSE(a.Lookup("Plate", line, program)) << "its program no longer exists";
    EXPECT_EQ(line, 1) << "the stale line is the one a new store replaces";
    ASSERT_TRUE(a.Store("Proof", 0, home + "/bin/plate"));
    EXPECT_EQ(Read("OEMApps.cfg"),
              "Proof : " + home + "/bin/plate\r\nPlate : " + home + "/bin/gone\r\n");
    EXPECT_FALSE(a.Lookup("", line, program));

    // A replaced file keeps its mode.
    namespace fs = std::filesystem;
    // Store writes a new file and puts it in the old one's place, so the mode has to be carried
    // over or these narrower rights would be lost.
    fs::permissions(home + "/OEMApps.cfg", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(a.Store("Plate", 1, home + "/bin/rip.exe"));
    EXPECT_EQ(fs::status(home + "/OEMApps.cfg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string before = Read("OEMApps.cfg");
    // The first hook returns error 5 in place of opening the new file, which makes Store fail
    // before the old file is touched.
    spool::SetReplaceHooksForTesting({[](const std::string&) -> uint32_t { return 5; }, {}});
    {
        editor_test::Boxes boxes;
        EXPECT_FALSE(a.Store("Proof", 0, "/x"));
        EXPECT_TRUE(boxes.Saw("Could not open a new system setup file <" + home +
                              "/OEMApps.new> for writing. Changes to Editor setup will not be "
                              "saved. Error: "));
    }
    // Clears the hooks so that the next part meets a real failure of the file system.
    spool::SetReplaceHooksForTesting({});
    EXPECT_EQ(Read("OEMApps.cfg"), before);

    // The new file cannot take the old one's place: told, and the old file
    // stays as it was.
    std::filesystem::remove(home + "/OEMApps.cfg");
    // A directory that is not empty cannot be replaced by renaming a file onto it, so writing the
    // new file works and the last step fails.
    std::filesystem::create_directories(home + "/OEMApps.cfg/in the way");
    {
        editor_test::Boxes boxes;
        // Store returns true even here. This failure reaches the operator through the box alone,
        // so callers cannot tell it from the result.
        EXPECT_TRUE(a.Store("Proof", -1, "/x"));
        EXPECT_TRUE(boxes.Saw("Could not save changes made to associations setup. Copying new "
                              "setup file over old was not successful.  "));
    }
    EXPECT_TRUE(std::filesystem::is_directory(home + "/OEMApps.cfg/in the way"));
    EXPECT_FALSE(std::filesystem::exists(home + "/OEMApps.new"));
}

TEST_F(AssociationsTest, StartsProgramsFromArgumentVectors) {
    const std::string marker = home + "/started";
    // The name holds blanks and a semicolon. A shell would split it into several words and a
    // second command; as one element of the vector it reaches touch whole.
    auto child = StartProgram({"touch", marker + " with; blanks"});
    ASSERT_TRUE(child);
    ASSERT_EQ(plat::wait(*child, 10000), plat::kWaitObject0);
    EXPECT_TRUE(std::filesystem::exists(marker + " with; blanks"));
    EXPECT_FALSE(StartProgram({}));
}

TEST(FieldCheck, TakesLeadingNumbersAndReportsRanges) {
    // The recorder answers No until told otherwise. That answer decides whether a refused field
    // keeps the typed text or gets its old value back.
    editor_test::Boxes boxes(plat::kIdNo);
    int settle = 15;
    std::string field = "12abc";
    // Reading stops at the first character that is not part of the number, and the field is
    // rewritten to show what was taken: "12abc" becomes "12".
    EXPECT_TRUE(CheckFieldValue(field, &settle, 1, 1200, "Editor").taken);
    EXPECT_EQ(settle, 12);
    EXPECT_EQ(field, "12");

    field = "0";
    const auto result = CheckFieldValue(field, &settle, 1, 1200, "Editor");
    EXPECT_FALSE(result.taken);
    EXPECT_EQ(result.message, "A number entered is out of range.\r\nMaximum = 1200, Minimum = "
                              "1\r\nContinue and ignore changes?");
    EXPECT_EQ(field, "0") << "No: the field keeps what was typed";
    EXPECT_EQ(settle, 12);

    boxes.Answer(plat::kIdYes);
    field = "abc";
    const auto invalid = CheckFieldValue(field, &settle, 1, 1200, "Editor");
    EXPECT_EQ(invalid.message, "A number entered is invalid.\r\nContinue and ignore changes?");
    EXPECT_EQ(field, "12") << "Yes: the old value is back";
    EXPECT_TRUE(CheckFieldValue(field, &settle, 1, 1200, "Editor").taken);

    double ratio = 1.5;
    field = "9.5";
    // The answer is still Yes here, so the field is refilled from the unchanged 1.5, written with
    // two decimals.
    EXPECT_FALSE(CheckFieldValue(field, &ratio, 0, 5, "Editor").taken);
    EXPECT_EQ(field, "1.50");
    unsigned count = 3;
    field = "4000000000";
    EXPECT_FALSE(CheckFieldValue(field, &count, 0, 100, "Editor").taken) << "compared as signed";

    std::string mail;
    // For a text target the upper bound is a length, not a value: of 300 characters the first 259
    // are stored.
    field = std::string(300, 'm');
    EXPECT_TRUE(CheckFieldValue(field, &mail, 0, 259, "Editor").taken);
    EXPECT_EQ(mail.size(), 259u) << "a long text is cut, not refused";
}

// Digits beyond the target's range are out of range, never wrapped into it
// (4294967297 is 2^32 + 1: a wrapped read gave 1).
TEST(FieldCheck, NumbersBeyondTheirTypeAreOutOfRange) {
    editor_test::Boxes boxes(plat::kIdNo);
    const std::string outOfRange =
        "A number entered is out of range.\r\nMaximum = 10000, Minimum = "
        "1\r\nContinue and ignore changes?";
    // Cut to 32 bits, the first two become 1, and the third, 2^64 + 1, becomes 1 when cut to 64.
    // Each would then pass the range 1 to 10000. The last is too long for 64 bits.
    for (const char* typed :
         {"4294967297", "-4294967295", "18446744073709551617", "99999999999999999999999"}) {
        SCOPED_TRACE(typed);
        int copies = 7;
        std::string field = typed;
        const auto asInt = CheckFieldValue(field, &copies, 1, 10000, "Editor");
        EXPECT_FALSE(asInt.taken);
        EXPECT_EQ(asInt.message, outOfRange);
        EXPECT_EQ(copies, 7);
        EXPECT_EQ(field, typed);

        unsigned count = 7;
        const auto asUnsigned = CheckFieldValue(field, &count, 1, 10000, "Editor");
        EXPECT_FALSE(asUnsigned.taken);
        EXPECT_EQ(asUnsigned.message, outOfRange);
        EXPECT_EQ(count, 7u);
    }
    double ratio = 1.5;
    // 1e999 lies beyond the largest double, about 1.8e308, so it must be refused and the old ratio
    // kept.
    std::string field = "1e999";
    EXPECT_FALSE(CheckFieldValue(field, &ratio, 0, 5, "Editor").taken);
    EXPECT_EQ(ratio, 1.5);
}

} // namespace
