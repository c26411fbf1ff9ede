// Detached children, finding a process by the files it maps, and ending it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/sync.h"
#include "platetest/temp.h"

TEST(DetachedProcess, OwnSessionNullStreamsAndNiceLevel) {
    platetest::TempDir dir("detached");
    const std::string out = dir.file("out.txt");
    plat::ProcessOptions options;
    options.detached = true;
    options.nice = 5;
    // The shell reports its own standard streams, session, nice level and id.
    const auto child = plat::start_process(
        {"/bin/sh", "-c",
         "echo $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) "
         "$(cut -d' ' -f6,19 /proc/$$/stat) $$ > '" +
             out + "'"},
        options);
    ASSERT_TRUE(child);
    ASSERT_EQ(plat::wait(*child, 20000), 0u);
    std::istringstream in([&] {
        std::ifstream f(out);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }());
    std::string fd0, fd1, fd2;
    int session = 0, nice = 0, pid = 0;
    in >> fd0 >> fd1 >> fd2 >> session >> nice >> pid;
    EXPECT_EQ(fd0, "/dev/null");
    EXPECT_EQ(fd1, "/dev/null");
    EXPECT_EQ(fd2, "/dev/null");
    EXPECT_EQ(session, pid); // a session leader
    // Nice levels only grow for a child; the caller's own level comes first.
    EXPECT_GE(nice, 5);
}

TEST(ProcessList, FindsUsersProcessesAndTheirModules) {
    const auto ids = plat::user_processes();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());

    const auto modules = plat::process_module_paths(getpid());
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0], plat::current_program_path());
    // The platform library itself is one of the mapped files.
    EXPECT_NE(std::find_if(modules.begin(), modules.end(),
                           [](const std::string& m) { return m.ends_with("/libplatform.so"); }),
              modules.end());
    EXPECT_TRUE(plat::process_module_paths(-1).empty());
}

TEST(ProcessList, TerminateEndsAProcess) {
    const auto child = plat::start_process({"/bin/sleep", "60"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(plat::terminate_process(child->pid()));
    ASSERT_EQ(plat::wait(*child, 20000), 0u);
    EXPECT_FALSE(plat::terminate_process(-5));
}
