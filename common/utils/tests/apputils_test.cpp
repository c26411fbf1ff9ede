// Application utilities: version texts built into the program, OEM names,
// the application data folder and closing another copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "KxAppUtils.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/version.h"
#include "platetest/temp.h"

PLAT_VERSION_INFO(PLAT_VERSION_TEXT("080904B0", "CompanyName", "Corvane Designs")
                      PLAT_VERSION_TEXT("080904B0", "ProductName", "Plate Suite")
                          PLAT_VERSION_TEXT("080904B0", "ProductVersion", "4, 0, 2, 0"));

namespace {

class AppUtils : public ::testing::Test {
protected:
    // Both variables are set before the test body runs, so objects made there find runtime and
    // registry folders below this test's own folder.
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("apputils");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
        setenv("PLATE_REGISTRY_DIR", (tmp_ + "/reg").c_str(), 1);
    }
    // The `!` is there because a plain cast to void does not quiet GCC's warning about an unused
    // result. A failed removal does not fail the test.
    void TearDown() override {
        unsetenv("PLATE_RUNTIME_DIR");
        unsetenv("PLATE_REGISTRY_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    // The path is put between single quotes in the shell commands, so it must not hold one itself.
    std::string tmp_;
    // Held for its lifetime only: the tests reach the captured lines through the static Contains
    // and Take.
    LogCapture log_;
};

} // namespace

TEST_F(AppUtils, VersionTextsOfTheProgramAndOfFilesWithoutThem) {
    KxCString self;
    // With false the call gives the program file itself; the mail test passes true to get the
    // folder it is in.
    ASSERT_EQ(CKxAppUtils::GetModulePath(self, false), KxErrors::e_NoError);
    KxCString text;
    EXPECT_EQ(CKxAppUtils::GetFileVersionString(self, text, true, false), KxErrors::e_NoError);
    EXPECT_STREQ(text, "v4.0.2.0");
    EXPECT_EQ(CKxAppUtils::GetFileVersionString(self, text, false, true), KxErrors::e_NoError);
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check.
    EXPECT_EQ(std::string(text).rfind("4, 0, 2, 0 ; ", 0), 0u);
    // The file's date and time are not known beforehand, so only the length is checked: 13
    // characters up to and including " ; " and 19 for the date and time make 32.
    EXPECT_EQ(text.GetLength(), int(std::string("4, 0, 2, 0 ; dd/mm/yyyy hh:mm:ss").size()));

    const std::string plain = tmp_ + "/plain.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is looked at.
    std::ofstream(plain) << "no version";
    // A file without version texts is not a failure: the call succeeds and the text says
    // "Unknown". Only the empty name below is refused with a code.
    EXPECT_EQ(CKxAppUtils::GetFileVersionString(plain.c_str(), text, true, false),
              KxErrors::e_NoError);
    EXPECT_STREQ(text, "Unknown");
    EXPECT_EQ(CKxAppUtils::GetFileVersionString("", text, true, false),
              KxErrors::e_BadCommandLineArguments);

    CKxAppUtils utils;
    EXPECT_STREQ(utils.GetVersion(), "v4.0.2.0");
    EXPECT_STREQ(utils.GetCompanyName(), "Corvane Designs");
    EXPECT_STREQ(utils.GetProductName(), "Plate Suite");
    EXPECT_STREQ(utils.GetProgramName(), "groundwork_apputils_test");
    // The caller owns the preferences object, hence the unique_ptr.
    std::unique_ptr<CKxPrefs> prefs(utils.GetPreferences());
    ASSERT_TRUE(prefs);
}

// A driver name that is not absolute is looked for below the system folder;
// a full path is taken as it stands, whatever its name ends in.
TEST_F(AppUtils, DriverNamesBelowTheSystemFolderAndFullPaths) {
    // Names that are not absolute start from the parent of this folder: "drv.sys" is expected at
    // windows/drv.sys and "drivers/net.sys" at windows/drivers/net.sys. The system32 folder itself
    // is not created.
    setenv("PLATE_WINDOWS_DIR", (tmp_ + "/windows/system32").c_str(), 1);
    KxCString self;
    ASSERT_EQ(CKxAppUtils::GetModulePath(self, false), KxErrors::e_NoError);
    const std::string program(self);
    ASSERT_EQ(std::system(("mkdir -p '" + tmp_ + "/windows/drivers' '" + tmp_ + "/abs'").c_str()),
              0);
    for (const char* copy : {"/windows/drv.sys", "/windows/drivers/net.sys", "/abs/drv.sys",
                             "/abs/UPPER.SYS", "/abs/tool.bin"})
        ASSERT_EQ(std::system(("cp '" + program + "' '" + tmp_ + copy + "'").c_str()), 0);
    struct Case {
        std::string file;
        const char* version;
    };
    // The two missing files, one relative and one absolute, show that a file that cannot be found
    // also gives success with "Unknown".
    for (const Case& c : {
             Case{"drv.sys", "v4.0.2.0"},
             Case{"drivers/net.sys", "v4.0.2.0"},
             Case{tmp_ + "/abs/drv.sys", "v4.0.2.0"},
             Case{tmp_ + "/abs/UPPER.SYS", "v4.0.2.0"},
             Case{tmp_ + "/abs/tool.bin", "v4.0.2.0"},
             Case{"missing.sys", "Unknown"},
             Case{tmp_ + "/abs/missing.sys", "Unknown"},
         }) {
        SCOPED_TRACE(c.file);
        KxCString text;
        EXPECT_EQ(CKxAppUtils::GetFileVersionString(c.file.c_str(), text, true, false),
                  KxErrors::e_NoError);
        EXPECT_STREQ(text, c.version);
    }
    // TearDown clears only the two variables that SetUp sets, so this one is cleared here.
    unsetenv("PLATE_WINDOWS_DIR");
}

// The static operations that look beside the program or below the system
// folder leave the cached names, and a preferences object built on them, as
// they were: under AddressSanitizer a freed name would be reported here.
TEST_F(AppUtils, StaticLookupsKeepTheCachedNames) {
    // No file is put below this folder, so the driver lookups find nothing. Their results are
    // dropped because only their effect on the cached names matters.
    const std::string windows = tmp_ + "/windows/system32";
    setenv("PLATE_WINDOWS_DIR", windows.c_str(), 1);
    const struct {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so no case can touch
        // `utils`; each works on a string of its own.
        void (*call)();
    } cases[] = {
        {"version of a driver below the system folder",
         [] {
             KxCString text;
             (void)CKxAppUtils::GetFileVersionString("driver.sys", text, true, true);
         }},
        {"version of an upper-case driver name",
         [] {
             KxCString text;
             (void)CKxAppUtils::GetFileVersionString("DRIVER.SYS", text, false, false);
         }},
        {"the product icon's path",
         [] {
             KxCString path;
             (void)CKxAppUtils::GetProductIconPath(path);
         }},
    };
    CKxAppUtils utils;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The names are kept as references and a raw pointer, not as copies. If the call released
        // them, the checks after it would read freed memory.
        const KxCString& version = utils.GetVersion();
        const KxCString& company = utils.GetCompanyName();
        const KxCString& product = utils.GetProductName();
        const char* program = utils.GetProgramName();
        std::unique_ptr<CKxPrefs> prefs(utils.GetPreferences());
        ASSERT_TRUE(prefs);
        c.call();
        EXPECT_STREQ(version, "v4.0.2.0");
        EXPECT_STREQ(company, "Corvane Designs");
        EXPECT_STREQ(product, "Plate Suite");
        EXPECT_STREQ(program, "groundwork_apputils_test");
        // The same texts, not new ones made after a release.
        EXPECT_EQ(&utils.GetVersion(), &version);
        // GetProgramName gives a character pointer, so the pointers themselves are compared; for
        // the version it is the address of the string object.
        EXPECT_EQ(utils.GetProgramName(), program);
        // The preferences object was made before the call and is used after it. The load passes 0
        // where the save passed 12, so a result of 12 must come from what was stored.
        EXPECT_EQ(prefs->SaveUsrParam("Width", 12u, 0), KxErrors::e_NoError);
        EXPECT_EQ(prefs->LoadUsrParam("Width", 0u, 0), 12u);
    }
    unsetenv("PLATE_WINDOWS_DIR");
}

