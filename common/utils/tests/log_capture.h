/*
 * Collects logged text in one process-wide list that tests can search or empty. Constructing an
 * object installs the static Write and Level hooks and clears the list, so a test starts without
 * lines from earlier ones. Lines, mutex and level are function-local statics shared by all
 * objects. Write, Take and Contains hold the same mutex, so other threads may log while a test
 * looks.
 */
#pragma once
// Captures what the logging stream hands to its write hook, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "KxLogStream.h"

class LogCapture {
public:
    LogCapture() {
        KxLogStreamC install(&LogCapture::Write, nullptr, nullptr, &LogCapture::Level);
        std::lock_guard<std::mutex> g(Lock());
        Lines().clear();
    }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(Lock());
        std::vector<std::string> out;
        // Swapping hands over the lines and empties the list in one step under the lock, so no
        // line is returned twice.
        out.swap(Lines());
        return out;
    }
    static bool Contains(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock());
        for (const auto& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    static void SetLevel(unsigned level) { LevelValue() = level; }

private:
    static void Write(unsigned, int, char* text) {
        std::lock_guard<std::mutex> g(Lock());
        Lines().emplace_back(text);
    }
    static unsigned Level() { return LevelValue(); }
    static unsigned& LevelValue() {
        // A level set by one test stays in force for the next; constructing an object does not
        // reset it.
        static unsigned level = 100;
        return level;
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};
