// genlow: naming the outputs, running the program's one-image generation and
// moving the finished files; and the path functions it uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lowres/LowRes.h"
#include "platetest/temp.h"

namespace {

using namespace LowResNS;
namespace fs = std::filesystem;

struct Generation {
    int calls = 0;
    int result = 0;
    std::string base;
    bool writeTiff = true, writeJpeg = true;
};
// FakeGeneration has no parameter through which a test could reach it, so settings and record pass
// through this global. SetUp resets it, which keeps one test's settings out of the next.
Generation g_gen;

// Writes the temporary files before returning the result, and independently of it, so a test can
// pair success with a missing file or failure with files left behind. The input name is ignored,
// which is why no test creates in.tif.
int FakeGeneration(LRGappFn, LRGappFn, const char*, const char* base, int, float, uint16_t) {
    ++g_gen.calls;
    g_gen.base = base;
    if (g_gen.writeTiff) platetest::WriteFile(std::string(base) + ".tmptif", "tiff");
    if (g_gen.writeJpeg) platetest::WriteFile(std::string(base) + ".tmpjpg", "jpeg");
    return g_gen.result;
}

// Puts FakeGeneration in place of the program's generation for the length of one test, with both
// output types switched on and a fresh folder.
class GenLow : public ::testing::Test {
protected:
    void SetUp() override {
        g_gen = Generation{};
        // The function installed before is kept so that TearDown can put it back; the setting
        // outlives the fixture.
        previous_ = SetLowResGen(FakeGeneration);
        LRSsetLogger([](const char*) {});
        conf_low_types = kLowTypeTIFF | kLowTypeJPEG;
    }
    void TearDown() override {
        SetLowResGen(previous_);
        LRSsetLogger(nullptr);
        conf_low_types = 0;
    }
    platetest::TempDir dir_{"genlow"};
    LowResGenFn previous_ = nullptr;
};

TEST_F(GenLow, WithNoOutputTypeReadsNothing) {
    conf_low_types = 0;
    EXPECT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 1, 72.0f, 8, progress, request), -1);
    EXPECT_EQ(g_gen.calls, 0);
    conf_low_types = 4; // no known type
    EXPECT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 1, 72.0f, 8, progress, request), -1);
    EXPECT_EQ(g_gen.calls, 0);
}

// The extension of the requested name is dropped, whatever it is: page.pgb gives the base page,
// from which page.tif and page.jpg are named.
TEST_F(GenLow, MovesEachFinishedTypeToItsName) {
    ASSERT_EQ(genlow("in.tif", dir_.file("page.pgb").c_str(), 1, 72.0f, 8, nullptr, nullptr), 0);
    EXPECT_EQ(g_gen.base, dir_.file("page"));
    EXPECT_EQ(platetest::ReadFile(dir_.file("page.tif")), "tiff");
    EXPECT_EQ(platetest::ReadFile(dir_.file("page.jpg")), "jpeg");
    EXPECT_FALSE(fs::exists(dir_.file("page.tmptif")));
    EXPECT_FALSE(fs::exists(dir_.file("page.tmpjpg")));
}

TEST_F(GenLow, ReplacesAnEarlierCopy) {
    platetest::WriteFile(dir_.file("page.tif"), "old");
    conf_low_types = kLowTypeTIFF;
    ASSERT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 0, 72.0f, 8, nullptr, nullptr), 0);
    EXPECT_EQ(platetest::ReadFile(dir_.file("page.tif")), "tiff");
}

// The folder holds an entry, so it can't be removed as an empty one could. One failed move makes
// the whole result -1 but doesn't stop the other type.
TEST_F(GenLow, AFailedMoveLeavesNoTemporaryFileAndFails) {
    // A folder in the way of the final name cannot be replaced.
    fs::create_directories(dir_.file("page.tif") + "/inside");
    EXPECT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 1, 72.0f, 8, nullptr, nullptr), -1);
    EXPECT_FALSE(fs::exists(dir_.file("page.tmptif")));
    EXPECT_TRUE(fs::is_directory(dir_.file("page.tif")));
    // The other type still gets its copy.
    EXPECT_EQ(platetest::ReadFile(dir_.file("page.jpg")), "jpeg");
}

TEST_F(GenLow, AMissingTemporaryFileFails) {
    g_gen.writeJpeg = false;
    EXPECT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 1, 72.0f, 8, nullptr, nullptr), -1);
    EXPECT_EQ(platetest::ReadFile(dir_.file("page.tif")), "tiff");
    EXPECT_FALSE(fs::exists(dir_.file("page.jpg")));
}

// Only -2 reaches the caller unchanged; -1 and the positive 3 both come back as -1.
TEST_F(GenLow, PassesOnTheGenerationsFailure) {
    for (const int result : {-1, -2, 3}) {
        g_gen.result = result;
        EXPECT_EQ(genlow("in.tif", dir_.file("page.tif").c_str(), 1, 72.0f, 8, nullptr, nullptr),
                  result == -2 ? -2 : -1);
        EXPECT_FALSE(fs::exists(dir_.file("page.tif")));
        EXPECT_FALSE(fs::exists(dir_.file("page.jpg")));
        // What the failed run wrote stays under its temporary names, for the
        // next pass's clean-up of leftovers; nothing is moved.
        EXPECT_TRUE(fs::exists(dir_.file("page.tmptif")));
        EXPECT_TRUE(fs::exists(dir_.file("page.tmpjpg")));
    }
}

// Only a dot after the last separator starts an extension: page.1.tif loses just .tif, and
// dir.x/page loses nothing. A path without a separator is left whole by remove_file_name.
TEST(PathFunctions, SplitAndJoinWithEitherSeparator) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        const char* noExtension;
        const char* jpg;
    };
    const Case cases[] = {
        {"a/b/page.tif", "a/b/", "page.tif", "a/b/page", "a/b/page.jpg"},
        {"C:\\low\\page.1.tif", "C:\\low\\", "page.1.tif", "C:\\low\\page.1",
         "C:\\low\\page.1.jpg"},
        {"dir.x/page", "dir.x/", "page", "dir.x/page", "dir.x/page.jpg"},
        {"page", "page", "page", "page", "page.jpg"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", c.path);
        remove_file_name(buffer);
        EXPECT_STREQ(buffer, c.folder) << c.path;
        extract_filename(c.path, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.name) << c.path;
        // The path is copied afresh before each call because these functions edit the buffer in
        // place.
        std::snprintf(buffer, sizeof buffer, "%s", c.path);
        // An empty extension removes the dot as well, while "jpg" is given without a dot and gets
        // one.
        ASSERT_TRUE(ConvertExtension(buffer, sizeof buffer, ""));
        EXPECT_STREQ(buffer, c.noExtension) << c.path;
        std::snprintf(buffer, sizeof buffer, "%s", c.path);
        ASSERT_TRUE(ConvertExtension(buffer, sizeof buffer, "jpg"));
        EXPECT_STREQ(buffer, c.jpg) << c.path;
    }
    // Nine bytes hold page.tif and its terminator exactly; page.tmptif would need twelve. The call
    // must refuse and leave the name as it was, not cut it.
    char small[9] = "page.tif";
    EXPECT_FALSE(ConvertExtension(small, sizeof small, ".tmptif"));
    EXPECT_STREQ(small, "page.tif");
}

} // namespace
