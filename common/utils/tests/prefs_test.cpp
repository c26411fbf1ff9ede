/*
 * Exercises CKxPrefs against a registry kept in a temporary folder. Values go in through the Save
 * calls and are checked both through the matching Load calls and as raw bytes read with
 * KxRegistryC. User parameters live under HKEY_CURRENT_USER and application parameters under
 * HKEY_LOCAL_MACHINE; a user save whose last argument is 1 writes to both. The type of the default
 * or value argument picks the overload, so the literal suffixes in the calls matter.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "KxPrefs.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

// The last three parts must equal the constructor arguments of prefs_ below, or stored() looks in
// a different section from the one being written.
constexpr const char* kSection = "SOFTWARE\\Corvane Designs\\Rigbench\\v4.0.2.0\\Preferences";

class Prefs : public ::testing::Test {
protected:
    // The members are constructed before SetUp and destroyed after TearDown, so prefs_ is created
    // and destroyed without the variable; the calls in the test bodies run with it set.
    void SetUp() override { setenv("PLATE_REGISTRY_DIR", tmp_.file("reg").c_str(), 1); }
    void TearDown() override { unsetenv("PLATE_REGISTRY_DIR"); }

    // The raw value as the registry holds it, or "<none>".
    static std::string stored(HKEY root, const char* name, unsigned long* type = nullptr) {
        HKEY key = nullptr;
        // The 0 opens without creating, so looking for a value doesn't bring the section into
        // being.
        if (KxRegistryC::OpenKey(root, kSection, 0, &key) != 0) return "<none>";
        unsigned char* data = nullptr;
        unsigned long size = 0;
        (void)KxRegistryC::GetKeyData(key, name, &data, &size, type);
        KxRegistryC::CloseKey(key, 0);
        if (!data) return "<none>";
        // Built from the size, not as a C string, so embedded and closing zero bytes take part in
        // the comparison.
        std::string bytes(reinterpret_cast<char*>(data), size);
        delete[] data;
        return bytes;
    }

    PersistTempFolder tmp_;
    LogCapture capture_;
    CKxPrefs prefs_{"Rigbench", "v4.0.2.0", "Preferences"};
};

TEST_F(Prefs, AFreshMachineGivesTheDefaults) {
    // The section becomes valid only with the first save further down; loading defaults doesn't
    // create it.
    EXPECT_EQ(prefs_.bIsUsrSectionValid(), 0);
    EXPECT_EQ(prefs_.LoadUsrParam("n", 5u, 0), 5u);
    EXPECT_EQ(prefs_.LoadUsrParam("n", 1, 0), 1);
    EXPECT_EQ(prefs_.LoadUsrParam("n", 0, 0), 0);
    EXPECT_EQ(prefs_.LoadUsrParam("n", 5, 0), 5); // the default as given
    EXPECT_EQ(prefs_.LoadUsrParam("d", 2.25, 1), 2.25);
    EXPECT_EQ(prefs_.LoadAppParam("n", 9ul), 9ul);
    // The text is the caller's to delete[], even when it is just the default handed back.
    char* text = prefs_.LoadUsrParam("t", "x", 0);
    EXPECT_STREQ(text, "x");
    delete[] text;

    ASSERT_EQ(prefs_.SaveUsrParam("n", 3u, 0), 0);
    EXPECT_EQ(prefs_.LoadUsrParam("n", 5, 0), 1); // a stored number reads as a flag
    EXPECT_EQ(prefs_.bIsUsrSectionValid(), 1);
    HKEY product = nullptr;
    ASSERT_EQ(prefs_.GetProductKey(&product), 0);
    char* version = nullptr;
    // The product key sits one level above the version, so its first subkey is the version name.
    ASSERT_EQ(KxRegistryC::GetSubKeyName(product, 0, &version, nullptr), 0);
    EXPECT_STREQ(version, "v4.0.2.0");
    delete[] version;
    KxRegistryC::CloseKey(product, 0);
}

TEST_F(Prefs, ValuesAreStoredInTheirFormats) {
    struct Case {
        const char* name;
        HKEY root;
        unsigned long type;
        std::string bytes;
    };
    ASSERT_EQ(prefs_.SaveUsrParam("both", 7, 1), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("user only", 7u, 0), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("double", 2.5, 0), 0);
    ASSERT_EQ(prefs_.SaveAppParam("double", 2.5), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("text", "abc", 0), 0);
    ASSERT_EQ(prefs_.SaveAppParam("count", 0x01020304ul), 0);
    // The stored size includes the closing zero of a text. A user double is written with six
    // decimals ("2.500000", 9 bytes) and an application double in short form ("2.5", 4 bytes).
    // Numbers are four bytes, lowest first: 0x01020304 becomes 04 03 02 01.
    const Case cases[] = {
        {"both", HKEY_CURRENT_USER, REG_DWORD, std::string("\x07\0\0\0", 4)},
        {"both", HKEY_LOCAL_MACHINE, REG_DWORD, std::string("\x07\0\0\0", 4)},
        {"user only", HKEY_CURRENT_USER, REG_DWORD, std::string("\x07\0\0\0", 4)},
        {"user only", HKEY_LOCAL_MACHINE, REG_NONE, "<none>"},
        {"double", HKEY_CURRENT_USER, REG_SZ, std::string("2.500000\0", 9)},
        {"double", HKEY_LOCAL_MACHINE, REG_SZ, std::string("2.5\0", 4)},
        {"text", HKEY_CURRENT_USER, REG_SZ, std::string("abc\0", 4)},
        {"count", HKEY_LOCAL_MACHINE, REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
    };
    for (const auto& c : cases) {
        unsigned long type = REG_NONE;
        EXPECT_EQ(stored(c.root, c.name, &type), c.bytes) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST_F(Prefs, ValuesLoadBack) {
    ASSERT_EQ(prefs_.SaveUsrParam("seven", 7, 0), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("zero", 0, 0), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("double", 2.5, 1), 0);
    ASSERT_EQ(prefs_.SaveAppParam("appdouble", 12.5), 0);
    ASSERT_EQ(prefs_.SaveUsrParam("text", "abc", 0), 0);
    ASSERT_EQ(prefs_.SaveAppParam("apptext", "machine"), 0);

    EXPECT_EQ(prefs_.LoadUsrParam("seven", 0, 0), 1) << "the int form is a flag";
    EXPECT_EQ(prefs_.LoadUsrParam("seven", 0u, 0), 7u);
    EXPECT_EQ(prefs_.LoadUsrParam("seven", 0ul, 0), 7ul);
    // The default is 1, so getting 0 shows that a stored zero is told apart from a missing value.
    EXPECT_EQ(prefs_.LoadUsrParam("zero", 1, 0), 0);
    EXPECT_EQ(prefs_.LoadUsrParam("double", 0.0, 0), 2.5);
    EXPECT_EQ(prefs_.LoadUsrParam("double", 0.0, 1), 2.5) << "the user text in the machine section";
    EXPECT_EQ(prefs_.LoadAppParam("appdouble", 0.0), 12.5);
    // "seven" was saved with 0 as its last argument and so never reached the machine section; the
    // default comes back.
    EXPECT_EQ(prefs_.LoadAppParam("seven", 3ul), 3ul);
    char* text = prefs_.LoadUsrParam("text", "x", 0);
    EXPECT_STREQ(text, "abc");
    delete[] text;
    text = prefs_.LoadAppParam("apptext", "x");
    EXPECT_STREQ(text, "machine");
    delete[] text;
    text = prefs_.LoadUsrParam("missing", "x", 0);
    EXPECT_STREQ(text, "x");
    delete[] text;
}

TEST_F(Prefs, AValueWrittenByOneProcessIsReadByAnother) {
    ASSERT_EQ(prefs_.SaveUsrParam("shared", 1.0, 0), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the environment variable and so works on the same registry folder as
        // the parent.
        CKxPrefs child("Rigbench", "v4.0.2.0", "Preferences");
        const bool ok = child.LoadUsrParam("shared", 0.0, 0) == 1.0 &&
                        child.SaveUsrParam("shared", 2.5, 0) == 0 &&
                        child.SaveUsrParam("from child", "hello", 1) == 0;
        // _exit skips destructors; a normal return would run the child's copy of the fixture and
        // remove the folder the parent still needs.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This object saved 1.0 itself, so reading 2.5 shows that a load goes back to the registry and
    // not to a remembered value.
    EXPECT_EQ(prefs_.LoadUsrParam("shared", 0.0, 0), 2.5);
    char* text = prefs_.LoadAppParam("from child", "");
    EXPECT_STREQ(text, "hello");
    delete[] text;
}

} // namespace
