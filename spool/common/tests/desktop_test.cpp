/*
 * Checks how the program for text files is chosen from the desktop association lists, and how its
 * Exec line becomes an argument list. The fixture saves the four XDG variables, points them into a
 * temporary directory and puts them back afterwards, so the lookup follows the folders made here.
 * Each table row writes one list there and calls the lookup, which takes its folders from the
 * environment rather than from arguments. The command tests need no fixture, since they pass both
 * the line and the file path themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platetest/temp.h"
#include "spool/desktop.h"

namespace {

using spool::TextFileCommand;
using spool::TextFileProgram;

// Writes a file, making its folders first.
void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platetest::WriteFile(path, text);
}

class TextFileProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            // The value is copied into a string at once, because a later setenv may invalidate the
            // pointer from getenv. An unset variable is kept as nullopt, distinct from an empty
            // one.
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (config_ + "2").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (data_ + "2").c_str(), 1);
        // The usable programs lie in the second data folder, so finding one also proves that
        // XDG_DATA_DIRS is searched.
        for (const char* name : {"first", "second", "third"})
            Put(data_ + "2/applications/" + name + ".desktop",
                std::string("[Desktop Entry]\nExec=") + name + " %f\n");
        Put(data_ + "/applications/noexec.desktop", "[Desktop Entry]\nName=N\n");
    }
    void TearDown() override {
        // A variable that was unset before is removed again, not left as an empty string.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    platetest::TempDir dir_{"desktop"};
    // Both paths are built from dir_, so it must be declared first: members are initialised in the
    // order of declaration.
    const std::string config_ = dir_.file("config"), data_ = dir_.file("data");
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The lists are read in order: the configuration folders' mimeapps.list, the
// data folders' ones, then mimeinfo.cache; in each list the chosen defaults
// before the added associations. An entry without a .desktop file, with a
// path or without an Exec line is passed over.
TEST_F(TextFileProgramTest, FollowsTheListsInOrder) {
    struct Case {
        std::string file, text, exec;
    };
    // In the third row the added association stands first in the text, yet the defaults win; three
    // of its four names are unusable, which leaves "second %f".
    const std::vector<Case> cases = {
        {"", "", ""},
        {"/config/mimeapps.list", "[Default Applications]\ntext/html=first.desktop\n", ""},
        {"/config/mimeapps.list",
         "[Added Associations]\ntext/plain=first.desktop\n"
         "[Default Applications]\ntext/plain=gone.desktop;x/second.desktop;noexec.desktop;"
         "second.desktop;\n",
         "second %f"},
        {"/config2/mimeapps.list", "[Added Associations]\ntext/plain=third.desktop\r\n",
         "third %f"},
        {"/data2/applications/mimeapps.list", "[Added Associations]\ntext/plain=first.desktop\n",
         "first %f"},
        {"/data/applications/mimeinfo.cache", "[MIME Cache]\ntext/plain=second.desktop;\n",
         "second %f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.text);
        // Only the current row's list may exist during its check; removing a missing file is no
        // error.
        std::filesystem::remove(dir_.file("config/mimeapps.list"));
        std::filesystem::remove(dir_.file("config2/mimeapps.list"));
        std::filesystem::remove(dir_.file("data2/applications/mimeapps.list"));
        std::filesystem::remove(dir_.file("data/applications/mimeinfo.cache"));
        if (!c.file.empty()) Put(dir_.path() + c.file, c.text);
        EXPECT_EQ(TextFileProgram(), c.exec);
    }
}

// A program that runs in a terminal gives way to one that does not; named
// alone, it is given and said to run in a terminal.
TEST_F(TextFileProgramTest, TerminalProgramsComeLast) {
    Put(data_ + "2/applications/vi.desktop", "[Desktop Entry]\nExec=vi %f\nTerminal=true\n");
    struct Case {
        std::string list, exec;
        bool terminal;
    } cases[] = {
        {"vi.desktop;first.desktop;", "first %f", false},
        {"vi.desktop;", "vi %f", true},
        {"first.desktop;vi.desktop;", "first %f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        Put(config_ + "/mimeapps.list", "[Default Applications]\ntext/plain=" + c.list + "\n");
        // Starts as the opposite of the expected value, so a flag that is never written fails the
        // check.
        bool terminal = !c.terminal;
        EXPECT_EQ(TextFileProgram(&terminal), c.exec);
        EXPECT_EQ(terminal, c.terminal);
    }
}

TEST(TextFileCommandTest, PlacesTheFileByTheFieldCodes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(TextFileCommand("ed %f", "/a b"), (V{"ed", "/a b"}));
    // The quotes keep "/x y/ed" in one piece, and %i yields no argument.
    EXPECT_EQ(TextFileCommand("\"/x y/ed\" --new %U %i", "/a"), (V{"/x y/ed", "--new", "/a"}));
    // "%%" becomes one percent sign; with no file code in the line, the path still comes last.
    EXPECT_EQ(TextFileCommand("ed -p 100%% %c", "/a"), (V{"ed", "-p", "100%", "/a"}));
    EXPECT_EQ(TextFileCommand("", "/a"), V{});
    EXPECT_EQ(TextFileCommand("%i %k", "/a"), V{}) << "a line of field codes names no program";
}

} // namespace
