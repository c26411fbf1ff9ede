#pragma once
// The console's debug log as a test reads it: while a DebugCapture lives,
// every line the debug print writes at level 9 or below is kept (from any
// thread); it puts back the level it found and removes its hook when it goes.
#include <cstdint>
#include <mutex>
#include <string>

#include "KxDBWIN.h"

namespace consoletest {

class DebugCapture {
public:
    DebugCapture() : level_(kxsup::KxDBGetLevel()) {
        kxsup::KxDBRegisterCallbacks(Keep, nullptr, nullptr, nullptr);
        kxsup::KxDBSetLevel(9);
        Clear();
    }
    ~DebugCapture() {
        kxsup::KxDBSetLevel(level_);
        kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    void Clear() {
        std::lock_guard<std::mutex> g(Lock());
        Lines().clear();
    }
    std::string Text() const {
        std::lock_guard<std::mutex> g(Lock());
        return Lines();
    }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::string& Lines() {
        static std::string lines;
        return lines;
    }
    static void Keep(const char*, const char* text) {
        std::lock_guard<std::mutex> g(Lock());
        Lines() += text;
    }

    uint32_t level_;
};

} // namespace consoletest
