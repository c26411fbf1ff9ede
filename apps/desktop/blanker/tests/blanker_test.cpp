// The blanker's rules, and the program without a display. The window
// itself is tested under a private X server (blanker_x_test.cpp).
#include "blanker/blanker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "blanker_child.h"
#include "platetest/temp.h"
#include "platform/screen_saver.h"
#include "saver_bus.h"

using namespace blanker;
using Action = BlankerRules::Action;

namespace {
using namespace blanker_test;

// --- rules --------------------------------------------------------------------

TEST(BlankerRules, Positions) {
    // On a 1280 by 1024 screen the hint starts 50 left of and 10 above the centre (640 - 50, 512 -
    // 10), and the park position lies 40 in from the right and bottom edges.
    BlankerRules rules(1280, 1024);
    EXPECT_EQ(rules.HintPosition(), (Point{590, 502}));
    EXPECT_EQ(rules.ParkPosition(), (Point{1240, 984}));
}

TEST(BlankerRules, MouseMovesPullBackOnlyOffTheParkRowAndColumnWhileActive) {
    const struct {
        Point at;
        bool active;
        Action action;
    } cases[] = {
        {{10, 10}, true, Action::ParkAndShowHint},
        {{1240, 10}, true, Action::None}, // on the park column
        {{10, 984}, true, Action::None},  // on the park row
        {{1240, 984}, true, Action::None},
        {{10, 10}, false, Action::None}, // another window is in front
        {{1239, 983}, true, Action::ParkAndShowHint},
    };
    for (const auto& c : cases) {
        // Each case gets fresh rules, because a hint shown by an earlier case would still be set
        // and spoil the HintShown check.
        BlankerRules rules(1280, 1024);
        EXPECT_EQ(rules.OnMouseMove(c.at, c.active), c.action) << c.at.x << "," << c.at.y;
        EXPECT_EQ(rules.HintShown(), c.action == Action::ParkAndShowHint);
    }
}

TEST(BlankerRules, KeysClicksAndTimer) {
    BlankerRules rules(800, 600);
    // The timer has nothing to erase until a hint is shown. After OnKey(false) shows one, the
    // first tick erases it and the second is idle again.
    EXPECT_EQ(rules.OnTimer(), Action::None);
    EXPECT_EQ(rules.OnKey(false), Action::ShowHint);
    EXPECT_TRUE(rules.HintShown());
    EXPECT_EQ(rules.OnTimer(), Action::EraseHint);
    EXPECT_FALSE(rules.HintShown());
    EXPECT_EQ(rules.OnTimer(), Action::None);
    EXPECT_EQ(rules.OnKey(true), Action::Quit);
    EXPECT_EQ(rules.OnDoubleClick(true), Action::Quit);
    EXPECT_EQ(rules.OnDoubleClick(false), Action::None);
    EXPECT_FALSE(rules.HintShown());
}

// --- the program ------------------------------------------------------------------

TEST(BlankerProgram, WithoutADisplayItSaysSoAndFails) {
    for (const char* display : {"", ":4711"}) {
        SCOPED_TRACE(display);
        Blanker b;
        // Forces Qt's X11 plugin, so that the program cannot come up on another platform and must
        // fail for want of a display.
        std::vector<std::string> env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"};
        env.push_back(*display ? std::string("DISPLAY=") + display : std::string("DISPLAY"));
        Start(b, env);
        EXPECT_EQ(b.Wait(), 1);
        EXPECT_NE(b.Errors().find("blanker: no display to cover"), std::string::npos);
    }
}

// --- the session bus's screen saver ------------------------------------------------

bool WaitFor(const std::function<bool()>& condition, int ms = 30000) {
    // Only the sleeps count towards ms: the default of 30000 allows 1500 looks, and the time spent
    // inside condition comes on top.
    for (int waited = 0; waited < ms; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look, for a condition that came true during the final sleep.
    return condition();
}

class SaverBus : public ::testing::Test {
protected:
    void SetUp() override {
        // The shell's command -v exits with non-zero when the daemon is not on the PATH. The skip
        // then leaves bus and service null, and the test body does not run.
        if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dbus-daemon missing";
        bus = std::make_unique<PrivateBus>(dir.path());
        // The address stays empty when the daemon could not be started or ended without printing
        // one.
        ASSERT_FALSE(bus->address().empty());
        service = std::make_unique<SaverService>(bus->address());
        ASSERT_TRUE(service->ok());
    }

    // Members are destroyed from the last to the first: the service leaves the bus, then the
    // daemon is ended, and only then does the folder holding its socket go. Keep this order.
    platetest::TempDir dir{"bus"};
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<SaverService> service;
};

TEST_F(SaverBus, HoldInhibitsUntilItEnds) {
    // The hold is made in this process, so its environment is changed here. Without DISPLAY only
    // the bus side can take effect.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    unsetenv("DISPLAY");
    // Kept outside the block, since the released cookie is compared after the hold is gone.
    uint32_t cookie = 0;
    {
        plat::ScreenSaverHold hold("blanker", "The screen is blanked");
        EXPECT_FALSE(hold.x_suspended());
        ASSERT_TRUE(hold.bus_inhibited());
        cookie = hold.bus_cookie();
        const auto active = service->Active();
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active.begin()->first, cookie);
        EXPECT_EQ(active.begin()->second.application, "blanker");
        EXPECT_EQ(active.begin()->second.reason, "The screen is blanked");
    }
    // The service handles the release on its own thread, hence the wait. UnInhibit erases and
    // records under one lock, so once it has emptied Active the cookie is already in Released.
    EXPECT_TRUE(WaitFor([&] { return service->Active().empty(); }));
    EXPECT_EQ(service->Released(), std::vector<uint32_t>{cookie});

    // Without a bus the hold holds nothing and fails nothing.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    plat::ScreenSaverHold none("blanker", "x");
    EXPECT_FALSE(none.bus_inhibited());
    EXPECT_FALSE(none.x_suspended());
}

TEST_F(SaverBus, AKilledBlankerLosesItsInhibition) {
    Blanker b;
    Start(b, {"QT_QPA_PLATFORM=offscreen", "DISPLAY", "WAYLAND_DISPLAY",
              "DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    // The child takes its inhibition some time after it starts, and killing it earlier would prove
    // nothing.
    ASSERT_TRUE(WaitFor([&] {
        const auto active = service->Active();
        return active.size() == 1 && active.begin()->second.application == "blanker";
    }));
    // SIGKILL cannot be caught, so no destructor in the child gets to send UnInhibit.
    kill(b.pid, SIGKILL);
    EXPECT_EQ(b.Wait(), -1);
    EXPECT_TRUE(WaitFor([&] { return service->Active().empty(); }));
    EXPECT_TRUE(service->Released().empty()); // ended by the bus, not by the program
}

} // namespace