// A copy made and dropped (passed by value, say) leaves the cached names,
// and a preferences object built on them, to the original's callers: under
// AddressSanitizer a freed name would be reported here.
TEST_F(AppUtils, DroppedCopiesKeepTheCachedNames) {
    CKxAppUtils utils;
    const KxCString& version = utils.GetVersion();
    const char* program = utils.GetProgramName();
    std::unique_ptr<CKxPrefs> prefs(utils.GetPreferences());
    ASSERT_TRUE(prefs);
    const struct {
        const char* what;
        // Taking the original by reference makes the case itself create the only copy, and that
        // copy is destroyed before the function returns. The checks after it therefore run when
        // the copy's destructor has done its work.
        void (*drop)(CKxAppUtils&);
    } cases[] = {
        {"copy constructed", [](CKxAppUtils& original) { CKxAppUtils copy(original); }},
        {"passed by value", [](CKxAppUtils& original) { [](CKxAppUtils) {}(original); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.drop(utils);
        EXPECT_STREQ(version, "v4.0.2.0");
        EXPECT_STREQ(program, "groundwork_apputils_test");
        // Equal text alone could come from a string built again; the same address shows that the
        // cached one survived.
        EXPECT_EQ(&utils.GetVersion(), &version);
        EXPECT_EQ(prefs->SaveUsrParam("Height", 7u, 0), KxErrors::e_NoError);
        EXPECT_EQ(prefs->LoadUsrParam("Height", 0u, 0), 7u);
    }
}

TEST_F(AppUtils, ApplicationDataFolderFromTheRegistry) {
    KxCString out;
    {
        CKxAppUtils none;
        // Without a registry key and value name given to the constructor there is nowhere to look,
        // which has its own code, 2100.
        EXPECT_EQ(none.GetApplicationDataPath(out), KxErrors::KxErrorT(2100));
    }
    CKxAppUtils utils("SOFTWARE\\Corvane Designs\\Data", "Folder");
    HKEY key = nullptr;
    // The key is opened with no "Folder" value in it yet, so the next call fails with 9205 and
    // logs the reason.
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Designs\\Data", 1, &key),
              KxErrors::e_NoError);
    EXPECT_EQ(utils.GetApplicationDataPath(out), KxErrors::KxErrorT(9205));
    EXPECT_TRUE(LogCapture::Contains("does not contain valid data."));
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "Folder", "/var/lib/plates"), KxErrors::e_NoError);
    (void)KxRegistryC::CloseKey(key, 1);
    // The same object that failed before now gives the folder, so the registry is read at each of
    // these calls and the earlier failure is not kept.
    EXPECT_EQ(utils.GetApplicationDataPath(out), KxErrors::e_NoError);
    EXPECT_STREQ(out, "/var/lib/plates");
}

