// String hash table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StrHash.h"

using namespace kxsup;

namespace {

// Keys whose hashes fall into one bucket of a table of n buckets.
std::vector<std::string> KeysInOneBucket(int n, int count) {
    std::vector<std::string> keys;
    for (int i = 0; static_cast<int>(keys.size()) < count; ++i) {
        std::string k = "k" + std::to_string(i);
        // A remainder of 0 picks the keys of the first bucket. The numbered candidates are tried
        // in order, so each run gets the same keys.
        if (StrHashCode(k.c_str()) % static_cast<uint32_t>(n) == 0) keys.push_back(k);
    }
    return keys;
}

} // namespace

TEST(StrHash, HashAndPrimes) {
    EXPECT_EQ(StrHashCode(""), 0u);
    EXPECT_EQ(StrHashCode("a"), 97u);
    // Each step multiplies the hash by 16 and adds the next character: 97 * 16 + 98 = 1650.
    EXPECT_EQ(StrHashCode("ab"), 97u * 16 + 98);
    // The hash stays within 28 bits, also for bytes that are negative where char is signed.
    for (const char* k : {"a long key that passes the top nibble", "\xff\xfe negative chars"})
        EXPECT_LE(StrHashCode(k), 0x0FFFFFFFu);
    struct Case {
        int n;
        bool prime;
    };
    // 1 counts as prime here. The squares 9 and 25 would slip through if the divisor test stopped
    // just short of the root.
    for (Case c : {Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{9, false},
                   Case{15, false}, Case{17, true}, Case{25, false}, Case{29, true}})
        EXPECT_EQ(StrHashIsPrime(c.n), c.prime) << c.n;
}

TEST(StrHash, SetGetRemove) {
    StrHash t;
    StrHashInit(&t);
    // 0 is the answer for a missing key, so a stored 0 could not be told apart from it.
    EXPECT_EQ(StrHashGet(&t, "x"), 0u);
    EXPECT_EQ(t.buckets, nullptr); // a lookup allocates nothing
    StrHashSet(&t, "x", 1);
    EXPECT_EQ(t.bucketCount, 7);
    // Setting a key again replaces its value and leaves the key count at 1.
    StrHashSet(&t, "x", 2);
    EXPECT_EQ(t.keyCount, 1);
    EXPECT_EQ(StrHashGet(&t, "x"), 2u);
    StrHashSet(&t, "X", 3); // case matters
    EXPECT_EQ(t.keyCount, 2);
    EXPECT_EQ(StrHashGet(&t, "x"), 2u);
    StrHashRemove(&t, "missing");
    StrHashRemove(&t, "x");
    EXPECT_EQ(StrHashGet(&t, "x"), 0u);
    EXPECT_EQ(StrHashGet(&t, "X"), 3u);
    StrHashSet(nullptr, "x", 1);
    StrHashSet(&t, nullptr, 1);
    StrHashFree(&t);
    EXPECT_EQ(t.bucketCount, 0);
    EXPECT_EQ(t.keyCount, 0);
}

TEST(StrHash, GrowsWhenChainsGetLong) {
    StrHash t{};
    // Keys from one bucket make the longest possible chain with the fewest entries, so growth is
    // reached with four keys.
    const std::vector<std::string> keys = KeysInOneBucket(7, 4);
    for (int i = 0; i < 3; ++i)
        StrHashSet(&t, keys[std::size_t(i)].c_str(), uintptr_t(i + 1));
    EXPECT_EQ(t.bucketCount, 7);
    // Three keys in one chain cost 1 + 2 + 3 = 6. The fourth makes the table grow.
    EXPECT_EQ(t.probeCost, 6);
    StrHashSet(&t, keys[3].c_str(), 4);
    EXPECT_EQ(t.bucketCount, 17);
    // The bucket of a key depends on the table size, so the entries must still be found after they
    // were moved.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(StrHashGet(&t, keys[std::size_t(i)].c_str()), uintptr_t(i + 1));
    StrHashFree(&t);
}

TEST(StrHash, ShrinksButNotBelowSeven) {
    StrHash t{};
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i)
        keys.push_back("key" + std::to_string(i));
    // Values start at 1 because 0 would look like a missing key.
    for (std::size_t i = 0; i < keys.size(); ++i)
        StrHashSet(&t, keys[i].c_str(), i + 1);
    const int grown = t.bucketCount;
    EXPECT_GT(grown, 7);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        StrHashRemove(&t, keys[i].c_str());
        EXPECT_TRUE(StrHashIsPrime(t.bucketCount) || t.bucketCount == 7);
        // A sample of the remaining keys, every 37th from the next one on, is looked up after each
        // removal. This catches entries lost while the table shrinks without checking all of them
        // each time.
        for (std::size_t j = i + 1; j < keys.size(); j += 37)
            EXPECT_EQ(StrHashGet(&t, keys[j].c_str()), j + 1);
    }
    EXPECT_LT(t.bucketCount, grown);
    EXPECT_EQ(t.bucketCount, 7);
    EXPECT_EQ(t.keyCount, 0);
    // The count of used buckets must come back to 0 along with the keys, since it is kept
    // separately.
    EXPECT_EQ(t.usedBuckets, 0);
    StrHashFree(&t);
}
