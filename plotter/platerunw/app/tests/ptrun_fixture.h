/*
 * Gives each parse test a scratch folder, as working directory and PLOTDATADIR, and a set of
 * records for the parser to fill. SetUp makes the folder and ends in reset(); parse() then hands
 * pointers to the records to a new parser and runs both passes, after which a test reads the
 * results from the fixture's members. TearDown puts back the working directory and unsets the
 * variable.
 */
#pragma once
// Records for one parse and a scratch folder for argument files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ptrun.h"
#include "ptscsi_fixture.h"

namespace ptruntest {

namespace fs = std::filesystem;

class ParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root_ = fs::path(tmp ? tmp : "/tmp") /
                ("ptrun_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        old_cwd_ = fs::current_path();
        fs::current_path(root_);
        setenv("PLOTDATADIR", root_.c_str(), 1);
        reset();
    }
    // Fresh records, layout and log for the next case.
    void reset() {
        PtResetConfig();
        prun::ptInitRunParams(&run_);
        config_ = prun::EngineConfigRequest{};
        cal_ = prun::CalRequest{};
        test_flags_ = 0;
        layout_ = prun::RecordingLayout{};
        prun::ptSettings() = prun::ProgramSettings{};
        prun::ResetStartBanner();
        kxsup::KxDBSetLevel(4);
        // The old capture goes first; make_unique alone would build the new one while the old
        // still existed.
        log_.reset();
        log_ = std::make_unique<pttest::LogCapture>();
    }
    void TearDown() override {
        // Leaves the scratch folder before it is removed, as it is the working directory until
        // here.
        fs::current_path(old_cwd_);
        PtResetConfig();
        unsetenv("PLOTDATADIR");
        fs::remove_all(root_);
    }
    prun::ParseTargets targets() {
        return prun::ParseTargets{&run_, &config_, &cal_, &test_flags_, &layout_};
    }
    // Both passes, as start-up runs them.
    uint32_t parse(const std::vector<std::string>& args) {
        // The parser is new on each call but the records are not, so a second case in one test
        // needs reset() first.
        parser_ = std::make_unique<prun::CommandLine>(targets());
        const uint32_t first = parser_->ProcessCommandLine(args, prun::kFirstPass, "now");
        if (first) return first;
        return parser_->ProcessCommandLine(args, prun::kSecondPass, "now");
    }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary) << text;
        return (root_ / name).string();
    }

    fs::path root_;
    fs::path old_cwd_;
    prun::RunParams run_;
    prun::EngineConfigRequest config_;
    prun::CalRequest cal_;
    uint32_t test_flags_ = 0;
    prun::RecordingLayout layout_;
    std::unique_ptr<prun::CommandLine> parser_;
    std::unique_ptr<pttest::LogCapture> log_;
};

} // namespace ptruntest
