// The spool home found from the program's folder, and the registry
// shorthands under the machine-wide hive.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugincomms/SpoolHome.h"

using namespace plugincomms;

namespace {

TEST(SpoolHome, HomeIsTheParentOfASystemFolder) {
    struct Case {
        const char* dir;
        const char* home;
    };
    const Case cases[] = {
        {"/opt/spool/System", "/opt/spool"},
        {"/opt/spool/SYSTEM", "/opt/spool"},
        {"/opt/spool/system/", "/opt/spool"},
        {"/System", "/"},
        {"C:\\Spool\\System", "C:\\Spool"},
        {"/opt/spool/bin", ""},
        {"/opt/spool/Systems", ""},
        {"/opt/System/bin", ""},
        {"System", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HomeFromProgramDir(c.dir), c.home) << c.dir;
}

TEST(SpoolHome, EnvironmentNamesTheHome) {
    setenv("PLATE_SPOOL_HOME", "/srv/spool", 1);
    EXPECT_EQ(GetHomeFromProcessDir(), "/srv/spool");
    unsetenv("PLATE_SPOOL_HOME");
    // The test program's folder is not named System.
    EXPECT_EQ(GetHomeFromProcessDir(), "");
}

TEST(MachineRegistry, ShorthandsWriteAndReadTheMachineHive) {
    const char* key = "Software\\Corvane Designs\\Corvane Ostrel\\Display Settings";
    uint32_t value = 99;
    EXPECT_EQ(GetMachineDword(key, "ColumnWidth0", &value), 0);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(SetMachineDword(key, "ColumnWidth0", 120), 1);
    EXPECT_EQ(GetMachineDword(key, "ColumnWidth0", &value), 1);
    EXPECT_EQ(value, 120u);

    EXPECT_EQ(SetMachineString(key, "Font", "Courier"), 1);
    char buf[16] = {};
    EXPECT_EQ(GetMachineString(key, "Font", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Courier");
    // A text is not a number: the variable keeps its value.
    EXPECT_EQ(GetMachineDword(key, "Font", &value), 0);
    EXPECT_EQ(value, 120u);
    EXPECT_EQ(GetMachineString(key, "Font", buf, 4), 0);
}

} // namespace
