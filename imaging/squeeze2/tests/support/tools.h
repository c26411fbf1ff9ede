#pragma once
// Test helpers for running the outside tools used as oracles (libtiff's and
// libjpeg-turbo's programs) and for a private folder per test.
#include <filesystem>
#include <string>
#include <vector>

namespace codectest {

// A private folder per test, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a program found on PATH with the given arguments; returns its exit
// status and collects what it wrote to the error stream.
int runTool(const std::vector<std::string>& args, std::string* errors = nullptr);
bool haveTool(const std::string& name);

} // namespace codectest
