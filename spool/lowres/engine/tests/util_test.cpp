// The allocator's table of large blocks, the trace, and the small utilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowres/Folders.h"
#include "lowres/LowResUtil.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace {

using namespace LowResNS;

// Compares addresses only and never follows the pointer, so it may be asked about a block that has
// already been freed.
int EntryOf(void* block) {
    for (int i = 0; i < kKxmallocEntries; ++i)
        if (KxmallocAdd[i] == block) return i;
    return -1;
}

// The table is process-wide and the loop below needs every entry free, so a recorded block still
// held from elsewhere would make this test fail.
TEST(Kxmalloc, RecordsLargeBlocksWhileTheTableHasRoom) {
    void* small = Kxmalloc(100);
    ASSERT_NE(small, nullptr);
    // A block of 100 bytes is served but not recorded, while one of 3000 is.
    EXPECT_EQ(EntryOf(small), -1);

    void* block = Kxmalloc(3000);
    ASSERT_NE(block, nullptr);
    const int entry = EntryOf(block);
    ASSERT_GE(entry, 0);
    EXPECT_EQ(KxmallocSiz[entry], 3000);
    EXPECT_EQ(Kxfree(block), 0);
    EXPECT_EQ(EntryOf(block), -1);
    // Freeing clears the address and sets the size to -1, which marks the entry as free.
    EXPECT_EQ(KxmallocSiz[entry], -1);

    std::vector<void*> blocks;
    for (int i = 0; i < kKxmallocEntries; ++i) {
        blocks.push_back(Kxmalloc(4096));
        ASSERT_GE(EntryOf(blocks.back()), 0) << i;
    }
    void* extra = Kxmalloc(4096); // the 33rd
    // A full table does not make the allocation fail; the block is just not recorded, and Kxfree
    // must accept it all the same.
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(EntryOf(extra), -1);
    Kxfree(extra);
    for (void* b : blocks)
        Kxfree(b);
    for (int i = 0; i < kKxmallocEntries; ++i)
        EXPECT_EQ(KxmallocSiz[i], -1);
    Kxfree(small);
    EXPECT_EQ(Kxfree(nullptr), 0);
}

TEST(SmallUtilities, EndOfLineAndLogisticBytes) {
    // Besides the two line characters, a zero byte and -1, the usual end-of-file value, also end a
    // line.
    for (const int c : {int{'\r'}, int{'\n'}, 0, -1})
        EXPECT_EQ(iseoln(c), 1) << c;
    // 255 must stay apart from -1; narrowing the argument to a signed char would make them the
    // same.
    for (const int c : {int{' '}, int{'a'}, 255, int{'\t'}})
        EXPECT_EQ(iseoln(c), 0) << c;
    // Each call moves on a state kept between calls, from 0.1 to 0.36 to 0.9216. The expected
    // bytes hold only for the first two calls in the process, so another caller running earlier
    // would change them.
    EXPECT_EQ(rndByte(), 92);  // 4 * 0.1 * 0.9 = 0.36
    EXPECT_EQ(rndByte(), 235); // 4 * 0.36 * 0.64 = 0.9216
}

TEST(SmallUtilities, CleanHandleClosesOnceAndMarksTheSlot) {
    HFSwriteState state{};
    // Every slot starts at the closed marker, so the clean-up below has only the two created
    // images to close.
    for (auto& h : state.handles)
        h = PixKxNS::kClosedImage;
    state.handles[0] = PixKxNS::KxImageCreate(nullptr, nullptr);
    state.handles[1] = PixKxNS::KxImageCreate(nullptr, nullptr);
    ASSERT_NE(state.handles[0], nullptr);
    state.types[0] = 1;
    state.types[1] = 2;
    // The second argument is the number of slots to clean: 0 leaves both handles and types as they
    // are.
    CleanAllHandles(&state, 0);
    EXPECT_NE(state.handles[0], PixKxNS::kClosedImage);
    EXPECT_EQ(state.types[0], 1);
    CleanHandle(&state.handles[0]);
    // The first call leaves the marker in the slot, and the second must see it and not close the
    // image again.
    CleanHandle(&state.handles[0]);
    EXPECT_EQ(state.handles[0], PixKxNS::kClosedImage);
    // Slot 0 is already closed here, yet its type must still go back to 0.
    CleanAllHandles(&state, 2);
    EXPECT_EQ(state.handles[1], PixKxNS::kClosedImage);
    EXPECT_EQ(state.types[0], 0);
    EXPECT_EQ(state.types[1], 0);
}

// The trace's clock runs while the process waits: a sleep uses no processor
// time, yet its whole length shows.
TEST(SmallUtilities, TimeStampCountsElapsedTime) {
    const uint32_t before = GetTimeStamp();
    plat::sleep_ms(300);
    const uint32_t after = GetTimeStamp();
    // The stamps are in milliseconds. The unsigned difference stays right even if the counter
    // wraps between the two readings; 10 ms are left for a coarse clock.
    EXPECT_GE(after - before, 290u);
}

