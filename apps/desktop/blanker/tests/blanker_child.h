#pragma once
// The blanker program started by a test, with its standard error kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace blanker_test {

struct Blanker {
    pid_t pid = -1;
    int errors = -1; // the program's standard error

    // Waits (bounded) for the program to end; its exit code, -1 when it did
    // not end or ended by a signal.
    int Wait(int ms = 30000) {
        for (int waited = 0; pid > 0 && waited < ms; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string Errors() {
        std::string text;
        char buffer[1024];
        ssize_t n;
        while ((n = read(errors, buffer, sizeof buffer)) > 0)
            text.append(buffer, std::size_t(n));
        return text;
    }
    ~Blanker() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (errors >= 0) close(errors);
    }
};

// Starts the program with the environment changes given ("NAME=value" sets,
// "NAME" removes).
inline void Start(Blanker& b, const std::vector<std::string>& environment = {}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string program = std::string(std::getenv("PLATE_BIN_DIR")) + "/blanker";
    b.pid = fork();
    if (b.pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        for (const std::string& e : environment) {
            const auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    b.errors = fds[0];
}

} // namespace blanker_test
