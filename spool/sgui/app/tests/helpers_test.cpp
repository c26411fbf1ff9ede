// Thumbnail files and separations, display settings, the caption, the
// done-folder search and the start-up decisions.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "sguiapp/Helpers.h"
#include "sguiapp/StartUp.h"

using apptest::EntryLine;
using namespace sguiapp;
using V = std::vector<std::string>;

namespace {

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
}

TEST(DisplaySettings, DefaultsAndRoundTrip) {
    DisplaySettings d = LoadDisplaySettings();
    EXPECT_FALSE(d.have_placement);
    EXPECT_EQ(d.header_mode, 1);
    EXPECT_EQ(d.job_mode, 0);
    Rect r = DefaultWindowRect({0, 0, 1600, 1000});
    EXPECT_EQ(r.width(), 986);
    EXPECT_EQ(r.left, 307);
    EXPECT_EQ(r.top, 250);
    EXPECT_EQ(r.height(), 500);
    int h = 0, j = 0;
    EXPECT_FALSE(LoadQueueDisplayOptions(3, h, j, d));
    EXPECT_EQ(h, 1);

    d.show_job_ids = true;
    d.widths[2] = 150;
    d.window = {10, 20, 1010, 620};
    SaveDisplaySettings(d);
    SaveQueueDisplayOptions(3, 0, 1);
    DisplaySettings e = LoadDisplaySettings();
    EXPECT_TRUE(e.have_placement);
    EXPECT_TRUE(e.show_job_ids);
    EXPECT_EQ(e.widths[2], 150);
    EXPECT_EQ(e.window.right, 1010);
    EXPECT_TRUE(LoadQueueDisplayOptions(3, h, j, e));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(j, 1);
}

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

TEST(DoneFolders, FilterAndQueueOfFile) {
    apptest::Console c;
    c.book.targets[0].done_dir = "done/proof";
    c.book.targets[1].done_dir = "done/plate";
    const std::string d = c.c_home() + "/done/plate";
    for (const char* n : {"xABCx.tif", "abc.tif", "other.tif", "sub/zabc.tif"})
        consoletest::WriteFile(d + "/" + n, "x");
    V found;
    EXPECT_EQ(FindDoneFiles(d, false, "abc", found), 2);
    EXPECT_EQ(found, (V{d + "/abc.tif", d + "/xABCx.tif"}));
    found.clear();
    EXPECT_EQ(FindDoneFiles(d, true, "", found), 4);
    EXPECT_EQ(FindDoneFiles(d + "/missing", true, "", found), -1);
    EXPECT_EQ(FindQueueOfDoneFile(c.book, d + "/abc.tif"), 1);
    EXPECT_EQ(FindQueueOfDoneFile(c.book, d + "/sub/zabc.tif"), 1);
    EXPECT_EQ(FindQueueOfDoneFile(c.book, "/elsewhere/abc.tif"), 0);
}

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
    };
    for (const auto& k : cases) {
        StartSettings s;
        EXPECT_EQ(ParseCommandLine(k.text, s), k.ok) << k.text;
        EXPECT_EQ(s.resume, k.resume) << k.text;
        EXPECT_EQ(s.start_engine, k.start) << k.text;
        EXPECT_EQ(s.hidden, k.hidden) << k.text;
        EXPECT_EQ(s.no_prompt, k.no_prompt) << k.text;
    }
    EXPECT_EQ(UsageText().rfind(
                  "Command line options:\r\n-resume\t:\tResume the engine immediately\r\n", 0),
              0u);
    EXPECT_NE(UsageText().find("\r\n-hidden :\tHide the GUI\r\n"), std::string::npos);
    StartSettings s;
    s.resume = s.debug = s.hidden = true;
    EXPECT_EQ(EngineArguments("/s/Engine.exe", s),
              (V{"/s/Engine.exe", "-resume", "-debug", "-noprompt"}));
}

TEST(StartUp, LeftoverEngineIsEndedOnlyWhenItIsOurs) {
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
    const std::string ours = platetest::MakeTempFolder("sys") + "/Engine";
    consoletest::WriteFile(ours, "x");
    EXPECT_EQ(CheckLeftoverEngine(probe(false, "", true), ours + ".exe"), LeftoverResult::None);
    EXPECT_EQ(CheckLeftoverEngine(probe(true, "/usr/bin/other", true), ours + ".exe"),
              LeftoverResult::Refused);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(CheckLeftoverEngine(probe(true, ours, true), ours + ".exe"), LeftoverResult::Ended);
    EXPECT_EQ(CheckLeftoverEngine(probe(true, ours, false), ours + ".exe"),
              LeftoverResult::Refused);
    EXPECT_EQ(ended, 2);
}

} // namespace
