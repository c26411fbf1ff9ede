/*
 * Runs the outside programs the tests use, tells whether one can be found on PATH, and makes a
 * scratch directory that lives as long as its object. The parts share no state. haveTool is worth
 * asking first, because runTool answers -1 alike for a program that did not start and for one that
 * a signal ended.
 */
#include "support/tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace codectest {

TempDir::TempDir() {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string pattern =
        (base != nullptr && *base != 0 ? std::string(base) : std::string("/tmp")) + "/codec-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so the pattern is the real
    // path only after it succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int runTool(const std::vector<std::string>& args, std::string* errors) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before the loop, or read would never see the end of
    // the stream.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reading to the end before waitpid keeps a child that fills the pipe from blocking for ever.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    if (errors != nullptr) *errors = text;
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string all = path;
    size_t start = 0;
    // With "/bin:" the last round has start equal to the size, finds an empty entry, skips it and
    // leaves.
    while (start <= all.size()) {
        const size_t end = all.find(':', start);
        const std::string dir =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

} // namespace codectest
