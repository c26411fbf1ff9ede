// The soft limit of locked memory: set below, at and past the hard limit,
// and a lock held to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/system_info.h"

namespace {

// The soft limit belongs to the whole process, so each test notes it first and puts it back at the
// end. TearDown also runs after a failed ASSERT, which keeps a lowered limit from reaching the
// next test.
class LockLimit : public ::testing::Test {
protected:
    void SetUp() override { soft_ = plat::locked_memory_limit(); }
    void TearDown() override { EXPECT_TRUE(plat::set_locked_memory_limit(soft_)); }
    std::size_t soft_ = 0;
};

TEST_F(LockLimit, SetNeverPassesTheHardLimit) {
    const std::size_t hard = plat::locked_memory_hard_limit();
    const std::size_t page = plat::page_size();
    const struct {
        std::size_t asked;
        std::size_t expected;
    } cases[] = {
        {16 * page, std::min(16 * page, hard)},
        {page, std::min(page, hard)},
        {SIZE_MAX, hard},
    };
    // The order counts: the page-sized row lowers the limit, so the SIZE_MAX row also shows that
    // it can be raised again, and the hard limit is read after each step to show it stayed put.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(plat::set_locked_memory_limit(c.asked));
        EXPECT_EQ(plat::locked_memory_limit(), c.expected);
        EXPECT_EQ(plat::locked_memory_hard_limit(), hard);
    }
    // With hard at SIZE_MAX the sum below would wrap round to 16 * page - 1, a small request
    // instead of one past the limit.
    if (hard != SIZE_MAX) {
        ASSERT_TRUE(plat::set_locked_memory_limit(hard + 16 * page));
        EXPECT_EQ(plat::locked_memory_limit(), hard);
    }
}

TEST_F(LockLimit, RaisedLimitAdmitsTheLock) {
    const std::size_t page = plat::page_size();
    const std::size_t size = 64 * page;
    if (plat::locked_memory_hard_limit() < size) GTEST_SKIP() << "the hard limit is below 64 pages";
    ASSERT_TRUE(plat::set_locked_memory_limit(size));
    void* block = plat::resident_alloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(plat::lock_memory(block, size));
    EXPECT_TRUE(plat::unlock_memory(block, size));
    EXPECT_TRUE(plat::resident_free(block, 0));
}

} // namespace
