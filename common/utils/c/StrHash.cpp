/*
 * Maps strings to integer values with a hash table whose buckets are small arrays. A table starts
 * zeroed, gets its buckets at the first store, and owns copies of its keys, while values are plain
 * numbers it never releases. Storing and removing keep running counters of keys, occupied buckets
 * and lookup cost, which decide when the table is rebuilt larger or smaller. A rebuild moves the
 * entries, so references into the buckets do not survive it.
 */
#include "StrHash.h"

#include <cstdlib>
#include <cstring>

#include "KxDBWIN.h"
#include "kxlist.h"

namespace kxsup {
namespace {

constexpr int32_t kInitialBuckets = 7;

int32_t RoundUp4(int32_t n) {
    return (n + 3) & ~3;
}

// Appends an entry to a bucket, growing its array when the rounded size
// changes; false when out of memory (the bucket is then unchanged).
bool BucketAppend(StrHashBucket& b, const StrHashEntry& e) {
    // Capacity is not stored but follows from the count in steps of four: the first entry makes
    // room for 4, the fifth for 8.
    if (RoundUp4(b.count + 1) != RoundUp4(b.count) || !b.entries) {
        auto* grown = static_cast<StrHashEntry*>(
            std::realloc(b.entries, static_cast<std::size_t>(RoundUp4(b.count + 1)) * sizeof(e)));
        if (!grown) return false;
        b.entries = grown;
    }
    b.entries[b.count++] = e;
    return true;
}

void Recount(StrHash* t) {
    t->probeCost = 0;
    t->usedBuckets = 0;
    for (int32_t i = 0; i < t->bucketCount; ++i) {
        const int32_t k = t->buckets[i].count;
        // Finding each of k entries once takes 1 + 2 + ... + k comparisons, so a bucket of 3 adds
        // 6.
        t->probeCost += k * (k + 1) / 2;
        if (k) ++t->usedBuckets;
    }
}

// Rebuilds the table with m buckets; the table stays as it was when memory
// runs out.
bool StrHashResize(StrHash* t, int32_t m) {
    auto* fresh = static_cast<StrHashBucket*>(
        std::calloc(static_cast<std::size_t>(m), sizeof(StrHashBucket)));
    if (!fresh) return false;
    for (int32_t i = 0; i < t->bucketCount; ++i) {
        const StrHashBucket& old = t->buckets[i];
        for (int32_t j = 0; j < old.count; ++j) {
            // The stored hash places the entry again without reading its key; only the key pointer
            // is copied.
            if (!BucketAppend(fresh[old.entries[j].hash % static_cast<uint32_t>(m)],
                              old.entries[j])) {
                // The keys still belong to the old buckets, so only the new arrays are released.
                for (int32_t k = 0; k < m; ++k)
                    std::free(fresh[k].entries);
                std::free(fresh);
                return false;
            }
        }
    }
    for (int32_t i = 0; i < t->bucketCount; ++i)
        std::free(t->buckets[i].entries);
    std::free(t->buckets);
    t->buckets = fresh;
    t->bucketCount = m;
    Recount(t);
    return true;
}

void OutOfMemory(const char* what) {
    KxDBprintf(0, 1, "StrHash: out of memory %s\r\n", what);
}

} // namespace

uint32_t StrHashCode(const char* key) {
    uint32_t h = 0;
    for (const char* c = key; c && *c; ++c) {
        // Bytes from 0x80 up count as negative on every platform, whatever the signedness of char.
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
        const uint32_t g = h & 0xF0000000u;
        // The signed shift copies the top bit downwards, so it affects more than the low byte. The
        // mask keeps 28 bits, leaving room for the next shift by 4.
        h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(g) >> 24)) & 0x0FFFFFFFu;
    }
    return h;
}

bool StrHashIsPrime(int32_t n) {
    if (n < 4) return true;
    if (n % 2 == 0) return false;
    if (n == 5 || n == 7) return true;
    // Comparing d with n / d avoids the overflow that d * d could cause.
    for (int32_t d = 3; d <= n / d; d += 2)
        if (n % d == 0) return false;
    return true;
}

// Releases nothing, so a table in use must go through StrHashFree first.
StrHash* StrHashInit(StrHash* table) {
    if (table) std::memset(table, 0, sizeof *table);
    return table;
}

void StrHashFree(StrHash* table) {
    if (!table) return;
    for (int32_t i = 0; i < table->bucketCount; ++i) {
        for (int32_t j = 0; j < table->buckets[i].count; ++j)
            std::free(table->buckets[i].entries[j].key);
        std::free(table->buckets[i].entries);
    }
    std::free(table->buckets);
    std::memset(table, 0, sizeof *table);
}

void StrHashSet(StrHash* table, const char* key, uintptr_t value) {
    if (!table || !key) return;
    if (table->bucketCount == 0 && !StrHashResize(table, kInitialBuckets)) {
        OutOfMemory("creating the buckets");
        return;
    }
    const uint32_t h = StrHashCode(key);
    StrHashBucket& b = table->buckets[h % static_cast<uint32_t>(table->bucketCount)];
    for (int32_t j = 0; j < b.count; ++j) {
        if (b.entries[j].hash == h && std::strcmp(b.entries[j].key, key) == 0) {
            b.entries[j].value = value;
            return;
        }
    }
    // The copy is released with std::free, so it must come from the C heap.
    char* copy = KxStringDuplicateString(key);
    if (!copy || !BucketAppend(b, StrHashEntry{h, copy, value})) {
        std::free(copy);
        OutOfMemory("storing a key");
        return;
    }
    if (b.count == 1) ++table->usedBuckets;
    ++table->keyCount;
    table->probeCost += b.count;
    // Grows once a lookup averages over 2 comparisons: four keys sharing one bucket cost 10 > 8,
    // three cost 6 and stay. From 7 buckets, 15 is not prime, so 17 are made. If growth fails, the
    // key remains stored.
    if (table->probeCost > 2 * table->keyCount) {
        int32_t m = 2 * table->bucketCount + 1;
        while (!StrHashIsPrime(m))
            m += 2;
        if (!StrHashResize(table, m)) OutOfMemory("growing the table");
    }
}

// A missing key and a stored value of 0 give the same result.
uintptr_t StrHashGet(const StrHash* table, const char* key) {
    if (!table || !key || table->bucketCount == 0) return 0;
    const uint32_t h = StrHashCode(key);
    const StrHashBucket& b = table->buckets[h % static_cast<uint32_t>(table->bucketCount)];
    for (int32_t j = 0; j < b.count; ++j)
        if (b.entries[j].hash == h && std::strcmp(b.entries[j].key, key) == 0)
            return b.entries[j].value;
    return 0;
}

void StrHashRemove(StrHash* table, const char* key) {
    if (!table || !key || table->keyCount == 0 || table->bucketCount == 0) return;
    const uint32_t h = StrHashCode(key);
    StrHashBucket& b = table->buckets[h % static_cast<uint32_t>(table->bucketCount)];
    int32_t at = -1;
    for (int32_t j = 0; j < b.count && at < 0; ++j)
        if (b.entries[j].hash == h && std::strcmp(b.entries[j].key, key) == 0) at = j;
    if (at < 0) return;
    std::free(b.entries[at].key);
    // The last entry fills the gap, so order within a bucket is not kept.
    if (at != b.count - 1) b.entries[at] = b.entries[b.count - 1];
    --table->keyCount;
    // Must precede the decrement: the last position's cost equals the old count.
    table->probeCost -= b.count;
    --b.count;
    if (b.count == 0) --table->usedBuckets;
    // Shrinks when under half the buckets are occupied: with 8 of 17 in use, m goes from 8 to 7.
    if (2 * table->usedBuckets >= table->bucketCount) return;
    int32_t m = table->bucketCount / 2;
    if (m % 2 == 0) m -= 1;
    if (m < kInitialBuckets) {
        m = kInitialBuckets;
    } else {
        while (!StrHashIsPrime(m))
            m -= 2;
    }
    // A failed shrink needs no report, since the larger table stays valid.
    if (m < table->bucketCount) StrHashResize(table, m);
}

} // namespace kxsup
