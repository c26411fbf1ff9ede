/*
 * Gives each test its own folder tree, named after the test, with the working directory in "home"
 * and PLOTDATADIR set to "data", and undoes this afterwards.
 */
#pragma once
// A scratch working directory and PLOTDATADIR for the driver's services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ptcore.h"
#include "ptscsi_fixture.h"

namespace ptcoretest {

namespace fs = std::filesystem;

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root_ = fs::path(tmp ? tmp : "/tmp") /
                ("ptcore_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "data");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "home");
        setenv("PLOTDATADIR", (root_ / "data").c_str(), 1);
        // Drops settings cached by an earlier test in the same process.
        PtResetConfig();
    }
    void TearDown() override {
        // Leave the tree before deleting it.
        fs::current_path(old_cwd_);
        PtResetConfig();
        unsetenv("PLOTDATADIR");
        fs::remove_all(root_);
    }
    void write_cfg(const std::string& text) {
        // Binary mode keeps line ends exactly as the test wrote them.
        std::ofstream(root_ / "home" / "PLOTTER.CFG", std::ios::binary) << text;
    }
    std::string data() const { return (root_ / "data").string(); }

    fs::path root_;
    fs::path old_cwd_;
};

} // namespace ptcoretest
