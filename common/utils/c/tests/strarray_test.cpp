// Growable arrays of heap strings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KxStrArray.h"

using namespace kxsup;

namespace {

// Frees the array through the library's own function, so a failed ASSERT that leaves a test early
// does not leak it.
struct ArrayDeleter {
    void operator()(StringArray* a) const { StringArrayDestroy(a); }
};
using Array = std::unique_ptr<StringArray, ArrayDeleter>;

// Item i holds the text "s" followed by i, so a text tells which position it had before a removal.
Array Filled(int n) {
    Array a(StringArrayCreate());
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(StringArrayAdd(a.get(), ("s" + std::to_string(i)).c_str()), 1);
    return a;
}

} // namespace

TEST(StringArray, GrowsAndShrinksInStepsOfSixteen) {
    Array a = Filled(16);
    EXPECT_EQ(a->capacity, 16u);
    // Sixteen items fill the first block exactly; the seventeenth adds another.
    ASSERT_EQ(StringArrayAdd(a.get(), "s16"), 1);
    EXPECT_EQ(a->capacity, 32u);
    EXPECT_EQ(StringArrayCount(a.get()), 17);

    // 17 - 10 leaves 7 items, which fit one block again. The old item 10 moves to the front.
    ASSERT_EQ(StringArrayRemove(a.get(), 0, 10), 1);
    EXPECT_EQ(StringArrayCount(a.get()), 7);
    EXPECT_EQ(a->capacity, 16u);
    char buffer[8];
    ASSERT_EQ(StringArrayGet(a.get(), 0, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "s10");

    ASSERT_EQ(StringArrayRemove(a.get(), 0, 7), 1);
    EXPECT_EQ(StringArrayCount(a.get()), 0);
    // An empty array gives up its block altogether, and the next add has to start from a null
    // pointer.
    EXPECT_EQ(a->capacity, 0u);
    EXPECT_EQ(a->items, nullptr);
    ASSERT_EQ(StringArrayAdd(a.get(), "again"), 1);
    EXPECT_EQ(StringArrayFind(a.get(), "again"), 0);
}

TEST(StringArray, RemovesWithinBoundsOnly) {
    Array a = Filled(5);
    EXPECT_EQ(StringArrayRemove(a.get(), 5, 1), 1); // index == count: nothing
    EXPECT_EQ(StringArrayCount(a.get()), 5);
    EXPECT_EQ(StringArrayRemove(a.get(), 6, 1), 0);
    EXPECT_EQ(StringArrayRemove(a.get(), -1, 1), 0);
    EXPECT_EQ(StringArrayRemove(a.get(), 0, -1), 0);
    // A count that reaches past the end is cut to the 2 items left, whereas a negative count or
    // index is refused.
    EXPECT_EQ(StringArrayRemove(a.get(), 3, 100), 1); // up to the end
    EXPECT_EQ(StringArrayCount(a.get()), 3);
    EXPECT_EQ(StringArrayFind(a.get(), "s2"), 2);
    EXPECT_EQ(StringArrayFind(a.get(), "S2"), -1);
    EXPECT_EQ(StringArrayFind(a.get(), "s3"), -1);
}

TEST(StringArray, CopiesOutOnlyWhatFits) {
    Array a(StringArrayCreate());
    ASSERT_EQ(StringArrayAdd(a.get(), "plate"), 1);
    char buffer[6];
    // "plate" needs 6 bytes with its terminator, so 5 is refused rather than filled with a
    // shortened text.
    EXPECT_EQ(StringArrayGet(a.get(), 0, buffer, 5), 0);
    EXPECT_EQ(StringArrayGet(a.get(), 0, buffer, 6), 1);
    EXPECT_STREQ(buffer, "plate");
    EXPECT_EQ(StringArrayGet(a.get(), 1, buffer, 6), 0);
    EXPECT_EQ(StringArrayGet(a.get(), 0, nullptr, 6), 0);
    EXPECT_EQ(StringArrayLength(a.get(), 0), 5);
    EXPECT_EQ(StringArrayLength(a.get(), 3), 0);
    EXPECT_EQ(StringArrayAdd(a.get(), nullptr), 0);
    EXPECT_EQ(StringArrayAdd(nullptr, "x"), 0);
    EXPECT_EQ(StringArrayCount(nullptr), 0);
    EXPECT_EQ(StringArrayFind(nullptr, "x"), -1);

    ASSERT_EQ(StringArrayReserve(a.get(), 40), 1);
    // 40 is rounded up to the next multiple of 16.
    EXPECT_EQ(a->capacity, 48u);
    StringArrayClear(a.get());
    EXPECT_EQ(StringArrayCount(a.get()), 0);
    EXPECT_EQ(a->capacity, 0u);
    StringArrayClear(nullptr);
    StringArrayDestroy(nullptr);
}
