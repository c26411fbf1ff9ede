/*
 * Checks where the driver's texts come from: a resource library in the home folder or, failing
 * that, the default passed by the caller. Each test puts a full library, a sparse one or none into
 * a fresh home folder and compares both the text and the log. Lookups follow the folder's present
 * content, so a library can be exchanged between two calls. The tests need the build's folders
 * from the environment and are skipped without them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ptcore.h"
#include "ptscsi_fixture.h"
#include "pttexts.h"

namespace fs = std::filesystem;

namespace {

// A home folder holding the full text library, the sparse one or none.
class TextsTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the tests can rely on bin_ and home_.
    // STITCH_HOME is cleared so that a value from the caller's environment cannot take part.
    void SetUp() override {
        const char* bin = std::getenv("PLATE_BIN_DIR");
        const char* tmp = std::getenv("TEST_TMPDIR");
        if (!bin || !tmp) GTEST_SKIP() << "no build folder";
        bin_ = bin;
        home_ = fs::path(tmp) / "texthome";
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::unsetenv("STITCH_HOME");
        ::setenv("PLOTHOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PLOTHOME");
        ::unsetenv("STITCH_HOME");
    }
    // Overwrites a library already there, so tests may install one after another.
    void install(const char* from) {
        fs::copy_file(fs::path(bin_) / from / "PlaterunWResources.so",
                      home_ / "PlaterunWResources.so", fs::copy_options::overwrite_existing);
    }
    std::string bin_;
    fs::path home_;
};

// An empty `logged` means the text must come from the library without a log line. The other rows
// expect the default: number 999 is not in the full library, 42 is not in the sparse one, and the
// last row has no library at all.
TEST_F(TextsTest, TextsComeFromTheLibraryOrTheirDefaults) {
    struct Case {
        const char* library; // folder under the build's bin, or null for none
        int id;
        const char* identifier;
        const char* text;
        const char* logged;
    } cases[] = {
        {".", 41, "ID_PLATERUN_OPEN_COMMS", "Failed to open comms", ""},
        {".", 20, "ID_PLATERUN_START_MSG", "Process Started", ""},
        {".", 999, "ID_NONE", "fallback", "Unable to find ID_NONE string"},
        {"platerunres_sparse", 20, "ID_PLATERUN_START_MSG", "Process Started", ""},
        {"platerunres_sparse", 42, "ID_PLATERUN_LISTEN", "default listen",
         "Unable to find ID_PLATERUN_LISTEN string"},
        {nullptr, 20, "ID_PLATERUN_START_MSG", "default start", "Unable to load "},
    };
    for (const Case& c : cases) {
        fs::remove(home_ / "PlaterunWResources.so");
        if (c.library) install(c.library);
        pttest::LogCapture log;
        // Where the library should answer, the default is a different text, so falling back by
        // mistake would show.
        const char* fallback = *c.logged ? c.text : "never used";
        EXPECT_EQ(PtText(c.id, fallback, c.identifier), c.text) << c.id;
        if (*c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.lines();
        else
            EXPECT_EQ(log.lines(), "");
    }
}

TEST_F(TextsTest, MissingLibraryIsLoggedWithItsPathAndCaller) {
    pttest::LogCapture log;
    EXPECT_EQ(PtText(29, "Failed to open SCSI device", "ID_PLATERUN_SCSI_OPEN", "AttatchPlotter"),
              "Failed to open SCSI device");
    // The log starts with the caller's name and gives the path with the ending ".dll", although
    // the file installed by these tests ends in ".so".
    EXPECT_TRUE(
        log.has("AttatchPlotter Unable to load " + home_.string() + "/PlaterunWResources.dll"))
        << log.lines();
}

// The loader returns 0 for a text found, 2 for a number the library does not have and 1 when the
// library cannot be loaded. In the last case `detail` names the library.
TEST_F(TextsTest, LoaderFitsTheScsiLayer) {
    install(".");
    std::string text, detail;
    EXPECT_EQ(PtLoadText(29, text, detail), 0);
    EXPECT_EQ(text, "Failed to open SCSI device");
    EXPECT_EQ(PtLoadText(12345, text, detail), 2);
    fs::remove(home_ / "PlaterunWResources.so");
    EXPECT_EQ(PtLoadText(29, text, detail), 1);
    EXPECT_NE(detail.find("PlaterunWResources.dll"), std::string::npos);
    PtInstallTextLoader();
    // Takes the loader out again, since it would stay installed for later tests.
    ptScsiSetTextLoader(nullptr);
}

// With no status window, each status text tells first why the library's
// dialog was not used, then that no window could be made.
TEST_F(TextsTest, StatusWithoutAWindowLogsTheLibraryThenTheFailure) {
    // The expected text uses home_, which SetUp has filled by the time this table is built.
    struct Case {
        const char* library; // folder under the build's bin, or null for none
        std::string first;
    } cases[] = {
        {nullptr, "Msg2Dlg Unable to load " + home_.string() + "/PlaterunWResources.dll"},
        {".", "Msg2Dlg Unable to find Status dialog"},
    };
    // A null sink means no status window, which sends Msg2Dlg down the path that logs.
    PtSetStatusSink(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library ? c.library : "no library");
        fs::remove(home_ / "PlaterunWResources.so");
        if (c.library) install(c.library);
        pttest::LogCapture log;
        char buffer[64];
        Msg2Dlg(0, 20, "Imaging", "", buffer, sizeof buffer);
        const std::string lines = log.lines();
        // Positions in the whole log are compared because the order matters: the reason must come
        // before the failure. The status text itself must still reach the log.
        const std::size_t first = lines.find(c.first);
        const std::size_t failed = lines.find("Msg2Dlg ERROR:failed to create hMsg2Dlg");
        ASSERT_NE(first, std::string::npos) << lines;
        ASSERT_NE(failed, std::string::npos) << lines;
        EXPECT_LT(first, failed) << lines;
        EXPECT_NE(lines.find("PLATERUNW Status: Imaging"), std::string::npos) << lines;
    }
}

} // namespace
