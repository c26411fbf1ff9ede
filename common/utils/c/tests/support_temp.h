#pragma once
// A temporary folder per test program: TEST_TMPDIR when set, else a fresh
// folder under /tmp. Tests that write relative file names change into it.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace support_test {

inline const std::string& TempDir() {
    static const std::string dir = [] {
        std::string base = "/tmp/kxsupport.XXXXXX";
        if (const char* t = std::getenv("TEST_TMPDIR"); t && *t) {
            base = std::string(t) + "/kxsupport.XXXXXX";
        }
        char* made = ::mkdtemp(base.data());
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// Changes into the temporary folder; returns it.
inline const std::string& EnterTempDir() {
    if (::chdir(TempDir().c_str()) != 0) std::abort();
    return TempDir();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Named objects of the test live in a runtime folder of its own.
inline void UseOwnRuntimeDir() {
    const std::string dir = TempDir() + "/runtime";
    ::setenv("PLATE_RUNTIME_DIR", dir.c_str(), 1);
}

} // namespace support_test
