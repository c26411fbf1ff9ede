// Splitting when a node of the split queue list cannot be allocated. This
// program replaces the non-throwing allocation so that a test can make it
// fail for the split queue nodes only.
#include <new>

#include "balancer_fixture.h"

namespace {
std::size_t g_failSize = 0; // allocations of this size fail; 0 = none fail
} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failSize != 0 && size == g_failSize) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

using namespace spreader;

namespace {

class SplitMemoryTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupMinCopiesSplit(0, 3);
    }
    void TearDown() override {
        g_failSize = 0;
        BalancerTest::TearDown();
    }
};

TEST_F(SplitMemoryTest, FailedNodeEndsTheAttemptWithoutASplit) {
    AddJob(0, 7, "ticket.tkt", 0, 1, 10, 10, 60, 1);
    SPSetDebugLevel(0);
    ASSERT_EQ(SPOpenLogFile(), 1);
    const SPTime now = SPTimeFrom(Clock());
    g_failSize = sizeof(SPSplitQNode);
    int32_t numQs = 2;
    EXPECT_EQ(SPBuildSplitQList(0, SPGetJob(7, 0), nullptr, 0, &numQs, 1.0f, 1.0f, &now), nullptr);
    EXPECT_EQ(numQs, -1);
    EXPECT_EQ(SPSplitJob(0, 0, SPGetJob(7, 0), nullptr, 0, 1.0f, 1.0f, &now), 0);
    g_failSize = 0;
    SPCloseLogFile();
    EXPECT_EQ(WasJobSplitQGrp(0), 0);
    EXPECT_TRUE(Sent(0, 37).empty());
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Failed to allocate new node\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Insufficient queues to split job"), std::string::npos) << log;
    // With memory the same job splits.
    EXPECT_EQ(SPSplitJob(0, 0, SPGetJob(7, 0), nullptr, 0, 1.0f, 1.0f, &now), 0);
    EXPECT_EQ(Sent(0, 37).size(), 1u);
}

} // namespace
