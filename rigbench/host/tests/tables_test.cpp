// The host's interface-tag tables and its start-up check against the
// libraries of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KxLibrary.h"
#include "KxMagic.h"
#include "rigbenchcore/LibraryTables.h"

namespace {

using namespace RigbenchTables;

// Copies the first count file names into strings, so that a whole run of rows can be compared with
// a list or searched by value; comparing the char pointers would test addresses.
std::vector<std::string> Names(const LIBRARY_CHECK_ST* rows, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(rows[i].fileName);
    return names;
}

// Every table ends with the untagged widget toolkit and C++ runtime; no row
// names a sub-system; the first `tagged` rows carry a tag.
void ExpectShape(const LIBRARY_CHECK_ST* rows, int count, int tagged) {
    // Needs count to be at least 2, because the closing checks read rows[count - 2] and rows[count
    // - 1].
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].fileName);
        EXPECT_EQ(rows[i].subsystemId, nullptr);
        EXPECT_EQ(rows[i].result, 0);
        // With tagged = 5, rows 0 to 4 must have skip 0 and rows from 5 on must have skip 1.
        EXPECT_EQ(rows[i].skip, i >= tagged ? 1u : 0u);
    }
    EXPECT_STREQ(rows[count - 2].fileName, kWidgetsLibrary);
    EXPECT_STREQ(rows[count - 1].fileName, kRuntimeLibrary);
}

TEST(Tables, RowsKeepTheSuitesNamesAndTags) {
    const auto startup = StartupTable();
    ExpectShape(startup.data(), kStartupRows, 5);
    // Compares names and order together. The last two rows of the table are covered by
    // ExpectShape.
    EXPECT_EQ(Names(startup.data(), 8),
              (std::vector<std::string>{"groundwork.dll", "setterstatus.dll", "enginelink.dll",
                                        "rigbench.dll", "platedefs.dll", "squeeze2.dll",
                                        "dibkit.dll", "pixio1.dll"}));
    // Runs parallel to the first five names above: tags[3] belongs to rigbench.dll. A reordered
    // table needs both lists changed.
    const uint64_t tags[] = {KxMagic::kGroundwork, KxMagic::kSetterStatus, KxMagic::kEngineLink,
                             KxMagic::kRigBench, KxMagic::kPlateDefs};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(startup[static_cast<std::size_t>(i)].expected, tags[i]);

    const auto component = ComponentTestTable();
    ExpectShape(component.data(), kComponentTestRows, kComponentTestRows - 2);
    const auto system = SystemTestTable();
    ExpectShape(system.data(), kSystemTestRows, kSystemTestRows - 2);
    // The plug-in pages share one tag; the last two rows are left out because they carry none.
    for (int i = 0; i < kComponentTestRows - 2; ++i)
        EXPECT_EQ(component[static_cast<std::size_t>(i)].expected, KxMagic::kTestPlugin);
    for (int i = 0; i < kSystemTestRows - 2; ++i)
        EXPECT_EQ(system[static_cast<std::size_t>(i)].expected, KxMagic::kTestPlugin);

    // These pages are searched for, so they may stand at any position, while the system pages
    // below are pinned to their index.
    const std::vector<std::string> componentNames = Names(component.data(), kComponentTestRows);
    for (const char* page : {"calpage.dll", "screwpage.dll"})
        EXPECT_NE(std::find(componentNames.begin(), componentNames.end(), page),
                  componentNames.end())
            << page;
    const std::vector<std::string> systemNames = Names(system.data(), kSystemTestRows);
    EXPECT_EQ(systemNames[0], "archivepage.dll");
    EXPECT_EQ(systemNames[1], "strippage.dll");
    EXPECT_EQ(systemNames[2], "diskpage.dll");
    EXPECT_EQ(systemNames[4], "modepage.dll");
    EXPECT_EQ(systemNames[5], "soundpage.dll");
    EXPECT_EQ(systemNames[6], "statuspage.dll");
    // The slur test is in no table: it loads unchecked from either folder.
    for (const auto& names : {componentNames, systemNames})
        EXPECT_EQ(std::find(names.begin(), names.end(), "slurpage.dll"), names.end());
}

// Global, so its lines outlive a single test. Print appends under the lock; the fixture and the
// tests access lines without it, so they must do so only while nothing is printing.
struct Printed {
    std::mutex lock;
    std::vector<std::string> lines;
} g_printed;
int Print(unsigned level, int mode, const char* text) {
    std::lock_guard<std::mutex> guard(g_printed.lock);
    // Keeps only text sent with level 0 and mode 1; the line count expected further down therefore
    // covers no other output.
    if (level == 0 && mode == 1) g_printed.lines.emplace_back(text);
    return 0;
}

class StartupCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Emptied before Print is registered, so each test sees only its own lines.
        g_printed.lines.clear();
        KxDBNewRegisterCallback(&Print);
    }
    // Unhooks Print, so that output after the test no longer lands in g_printed.
    void TearDown() override { KxDBNewRegisterCallback(nullptr); }
};

TEST_F(StartupCheck, TheBuildsLibrariesPass) {
    // Starts non-empty so that the empty string expected below proves a passing check clears it.
    std::string message = "left over";
    EXPECT_EQ(CheckStartupLibraries(nullptr, message), KxErrors::e_NoError)
        << message << (g_printed.lines.empty() ? "" : g_printed.lines[0]);
    EXPECT_EQ(message, "");

    auto table = StartupTable();
    for (auto& row : table) {
        // Fields from an earlier run are cleared first.
        row.retrieved = 1;
        // Only result fields are dirtied; skip and expected are the check's inputs and stay as the
        // table gave them.
        row.verified = row.checked = row.opened = 1;
        row.result = 5;
    }
    EXPECT_EQ(CheckLibraries(table.data(), kStartupRows, nullptr, message), KxErrors::e_NoError);
    for (const auto& row : table) {
        SCOPED_TRACE(row.fileName);
        EXPECT_EQ(row.opened, 1u);
        EXPECT_EQ(row.result, 0);
        // Tagless rows are opened, never asked.
        EXPECT_EQ(row.checked, row.skip ? 0u : 1u);
        // A tagless row must come back with 0 here and in retrieved, though both were set to 1
        // before the run.
        EXPECT_EQ(row.verified, row.skip ? 0u : 1u);
        EXPECT_EQ(row.retrieved, row.skip ? 0u : row.expected);
    }
}

TEST_F(StartupCheck, FailingRowsAreListedInTableOrder) {
    auto table = StartupTable();
    table[1].fileName = "nosuchstatus.dll";    // tagged, missing
    table[3].expected = 0x0123456789ABCDEFULL; // rigbench.dll: other tag
    table[6].fileName = "nosuchkit.dll";       // tagless, missing
    // Clearing skip makes the check ask this library for a tag, so it opens but fails at the entry
    // point, before expected is ever compared.
    table[7].skip = 0;                         // pixio1.dll has no tag
    table[7].expected = 1;
    std::string message;
    // The check goes on past a failure: rows 1, 3, 6 and 7 each add a line to message, while the
    // return value comes from row 1.
    EXPECT_EQ(CheckLibraries(table.data(), kStartupRows, nullptr, message),
              KxErrors::e_UnableToOpenLibrary);
    // The files are named as the folder holds them.
    EXPECT_EQ(message, "Failed to load the Dynamic Linked Library:  nosuchstatus.so\r\n"
                       "The library is out of date or incompatible:  rigbench.so\r\n"
                       "Failed to load the Dynamic Linked Library:  nosuchkit.so\r\n"
                       "Failed to locate the procedure entry point in:   pixio1.so\r\n");
    // Each row also keeps its own outcome, whichever row decided the return value.
    EXPECT_EQ(table[6].opened, 0u);
    EXPECT_EQ(table[6].result, KxErrors::e_UnableToOpenLibrary);
    // The tag read from the library is stored even when it doesn't match expected.
    EXPECT_EQ(table[3].retrieved, KxMagic::kRigBench);

    // Both tags are printed as 16 upper-case hex digits with leading zeros, expected first; the
    // space before the line end is part of the text.
    const std::string wrongTag = "ERROR: KxDLLTestMagic(): m_ExpectedMagic ( 0x0123456789ABCDEF "
                                 ") != m_RetrievedMagic ( 0x4B78526967426E01 ) \r\n";
    EXPECT_NE(std::find(g_printed.lines.begin(), g_printed.lines.end(), wrongTag),
              g_printed.lines.end());
    // One printed line per failing row, counted before the second run below can add more.
    EXPECT_EQ(g_printed.lines.size(), 4u);

    // The first failing row decides the result.
    table[1].fileName = "setterstatus.dll";
    // With row 1 repaired, row 3 is the first to fail, so its tag mismatch is returned even though
    // row 6 still can't be opened.
    EXPECT_EQ(CheckLibraries(table.data(), kStartupRows, nullptr, message),
              KxErrors::e_BadMagicNumber);
}

} // namespace
