// The log-in dialog's check against Users.cfg.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "sguiapp_ui/Dialogs.h"
#include "spool/users.h"

namespace {

// Writes a three-user file, then runs name and password pairs through CheckLogIn, which reads that
// file by path.
TEST(LogIn, NamesAnyCasePasswordsExactLegacyEntriesStillWork) {
    const std::string dir = platetest::MakeTempFolder("users");
    const std::string path = dir + "/Users.cfg";
    const std::string hash = spool::HashPassword("abc");
    ASSERT_FALSE(hash.empty());
    // Only alice's entry comes from HashPassword; bob's is in the older form and must still accept
    // "abc", while carol's must not let "zz" in.
    consoletest::WriteFile(path, "alice " + hash + "\r\nbob 03616263\r\ncarol 0zz\r\n");
    struct Case {
        std::string name, password;
        bool ok;
    } cases[] = {
        {"alice", "abc", true},
        {"ALICE", "abc", true},
        {"alice", "ABC", false},
        {"bob", "abc", true},
        {"carol", "zz", false},
        {"dave", "abc", false},
        {"", "", false},
        // The fields keep letters and digits only, as the dialog cleans them.
        {"al ice", "a-bc", true},
    };
    for (const auto& k : cases) {
        // The pair is printed because all cases fail at this same line.
        EXPECT_EQ(sguiapp_ui::CheckLogIn(path, k.name, k.password), k.ok)
            << k.name << "/" << k.password;
    }
    // Without a file, even the pair accepted above is refused.
    EXPECT_FALSE(sguiapp_ui::CheckLogIn(dir + "/missing.cfg", "alice", "abc"));
}

} // namespace
