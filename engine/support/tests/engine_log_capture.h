/*
 * Collects log output in one process-wide list that tests can search. Constructing a capture
 * installs the hooks, sets the level and drops lines left by earlier tests. From then on each
 * written line is appended under a mutex, so any thread may log. Take and Texts hand over the
 * lines and empty the list, while Contains and Count leave it as it is. All state is static, so
 * captures alive at the same time share it.
 */
#pragma once
// Captures the lines that the log stream hands to its write hook, with their
// message levels, and sets the process debug level, for the engine tests.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "KxLogStream.h"

class EngineLogCapture {
public:
    struct Line {
        unsigned level;
        std::string text;
    };

    explicit EngineLogCapture(unsigned debugLevel = 100) {
        // The hooks stay in use after this local stream object is gone.
        KxLogStreamC install(&EngineLogCapture::Write, nullptr, nullptr, &EngineLogCapture::Level);
        LevelValue() = debugLevel;
        Take();
    }
    // Only the level is restored; the hooks and the collected lines remain.
    ~EngineLogCapture() { LevelValue() = 100; }

    static void SetLevel(unsigned level) { LevelValue() = level; }
    static std::vector<Line> Take() {
        std::lock_guard<std::mutex> g(Lock());
        std::vector<Line> out;
        out.swap(Lines());
        return out;
    }
    static std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (auto& l : Take())
            out.push_back(l.text);
        return out;
    }
    static bool Contains(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock());
        for (const auto& l : Lines())
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    static int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock());
        int n = 0;
        for (const auto& l : Lines())
            if (l.text.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    static void Write(unsigned level, int, char* text) {
        std::lock_guard<std::mutex> g(Lock());
        Lines().push_back(Line{level, text});
    }
    static unsigned Level() { return LevelValue().load(); }
    static std::atomic<unsigned>& LevelValue() {
        static std::atomic<unsigned> level{100};
        return level;
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& Lines() {
        static std::vector<Line> lines;
        return lines;
    }
};
