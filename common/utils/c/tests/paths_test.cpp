// Text fitting, path splitting and folder helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "KxPaths.h"
#include "support_temp.h"

using namespace kxsup;
namespace fs = std::filesystem;

namespace {

// Every character is 10 pixels wide.
int32_t TenPixels(void*, const char*, int32_t length) {
    // The result is linear in the length, so a pixel width divided by 10 is the number of
    // characters that fit. The expected texts below are worked out from that.
    return length * 10;
}

// Gives each caller an empty folder of its own. Files left by an earlier run would otherwise
// change what the searches and existence checks find.
std::string Fresh(const std::string& name) {
    const std::string dir = support_test::TempDir() + "/paths_" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void Touch(const std::string& path) {
    // The unnamed stream closes at the end of the statement, so the file is complete on disk when
    // the function returns.
    std::ofstream(path) << "x";
}

std::string CurrentFolder() {
    char buffer[PATH_MAX];
    // A failed getcwd yields an empty string. The result is copied into the returned string before
    // the local buffer goes away.
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

} // namespace

TEST(FitString, PadsCutsOrRefuses) {
    struct Case {
        const char* text;
        int32_t width;
        int32_t result;
        const char* expected;
    } cases[] = {
        {"abcdefghij", 7, 1, "abc...j"},       {"abcdefghij", 8, 1, "abc...ij"},
        {"abcdefghij", 12, 1, "abcdefghij  "}, {"abcdefghij", 10, 1, "abcdefghij"},
        {"abcdefghij", 6, 0, "abcdefghij"},
    };
    // The dots stand after the third character and the end of the text fills what is left: width 7
    // is 3 + 3 + 1 and width 8 is 3 + 3 + 2. A larger width pads with blanks, an equal one changes
    // nothing, and 6 is refused with the text intact.
    for (const Case& c : cases) {
        char buffer[32];
        std::strcpy(buffer, c.text);
        EXPECT_EQ(Fit_String(buffer, c.width), c.result) << c.width;
        EXPECT_STREQ(buffer, c.expected) << c.width;
    }
}

TEST(FitTextToWidth, CutsUntilTheTextAndEllipsisFit) {
    char text[300];
    std::strcpy(text, "abcdefgh"); // 80 pixels
    // The margin is 4 pixels, so 84 leaves exactly the 80 pixels the text needs. An exact fit is
    // not cut.
    EXPECT_EQ(FitTextToWidthWith(TenPixels, nullptr, text, 100, 84), 1);
    EXPECT_STREQ(text, "abcdefgh");

    // 60 pixels of room after the margin: three characters and "...".
    std::strcpy(text, "abcdefgh");
    EXPECT_EQ(FitTextToWidthWith(TenPixels, nullptr, text, 100, 64), 1);
    EXPECT_STREQ(text, "abc...");

    // The character limit holds as well as the width.
    std::strcpy(text, "abcdefgh");
    // The width alone would allow six characters, but the limit of 5 counts the dots too and
    // leaves two letters.
    EXPECT_EQ(FitTextToWidthWith(TenPixels, nullptr, text, 5, 64), 1);
    EXPECT_STREQ(text, "ab...");

    // With a limit of 3 no letter can stay beside the dots. The call reports 0, yet the buffer has
    // already been changed to the dots alone.
    std::strcpy(text, "abcdefgh");
    EXPECT_EQ(FitTextToWidthWith(TenPixels, nullptr, text, 3, 64), 0);
    EXPECT_STREQ(text, "...");
}

TEST(FitPathToWidth, EachPlacementShortensItsOwnWay) {
    const char* path = "/data/jobs/plate.tif"; // 20 characters
    char out[4096];
    for (int placement = 1; placement <= 3; ++placement) {
        // 20 characters at 10 pixels are exactly 200, so no margin is taken here, unlike in the
        // text fitting, and the three placements agree.
        EXPECT_EQ(FitPathToWidthWith(TenPixels, nullptr, path, out, 200, placement), 1);
        EXPECT_STREQ(out, path) << placement;
    }
    // 100 pixels hold ten characters: three dots and seven of the path. Placement 1 keeps the last
    // seven, placement 2 the first seven.
    EXPECT_EQ(FitPathToWidthWith(TenPixels, nullptr, path, out, 100, 1), 1);
    EXPECT_STREQ(out, "...ate.tif");
    EXPECT_EQ(FitPathToWidthWith(TenPixels, nullptr, path, out, 100, 2), 1);
    EXPECT_STREQ(out, "/data/j...");

    // Whole folder names go, one at a time, behind the first part.
    struct Step {
        int32_t width;
        const char* expected;
    } steps[] = {
        {190, "/.../jobs/plate.tif"},
        {150, "/.../plate.tif"},
        {130, "/..."},
    };
    // The form with "jobs" has 19 characters and fits 190 exactly. At 150 it is too long, while
    // the 14 characters without "jobs" need 140. At 130 even the file name has to go, and the call
    // still returns 1.
    for (const Step& s : steps) {
        EXPECT_EQ(FitPathToWidthWith(TenPixels, nullptr, path, out, s.width, 3), 1);
        EXPECT_STREQ(out, s.expected) << s.width;
    }
    // A placement outside 1 to 3 is refused.
    EXPECT_EQ(FitPathToWidthWith(TenPixels, nullptr, path, out, 100, 4), 0);
}

TEST(PathSplitting, NamesFoldersAndExtensions) {
    char out[260];
    // Just the last extension is dropped, so ".tar" stays. Both slash and backslash end a folder
    // name, and a name without an extension comes back whole.
    Get_FileName(out, "/jobs/archive.tar.gz");
    EXPECT_STREQ(out, "archive.tar");
    Get_FileName(out, "C:\\jobs\\plate");
    EXPECT_STREQ(out, "plate");

    char dir[260], name[260];
    // The name has nine characters and the result is 10 with or without a folder, so the folder's
    // length plays no part in it.
    EXPECT_EQ(ParseFilePath("plate.tif", dir, name), 10);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "plate.tif");
    EXPECT_EQ(ParseFilePath("/a/b/plate.tif", dir, name), 10);
    EXPECT_STREQ(dir, "/a/b");

    char path[64] = "/a/b/c.tif";
    DitchTheDir(path);
    EXPECT_STREQ(path, "c.tif");
    std::strcpy(path, "/a/b/c.tif");
    // The cut is made in place. Without a separator there is no folder to keep: the result is 0
    // and the text stays as it was.
    EXPECT_EQ(GetTheDir(path), 1);
    EXPECT_STREQ(path, "/a/b");
    std::strcpy(path, "c.tif");
    EXPECT_EQ(GetTheDir(path), 0);
    EXPECT_STREQ(path, "c.tif");

    char buffer[260] = "untouched";
    // When an extension is removed the shortened name is returned as text. Otherwise the input
    // pointer itself comes back, which is why the next two checks compare addresses. The leading
    // dot of ".profile" does not begin an extension.
    EXPECT_STREQ(RemoveFileExtn("archive.tar.gz", buffer), "archive.tar");
    const char* profile = ".profile";
    EXPECT_EQ(RemoveFileExtn(profile, buffer), profile);
    const char* plain = "README";
    EXPECT_EQ(RemoveFileExtn(plain, buffer), plain);

    // Case is ignored, but the extension has to be given with its dot.
    EXPECT_EQ(CheckFileExtn2("Photo.TIF", ".tif"), 1);
    EXPECT_EQ(CheckFileExtn2("Photo.TIF", "tif"), 0);
    EXPECT_EQ(CheckFileExtn2("Photo", ".tif"), 0);
    EXPECT_EQ(CheckFileExtn2("", ".tif"), 0);
    EXPECT_EQ(CheckFileExtn3("job.TKT", ".tkt"), 1);
    // The name is shorter than the extension it is compared with, which must count as no match.
    EXPECT_EQ(CheckFileExtn3("t", ".tkt"), 0);

    // The run of quotes at the start is skipped and the text ends at the next quote, so the tail
    // is lost as well.
    char quoted[64] = "\"\"/data/plate.tif\" tail";
    StripQuotes(quoted);
    EXPECT_STREQ(quoted, "/data/plate.tif");
    char unquoted[64] = "plain text";
    StripQuotes(unquoted);
    EXPECT_STREQ(unquoted, "plain text");

    EXPECT_EQ(DirFormatCorrect("/data"), 1);
    EXPECT_EQ(DirFormatCorrect("data"), 0);
}

TEST(Folders, ExistingRootsAndNewLevels) {
    const std::string dir = Fresh("folders");
    Touch(dir + "/file.txt");
    // Quotes around a path are accepted by both checks, and a folder does not count as a file.
    EXPECT_EQ(FileExists((dir + "/file.txt").c_str()), 1);
    EXPECT_EQ(FileExists(("\"" + dir + "/file.txt\"").c_str()), 1);
    EXPECT_EQ(FileExists(dir.c_str()), 0);
    EXPECT_EQ(DirExists(("\"" + dir + "\"").c_str()), 1);

    char root[260];
    // The result is the deepest folder that exists on the way to the path. For an existing file
    // that is its own folder, and for an absolute path it is at least "/". A relative path with no
    // existing part has no root.
    EXPECT_EQ(Get_ExistingDirRoot((dir + "/x/y/z.tif").c_str(), root), 1);
    EXPECT_EQ(std::string(root), dir);
    EXPECT_EQ(Get_ExistingDirRoot((dir + "/file.txt").c_str(), root), 1);
    EXPECT_EQ(std::string(root), dir);
    EXPECT_EQ(Get_ExistingDirRoot("/no-such-top-level/x", root), 1);
    EXPECT_STREQ(root, "/");
    EXPECT_EQ(Get_ExistingDirRoot("no-such-relative/x", root), 0);

    uint32_t error = 0;
    const std::string deep = dir + "/one/two/three/";
    EXPECT_EQ(CreateDirectory_Multiple(deep.c_str(), &error), 1);
    EXPECT_TRUE(fs::is_directory(dir + "/one/two/three"));
    // Repeating the call succeeds, because levels that already exist are not an error.
    EXPECT_EQ(CreateDirectory_Multiple(deep.c_str(), &error), 1);
    EXPECT_EQ(CreateDirectory_Multiple("no-such-relative/x", &error), 0);
    EXPECT_EQ(error, 1018u);
    // A level that is a file cannot become a folder.
    EXPECT_EQ(CreateDirectory_Multiple((dir + "/file.txt/sub").c_str(), &error), 0);
    EXPECT_NE(error, 0u);
}

TEST(Folders, FullNamesLeaveTheCurrentFolderAlone) {
    const std::string dir = Fresh("fullname");
    fs::create_directories(dir + "/sub");
    const std::string before = CurrentFolder();
    char path[260];
    // The file itself does not exist; its folder is enough. The expected name starts from the
    // canonical folder because the temporary folder may be reached through a link.
    std::snprintf(path, sizeof path, "%s/sub/../sub/plate.tif", dir.c_str());
    EXPECT_EQ(GetFullFileName(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), fs::canonical(dir).string() + "/sub/plate.tif");
    EXPECT_EQ(CurrentFolder(), before);

    // Neither a bare name nor a missing folder can be completed, and the failed calls must leave
    // the current folder in place too.
    std::strcpy(path, "plate.tif");
    EXPECT_EQ(GetFullFileName(path, sizeof path), 0);
    std::snprintf(path, sizeof path, "%s/missing/plate.tif", dir.c_str());
    EXPECT_EQ(GetFullFileName(path, sizeof path), 0);
    EXPECT_EQ(CurrentFolder(), before);

    std::snprintf(path, sizeof path, "%s/sub/plate.tif", dir.c_str());
    EXPECT_EQ(GetFullFileName(path, 8), 0); // the result does not fit
}

TEST(Folders, SearchesDepthFirstWithoutEnteringLinks) {
    const std::string dir = Fresh("search");
    const std::string outside = Fresh("search_outside");
    fs::create_directories(dir + "/a/deep");
    fs::create_directories(dir + "/b");
    // The two names differ in case, and the one nested deeper lies in the folder expected to be
    // searched first.
    Touch(dir + "/a/deep/Target.TIF");
    Touch(dir + "/b/target.tif");
    Touch(outside + "/only_outside.tif");
    fs::create_directory_symlink(outside, dir + "/link");

    ASSERT_EQ(FindFirstFileAnywhere("target.tif", dir.c_str()), 1);
    // The match ignores case, and the reported path ends in the name as it was asked for, not as
    // it is on disk.
    EXPECT_EQ(std::string(FoundFile()), dir + "/a/deep/target.tif");
    ASSERT_EQ(FindFirstFileAnywhere("*.tif", (dir + "/b").c_str()), 1);
    // The same holds for a pattern: the folder is real, but the last part is still "*.tif".
    EXPECT_EQ(std::string(FoundFile()), dir + "/b/*.tif");
    // This file can be reached from the searched folder just through the link, so finding it would
    // mean the link was entered.
    EXPECT_EQ(FindFirstFileAnywhere("only_outside.tif", dir.c_str()), 0);
    EXPECT_EQ(FindFirstFileAnywhere("", dir.c_str()), 0);
}
