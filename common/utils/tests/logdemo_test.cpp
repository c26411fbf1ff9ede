// Runs the demonstration program twice into one log folder and checks the
// daily log file it leaves: one header, whole lines from four threads that
// never interleave, and the second run continuing today's file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {
// Runs a program with an argument vector and returns its standard output.
std::string RunProgram(const std::vector<std::string>& args, int& status) {
    int fds[2];
    // Without a pipe nothing is started and status keeps the caller's value.
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 now refers to the pipe, so both original descriptors can be closed in the
        // child.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied
        // from the parent, and 127 makes the caller's status check fail.
        _exit(127);
    }
    // While the parent holds a write end open, read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The output is drained before waiting: a child blocked on a full pipe would never exit, and
    // waitpid would never return.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, &status, 0);
    return out;
}

// headers counts star lines, of which one header has two. The multiset keeps repeated lines, so
// text written again by a second run adds to the size.
struct LogSummary {
    int headers = 0;
    std::multiset<std::string> writer_lines;
    int bad_lines = 0;
};

LogSummary Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    LogSummary s;
    // Anchored at both ends: a time, three fields without blanks, then the writer's text as the
    // captured group. Two lines run together do not match.
    const std::regex writer(R"(^\d\d:\d\d:\d\d\.\d\d\d \S+ \S+ \S+ (writer-\d line \d+ of 500)$)");
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) {
            ++s.bad_lines; // a line without its CR LF
            break;
        }
        const std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        if (line.find(std::string(64, '*')) != std::string::npos) ++s.headers;
        std::smatch m;
        // A line that does not match is bad only if it carries a piece of writer text or a stray
        // CR; others, such as header lines, are passed over.
        if (std::regex_match(line, m, writer))
            s.writer_lines.insert(m[1]);
        else if (line.find(" of 500") != std::string::npos || line.find('\r') != std::string::npos)
            ++s.bad_lines;
    }
    return s;
}
} // namespace

TEST(LogDemo, FourThreadsIntoOneDailyLog) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const platetest::TempDir folder("logdemo");
    const fs::path dir(folder.path());
    const std::string program = std::string(bin) + "/groundwork_logdemo";

    // With -1 in it, WIFEXITED is false, so a program that was never started fails the check
    // below.
    int status = -1;
    const std::string out = RunProgram({program, dir.string()}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir))
        logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                 std::regex("demo_(SUN|MON|TUE|WED|THU|FRI|SAT)\\.log")))
        << logs[0];

    LogSummary first = Read(logs[0]);
    EXPECT_EQ(first.headers, 2); // the two star lines of one header
    EXPECT_EQ(first.bad_lines, 0);
    // Four writers with 500 lines each.
    ASSERT_EQ(first.writer_lines.size(), 2000u);
    for (int w = 1; w <= 4; ++w)
        for (int i = 0; i < 500; i += 97)
            EXPECT_EQ(first.writer_lines.count("writer-" + std::to_string(w) + " line " +
                                               std::to_string(i) + " of 500"),
                      1u);

    // The error stack: three entries, oldest first, then empty.
    const std::size_t a = out.find("in FUNCTION: Demo::first REASON: no answer\r\n");
    const std::size_t b = out.find("in FUNCTION: Demo::second REASON: out of memory\r\n");
    const std::size_t c = out.find("in FUNCTION: Demo::third REASON: missing\r\n");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    // Positions in the output stand for the order of printing, so the oldest entry has to come
    // first.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The code appears in both notations: 0x7dd is 2013.
    EXPECT_NE(out.find("ERROR: 0x000007dd Command timed out: 2013"), std::string::npos) << out;
    EXPECT_NE(out.find("empty: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stopAll: 0\n"), std::string::npos) << out;

    // A second run continues today's file without a new header.
    RunProgram({program, dir.string()}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    LogSummary second = Read(logs[0]);
    // Still the two star lines of the first run: a new header would make it 4.
    EXPECT_EQ(second.headers, 2);
    EXPECT_EQ(second.bad_lines, 0);
    // The 2000 lines of the first run are kept and 2000 equal ones are added.
    EXPECT_EQ(second.writer_lines.size(), 4000u);
}
