// The lock keys' state without a display to read it from: every lock off,
// at once (the X server's own indicators are read in the log viewer's run
// under a private X server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/keyboard_locks.h"

TEST(KeyboardLocks, WithoutADisplayEveryLockIsOff) {
    const char* had = std::getenv("DISPLAY");
    const std::string saved = had ? had : "";
    for (const char* display : {"", ":32767"}) {
        SCOPED_TRACE(display);
        ::setenv("DISPLAY", display, 1);
        EXPECT_EQ(plat::keyboard_locks(), plat::KeyboardLocks{});
    }
    if (had)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
