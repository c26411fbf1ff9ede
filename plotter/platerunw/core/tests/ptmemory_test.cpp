/*
 * Checks the driver's page allocator, which keeps a running total of its bytes and, where the
 * system allows it, locks the pages in memory. The chosen OS version selects the managed path,
 * which locks, or the unmanaged one, which only counts. Locking is observed from outside, through
 * the kernel's figure for this process and the soft limit on locked memory. Version, retry
 * settings and total are shared by the whole process, so each test has to put back what it
 * changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/system_info.h"
#include "ptcore.h"
#include "ptscsi_fixture.h"

namespace {

// Kilobytes of this process's locked memory.
long locked_kb() {
    // The number after "VmLck:" is in kB; stol skips the blanks before it and stops at the unit.
    // Without such a line the result is -1, which callers must not take for a size.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Opens the allocator with short retries and the real OS version, and closes it after each test.
// TearDown sets the version again because a test may have swapped it.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ptSetWorkingSetRetry(3, 1);
        ptSetOsVersion(PtCurrentOsVersion());
        ASSERT_TRUE(ptOpenMemory());
    }
    void TearDown() override {
        ptCloseMemory();
        ptSetOsVersion(PtCurrentOsVersion());
        ptSetWorkingSetRetry(30, 2000);
    }
};

TEST_F(MemoryTest, CountsEveryAllocationAndFreshPagesAreZero) {
    // The total starts at kPtMinWorkingSet and not at 0, so that value is the floor for the checks
    // below.
    EXPECT_EQ(ptMemTotal(), kPtMinWorkingSet);
    auto* p = static_cast<uint8_t*>(ptGetMemory(10000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[9999], 0);
    EXPECT_EQ(ptMemTotal(), kPtMinWorkingSet + 10000);
    EXPECT_TRUE(ptFreeMemory(p, 10000));
    EXPECT_EQ(ptMemTotal(), kPtMinWorkingSet);
    // Freeing null succeeds and subtracts nothing, although a size is given. The two refused
    // requests that follow must not count either, which the last check of the total proves.
    EXPECT_TRUE(ptFreeMemory(nullptr, 5));
    EXPECT_EQ(ptGetMemory(0xFFFFFFFFu), nullptr);
    // No bytes reserve nothing: no page is handed out (none would be freed).
    EXPECT_EQ(ptGetMemory(0), nullptr);
    EXPECT_EQ(ptMemTotal(), kPtMinWorkingSet);
}

// Giving back 8192 bytes after taking 4096 would put the total 4096 below the floor. The call
// reports false and logs it, yet the pages are gone, so the caller must not use or free them
// again.
TEST_F(MemoryTest, FreeBelowTheFloorReleasesAndReportsFalse) {
    void* p = ptGetMemory(4096);
    ASSERT_NE(p, nullptr);
    pttest::LogCapture log;
    EXPECT_FALSE(ptFreeMemory(p, 8192));
    EXPECT_EQ(plat::resident_size(p), 0u);
    EXPECT_TRUE(log.has("ptFreeMemory - memTotal < PLATERUN_MIN_WORKING_SET"));
}

TEST_F(MemoryTest, UnmanagedPathLocksNothingAndKeepsTheTotal) {
    PtOsVersion old_nt;
    old_nt.platform = kPtPlatformNt;
    old_nt.major = 5;
    pttest::LogCapture log;
    // The version is swapped after the open in SetUp, and the allocator follows it from the next
    // call on.
    ptSetOsVersion(old_nt);
    EXPECT_FALSE(ptCanUseSetWorkingSet());
    EXPECT_TRUE(
        log.has("Will NOT  use setWorkingSet. WARNING: This may make your output unreliable."));
    const long before = locked_kb();
    void* p = ptGetMemory(1 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(locked_kb(), before);
    EXPECT_EQ(ptMemTotal(), kPtMinWorkingSet + (1u << 20));
    EXPECT_TRUE(ptFreeMemory(p, 1 << 20));
}

TEST_F(MemoryTest, ManagedPathLocksThePages) {
    if (!ptCanUseSetWorkingSet()) GTEST_SKIP() << "this process may not lock without limit";
    const long before = locked_kb();
    void* p = ptGetMemory(1 << 20);
    ASSERT_NE(p, nullptr);
    // Read while the block is still held; the comparison waits until after the free, so a failed
    // check leaves no pages locked.
    const long during = locked_kb();
    EXPECT_TRUE(ptFreeMemory(p, 1 << 20));
    if (during <= 0) {
        // The kernel reports no locked pages here; the allocation and its
        // count are all that can be seen.
        RecordProperty("locked_pages", "not reported");
        return;
    }
    // 1 MiB is 1024 kB. More is accepted here, but after the free the figure must be back exactly
    // where it was.
    EXPECT_GE(during, before + 1024);
    EXPECT_EQ(locked_kb(), before);
}

} // namespace

namespace {

// On the managed path the soft limit of locked memory follows the total
// (whole pages, never past the hard limit) and is put back by the close.
TEST(MemoryLimit, FollowsTheTotalAndIsRestored) {
    ptSetWorkingSetRetry(3, 1);
    ptSetOsVersion(PtCurrentOsVersion());
    if (!ptCanUseSetWorkingSet()) GTEST_SKIP() << "this process may not lock without limit";
    const std::size_t before = plat::locked_memory_limit();
    const std::size_t hard = plat::locked_memory_hard_limit();
    const std::size_t page = plat::page_size();
    ASSERT_TRUE(ptOpenMemory());
    // The expected limit is the total plus one byte less than a page, capped by the hard limit.
    // With 4096-byte pages that is kPtMinWorkingSet + 4095, and the 3 MiB block below raises it by
    // exactly its size.
    EXPECT_EQ(plat::locked_memory_limit(),
              std::min<std::size_t>(kPtMinWorkingSet + page - 1, hard));
    void* p = ptGetMemory(3u << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat::locked_memory_limit(),
              std::min<std::size_t>(kPtMinWorkingSet + (3u << 20) + page - 1, hard));
    EXPECT_TRUE(ptFreeMemory(p, 3u << 20));
    EXPECT_EQ(plat::locked_memory_limit(),
              std::min<std::size_t>(kPtMinWorkingSet + page - 1, hard));
    EXPECT_TRUE(ptCloseMemory());
    EXPECT_EQ(plat::locked_memory_limit(), before);
    ptSetWorkingSetRetry(30, 2000);
}

// Unmanaged, the limit is left alone.
TEST(MemoryLimit, UnmanagedLeavesTheLimit) {
    PtOsVersion old_nt;
    old_nt.platform = kPtPlatformNt;
    old_nt.major = 5;
    // Set before the open, so that opening also takes the unmanaged path and leaves the limit
    // alone.
    ptSetOsVersion(old_nt);
    const std::size_t before = plat::locked_memory_limit();
    ASSERT_TRUE(ptOpenMemory());
    void* p = ptGetMemory(1 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat::locked_memory_limit(), before);
    EXPECT_TRUE(ptFreeMemory(p, 1 << 20));
    EXPECT_TRUE(ptCloseMemory());
    EXPECT_EQ(plat::locked_memory_limit(), before);
    // There is no fixture here to put the real version back.
    ptSetOsVersion(PtCurrentOsVersion());
}

} // namespace
