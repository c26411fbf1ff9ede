// Splitting when a node of the split queue list cannot be allocated, and the
// job-group database when a job name's copy cannot be. This program replaces
// the allocations so that a test can make those of one size fail.
#include <cstdlib>
#include <new>
#include <string>

#include "balancer_fixture.h"

namespace {
std::size_t g_failSize = 0;  // allocations of this size fail; 0 = none fail
std::size_t g_throwSize = 0; // throwing allocations of this size fail
} // namespace

void* operator new(std::size_t size) {
    if (g_throwSize != 0 && size == g_throwSize) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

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
        g_throwSize = 0;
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

// A job name whose copy cannot be had gives -2 from the add and the update,
// the update with its level-0 line, and leaves the slots as they were.
TEST_F(SplitMemoryTest, AJobNameThatCannotBeCopiedGivesMinus2) {
    const std::string name(123, 'n'); // a copy of its own size: 124 bytes
    AddJob(0, 8, name, 0, 1, 1, 10, 60, 1);
    SPSetDebugLevel(0);
    ASSERT_EQ(SPOpenLogFile(), 1);
    ASSERT_EQ(SPLoadJobGroups(), 0);
    g_throwSize = name.size() + 1;
    EXPECT_EQ(SPAddJobToGroupDatabaseLow(SPGetJob(8, 0), 0), -2);
    EXPECT_EQ(SPUpdateJobRecordLow(SPGetJob(8, 0), 0, 0), -2);
    g_throwSize = 0;
    SPCloseLogFile();
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Insufficient memory\r\n"), std::string::npos) << log;
    // With memory the job takes its slot.
    EXPECT_EQ(SPAddJobToGroupDatabaseLow(SPGetJob(8, 0), 0), 0);
}

} // namespace
