/*
 * Restarts the test program from a temporary folder, with an environment variable telling the copy
 * from the first run.
 */
#include "platetest/program_copy.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platetest/temp.h"

namespace platetest {

std::string RunFromProgramCopy(char** argv) {
    constexpr const char* kVariable = "PLATETEST_PROGRAM_COPY";
    // Without this early return the copy would copy and start itself again, endlessly.
    if (const char* folder = std::getenv(kVariable); folder && *folder) return folder;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::string folder;
    try {
        folder = MakeTempFolder("program");
    } catch (const std::exception&) {
        return {};
    }
    const fs::path copy = fs::path(folder) / self.filename();
    fs::copy_file(self, copy, ec);
    if (ec) {
        std::fprintf(stderr, "platetest: cannot copy %s: %s\n", self.c_str(), ec.message().c_str());
        return {};
    }
    ::setenv(kVariable, folder.c_str(), 1);
    ::execv(copy.c_str(), argv);
    // Reached only when execv fails; the variable must go again, or programs started from here
    // would take themselves for copies.
    std::perror("platetest: cannot start the program's copy");
    ::unsetenv(kVariable);
    return {};
}

} // namespace platetest
