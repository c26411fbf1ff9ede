// Unattended answers of the console notifier.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/notify.h"

using namespace plat;

namespace {

struct Box {
    unsigned flags;
    int expected;
};

struct Case {
    const char* answers;
    std::vector<Box> boxes;
};

} // namespace

TEST(NotifyScriptedAnswers, BoxesTakeTheNamesInOrder) {
    const Case cases[] = {
        // Names are used one a box, in order, whatever their case.
        {"Yes,no, YES", {{kMbYesNo, kIdYes}, {kMbYesNo, kIdNo}, {kMbYesNo, kIdYes}}},
        // An OK box takes no name; the next question gets it.
        {"No", {{kMbOk, kIdOk}, {kMbYesNo, kIdNo}}},
        // A name that is not a button of the box gives the default and is used up.
        {"Retry Yes", {{kMbYesNo | kMbDefButton2, kIdNo}, {kMbYesNoCancel, kIdYes}}},
        // Once the list has run out, defaults come back.
        {"cancel", {{kMbOkCancel, kIdCancel}, {kMbOkCancel, kIdOk}, {kMbYesNo, kIdYes}}},
        {"", {{kMbAbortRetryIgnore | kMbDefButton3, kIdIgnore}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setenv("PLATE_BOX_ANSWERS", c.answers, 1), 0);
        int n = 0;
        for (const Box& b : c.boxes)
            EXPECT_EQ(message_box("question", "caption", b.flags), b.expected)
                << "answers \"" << c.answers << "\", box " << n++;
    }
    unsetenv("PLATE_BOX_ANSWERS");
    EXPECT_EQ(message_box("question", "caption", kMbYesNo | kMbDefButton2), kIdNo);
}

TEST(NotifyScriptedAnswers, AnInstalledHandlerIsNotBypassed) {
    ASSERT_EQ(setenv("PLATE_BOX_ANSWERS", "Yes", 1), 0);
    auto prev = set_message_box_handler(
        [](const std::string&, const std::string&, unsigned) { return kIdNo; });
    EXPECT_EQ(message_box("q", "t", kMbYesNo), kIdNo);
    set_message_box_handler(prev);
    // The handler's box did not use the name up.
    EXPECT_EQ(message_box("q", "t", kMbYesNo | kMbDefButton2), kIdYes);
    unsetenv("PLATE_BOX_ANSWERS");
}
