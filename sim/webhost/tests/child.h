#pragma once
// A program started with its standard output on a pipe: the web host and
// the stand-in engine as the host's tests and benchmark run them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace webhosttest {

struct Child {
    pid_t pid = -1;
    int out = -1;
    // False when no pipe could be made.
    bool Start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
        return true;
    }
    std::string Line() {
        std::string line;
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // SIGTERM, then SIGKILL after 5 s.
    void Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        if (out >= 0) ::close(out);
        out = -1;
        pid = -1;
    }
};

} // namespace webhosttest