TEST(SmallUtilities, PathElementsAndCuts) {
    struct Count {
        const char* path;
        int n;
    };
    // The count is that of separators, leaving out a leading one: "/a/b/f.tif" has three and gives
    // 2. A doubled separator counts twice, so "a//b" also gives 2.
    for (const Count& c : {Count{"/", 0}, Count{"a", 0}, Count{"/a", 0}, Count{"/a/b/f.tif", 2},
                           Count{"a/b/", 2}, Count{"a//b", 2}})
        EXPECT_EQ(getPathElementCount(c.path), c.n) << c.path;
    struct Cut {
        const char* path;
        int k;
        const char* result;
    };
    // The path is cut at the k-th separator from the end, which goes too. "/a/b/f.tif" has three:
    // k = 1 leaves "/a/b" and k = 3 leaves nothing. With k = 0 or too few separators the path
    // stays unchanged.
    const Cut cuts[] = {
        {"/a/b/f.tif", 1, "/a/b"},       {"/a/b/f.tif", 2, "/a"},         {"/a/b/f.tif", 3, ""},
        {"/a/b/f.tif", 4, "/a/b/f.tif"}, {"/a/b/f.tif", 0, "/a/b/f.tif"}, {"/", 1, ""},
        {"f.tif", 1, "f.tif"},
    };
    for (const Cut& c : cuts) {
        std::string path = c.path;
        truncatePath(path, c.k);
        EXPECT_EQ(path, c.result) << c.path << " " << c.k;
    }
    EXPECT_TRUE(StringEndsWithNoCase("P1.TIF", ".tif"));
    // A text that is nothing but the ending matches; one shorter than the ending, as in the last
    // line, does not.
    EXPECT_TRUE(StringEndsWithNoCase(".tif", ".TIF"));
    EXPECT_FALSE(StringEndsWithNoCase("a.tiff", ".tif"));
    EXPECT_FALSE(StringEndsWithNoCase("tif", ".tif"));
}

TEST(SmallUtilities, SayShowsAnInformationBox) {
    // Static variables can be written by the handler without a capture.
    static std::string text;
    static unsigned flags;
    const auto previous =
        plat::set_message_box_handler([](const std::string& t, const std::string&, unsigned f) {
            text = t;
            flags = f;
            return plat::kIdOk;
        });
    EXPECT_EQ(Say("%d files left", 3), plat::kIdOk);
    // The earlier handler goes back before the checks, so later tests do not reach this one.
    plat::set_message_box_handler(previous);
    EXPECT_EQ(text, "3 files left");
    EXPECT_TRUE(flags & plat::kMbIconInformation);
    EXPECT_TRUE(flags & plat::kMbTaskModal);
}

// At namespace scope so that the sink, a lambda without captures, can add to it.
std::vector<std::string> g_lines;

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        SetDebugSink([](int, const char* text) { g_lines.emplace_back(text); });
        // The switch is global and a test may turn it off, so it is set on both before and after
        // each test.
        DbPrintoutOn = 1;
    }
    void TearDown() override {
        // Without this, output from later tests would still be collected in g_lines.
        SetDebugSink(nullptr);
        DbPrintoutOn = 1;
    }
};

TEST_F(Trace, IndentsCallsAndStopsADumpAt250Characters) {
    FuncTrace("outer");
    FuncTrace("inner");
    dbPrintf("value %d", 7);
    FuncReturns("inner");
    FuncReturns("outer");
    ASSERT_EQ(g_lines.size(), 5u);
    // Each open call indents by two spaces. A RETURN line stands at the level of its own INTO
    // line, so the level has to drop before the line is printed.
    EXPECT_EQ(g_lines[0], "INTO outer()\r");
    EXPECT_EQ(g_lines[1], "  INTO inner()\r");
    EXPECT_EQ(g_lines[2], "    value 7\r");
    // Searching backwards from position 0 finds only a prefix. The text after the name is left
    // unchecked and shown on failure.
    EXPECT_EQ(g_lines[3].rfind("  RETURN inner ", 0), 0u) << g_lines[3];
    EXPECT_EQ(g_lines[4].rfind("RETURN outer ", 0), 0u) << g_lines[4];

    g_lines.clear();
    // At three characters a pixel, as in "ab,", 200 pixels need 600 characters, well past the
    // limit of 250.
    std::vector<uint8_t> bytes(200, 0xAB);
    PrintPixels("Pixels=", 200, bytes.data());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].size(), 250u);
    EXPECT_EQ(g_lines[0].rfind("Pixels=(@", 0), 0u);
    EXPECT_NE(g_lines[0].find("ab,ab,"), std::string::npos);

    g_lines.clear();
    // Shorts print as four lower-case hex digits, so 0x12 is padded to 0012.
    const uint16_t shorts[2] = {0x12, 0xBEEF};
    PrintShortList("S=", 2, shorts);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("0012,beef,"), std::string::npos) << g_lines[0];
}

TEST_F(Trace, OffFormatsNothingButKeepsTheIndentation) {
    SetDbPrintout("quiet please", 0);
    // The notice about switching off is itself still printed.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "DEBUG PRINTOUT set to FALSE (quiet please)\r");
    // Prints nothing but still deepens the level, which is why the next notice is indented by two
    // spaces.
    FuncTrace("hidden");
    dbPrintf("nothing");
    SetDbPrintout("back", 1);
    FuncReturns("hidden");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[1], "  DEBUG PRINTOUT set to TRUE (back)\r");
    // The return undoes the hidden call's step and lands at the margin. Had the level stood still
    // while printing was off, calls and returns would no longer pair up.
    EXPECT_EQ(g_lines[2].rfind("RETURN hidden ", 0), 0u) << g_lines[2];
}

} // namespace