TEST_F(AppUtils, LanguagesAndOperator) {
    // Starts as a value that is not the program's handle, so the comparison below shows that the
    // call replaced it.
    KxModuleHandleT handle = reinterpret_cast<KxModuleHandleT>(1);
    EXPECT_EQ(CKxAppUtils::GetLanguageResourceHandle(tmp_.c_str(), "rigbench", "English", &handle),
              KxErrors::e_NoError);
    EXPECT_EQ(handle, CKxAppUtils::GetResourceHandle());
    EXPECT_NE(CKxAppUtils::GetLanguageResourceHandle(tmp_.c_str(), "rigbench", "Deutsch", &handle),
              KxErrors::e_NoError);
    // The failed lookup must still leave the caller with the program's own resources, not with a
    // null handle.
    EXPECT_EQ(handle, CKxAppUtils::GetResourceHandle());
    KxCString user;
    EXPECT_EQ(CKxAppUtils::GetUserNameA(user), KxErrors::e_NoError);
    EXPECT_FALSE(user.IsEmpty());
    // Neither of the two valid answers, so a call that wrote nothing would be noticed.
    int admin = -1;
    EXPECT_EQ(CKxAppUtils::IsAdministrator(&admin), KxErrors::e_NoError);
    // Only for root is the answer certain. Another user may or may not count as an administrator,
    // so both values are accepted.
    if (::geteuid() == 0) {
        EXPECT_EQ(admin, 1);
    } else {
        EXPECT_TRUE(admin == 0 || admin == 1);
    }
}

