// The debug window program starts but never shows its window: the client
// gives up after its start wait with one box, then drops the lines.
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxTracewin.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "tracewin_peer.h"

using namespace kxsup;

namespace {
constexpr int kLeftOpen = 57;
}

TEST(TraceWindowSilent, AProgramThatShowsNoWindowGivesUpAfterTheStartWait) {
    support_test::UseOwnRuntimeDir();
    support_test::EnterTempDir();
    // A descriptor this process leaves open across exec; the window program
    // must not get it. The program records its priority and whether it sees
    // that descriptor before it waits.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::dup2(ends[1], kLeftOpen), kLeftOpen);
    {
        std::ofstream program("tracewin");
        program << "#!/bin/sh\n"
                << "{ nice; if [ -e /proc/$$/fd/" << kLeftOpen
                << " ]; then echo inherited; else echo closed; fi; } > started.tmp\n"
                << "mv started.tmp started.txt\n"
                << "exec sleep 30\n";
    }
    ASSERT_EQ(::chmod("tracewin", 0700), 0);
    SetTracewindowStartWait(200);
    const std::vector<std::string> boxes = support_test::BoxesOfTwoWindowLines();
    EXPECT_EQ(
        boxes,
        (std::vector<std::string>{
            "Fatal Program Error|StartTracewindow : Error waiting for tracewin.exe to init"}));

    std::string record;
    for (int i = 0; i < 3000 && record.empty(); ++i) {
        std::ifstream in("started.txt");
        if (in) {
            std::string priority, descriptor;
            in >> priority >> descriptor;
            record = priority + " " + descriptor;
        } else {
            plat::sleep_ms(10);
        }
    }
    EXPECT_EQ(record, "19 closed") << "the window program runs at idle priority without the "
                                      "caller's descriptors";
    ::close(kLeftOpen);
    ::close(ends[0]);
    ::close(ends[1]);
}
