// Deleting, moving, copying and recycling folders that hold links to a
// folder outside them: the outside folder must stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KxFileTools.h"
#include "support_temp.h"

using namespace kxsup;
namespace fs = std::filesystem;

// The program is linked with the platform's millisecond sleep wrapped (and
// so never sleeps): a test sees every wait the folder functions make and can
// act during one.
namespace {
std::vector<uint32_t> g_sleeps;
std::function<void()> g_onSleep;
} // namespace
extern "C" void __wrap__ZN4plat8sleep_msEj(uint32_t ms) {
    g_sleeps.push_back(ms);
    if (g_onSleep) g_onSleep();
}

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A tree with files, a sub-folder, a read-only file, and links to a folder
// and a file outside it; and the outside folder with its contents.
struct Tree {
    std::string root, outside;

    explicit Tree(const std::string& name) {
        const std::string base = support_test::TempDir() + "/folders_" + name;
        fs::remove_all(base);
        root = base + "/tree";
        outside = base + "/outside";
        fs::create_directories(root + "/sub/deeper");
        fs::create_directories(outside + "/inner");
        WriteFile(outside + "/precious.txt", "keep me");
        WriteFile(outside + "/inner/also.txt", "keep me too");
        WriteFile(root + "/a.txt", "a");
        WriteFile(root + "/b.log", "bb");
        WriteFile(root + "/.hidden", "h");
        WriteFile(root + "/readonly.txt", "r");
        ::chmod((root + "/readonly.txt").c_str(), 0444);
        WriteFile(root + "/sub/c.txt", "ccc");
        WriteFile(root + "/sub/deeper/d.txt", "dddd");
        fs::create_directory_symlink(outside, root + "/outlink");
        fs::create_directory_symlink(outside, root + "/sub/deeper/outlink2");
        fs::create_symlink(outside + "/precious.txt", root + "/filelink");
    }

    void ExpectOutsideUntouched() const {
        EXPECT_EQ(support_test::ReadFile(outside + "/precious.txt"), "keep me");
        EXPECT_EQ(support_test::ReadFile(outside + "/inner/also.txt"), "keep me too");
        std::size_t entries = 0;
        for (const auto& e : fs::recursive_directory_iterator(outside)) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 3u);
    }
};

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The Trash of the test, through XDG_DATA_HOME.
std::string UseOwnTrash(const std::string& name) {
    const std::string data = support_test::TempDir() + "/xdg_" + name;
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data + "/Trash";
}

std::string InfoFile(const std::string& trash, const std::string& name) {
    return support_test::ReadFile(trash + "/info/" + name + ".trashinfo");
}

} // namespace

TEST(FolderOps, DeletingAWholeTreeRemovesLinksNotTheirTargets) {
    Tree t("delete");
    std::vector<char> path(t.root.begin(), t.root.end());
    path.push_back('\0');
    char sub[4] = "";
    ASSERT_EQ(DeleteEntireFolder(path.data(), sub, 1), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
    t.ExpectOutsideUntouched();
}

TEST(FolderOps, EmptyingWithoutRecursionKeepsFolders) {
    Tree t("contents");
    std::vector<char> root(t.root.begin(), t.root.end());
    root.push_back('/');
    root.push_back('\0');
    char sub[4] = "";
    ASSERT_EQ(DeleteEntireContentsOfFolder(root.data(), sub, 0), 1);
    EXPECT_EQ(std::string(root.data()), t.root); // the trailing separator went
    // The links went as files; the folder stays with its contents.
    EXPECT_EQ(Names(t.root), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(Names(t.root + "/sub"), (std::vector<std::string>{"c.txt", "deeper"}));
    t.ExpectOutsideUntouched();

    char subPath[16] = "/sub";
    ASSERT_EQ(DeleteEntireContentsOfFolder(root.data(), subPath, 1), 1);
    EXPECT_TRUE(Names(t.root + "/sub").empty());
    t.ExpectOutsideUntouched();

    // An empty root names no folder, least of all the current one.
    const std::string canary = t.root + "/sub/canary.txt";
    WriteFile(canary, "c");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir((t.root + "/sub").c_str()), 0);
    char emptyRoot[4] = "";
    EXPECT_EQ(DeleteEntireContentsOfFolder(emptyRoot, sub, 1), 0);
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_TRUE(fs::exists(canary));

    char missing[] = "/no/such/folder";
    EXPECT_EQ(DeleteEntireContentsOfFolder(missing, sub, 1), 0);
    char missingItem[] = "/no/such/file";
    EXPECT_EQ(DeleteEntireFolder(missingItem, sub, 1), 0);
}

TEST(FolderOps, DeletingTheFilesOfAFolderLeavesFoldersAndDotNames) {
    Tree t("files");
    ASSERT_EQ(KxDeleteFilesInFolder(t.root.c_str()), 1);
    EXPECT_EQ(Names(t.root), (std::vector<std::string>{".hidden", "sub"}));
    t.ExpectOutsideUntouched();
    EXPECT_EQ(KxDeleteFilesInFolder((t.root + "/missing").c_str()), 0);
    EXPECT_EQ(KxDeleteFilesInFolder((t.root + "/sub/deeper").c_str()), 1); // only a link there
    EXPECT_TRUE(fs::is_directory(t.outside));
}

TEST(FolderOps, MovingTakesLinksAsLinksCopyingTakesTheFilesContent) {
    Tree t("xfer");
    const std::string copied = t.root + "/../copied";
    const std::string moved = t.root + "/../moved";
    fs::create_directories(copied);
    fs::create_directories(moved);
    WriteFile(copied + "/a.txt", "existing");

    // The copy never replaces an existing file, so it reports a failure but
    // copies the others. A link to a file gives a copy of that file's
    // content; a link to a folder has no content to copy and is not copied.
    EXPECT_EQ(KxXferFilesInFolder(t.root.c_str(), copied.c_str(), 1), 0);
    EXPECT_EQ(support_test::ReadFile(copied + "/a.txt"), "existing");
    EXPECT_EQ(support_test::ReadFile(copied + "/b.log"), "bb");
    EXPECT_FALSE(fs::is_symlink(copied + "/filelink"));
    EXPECT_EQ(support_test::ReadFile(copied + "/filelink"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/outlink")));
    EXPECT_FALSE(fs::exists(copied + "/sub"));
    EXPECT_FALSE(fs::exists(copied + "/.hidden"));

    ASSERT_EQ(KxXferFilesInFolder(t.root.c_str(), moved.c_str(), 0), 1);
    EXPECT_EQ(Names(t.root), (std::vector<std::string>{".hidden", "sub"}));
    EXPECT_EQ(Names(moved),
              (std::vector<std::string>{"a.txt", "b.log", "filelink", "outlink", "readonly.txt"}));
    EXPECT_TRUE(fs::is_symlink(moved + "/outlink"));

    // Moving onto names that exist moves nothing.
    WriteFile(t.root + "/a.txt", "second");
    EXPECT_EQ(KxXferFilesInFolder(t.root.c_str(), moved.c_str(), 0), 0);
    EXPECT_EQ(support_test::ReadFile(moved + "/a.txt"), "a");
    EXPECT_EQ(support_test::ReadFile(t.root + "/a.txt"), "second");
    t.ExpectOutsideUntouched();
}

TEST(FolderOps, CopyingALinkToAFileCopiesTheFile) {
    const std::string base = support_test::TempDir() + "/folders_copylink";
    fs::remove_all(base);
    const std::string source = base + "/src", copied = base + "/dst";
    fs::create_directories(source);
    fs::create_directories(copied);
    WriteFile(base + "/target.txt", "the content");
    ::chmod((base + "/target.txt").c_str(), 0640);
    fs::create_symlink(base + "/target.txt", source + "/job.txt");

    ASSERT_EQ(KxXferFilesInFolder(source.c_str(), copied.c_str(), 1), 1);
    struct stat st {};
    ASSERT_EQ(::lstat((copied + "/job.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(support_test::ReadFile(copied + "/job.txt"), "the content");
    // The copy is a file of its own: the target and the link stay as they
    // were, and a change to the target does not reach the copy.
    EXPECT_TRUE(fs::is_symlink(source + "/job.txt"));
    WriteFile(base + "/target.txt", "changed");
    EXPECT_EQ(support_test::ReadFile(copied + "/job.txt"), "the content");

    // A link that names nothing has no content: that file fails, no
    // destination is left behind.
    fs::remove(source + "/job.txt");
    fs::create_symlink(base + "/gone.txt", source + "/dangling.txt");
    EXPECT_EQ(KxXferFilesInFolder(source.c_str(), copied.c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/dangling.txt")));

    // A move still takes the link itself.
    fs::remove(source + "/dangling.txt");
    fs::create_symlink(base + "/target.txt", source + "/moved.txt");
    ASSERT_EQ(KxXferFilesInFolder(source.c_str(), copied.c_str(), 0), 1);
    EXPECT_TRUE(fs::is_symlink(copied + "/moved.txt"));
}

// While the process is held at the descriptors it has open, no folder can
// be opened to be listed.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit held = saved_;
        held.rlim_cur = static_cast<rlim_t>(lowest);
        held_ = ::setrlimit(RLIMIT_NOFILE, &held) == 0;
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool held() const { return held_; }

private:
    rlimit saved_{};
    bool held_ = false;
};

TEST(FolderOps, AFolderThatCannotBeListedIsAFailureNotAnEmptyFolder) {
    const std::string base = support_test::TempDir() + "/folders_unlisted";
    fs::remove_all(base);
    const std::string source = base + "/src", to = base + "/dst";
    fs::create_directories(source);
    fs::create_directories(to);
    WriteFile(source + "/a.txt", "a");
    int deleted = -1, copied = -1, moved = -1;
    bool held = false;
    {
        NoFreeDescriptor limit;
        held = limit.held();
        if (held) {
            deleted = KxDeleteFilesInFolder(source.c_str());
            copied = KxXferFilesInFolder(source.c_str(), to.c_str(), 1);
            moved = KxXferFilesInFolder(source.c_str(), to.c_str(), 0);
        }
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(Names(source), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(Names(to).empty());
}

TEST(FolderOps, RecycledItemsLandInTheTrashWithTheirInfoFiles) {
    const std::string trash = UseOwnTrash("recycle");
    Tree t("recycle");
    ASSERT_EQ(FolderOrFileToRecycleBin((t.root + "/a.txt").c_str()), 1);
    EXPECT_FALSE(fs::exists(t.root + "/a.txt"));
    EXPECT_EQ(support_test::ReadFile(trash + "/files/a.txt"), "a");
    const std::string info = InfoFile(trash, "a.txt");
    const std::string real = fs::canonical(t.root).string();
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
    EXPECT_NE(info.find("\nPath=" + real + "/a.txt\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;

    // A second item of the same name gets a name of its own.
    WriteFile(t.root + "/a.txt", "second");
    ASSERT_EQ(FolderOrFileToRecycleBin((t.root + "/a.txt").c_str()), 1);
    EXPECT_EQ(support_test::ReadFile(trash + "/files/a.2.txt"), "second");
    EXPECT_FALSE(InfoFile(trash, "a.2.txt").empty());

    // A link goes as a link; the whole tree goes as one folder.
    ASSERT_EQ(FolderOrFileToRecycleBin((t.root + "/outlink").c_str()), 1);
    EXPECT_TRUE(fs::is_symlink(trash + "/files/outlink"));
    ASSERT_EQ(FolderOrFileToRecycleBin(t.root.c_str()), 1);
    EXPECT_FALSE(fs::exists(t.root));
    EXPECT_TRUE(fs::is_symlink(trash + "/files/tree/sub/deeper/outlink2"));
    EXPECT_EQ(support_test::ReadFile(trash + "/files/tree/sub/c.txt"), "ccc");
    EXPECT_NE(InfoFile(trash, "tree").find("\nPath=" + real + "\n"), std::string::npos);
    t.ExpectOutsideUntouched();

    // Names that need escaping in the info file.
    const std::string odd = t.outside + "/../odd name%.txt";
    WriteFile(odd, "odd");
    ASSERT_EQ(FolderOrFileToRecycleBin(odd.c_str()), 1);
    EXPECT_NE(InfoFile(trash, "odd name%.txt").find("/odd%20name%25.txt\n"), std::string::npos);

    // A path that does not exist counts as recycled.
    EXPECT_EQ(FolderOrFileToRecycleBin((t.outside + "/none").c_str()), 1);
    t.ExpectOutsideUntouched();
    ::unsetenv("XDG_DATA_HOME");
}

TEST(FolderOps, ReadOnlyFilesAreLookedAtAgainAfterHalfASecond) {
    Tree t("readonly");
    g_sleeps.clear();
    ASSERT_EQ(KxDeleteFilesInFolder(t.root.c_str()), 1);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{500})); // the one read-only file
    EXPECT_FALSE(fs::exists(t.root + "/readonly.txt"));

    WriteFile(t.root + "/alone.txt", "r");
    ::chmod((t.root + "/alone.txt").c_str(), 0444);
    g_sleeps.clear();
    char item[260];
    char sub[260] = "";
    std::snprintf(item, sizeof item, "%s/alone.txt", t.root.c_str());
    ASSERT_EQ(DeleteEntireFolder(item, sub, 0), 1);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{500}));
    t.ExpectOutsideUntouched();
}

TEST(FolderOps, AMoveIsTriedFourTimesEvenOntoANameThatExists) {
    Tree t("retry");
    const std::string moved = t.root + "/../moved";
    fs::create_directories(moved);
    for (const char* name : {"b.log", "readonly.txt", "filelink", "outlink"})
        fs::remove(t.root + "/" + name);
    WriteFile(moved + "/a.txt", "in the way");

    // Every try fails while the name is taken: four tries, three waits.
    g_sleeps.clear();
    EXPECT_EQ(KxXferFilesInFolder(t.root.c_str(), moved.c_str(), 0), 0);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{300, 300, 300}));
    EXPECT_EQ(support_test::ReadFile(t.root + "/a.txt"), "a");

    // The name is freed during the first wait: the second try moves it.
    g_sleeps.clear();
    g_onSleep = [&] { fs::remove(moved + "/a.txt"); };
    EXPECT_EQ(KxXferFilesInFolder(t.root.c_str(), moved.c_str(), 0), 1);
    g_onSleep = nullptr;
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{300}));
    EXPECT_EQ(support_test::ReadFile(moved + "/a.txt"), "a");
    EXPECT_FALSE(fs::exists(t.root + "/a.txt"));
}

TEST(FolderOps, ADestinationNameTooLongFailsThatFileOnly) {
    const std::string base = support_test::TempDir() + "/folders_longdst";
    fs::remove_all(base);
    const std::string source = base + "/src";
    fs::create_directories(source);
    // A destination folder whose own files fit in 260 characters with their
    // terminator, but not a file of the long name.
    const std::string prefix = base + "/dst_";
    ASSERT_LT(prefix.size(), 200u);
    const std::string longName = std::string(60, 'm') + ".txt";
    for (const std::string name : {"a.txt", longName.c_str(), "z.txt"})
        WriteFile(source + "/" + name, name);

    for (const int copy : {1, 0}) {
        SCOPED_TRACE(copy ? "copy" : "move");
        const std::string to =
            prefix + (copy ? "c" : "m") + std::string(220 - prefix.size() - 1, 'd');
        ASSERT_EQ(to.size(), 220u);
        fs::create_directories(to);
        ASSERT_GT(to.size() + 1 + longName.size() + 1, 260u);
        EXPECT_EQ(KxXferFilesInFolder(source.c_str(), to.c_str(), copy), 0);
        // The files on either side of the long name were transferred.
        EXPECT_EQ(Names(to), (std::vector<std::string>{"a.txt", "z.txt"}));
        EXPECT_EQ(support_test::ReadFile(to + "/z.txt"), "z.txt");
        EXPECT_EQ(Names(source), copy ? (std::vector<std::string>{"a.txt", longName, "z.txt"})
                                      : (std::vector<std::string>{longName}));
    }
}
