/*
 * Covers the users file from stored entry to log-in: decoding the older hexadecimal passwords,
 * hashing, parsing, saving and checking a name with its password. Older entries are accepted on
 * reading and turned into hashes on saving, so several tests load a file, save it and log in
 * again. Files are written to temporary directories, and the log-in check reads them by path at
 * each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platetest/temp.h"
#include "spool/users.h"

namespace {

using namespace spool;

TEST(LegacyPasswords, DecodeFromHexadecimal) {
    // "03" is the length; 61, 62 and 63 are the codes of a, b and c.
    EXPECT_EQ(DecodeLegacyPassword("03616263"), "abc");
    EXPECT_EQ(DecodeLegacyPassword("00"), "");
    // The length digits are not checked; lower case digits decode too.
    EXPECT_EQ(DecodeLegacyPassword("ff6a6B"), "jk");
    // An odd count of digits leaves half a byte, so the entry is refused.
    EXPECT_EQ(DecodeLegacyPassword("0361626"), std::nullopt);
    EXPECT_EQ(DecodeLegacyPassword("0361XY63"), std::nullopt);
    // The length is not compared with the text, yet a character that is no hexadecimal digit is
    // refused there too.
    EXPECT_EQ(DecodeLegacyPassword("Z3"), std::nullopt);
}

// Entries of older files: the first two digits are the length, never
// checked and never part of the password, whatever they hold.
TEST(LegacyPasswords, EntriesAreReadAfterTheirTwoLengthDigits) {
    struct Case {
        const char* stored;
        const char* password;
        const char* refused;
    };
    // In the second row 70 is dropped as the length, although it is also the code of "p"; the rest
    // reads "late42". The refused column holds the reading with the other treatment of the first
    // pair.
    const Case cases[] = {
        {"07706C6174653432", "plate42", "late42"},
        {"706c6174653432", "late42", "plate42"},
        {"706C61", "la", "pla"},
        {"03616263", "abc", "bc"},
        {"3132", "2", "12"},
    };
    const platetest::TempDir dir("users");
    const std::string path = dir.path() + "/Users.cfg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(DecodeLegacyPassword(c.stored), c.password);
        platetest::WriteFile(path, std::string("alice ") + c.stored + "\r\n");
        EXPECT_TRUE(CheckLogIn(path, "alice", c.password));
        EXPECT_FALSE(CheckLogIn(path, "alice", c.refused));
        // Written again as a hash, the same password still logs in.
        UsersFile file;
        ASSERT_TRUE(LoadUsers(path, file));
        ASSERT_EQ(SaveUsers(path, file.users), 0u);
        // The old hexadecimal form must be gone from the file after saving.
        EXPECT_EQ(platetest::ReadFile(path).find(c.stored), std::string::npos);
        EXPECT_TRUE(CheckLogIn(path, "alice", c.password));
        EXPECT_FALSE(CheckLogIn(path, "alice", c.refused));
    }
}

TEST(Passwords, HashesVerifyAndDifferEachTime) {
    const std::string a = HashPassword("secret1");
    const std::string b = HashPassword("secret1");
    // "$y$" is the crypt prefix of a yescrypt hash.
    ASSERT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b) << "each hash has its own salt";
    EXPECT_TRUE(VerifyPassword(a, "secret1"));
    EXPECT_FALSE(VerifyPassword(a, "Secret1"));
    EXPECT_FALSE(VerifyPassword(a, ""));
    EXPECT_TRUE(VerifyPassword("03616263", "abc"));
    EXPECT_FALSE(VerifyPassword("03616263", "ABC"));
    EXPECT_TRUE(VerifyPassword("00", ""));
    EXPECT_FALSE(VerifyPassword("$y$broken", "x"));
}

TEST(UsersFile, SkipsWhatCannotBeUsedAndKeepsTheRest) {
    const std::string longName(40, 'n');
    const UsersFile file =
        ParseUsers("alice 03616263\r\nbob 02ZZ00\r\n" + longName + " 00\r\ncarol 00\r\ndave");
    // Three entries are skipped: bob's has digits that do not decode, the 40-character name is
    // over the limit of 32, and dave has no password.
    ASSERT_EQ(file.users.size(), 2u);
    EXPECT_EQ(file.users[0].name, "alice");
    EXPECT_EQ(file.users[1].name, "carol");
    EXPECT_EQ(file.skipped.size(), 3u);
}

TEST(UsersFile, SavesHashedAndPrivate) {
    platetest::TempDir dir("users");
    const std::string path = dir.file("Users.cfg");
    platetest::WriteFile(path, "alice 03616263\r\nbob 00\r\n");
    UsersFile file;
    ASSERT_TRUE(LoadUsers(path, file));
    EXPECT_TRUE(NeedsRehash(file.users));
    ASSERT_EQ(SaveUsers(path, file.users), 0u);
    // Saving also updates the entries in memory, so the same vector no longer needs hashing.
    EXPECT_FALSE(NeedsRehash(file.users));

    const std::string text = platetest::ReadFile(path);
    EXPECT_EQ(text.rfind("alice $y$", 0), 0u) << text;
    EXPECT_EQ(text.find("03616263"), std::string::npos);
    EXPECT_NE(text.find("\r\nbob $y$"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Names match without regard to case; passwords do not.
    EXPECT_TRUE(CheckLogIn(path, "ALICE", "abc"));
    EXPECT_TRUE(CheckLogIn(path, "bob", ""));
    EXPECT_FALSE(CheckLogIn(path, "alice", "ABC"));
    EXPECT_FALSE(CheckLogIn(path, "nobody", "abc"));
    EXPECT_FALSE(CheckLogIn(dir.file("missing.cfg"), "alice", "abc"));
}

TEST(UsersFile, LogInSkipsUndecodableEntriesOnly) {
    platetest::TempDir dir("login");
    const std::string path = dir.file("Users.cfg");
    // The bad entry stands first to show that reading goes on after it. 78, 79 and 7A give "xyz",
    // although the length says 02.
    platetest::WriteFile(path, "eve 03QQ\nfrank 0278797A\n");
    EXPECT_FALSE(CheckLogIn(path, "eve", "QQ"));
    EXPECT_TRUE(CheckLogIn(path, "Frank", "xyz"));
}

TEST(UserText, KeepsLettersAndDigitsUpToTheLimit) {
    EXPECT_EQ(CleanUserText("a b.c-1!"), "abc1");
    EXPECT_EQ(CleanUserText(std::string(40, 'x')).size(), 32u);
    // The result is an index into the list, or -1 when the name is not there.
    EXPECT_EQ(FindUser({{"Alice", "00"}}, "alice"), 0);
    EXPECT_EQ(FindUser({{"Alice", "00"}}, "bob"), -1);
}

} // namespace
