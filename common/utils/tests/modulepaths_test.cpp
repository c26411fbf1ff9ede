/*
 * Tests the path helpers of CKxAppUtils against real files and fixed tables: locating the running
 * program and a loaded library, splitting and joining paths, looking files up, reserving unique
 * names and creating folders. Tests that touch the disk work below tmp_, a folder the fixture
 * makes before a test and deletes after it, so no test depends on another's files. Splitting and
 * joining are pure string work, checked first apart and then as a round trip.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KxModulePaths.h"
#include "platform/process.h"
#include "platetest/temp.h"

namespace {

class ModulePaths : public ::testing::Test {
protected:
    void SetUp() override { tmp_ = platetest::MakeTempFolder("paths"); }
    // The "!" uses the result of system(), since a plain cast to void does not quiet GCC's
    // unused-result warning. The single quotes keep a path with spaces in one piece.
    void TearDown() override { (void)!std::system(("rm -rf '" + tmp_ + "'").c_str()); }
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next call. Its one byte tells it apart from the empty files MakeUniqueName creates.
    void Touch(const std::string& name) { std::ofstream(tmp_ + "/" + name) << "x"; }
    std::string tmp_;
};

TEST_F(ModulePaths, ProgramAndLibraryPaths) {
    const std::string self = plat::current_program_path();
    KxCString path, folder, name, bare;
    ASSERT_EQ(CKxAppUtils::GetModulePath(path, false), 0);
    EXPECT_EQ(std::string(path), self);
    ASSERT_EQ(CKxAppUtils::GetModulePath(folder, true), 0);
    EXPECT_EQ(std::string(folder), self.substr(0, self.rfind('/')));
    ASSERT_EQ(CKxAppUtils::GetModuleName(name, false), 0);
    // Tied to the name of the test binary. It has no extension, so both flag values give the same
    // result; the library below shows the difference.
    EXPECT_EQ(std::string(name), "groundwork_modulepaths_test");
    ASSERT_EQ(CKxAppUtils::GetModuleName(bare, true), 0);
    EXPECT_EQ(std::string(bare), "groundwork_modulepaths_test");

    KxCString library, libraryBare;
    // The address of a function inside the library serves as the handle, and the result is the
    // file that contains it.
    ASSERT_EQ(CKxAppUtils::GetModulePath(
                  reinterpret_cast<KxModuleHandleT>(&CKxAppUtils::FileExists), library, false),
              0);
    EXPECT_NE(std::string(library).find("libgroundwork.so"), std::string::npos);
    ASSERT_EQ(CKxAppUtils::GetModuleName(
                  reinterpret_cast<KxModuleHandleT>(&CKxAppUtils::FileExists), libraryBare, true),
              0);
    EXPECT_EQ(std::string(libraryBare), "libgroundwork");
}

TEST_F(ModulePaths, SplitAndJoin) {
    // Parts come without their punctuation: no colon on the drive, no dot on the extension, no
    // closing separator on the folder unless it is the root. In "/a/b.c/file" the dot belongs to
    // the folder, so the extension is empty.
    struct Case {
        const char* path;
        const char *drive, *folder, *name, *ext;
    } cases[] = {
        {"D:\\Prog\\tool.exe", "D", "\\Prog", "tool", "exe"},
        {"/a/b.c/file", "", "/a/b.c", "file", ""},
        {"report.txt", "", "", "report", "txt"},
        {"/jobs/log", "", "/jobs", "log", ""},
        {"/job.tif", "", "/", "job", "tif"},
        {"\\job.tif", "", "\\", "job", "tif"},
        {"D:\\job.tif", "D", "\\", "job", "tif"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        // The "old" value shows that a path without a drive clears the output instead of leaving
        // it alone.
        KxCString d = "old", f, n, e;
        CKxAppUtils::SplitPath(KxCString(c.path), &d, &f, &n, &e);
        EXPECT_STREQ(d, c.drive) << c.path;
        EXPECT_STREQ(f, c.folder) << c.path;
        EXPECT_STREQ(n, c.name) << c.path;
        EXPECT_STREQ(e, c.ext) << c.path;
    }
    // Each output is optional; this passes if the call returns at all.
    CKxAppUtils::SplitPath(KxCString("/x/y.z"), nullptr, nullptr, nullptr, nullptr);

    KxCString out, drive = "D", folder = "/Out", name = "a", empty;
    // The empty extension must not leave a trailing dot.
    CKxAppUtils::MakePath(out, &drive, &folder, &name, &empty);
    EXPECT_STREQ(out, "D:/Out/a");
    KxCString ext = "txt";
    CKxAppUtils::MakePath(out, nullptr, &folder, &name, &ext);
    EXPECT_STREQ(out, "/Out/a.txt");
    KxCString log = "log";
    CKxAppUtils::MakeTimeStampedPath(out, nullptr, &folder, &log, &ext);
    // The time varies, so only its shape is checked: eight digits, an underscore, six digits.
    EXPECT_TRUE(std::regex_match(std::string(out), std::regex("/Out/log_[0-9]{8}_[0-9]{6}\\.txt")))
        << out;
}

// A path split and joined again names the same file: a file in the root
// stays in the root, a bare name stays bare, and "\\" separators are read
// as "/" ones.
TEST_F(ModulePaths, SplitThenJoinKeepsTheFolder) {
    // Separators inside the folder keep their form and the one added before the name is "/", so
    // "\\out\\job.tif" becomes "\\out/job.tif". A root folder already ends in a separator and gets
    // no second one. "D:job.tif" has an empty folder and must not turn into a root path.
    const struct {
        const char* path;
        const char* joined;
    } cases[] = {
        {"/job.tif", "/job.tif"},
        {"\\job.tif", "\\job.tif"},
        {"job.tif", "job.tif"},
        {"out/job.tif", "out/job.tif"},
        {"/out/job.tif", "/out/job.tif"},
        {"\\out\\job.tif", "\\out/job.tif"},
        {"out\\sub\\job", "out\\sub/job"},
        {"D:\\job.tif", "D:\\job.tif"},
        {"D:job.tif", "D:job.tif"},
    };
    for (const auto& c : cases) {
        KxCString d, f, n, e, joined;
        CKxAppUtils::SplitPath(KxCString(c.path), &d, &f, &n, &e);
        CKxAppUtils::MakePath(joined, &d, &f, &n, &e);
        EXPECT_STREQ(joined, c.joined) << c.path;
    }
}

TEST_F(ModulePaths, FileExistsMatchesWildcardsFoldersAndCase) {
    Touch("job_000.tif");
    mkdir((tmp_ + "/sub").c_str(), 0700);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/job_000.tif").c_str()), 1);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/JOB_000.TIF").c_str()), 1);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/*.tif").c_str()), 1);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/job_00?.tif").c_str()), 1);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "\\sub").c_str()), 1);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/*.txt").c_str()), 0);
    EXPECT_EQ(CKxAppUtils::FileExists((tmp_ + "/missing/x").c_str()), 0);
    EXPECT_EQ(CKxAppUtils::FileExists(""), 0);
}

TEST_F(ModulePaths, UniqueNamesAreTakenByCreatingThem) {
    Touch("job_000.tif");
    Touch("job_001.tif");
    const KxCString name = CKxAppUtils::MakeUniqueName((tmp_ + "/job.tif").c_str());
    EXPECT_EQ(std::string(name), tmp_ + "/job_002.tif");
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0); // already the caller's
    EXPECT_EQ(st.st_size, 0);
    // job_002 is taken now only because the previous call created it.
    EXPECT_EQ(std::string(CKxAppUtils::MakeUniqueName((tmp_ + "/job.tif").c_str())),
              tmp_ + "/job_003.tif");
    EXPECT_EQ(std::string(CKxAppUtils::MakeUniqueName((tmp_ + "/log").c_str())), tmp_ + "/log_000");
    // A name that cannot be created but is not there is still free.
    EXPECT_EQ(std::string(CKxAppUtils::MakeUniqueName((tmp_ + "/no/such/folder/a.txt").c_str())),
              tmp_ + "/no/such/folder/a_000.txt");

    // Fills full_000 to full_998. The empty result shows that the numbers end there: full_999 is
    // not offered although it is free.
    for (int i = 0; i < 999; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "full_%03d.icf", i);
        Touch(n);
    }
    EXPECT_STREQ(CKxAppUtils::MakeUniqueName((tmp_ + "/full.icf").c_str()), "");
}

TEST_F(ModulePaths, ThreadsAskingTogetherGetDifferentNames) {
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Called outside the lock so that the calls can overlap; the mutex guards only the
                // vector.
                const std::string n(CKxAppUtils::MakeUniqueName((tmp_ + "/plate.icf").c_str()));
                std::lock_guard<std::mutex> g(lock);
                names.push_back(n);
            }
        });
    for (auto& t : threads)
        t.join();
    const std::set<std::string> distinct(names.begin(), names.end());
    // 8 threads times 20 names. One failed call would still leave 160 distinct entries, the empty
    // string among them, hence the separate check for "".
    EXPECT_EQ(distinct.size(), 160u);
    EXPECT_EQ(distinct.count(""), 0u);
}

TEST_F(ModulePaths, MakeFolderCreatesMissingParents) {
    mkdir((tmp_ + "/A").c_str(), 0700);
    EXPECT_EQ(CKxAppUtils::MakeFolder((tmp_ + "/A/B/E").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat((tmp_ + "/A/B/E").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Asking again for a folder that exists succeeds.
    EXPECT_EQ(CKxAppUtils::MakeFolder((tmp_ + "/A/B/E").c_str()), 0);
    EXPECT_EQ(CKxAppUtils::MakeFolder((tmp_ + "\\A\\C").c_str()), 0);
    // A file in the way is a failure, not a success.
    Touch("file");
    const KxErrors::KxErrorT r = CKxAppUtils::MakeFolder((tmp_ + "/file/sub").c_str());
    // Both bits of the mask must be set; the rest of the error code is left open.
    EXPECT_EQ(r & 0x60000000, 0x60000000);
    // So is a file of the folder's own name, and a folder named in other letter case.
    EXPECT_EQ(CKxAppUtils::MakeFolder((tmp_ + "/file").c_str()) & 0x60000000, 0x60000000);
    // "A/B" exists already, so the stat below uses the lower-case spelling to prove that this
    // exact path can be reached.
    EXPECT_EQ(CKxAppUtils::MakeFolder((tmp_ + "/a/b").c_str()), 0);
    ASSERT_EQ(stat((tmp_ + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace
