// The folder change notification: quiet until a file changes, signalled
// until re-armed, blind to sub-folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/folder_watch.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

TEST(FolderWatch, SignalsWritesUntilRearmed) {
    const std::string dir = platetest::MakeTempFolder("watch");
    fs::create_directories(dir + "/sub");
    auto watch = plat::FolderWatch::create(dir);
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->signalled(0));

    // A change inside a sub-folder is not one of this folder's.
    std::ofstream(dir + "/sub/inner.log") << "x";
    EXPECT_FALSE(watch->signalled(50));

    std::ofstream(dir + "/engine.log") << "line\n";
    EXPECT_TRUE(watch->signalled(5000));
    EXPECT_TRUE(watch->signalled(0)) << "stays signalled until re-armed";
    EXPECT_TRUE(watch->rearm());
    EXPECT_FALSE(watch->signalled(0));

    std::ofstream(dir + "/engine.log", std::ios::app) << "more\n";
    EXPECT_TRUE(watch->signalled(5000));
}

TEST(FolderWatch, MissingFolderIsRefused) {
    const std::string dir = platetest::MakeTempFolder("watch");
    EXPECT_FALSE(plat::FolderWatch::create(dir + "/none"));
    EXPECT_EQ(plat::last_error(), 2u);
}
