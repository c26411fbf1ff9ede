// The debug window program starts but never shows its window: the client
// gives up after its start wait with one box, then drops the lines.
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxTracewin.h"
#include "platform/notify.h"
#include "tracewin_peer.h"

using namespace kxsup;

TEST(TraceWindowSilent, AProgramThatShowsNoWindowGivesUpAfterTheStartWait) {
    support_test::UseOwnRuntimeDir();
    support_test::EnterTempDir();
    {
        std::ofstream program("tracewin");
        program << "#!/bin/sh\nexec sleep 30\n";
    }
    ASSERT_EQ(::chmod("tracewin", 0700), 0);
    SetTracewindowStartWait(200);
    const std::vector<std::string> boxes = support_test::BoxesOfTwoWindowLines();
    EXPECT_EQ(
        boxes,
        (std::vector<std::string>{
            "Fatal Program Error|StartTracewindow : Error waiting for tracewin.exe to init"}));
}
