// The debug window program cannot be started: one box, then silence.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxTracewin.h"
#include "platform/notify.h"
#include "tracewin_peer.h"

using namespace kxsup;

TEST(TraceWindowMissing, OneBoxThenTheLinesAreDropped) {
    support_test::UseOwnRuntimeDir();
    support_test::EnterTempDir(); // holds no tracewin program
    const std::vector<std::string> boxes = support_test::BoxesOfTwoWindowLines();
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Fatal Program Error|StartTracewindow : Failed to run tracewin.exe"}));
}
