#pragma once
// A hash table from text keys (own copies, compared byte for byte) to one
// word each that the caller owns. It starts with 7 buckets on the first
// insertion, grows to a prime bucket count when chains get long and shrinks
// when most buckets stand empty. A zero-filled record is an empty table.
#include <cstdint>

namespace kxsup {

struct StrHashEntry {
    uint32_t hash;
    char* key;
    uintptr_t value;
};

struct StrHashBucket {
    int32_t count;
    StrHashEntry* entries; // room for count rounded up to a multiple of 4
};

struct StrHash {
    int32_t bucketCount;
    StrHashBucket* buckets;
    int32_t keyCount;
    int32_t probeCost;   // sum of k(k + 1)/2 over the buckets
    int32_t usedBuckets; // buckets holding at least one entry
};

StrHash* StrHashInit(StrHash* table);
void StrHashFree(StrHash* table);
void StrHashSet(StrHash* table, const char* key, uintptr_t value);
uintptr_t StrHashGet(const StrHash* table, const char* key);
void StrHashRemove(StrHash* table, const char* key);

uint32_t StrHashCode(const char* key);
bool StrHashIsPrime(int32_t n);

} // namespace kxsup
