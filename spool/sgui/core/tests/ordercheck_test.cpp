// The queue order check against a recording engine.
#include <gtest/gtest.h>

#include "KxMessageText.h"
#include "console_fixture.h"
#include "sgui/OrderCheck.h"

using consoletest::EntryLine;

namespace {

// Gives each test a loaded book and a sender that formats every message as the engine would get it
// and keeps the text in sent_.
class OrderCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.Load(book_));
        send_ = [this](int c, int code, int v, const std::string& a, const std::string& b) {
            char text[256];
            EXPECT_EQ(KxCreateMessage(c, code, 1, v, a.c_str(), b.c_str(), text, sizeof text), 0);
            sent_.push_back(text);
            // 1 reports a successful send, so the check goes on as if an engine had taken the
            // message.
            return 1;
        };
    }
    void Fill(int queue, int count) {
        // Ids run from 1 in arrival order, so Fill(1, 3) matches the order text "1 2 3".
        for (int id = 1; id <= count; ++id)
            book_.AddQEntry(id, EntryLine(id, queue, "j.tif", 0));
    }
    static std::string Ids(int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i)
            s += (i > from ? " " : "") + std::to_string(i);
        return s;
    }
    consoletest::SpoolHome home_;
    sgui::QueueBook book_;
    std::vector<std::string> sent_;
    sgui::EngineSender send_;
};

TEST_F(OrderCheck, AnExchangedIdIsAskedForThreeTimesThenRebuilt) {
    Fill(1, 3);
    // Three mismatches in a row each send 3/119 and leave the records alone. The fourth frees the
    // queue's records and sends 3/32 for its data.
    for (int i = 0; i < 3; ++i) {
        sgui::CheckQOrder(book_, send_, 1, "1 3 2");
        ASSERT_EQ(sent_.size(), std::size_t(i + 1));
        EXPECT_EQ(sent_.back(), "3;119;1;1;;");
        EXPECT_EQ(book_.targets[1].jobs.size(), 3u);
    }
    sgui::CheckQOrder(book_, send_, 1, "1 3 2");
    EXPECT_EQ(sent_.back(), "3;32;1;2;;");
    EXPECT_TRUE(book_.targets[1].jobs.empty());
    EXPECT_EQ(book_.FindJobRecord(1), nullptr);
    EXPECT_NE(home_.MoreLog().find("Found bad entries in queue 1.  Getting engine to re-send this "
                                   "queue's data. User confirmed action."),
              std::string::npos);
}

TEST_F(OrderCheck, Cases) {
    struct Case {
        std::string what;
        int jobs;
        std::string text;
        std::string sent; // "" when nothing is sent
        bool kept;        // the records stay
    };
    // A wrong number of ids rebuilds at once, with no retries. A first id that is 0 or no number
    // ends the check with nothing sent. For 60 jobs 55 matching ids are enough and 54 are not.
    // 65537 and 65538 have the low halves 1 and 2, which match the jobs.
    const std::vector<Case> cases = {
        {"same order", 3, "1 2 3", "", true},
        {"one job more than the text", 3, "1 2", "3;32;1;2;;", false},
        {"one id more than the jobs", 3, "1 2 3 4", "3;32;1;2;;", false},
        {"empty text", 3, "", "3;32;1;2;;", false},
        {"first id 0", 3, "0 2 3", "", true},
        {"first id not a number", 3, "x 2 3", "", true},
        {"60 jobs and the first 55 ids", 60, Ids(1, 55), "", true},
        {"60 jobs and 54 ids", 60, Ids(1, 54), "3;32;1;2;;", false},
        {"ids beyond 16 bits compare low halves", 2, "65537 65538", "", true},
    };
    for (const auto& c : cases) {
        // Records, retry counter and sent messages are all reset, or one case would carry over
        // into the next.
        book_.FreeQueueRecords(1);
        book_.targets[1].order_retries = 0;
        sent_.clear();
        Fill(1, c.jobs);
        sgui::CheckQOrder(book_, send_, 1, c.text);
        EXPECT_EQ(sent_.empty() ? "" : sent_.back(), c.sent) << c.what;
        EXPECT_EQ(!book_.targets[1].jobs.empty(), c.kept) << c.what;
    }
}

TEST_F(OrderCheck, PassingResetsTheCounterAndBadQueuesAreIgnored) {
    Fill(1, 2);
    sgui::CheckQOrder(book_, send_, 1, "2 1");
    sgui::CheckQOrder(book_, send_, 1, "2 1");
    EXPECT_EQ(book_.targets[1].order_retries, 2);
    // A matching order sets the counter back to 0, so only mismatches in a row lead to a rebuild.
    sgui::CheckQOrder(book_, send_, 1, "1 2");
    EXPECT_EQ(book_.targets[1].order_retries, 0);

    sent_.clear();
    // The fixture configures only queues 0 and 1, so 7 is out of range. Queue 0 has no jobs, which
    // agrees with the empty text.
    sgui::CheckQOrder(book_, send_, 7, "1 2");
    sgui::CheckQOrder(book_, send_, 0, "") /* no jobs */;
    sgui::CheckQOrderEx(book_, send_, 0x10001, "1 2");
    EXPECT_TRUE(sent_.empty());
}

} // namespace
