// Registry values under key paths created on demand, with kept copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KxRegValues.h"
#include "support_temp.h"

using namespace kxsup;

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane Designs\\Controller\\Settings";

class RegValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("PLATE_REGISTRY_DIR", (support_test::TempDir() + "/registry").c_str(), 1);
    }
    static std::string Text(const char* name) {
        char buffer[300] = "";
        return GetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, name, buffer, sizeof buffer)
                   ? buffer
                   : "<none>";
    }
};

} // namespace

TEST_F(RegValues, TextsAndNumbersRoundTripUnderNewKeys) {
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Home", "/srv/spool", 0), 1);
    EXPECT_EQ(Text("Home"), "/srv/spool");
    // The stored size is the text's length, without a terminator.
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, kKey, plat::KEY_READ, &key), 0u);
    unsigned long type = 0;
    uint32_t size = 0;
    ASSERT_EQ(plat::reg_query_value(key, "Home", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, plat::REG_SZ);
    EXPECT_EQ(size, 10u);
    plat::reg_close_key(key);

    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Queues", 12, 0), 1);
    uint32_t value = 0;
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Queues", &value), 1);
    EXPECT_EQ(value, 12u);

    // A value of another type is read as it is stored: a number's bytes as text, and
    // a text of four bytes as a number.
    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Letters", 0x00434241u, 0), 1);
    EXPECT_EQ(Text("Letters"), "ABC");
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Code", "Abcd", 0), 1);
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Code", &value), 1);
    EXPECT_EQ(value, 0x64636241u);

    // A value that does not fit 32 bits, missing value, buffer without room for the
    // terminator.
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Home", &value), 0);
    char small[10];
    EXPECT_EQ(GetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Home", small, sizeof small), 0);
    EXPECT_EQ(Text("Missing"), "<none>");
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "Queues", &value), 0);
}

TEST_F(RegValues, KeepsTheOldValueUnderTheNextFreeNumber) {
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer", "Alpha", 1), 1);
    // Equal apart from case: nothing is kept, nothing changes.
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer", "ALPHA", 1), 1);
    EXPECT_EQ(Text("Printer"), "Alpha");
    EXPECT_EQ(Text("Printer0"), "<none>");

    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer1", "older", 0), 1);
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer", "Beta", 1), 1);
    EXPECT_EQ(Text("Printer"), "Beta");
    EXPECT_EQ(Text("Printer0"), "Alpha");
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer", "Gamma", 1), 1);
    EXPECT_EQ(Text("Printer1"), "older");
    EXPECT_EQ(Text("Printer2"), "Beta");

    // Without the flag the value is simply replaced.
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Printer", "Delta", 0), 1);
    EXPECT_EQ(Text("Printer3"), "<none>");

    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies", 1, 1), 1);
    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies", 1, 1), 1);
    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies", 2, 1), 1);
    uint32_t kept = 0, now = 0;
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies0", &kept), 1);
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies", &now), 1);
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(now, 2u);
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Copies1", &kept), 0);
}

// The old value is compared as the new one reads it, whatever type it was
// stored with: the same text or number is left alone, and nothing is kept.
TEST_F(RegValues, KeepComparesTheStoredValueWhateverItsType) {
    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Tag", 0x00434241u, 0), 1);
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Tag", "abc", 1), 1);
    EXPECT_EQ(Text("Tag0"), "<none>");
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Word", "Abcd", 0), 1);
    ASSERT_EQ(SetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Word", 0x64636241u, 1), 1);
    uint32_t kept = 0;
    EXPECT_EQ(GetRegistryDword(plat::HKEY_LOCAL_MACHINE, kKey, "Word0", &kept), 0);

    // A text longer than 263 characters is never the same: it is kept.
    const std::string longText(270, 'x');
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Long", longText.c_str(), 0), 1);
    ASSERT_EQ(SetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Long", longText.c_str(), 1), 1);
    char buffer[300] = "";
    ASSERT_EQ(GetRegistryString(plat::HKEY_LOCAL_MACHINE, kKey, "Long0", buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), longText);
}
