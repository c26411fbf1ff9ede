/*
 * Checks that replacing a file is all or nothing: the new text arrives whole, or the old file
 * stays. Test hooks force a write error or kill the process just before the rename, and the tests
 * then read the file back. Permissions are checked against the old file, the umask and a forced
 * mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "platetest/temp.h"
#include "spool/textfile.h"

namespace {

using namespace spool;

class ReplaceFileTest : public ::testing::Test {
protected:
    // Hooks outlast a single call, so they are cleared here before another test replaces a file.
    void TearDown() override { SetReplaceHooksForTesting({}); }
    platetest::TempDir dir{"replace"};
};

TEST_F(ReplaceFileTest, ReplacesAndKeepsPermissions) {
    const std::string path = dir.file("a.cfg");
    platetest::WriteFile(path, "old");
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    ASSERT_EQ(ReplaceFile(path, "new\r\n"), 0u);
    EXPECT_EQ(platetest::ReadFile(path), "new\r\n");
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(dir.entries().size(), 1u) << "no temporary file stays behind";
}

TEST_F(ReplaceFileTest, NewFilesFollowTheUmask) {
    namespace fs = std::filesystem;
    // The umask belongs to the whole process, so the old one is kept and set again at the end.
    const mode_t previous = ::umask(022);
    ASSERT_EQ(ReplaceFile(dir.file("new.cfg"), "x"), 0u);
    EXPECT_EQ(fs::status(dir.file("new.cfg")).permissions(), fs::perms(0644));
    ReplaceOptions secret;
    secret.mode = 0600;
    // With force_mode the existing 0666 file ends as 0600; without it, the old permissions are
    // kept, as the test above shows.
    secret.force_mode = true;
    platetest::WriteFile(dir.file("users.cfg"), "old");
    fs::permissions(dir.file("users.cfg"), fs::perms(0666));
    ASSERT_EQ(ReplaceFile(dir.file("users.cfg"), "x", secret), 0u);
    EXPECT_EQ(fs::status(dir.file("users.cfg")).permissions(), fs::perms(0600));
    ::umask(027);
    // 0666 without the bits of 027 leaves 0640.
    ASSERT_EQ(ReplaceFile(dir.file("other.cfg"), "x"), 0u);
    EXPECT_EQ(fs::status(dir.file("other.cfg")).permissions(), fs::perms(0640));
    ::umask(previous);
}

TEST_F(ReplaceFileTest, AFailedWriteLeavesTheFileAsItWas) {
    const std::string path = dir.file("a.cfg");
    platetest::WriteFile(path, "old");
    // The first hook's non-zero result stands for a write error and comes back as the result of
    // ReplaceFile.
    SetReplaceHooksForTesting({[](const std::string&) -> uint32_t { return 5; }, {}});
    EXPECT_EQ(ReplaceFile(path, "new"), 5u);
    EXPECT_EQ(platetest::ReadFile(path), "old");
    EXPECT_NE(ReplaceFile(dir.file("no/such/folder/a.cfg"), "x"), 0u);
}

TEST_F(ReplaceFileTest, AProcessKilledBeforeTheRenameLeavesTheOldFile) {
    const std::string path = dir.file("a.cfg");
    platetest::WriteFile(path, "old");
    // The block runs in a child process, so neither the hook nor the kill touches the test itself.
    // Reaching _Exit would end the child normally and fail the check.
    EXPECT_EXIT(
        {
            SetReplaceHooksForTesting({{}, [](const std::string&) { std::raise(SIGKILL); }});
            (void)ReplaceFile(path, "new");
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(platetest::ReadFile(path), "old");
}

TEST_F(ReplaceFileTest, ReadsWholeFilesOnly) {
    EXPECT_FALSE(ReadWholeFile(dir.file("missing")));
    EXPECT_FALSE(ReadWholeFile(dir.path()));
    const std::string big(100000, 'x');
    platetest::WriteFile(dir.file("big"), big);
    EXPECT_EQ(ReadWholeFile(dir.file("big")), big);
}

} // namespace
