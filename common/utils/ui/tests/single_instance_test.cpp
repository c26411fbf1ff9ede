// A second start of a program that asks for a single instance closes the
// first (the demonstration program, run twice in its own runtime folder).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platetest/temp.h"

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("single");
        runtime_ = tmp_ + "/run";
        setenv("PLATE_RUNTIME_DIR", runtime_.c_str(), 1);
        const char* bin = std::getenv("PLATE_BIN_DIR");
        demo_ = std::string(bin ? bin : ".") + "/groundwork_ui_demo";
    }
    void TearDown() override {
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    std::shared_ptr<plat::ProcessHandle> Start() {
        plat::ProcessOptions opt;
        opt.environment.push_back("PLATE_RUNTIME_DIR=" + runtime_);
        return plat::start_process({demo_, "--single-instance", "PlateDemoWnd"}, opt);
    }
    static bool HeldBy(int pid) {
        for (int i = 0; i < 2000; ++i) {
            plat::PresenceInfo info;
            if (plat::presence_find("PlateDemoWnd", info) && info.pid == pid) return true;
            plat::sleep_ms(5);
        }
        return false;
    }
    std::string tmp_, runtime_, demo_;
};

} // namespace

TEST_F(SingleInstance, SecondStartClosesTheFirst) {
    auto first = Start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(HeldBy(first->pid()));

    auto second = Start();
    ASSERT_TRUE(second);
    // The first copy is asked to close and ends by itself, cleanly.
    ASSERT_EQ(plat::wait(*first, 20000), plat::kWaitObject0);
    EXPECT_EQ(first->exit_code(), 0u);
    ASSERT_TRUE(HeldBy(second->pid()));
    EXPECT_TRUE(second->running());

    ASSERT_TRUE(plat::presence_request("PlateDemoWnd", plat::PresenceRequest::Close));
    ASSERT_EQ(plat::wait(*second, 20000), plat::kWaitObject0);
    EXPECT_EQ(second->exit_code(), 0u);
    EXPECT_FALSE(plat::presence_held("PlateDemoWnd"));
}
