// Prompts, formatted boxes and programs the prompts start, with the boxes
// answered by the test and the outside programs replaced by scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KxPrompts.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "support_temp.h"

using namespace kxsup;
namespace fs = std::filesystem;

namespace {

// What one message box was asked to show, copied so that a test can check it after the call has
// returned.
struct Box {
    std::string text, title;
    unsigned flags;
};

// Catches both ways a prompt reaches the outside: boxes go to a handler that records and answers
// them, and programs are looked up in a folder of scripts. A test sets answer_, calls the prompt,
// then checks boxes_ and the log.
class Prompts : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = support_test::TempDir() + "/prompt_bin";
        fs::create_directories(bin_);
        log_ = bin_ + "/calls.log";
        // The folder is shared by the tests, so the old log has to go. A missing log then proves
        // that no program was started.
        fs::remove(log_);
        // Stand-ins for the programs the prompts start: they log their
        // arguments.
        for (const char* name : {"systemctl", "xdg-open"}) {
            // echo is built into the shell, so the script works although PATH holds nothing but
            // this folder.
            const std::string script = bin_ + "/" + name;
            std::ofstream(script) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_ << "'\n";
            ::chmod(script.c_str(), 0755);
        }
        // The value is copied before setenv replaces it. An unset PATH is kept as an empty text.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1);
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned flags) {
                boxes_.push_back({text, title, flags});
                // An answer_ of 0 stands for the default button of the box.
                return answer_ ? answer_ : plat::default_answer(flags);
            });
    }
    void TearDown() override {
        // The handler holds a pointer to this fixture, so it must be removed before the fixture is
        // destroyed.
        plat::set_message_box_handler({});
        ::setenv("PATH", oldPath_.c_str(), 1);
    }

    std::string bin_, log_, oldPath_;
    std::vector<Box> boxes_;
    int answer_ = 0;
};

} // namespace

TEST_F(Prompts, RestartHappensOnlyAfterYes) {
    answer_ = plat::kIdNo;
    // A refusal returns the button's own id, while Yes further down returns 0.
    EXPECT_EQ(PromptRestart("Setup"), plat::kIdNo);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text,
              "Changes will not be registered until you restart your machine. Restart Now?");
    EXPECT_EQ(boxes_[0].title, "Setup");
    // Yes and No, Yes the default answer.
    EXPECT_EQ(boxes_[0].flags & plat::kMbButtonMask, unsigned(plat::kMbYesNo));
    EXPECT_EQ(plat::default_answer(boxes_[0].flags), plat::kIdYes);
    EXPECT_FALSE(fs::exists(log_));

    answer_ = plat::kIdYes;
    EXPECT_EQ(PromptRestart("Setup"), 0);
    EXPECT_EQ(support_test::ReadFile(log_), "systemctl reboot\n");

    // Nobody there to see the box: its default Yes restarts nothing.
    plat::set_message_box_handler({});
    EXPECT_EQ(PromptRestart("Setup"), 0);
    EXPECT_EQ(support_test::ReadFile(log_), "systemctl reboot\n");
    // The log-off prompt counts the other way round: 1 for Yes and 0 for No. With no handler it
    // takes the default, which is Yes.
    EXPECT_EQ(PromptLogOff("Setup"), 1);
    plat::set_message_box_handler(
        [this](const std::string& text, const std::string& title, unsigned flags) {
            // The handler was removed for the unattended case and is needed again for the answers
            // below.
            boxes_.push_back({text, title, flags});
            return answer_ ? answer_ : plat::default_answer(flags);
        });

    answer_ = plat::kIdNo;
    EXPECT_EQ(PromptLogOff("Setup"), 0);
    answer_ = 0; // the default answer
    EXPECT_EQ(PromptLogOff("Setup"), 1);
    EXPECT_EQ(boxes_.back().text,
              "Changes will not be registered until the next time you log on. Log off now?");
}

TEST_F(Prompts, BoxesCarryTheirFormattedTexts) {
    answer_ = plat::kIdOk;
    EXPECT_EQ(SayWithTitle("Editor", "%d queues in %s", 3, "/srv/spool"), plat::kIdOk);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "3 queues in /srv/spool");
    EXPECT_EQ(boxes_[0].flags & plat::kMbIconInformation, unsigned(plat::kMbIconInformation));

    // The error number is planted first because the box takes it from the last error.
    plat::set_last_error(plat::kErrFileNotFound);
    SayErrorWithOSText("Editor", "Could not open %s", "queues.cfg");
    ASSERT_EQ(boxes_.size(), 2u);
    // Searching backwards from position 0 tests for a prefix. The system's own wording after the
    // number is left unchecked.
    EXPECT_EQ(boxes_[1].text.rfind("Could not open queues.cfg\r\n\r\nError: 2 (0x2) ", 0), 0u)
        << boxes_[1].text;
    EXPECT_EQ(boxes_[1].flags & 0xF0, unsigned(plat::kMbIconError));

    // The whole text shares 1040 bytes.
    SayWithTitle("Editor", "%s", std::string(5000, 'x').c_str());
    // One of the 1040 bytes is the terminator, so 1039 characters of the 5000 remain.
    EXPECT_EQ(boxes_.back().text.size(), 1039u);
}

TEST_F(Prompts, MediaFilesOpenWithTheDesktopsProgram) {
    const auto process = PlayMediaFile("/srv/sounds/done.wav");
    ASSERT_NE(process, nullptr);
    // The script runs beside the test, so the log may be read just after the process has ended.
    plat::wait(*process, plat::kInfinite);
    EXPECT_EQ(support_test::ReadFile(log_), "xdg-open /srv/sounds/done.wav\n");
    EXPECT_EQ(PlayMediaFile(""), nullptr);
}
