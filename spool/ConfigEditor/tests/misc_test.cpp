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

TEST(ParameterFile, FieldsStartingWithADashAreCutAtTheirCommas) {
    EXPECT_EQ(ParseCommandLineParams("-a,-b,-c\r\n"), (Params{"-c", "-b", "-a"}));
    EXPECT_EQ(ParseCommandLineParams("x::-p,q"), (Params{"q", "-p"}));
    EXPECT_EQ(ParseCommandLineParams("-p,,q"), (Params{"q", "", "-p"}));
    EXPECT_EQ(ParseCommandLineParams("# comment\r\nC:\\x::-d\n-e"), (Params{"-d", "-e"}));
    EXPECT_EQ(ParseCommandLineParams("-1,-2,-3,-4,-5,-6\n-7,-8,-9,-10,-11,-12").size(), 10u);
    const Params cut = ParseCommandLineParams("-" + std::string(400, 'z'));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 259u);
}

class ParameterFileTest : public editor_test::HomeTest {};

TEST_F(ParameterFileTest, IsCreatedOnceReadAndWatched) {
    CommandLineParams params(home, "Editor");
    {
        editor_test::Boxes boxes;
        params.EnsureAndRead();
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0].rfind("There is no parameter file.\r\nA file will be created", 0),
                  0u);
    }
    EXPECT_EQ(Read("CommandLine.cfg"), "");
    editor_test::Boxes none;
    params.EnsureAndRead();
    EXPECT_TRUE(none.texts.empty());
    EXPECT_TRUE(params.Params().empty());

    Write("CommandLine.cfg", "-a,-b\r\n");
    std::filesystem::last_write_time(home + "/CommandLine.cfg",
                                     std::filesystem::file_time_type::clock::now() +
                                         std::chrono::seconds(5));
    EXPECT_TRUE(params.RefreshIfChanged());
    EXPECT_EQ(params.Params(), (Params{"-b", "-a"}));
    EXPECT_FALSE(params.RefreshIfChanged());

    EXPECT_EQ(params.AppendSelected("  /bin/tool -b ", {true, true}), "/bin/tool -b -a");
    EXPECT_EQ(params.AppendSelected("   ", {true, true}), "");
    EXPECT_EQ(params.AppendSelected("/bin/tool", {false, true}), "/bin/tool -a");
}

TEST_F(ParameterFileTest, EditStartsTheTextEditorOrSaysWhyNot) {
    CommandLineParams params(home, "Editor");
    params.SetOpener("true");
    EXPECT_TRUE(params.Edit());
    EXPECT_TRUE(std::filesystem::exists(params.Path()));
    params.SetOpener(home + "/no-such-opener");
    editor_test::Boxes boxes;
    EXPECT_FALSE(params.Edit());
    EXPECT_TRUE(boxes.Saw("Can't find application for .txt files"));
}

class AssociationsTest : public editor_test::HomeTest {};

TEST_F(AssociationsTest, StoresReplacesAndLooksUp) {
    std::filesystem::remove(home + "/OEMApps.cfg");
    Associations a(home, "Editor");
    int line = 7;
    std::string program;
    EXPECT_FALSE(a.Lookup("Proof", line, program));
    EXPECT_EQ(line, -1);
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

    spool::SetReplaceHooksForTesting({[](const std::string&) -> uint32_t { return 5; }, {}});
    editor_test::Boxes boxes;
    EXPECT_FALSE(a.Store("Proof", 0, "/x"));
    EXPECT_TRUE(boxes.Saw("Could not open a new system setup file <" + home + "/OEMApps.cfg>"));
}

TEST_F(AssociationsTest, StartsProgramsFromArgumentVectors) {
    const std::string marker = home + "/started";
    auto child = StartProgram({"touch", marker + " with; blanks"});
    ASSERT_TRUE(child);
    ASSERT_EQ(plat::wait(*child, 10000), plat::kWaitObject0);
    EXPECT_TRUE(std::filesystem::exists(marker + " with; blanks"));
    EXPECT_FALSE(StartProgram({}));
}

TEST(FieldCheck, TakesLeadingNumbersAndReportsRanges) {
    editor_test::Boxes boxes(plat::kIdNo);
    int settle = 15;
    std::string field = "12abc";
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
    EXPECT_FALSE(CheckFieldValue(field, &ratio, 0, 5, "Editor").taken);
    EXPECT_EQ(field, "1.50");
    unsigned count = 3;
    field = "4000000000";
    EXPECT_FALSE(CheckFieldValue(field, &count, 0, 100, "Editor").taken) << "compared as signed";

    std::string mail;
    field = std::string(300, 'm');
    EXPECT_TRUE(CheckFieldValue(field, &mail, 0, 259, "Editor").taken);
    EXPECT_EQ(mail.size(), 259u) << "a long text is cut, not refused";
}

} // namespace
