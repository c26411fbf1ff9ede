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
    std::vector<std::string> boxes;
    plat::set_message_box_handler(
        [&](const std::string& t, const std::string& caption, unsigned f) {
            boxes.push_back(caption + "|" + t);
            return plat::default_answer(f);
        });
    KxDBRegisterCallbacks(nullptr, KxDBLogToWindow, nullptr, nullptr);
    KxDBprintf(0, 2, "first\r\n");
    KxDBprintf(0, 2, "second\r\n");
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    plat::set_message_box_handler({});
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Fatal Program Error|StartTracewindow : Failed to run tracewin.exe"}));
}
