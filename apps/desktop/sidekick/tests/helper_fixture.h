#pragma once
// A program folder for the helper with stand-in programs, settings, a
// recorder folder and a mail outbox, all below the test's temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platetest/temp.h"

namespace sidekick_test {

// A file that cannot be opened reads as "", so a poll on a log that does not exist yet just finds
// no match.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string BinDir() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return bin ? bin : "";
}

// Polls until the condition holds; false when it has not after ~20 s.
inline bool Eventually(const std::function<bool()>& condition) {
    // 2000 sleeps of 10 ms make the 20 s; the time the condition itself takes comes on top.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The runs a stand-in recorded: one argument list per run.
inline std::vector<std::vector<std::string>> Runs(const std::string& args_file) {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(args_file);
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        // The lines "run 41", "arg -x", "end" give one run {"-x"}. A run counts from its "run "
        // line on, even while its arguments are still to come.
        if (line.rfind("run ", 0) == 0) {
            runs.emplace_back();
            // An "arg " line outside a run is dropped, which also keeps runs.back() from being
            // called on an empty vector.
            open = true;
        } else if (line.rfind("arg ", 0) == 0 && open) {
            runs.back().push_back(line.substr(4));
        } else if (line == "end") {
            open = false;
        }
    }
    return runs;
}

inline int RunPid(const std::string& args_file, std::size_t index = 0) {
    std::ifstream in(args_file);
    std::size_t n = 0;
    // n advances on "run " lines alone, so index counts runs from 0; "run 41" yields 41, and a run
    // that is not there yields -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("run ", 0) == 0 && n++ == index) return std::atoi(line.c_str() + 4);
    return -1;
}

inline bool Alive(int pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The program name stands in parentheses and may hold ')' itself, so the last one is taken;
    // the state letter follows two characters on. A zombie (Z) still has a stat file but counts as
    // ended.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

class HelperFolder : public testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        std::filesystem::create_directories(Path("bin"));
        std::filesystem::create_directories(Path("rec"));
        std::filesystem::create_directories(Path("spool/bin"));
        std::filesystem::create_directories(Path("spool/logs"));
        std::filesystem::create_directories(Path("outbox"));
        ::setenv("SIDEKICKGUI_RECORD", Path("rec").c_str(), 1);
        ::setenv("SENDMAIL_OUTBOX", Path("outbox").c_str(), 1);
        WriteAll(Path("mail.ini"), "[MAIL]\r\nProgram=" + BinDir() + "/sendmail\r\n");
        ::setenv("PLATE_MAIL_SETTINGS", Path("mail.ini").c_str(), 1);
        // Names of this test program's own, so that no other process matches.
        suffix_ = "-" + std::to_string(getpid());
    }
    void TearDown() override {
        // End every stand-in this test started.
        for (const auto& e : std::filesystem::directory_iterator(Path("rec"))) {
            if (e.path().extension() != ".args") continue;
            // Looks at up to 64 runs per record; the -1 after the last one ends the loop sooner.
            for (std::size_t i = 0; i < 64; ++i) {
                const int pid = RunPid(e.path().string(), i);
                if (pid <= 0) break;
                if (Alive(pid)) ::kill(pid, SIGKILL);
            }
        }
    }

    std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
    // Copies the stand-in to `rel` (a file below the folder).
    std::string StandIn(const std::string& rel) {
        const std::string to = Path(rel);
        std::filesystem::copy_file(BinDir() + "/sidekickgui", to,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, std::filesystem::perms::owner_all);
        return to;
    }
    void Role(const std::string& name, const std::string& text) {
        WriteAll(Path("rec/" + name + ".role"), text);
    }
    std::string Record(const std::string& name) const { return Path("rec/" + name + ".args"); }
    std::vector<std::string> Outbox() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(Path("outbox")))
            out.push_back(ReadAll(e.path().string()));
        return out;
    }

    platetest::TempDir dir_{"helper"};
    std::string root_;
    std::string suffix_;
};

} // namespace sidekick_test
