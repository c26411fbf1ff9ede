#pragma once
// Temporary folders and small file helpers for test programs.
//
// plate_add_test runs every test program with a private folder of its own
// (TMPDIR, also named by TEST_TMPDIR and PLATE_TEST_TMP) that is removed when
// the program ends; the folders made here live below it.
#include <string>
#include <string_view>
#include <vector>

namespace platetest {

// The test program's own temporary folder: $PLATE_TEST_TMP, $TEST_TMPDIR or
// $TMPDIR, else /tmp.
std::string TempRoot();

// A fresh folder below TempRoot() whose name starts with `prefix`; the
// caller owns it. Throws std::runtime_error when none can be made.
std::string MakeTempFolder(std::string_view prefix);

// A fresh folder below TempRoot(), removed with all it holds when the object
// goes.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;
    // Names of the entries in the folder (not sorted).
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// One folder for the whole test program, made on first use (the program's
// runner removes it afterwards).
const std::string& ProgramFolder();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

} // namespace platetest