TEST_F(AppUtils, ClosingAnotherCopy) {
    CKxAppUtils utils;
    // Nobody there: 0 without a question.
    int asked = 0;
    // Stands in for the operator: it counts the questions and answers each with no. It refers to
    // the local `asked`, so it has to be replaced again before this test returns.
    auto previous =
        plat::set_message_box_handler([&](const std::string&, const std::string&, unsigned) {
            ++asked;
            return int(plat::kIdNo);
        });
    EXPECT_EQ(utils.FindAndCloseApplication("PlateViewerWnd", "/opt/plate/viewer", 1, 0),
              KxErrors::e_NoError);
    EXPECT_EQ(asked, 0);

    // A holder that never closes: the operator says no; then, asked without
    // a question, the wait ends after the time-out.
    auto holder = plat::Presence::announce("PlateViewerWnd", "viewer", nullptr);
    ASSERT_TRUE(holder);
    KxCString self;
    ASSERT_EQ(CKxAppUtils::GetModulePath(self, false), KxErrors::e_NoError);
    // The holder was announced by this very process, so its program is `self` and the paths match.
    // The question is put once, and the refusal gives 2050.
    EXPECT_EQ(utils.FindAndCloseApplication("PlateViewerWnd", self, 1, 0),
              KxErrors::KxErrorT(2050));
    EXPECT_EQ(asked, 1);
    // Differs from the timed-out call below only in the path. The result is 2050 and not a
    // time-out, so the window name alone does not make a match.
    EXPECT_EQ(utils.FindAndCloseApplication("PlateViewerWnd", "/opt/other/program", 1, 1),
              KxErrors::KxErrorT(2050));
    // The time-out is static and shared by all objects, so the old value is kept and put back; 100
    // ms keeps the failing wait short.
    const unsigned long timeout = CKxAppUtils::GetCloseTimeoutMS();
    CKxAppUtils::SetCloseTimeoutMS(100);
    EXPECT_EQ(utils.FindAndCloseApplication("PlateViewerWnd", self, 1, 1),
              KxErrors::e_CommandTimedOut);
    CKxAppUtils::SetCloseTimeoutMS(timeout);
    plat::set_message_box_handler(previous);
}

// A set-up without an OEM configuration file (a fresh one) gives the mail
// defaults; each read logs the decoder's open failure and the getter's own
// warning.
TEST_F(AppUtils, MailEntriesWithoutAnOemFileAreTheDefaultsWithTheDecoderAndGetterWarnings) {
    KxCString folder;
    ASSERT_EQ(CKxAppUtils::GetModulePath(folder, true), KxErrors::e_NoError);
    const std::string file = std::string(static_cast<const char*>(folder)) + "/oemconfig.ini";
    // With a real OEM file the defaults would not apply, so the test is skipped, not failed.
    if (access(file.c_str(), F_OK) == 0) GTEST_SKIP() << "an OEM file is beside the program";
    // Discards what was logged so far, so that the counts below cover only this object and its
    // three getters.
    LogCapture::Take();
    CKxAppUtils app;
    EXPECT_EQ(std::string(static_cast<const char*>(app.GetMailSubject())), "");
    EXPECT_EQ(std::string(static_cast<const char*>(app.GetMailAddresses())), "");
    (void)app.GetMailRecipients();
    const std::vector<std::string> lines = LogCapture::Take();
    // Each of the three getters tries to decode the file itself, so the open failure is expected
    // three times and each getter's own warning once.
    const struct {
        const char* text;
        size_t times;
    } expected[] = {
        {"KxGUIDEncryptC::Decode(): failed opening input file", 3},
        {"CKxAppUtils::GetMailSubject(void): an error occurred fetching the subject: ", 1},
        {"CKxAppUtils::GetMailAddresses(void): an error occurred fetching the addresses: ", 1},
        {"CKxAppUtils::GetMailRecipients(void): an error occurred fetching the recipients: ", 1},
    };
    for (const auto& warning : expected) {
        size_t seen = 0;
        // The condition adds 1 for a line that holds both the text and the WARNING mark; the same
        // text logged at another level does not count.
        for (const std::string& line : lines)
            seen += line.find(warning.text) != std::string::npos &&
                    line.find("WARNING") != std::string::npos;
        EXPECT_EQ(seen, warning.times) << warning.text;
    }
}
