/*
 * Checks how CPathName splits a text into folders, title, extension and command-line components,
 * and how it joins such parts into text again. The parsing tests work on strings alone, mostly as
 * tables of inputs whose text is traced so that a failure names its row. The command-line tests
 * also feed joined text to a new object, to show that quoting loses nothing. The file tests create
 * real entries in a temporary folder and compare sizes, times, links and attribute bits with what
 * the system reports.
 */
#include "pathname/PathName.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "platetest/temp.h"

namespace {

struct PartsCase {
    const char* text;
    bool isFolder;
    const char* directory;
    const char* title;
    const char* extension;
    // Not the opposite of local: a bare "file.txt" and a "//server" path are neither, while
    // "sub/file.txt" is relative because it has a folder part without a leading slash.
    bool relative;
    bool local;
    std::vector<std::string> names;
};

TEST(PathName, TakesPathsApart) {
    const PartsCase cases[] = {
        {"/dir/sub/file.tar.gz", false, "/dir/sub/", "file.tar", "gz", false, true, {"dir", "sub"}},
        {"\\dir\\sub\\file.tar.gz",
         false,
         "/dir/sub/",
         "file.tar",
         "gz",
         false,
         true,
         {"dir", "sub"}},
        {"//server/share/dir/file.txt",
         false,
         "//server/share/dir/",
         "file",
         "txt",
         false,
         false,
         {"server", "share", "dir"}},
        {"sub/file.txt", false, "sub/", "file", "txt", true, false, {"sub"}},
        {"x/y/f", false, "x/y/", "f", "", true, false, {"x", "y"}},
        {"\"/my dir/app\"", false, "/my dir/", "app", "", false, true, {"my dir"}},
        {"/data/my.folder", true, "/data/my.folder/", "", "", false, true, {"data", "my.folder"}},
        {"/data/my.folder/", true, "/data/my.folder/", "", "", false, true, {"data", "my.folder"}},
        {"data", true, "data/", "", "", true, false, {"data"}},
        {"/", false, "/", "", "", false, true, {}},
        {"file.txt", false, "", "file", "txt", false, false, {}},
        {".profile", false, "", ".profile", "", false, false, {}},
        // Blanks are part of a plain path's names.
        {"/dir/ name.txt ", false, "/dir/", " name", "txt ", false, true, {"dir"}},
        {" sub/f\t", false, " sub/", "f\t", "", true, false, {" sub"}},
        {"", false, "", "", "", false, false, {}},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The folder flag turns the whole text into the directory and closes it with a slash:
        // "data" gives "data/", and "my.folder" stays one folder name instead of being split at
        // its dot.
        CPathName p(c.text, c.isFolder);
        EXPECT_EQ(p.GetDrive(), "");
        EXPECT_EQ(p.GetDir(), c.directory);
        EXPECT_EQ(p.GetTitle(), c.title);
        EXPECT_EQ(p.GetExtension(), c.extension);
        EXPECT_EQ(p.IsRelative(), c.relative);
        EXPECT_EQ(p.IsLocalPath(), c.local);
        // A path counts as a file path exactly when it has a title, so "/" and the empty text do
        // not.
        EXPECT_EQ(p.IsFilePath(), std::string(c.title) != "");
        // Fatal on a mismatch, because the loop below uses the expected names' indexes on the
        // object.
        ASSERT_EQ(p.GetDirCount(), static_cast<int>(c.names.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(p.GetDir(static_cast<int>(i)), c.names[i]);
        // The index just past the last folder yields an empty text, also when there are no folders
        // and that index is 0.
        EXPECT_EQ(p.GetDir(p.GetDirCount()), "");
    }
}

TEST(PathName, DerivedTexts) {
    CPathName p("/dir/sub/file.tar.gz");
    EXPECT_EQ(p.GetFileName(), "file.tar.gz");
    EXPECT_EQ(p.GetExtension(true), ".gz");
    EXPECT_EQ(p.GetLocation(), "/dir/sub/");
    EXPECT_EQ(p.GetPath(), "/dir/sub/file.tar.gz");
    EXPECT_STREQ(p.GetPathText(), "/dir/sub/file.tar.gz");
    // Without an extension, asking for the dot as well must not produce a lone ".".
    EXPECT_EQ(CPathName("/a/noext").GetExtension(true), "");

    CPathName rel("sub/file.txt");
    EXPECT_EQ(rel.GetAbsolutePath("/base"), "/base/sub/file.txt");
    EXPECT_EQ(rel.GetAbsolutePath("/base/"), "/base/sub/file.txt");
    // The ".." is resolved, not just appended: "/base/x" plus "../up/f.txt" drops "x" and gives
    // "/base/up/f.txt".
    EXPECT_EQ(CPathName("../up/f.txt").GetAbsolutePath("/base/x"), "/base/up/f.txt");
    EXPECT_EQ(rel.GetAbsolutePath(""), "");
    // Each conversion goes one way only: a path that is already relative has no relative form
    // here, and the absolute path below likewise gives an empty absolute form.
    EXPECT_EQ(rel.GetRelativePath("/base"), "");
    EXPECT_EQ(rel.GetVolumeLabel(), "");
    EXPECT_EQ(p.GetAbsolutePath("/base"), "");
    EXPECT_EQ(p.GetRelativePath("/dir"), "sub/file.tar.gz");
    EXPECT_EQ(p.GetRelativePath("/dir/sub"), "file.tar.gz");
    // One ".." climbs from "/other" to the root, then the full folder chain follows.
    EXPECT_EQ(p.GetRelativePath("/other"), "../dir/sub/file.tar.gz");

    CPathName net("//server/share/dir/file.txt");
    EXPECT_EQ(net.GetVolumeLabel(true), "server");
    // A fresh object, so that the answer for the other flag value cannot depend on the call
    // before.
    CPathName net2("//server/share/dir/file.txt");
    EXPECT_EQ(net2.GetVolumeLabel(false), "");
}

TEST(PathName, OverlongTextsLeaveTheObjectEmpty) {
    // The slash is 1 character and ".txt" is 4, so kMaxPathText - 5 letters bring the total to
    // exactly the limit, which must still be accepted.
    const std::string longest = "/" + std::string(CPathName::kMaxPathText - 5, 'a') + ".txt";
    ASSERT_EQ(longest.size(), CPathName::kMaxPathText);
    EXPECT_EQ(CPathName(longest).GetPath(), longest);

    // Starts out with folders and a component, so the checks below prove that a refused path
    // clears the earlier contents instead of leaving them in place.
    CPathName p("/keep/me.txt -x 1", false, true);
    p.SetPath(longest + "x", false, true);
    EXPECT_EQ(p.GetGivenText(), "");
    EXPECT_EQ(p.GetPath(), "");
    EXPECT_EQ(p.GetDirCount(), 0);
    EXPECT_EQ(p.GetComponentCount(), 0);

    // The limit is the path's: a long argument part is kept.
    const std::string value(2000, 'v');
    CPathName line("/bin/prog -long " + value, false, true);
    EXPECT_EQ(line.GetPath(), "/bin/prog");
    EXPECT_EQ(line.GetComponent(line.FindComponent("long"), false), value);
}

TEST(PathName, CommandLineSwitches) {
    // The third argument asks for a command line: the first word, or quoted text, is the path and
    // the rest becomes components. A switch takes the next word as its value unless that is itself
    // a switch, so "-min" before "/x" stays empty while "/x" takes "plain".
    CPathName p("\"/opt/my tools/linkmaker\" -linkpath \"/home/a b/App.lnk\" -min /x plain", false,
                true);
    EXPECT_EQ(p.GetPath(), "/opt/my tools/linkmaker");
    ASSERT_EQ(p.GetComponentCount(), 3);
    const struct {
        char prefix;
        const char* name;
        const char* value;
    } want[] = {{'-', "linkpath", "/home/a b/App.lnk"}, {'-', "min", ""}, {'/', "x", "plain"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.GetComponent(i, true), want[i].name);
        EXPECT_EQ(p.GetComponent(i, false), want[i].value);
    }
    EXPECT_EQ(p.GetComponent(3), "");
    // Lookup ignores case and accepts the name with or without its prefix; a prefix alone, as in
    // "--" below, matches nothing.
    EXPECT_EQ(p.FindComponent("-LINKPATH"), 0);
    EXPECT_EQ(p.FindComponent("min"), 1);
    EXPECT_EQ(p.FindComponent("/X"), 2);
    EXPECT_EQ(p.FindComponent("max"), -1);
    EXPECT_EQ(p.FindComponent("--"), -1);

    // Rebuilt from the components once they change.
    p.SetComponent("-objargs", "-x 50% -y");
    p.SetComponent("x", "other");
    // Index 1 is still "min" here, since the new "objargs" was added at the end and "x" was
    // changed in its own place.
    p.RemoveComponent(1);
    // Index -1 stands for the whole argument text. Values with blanks come back quoted, and "x"
    // keeps the slash it was given with.
    EXPECT_EQ(p.GetComponent(-1),
              "-linkpath \"/home/a b/App.lnk\" /x other -objargs \"-x 50% -y\"");
    // ... and the rebuilt text reads back as the same components.
    CPathName again("prog " + p.GetComponent(-1), false, true);
    ASSERT_EQ(again.GetComponentCount(), 3);
    EXPECT_EQ(again.GetComponent(2, false), "-x 50% -y");
}

TEST(PathName, CommandLineOddCases) {
    struct Case {
        const char* line;
        std::vector<std::pair<std::string, std::string>> components;
    };
    // Pairs of name and value; an empty name marks a word that belongs to no switch. A switch
    // takes one value only, so in "-a 1 2" the 2 stands alone. An explicit "" is an empty value
    // and does not swallow "-b", and a quote that is never closed also leaves the value empty.
    const Case cases[] = {
        {"prog lonely", {{"", "lonely"}}},           {"prog -a 1 2", {{"a", "1"}, {"", "2"}}},
        {"prog -w \"\" -b", {{"w", ""}, {"b", ""}}}, {"prog -s \"no end", {{"s", ""}}},
        {"prog    -s   v  ", {{"s", "v"}}},          {"prog", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CPathName p(c.line, false, true);
        EXPECT_EQ(p.GetPath(), "prog");
        ASSERT_EQ(p.GetComponentCount(), static_cast<int>(c.components.size()));
        for (std::size_t i = 0; i < c.components.size(); ++i) {
            EXPECT_EQ(p.GetComponent(int(i), true), c.components[i].first);
            EXPECT_EQ(p.GetComponent(int(i), false), c.components[i].second);
        }
    }
    CPathName p("prog -a 1", false, true);
    // Replaces the components instead of adding to them: "a" is gone and "c" has index 1.
    p.SetArguments("-b 2 -c");
    ASSERT_EQ(p.GetComponentCount(), 2);
    EXPECT_EQ(p.FindComponent("a"), -1);
    EXPECT_EQ(p.FindComponent("C"), 1);
}

TEST(PathName, JoinedArgumentsReadBackUnchanged) {
    const std::vector<std::string> args = {
        "/bin/linkmaker", "-linkpath", "/d/new dir/App.lnk", "-objargs", "-x 50% -y",
        "-workpath",      ""};
    CPathName p(CPathName::JoinCommandLine(args), false, true);
    EXPECT_EQ(p.GetPath(), "/bin/linkmaker");
    EXPECT_EQ(p.GetComponent(p.FindComponent("linkpath"), false), "/d/new dir/App.lnk");
    EXPECT_EQ(p.GetComponent(p.FindComponent("objargs"), false), "-x 50% -y");
    // "/abs" is quoted because a bare word with a leading slash would read back as a switch, while
    // "/?" stays bare and remains one. The empty argument needs its quotes to survive as a word.
    EXPECT_EQ(CPathName::JoinCommandLine({"/bin/x", "-a", "/abs", "/?", "rel/p", ""}),
              "\"/bin/x\" -a \"/abs\" /? rel/p \"\"");
    // Checked before the value is read, since a missing switch gives -1, which GetComponent takes
    // as the whole argument text rather than as a failure.
    ASSERT_GE(p.FindComponent("workpath"), 0);
    EXPECT_EQ(p.GetComponent(p.FindComponent("workpath"), false), "");
}

TEST(PathName, OwnProgramAndCommandLine) {
    // A number picks a source instead of a text: 1 is the running program's file, 0 its command
    // line, and an unknown number such as 7 leaves the path empty.
    CPathName self(1);
    EXPECT_TRUE(self.FileExists());
    EXPECT_EQ(self.GetComponentCount(), 0);
    CPathName line(0);
    EXPECT_EQ(line.GetTitle(), self.GetTitle());
    EXPECT_TRUE(CPathName(7).GetPath().empty());
}

TEST(PathName, FileQueries) {
    platetest::TempDir dir("pathname");
    const std::string big = dir.file("big.bin");
    { std::ofstream(big, std::ios::binary) << "x"; }
    // A sparse file past 4 GiB: the size needs both halves.
    ASSERT_EQ(::truncate(big.c_str(), 4294967296LL), 0);
    CPathName p(big);
    EXPECT_TRUE(p.FileExists());
    EXPECT_TRUE(p.DirExists());
    uint64_t size = 0;
    ASSERT_TRUE(p.GetFileSize(size));
    EXPECT_EQ(size, 4294967296ull);
    // 4294967296 is 1 * 2^32 + 0, so the high half is 1 and the low half 0; a size taken from the
    // low half alone would read as empty.
    EXPECT_EQ(p.GetFileInfo().fileSizeHigh, 1u);
    EXPECT_EQ(p.GetFileInfo().fileSizeLow, 0u);
    EXPECT_TRUE(p.GetFileInfo().attributes & kPathAttrArchive);

    std::time_t written = 0;
    ASSERT_TRUE(p.GetFileTime(written, CPathName::kLastWriteTime));
    // Ten minutes of slack either way, since only a grossly wrong time should fail.
    EXPECT_LE(std::abs(std::time(nullptr) - written), 600);

    CPathName missing(dir.file("none.txt"));
    EXPECT_FALSE(missing.FileExists());
    EXPECT_FALSE(missing.GetFileSize(size));
    // The variable still held the big file's size, so this shows that a failed query resets it to
    // 0.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(missing.GetLongPath(), "");

    // The canonical form resolves links and dots.
    ASSERT_EQ(::symlink(big.c_str(), dir.file("link.bin").c_str()), 0);
    CPathName viaLink(dir.path() + "/./link.bin");
    // The expected text is resolved too, because the temporary folder may itself lie behind a
    // link. realpath allocates the result, hence the free below.
    char* real = ::realpath(big.c_str(), nullptr);
    EXPECT_EQ(viaLink.GetLongPath(), real);
    EXPECT_EQ(viaLink.GetShortPath(), real);
    std::free(real);
}

TEST(PathName, Attributes) {
    platetest::TempDir dir("attrs");
    const std::string plain = dir.file("plain.txt"), hidden = dir.file(".hidden");
    platetest::WriteFile(plain, "a");
    platetest::WriteFile(hidden, "b");
    ::mkdir(dir.file("folder").c_str(), 0755);
    ::chmod(plain.c_str(), 0444);
    // Compares the whole mask, so a stray extra bit fails as well. Mode 0444 has no write
    // permission, which gives the read-only bit; the hidden bit below comes from the leading dot
    // in the name.
    EXPECT_EQ(PathAttributes(plain), kPathAttrReadOnly | kPathAttrArchive);
    EXPECT_EQ(PathAttributes(hidden), kPathAttrHidden | kPathAttrArchive);
    EXPECT_EQ(PathAttributes(dir.file("folder")), kPathAttrDirectory);
    // A missing entry gives 0, which differs from the plain files above, as those carry at least
    // the archive bit.
    EXPECT_EQ(PathAttributes(dir.file("nothing")), 0u);
}

} // namespace
