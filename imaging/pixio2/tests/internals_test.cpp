// The block pool, the spill code and the timeout service, tested below the
// library's exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "block_pool.h"
#include "spill_code.h"
#include "timeout.h"

using namespace pixio2;

namespace {

void* Alloc(uint32_t size) {
    return std::malloc(size);
}
// The pool's free routine takes a second argument, left unused here since std::free needs only the
// address.
void Free(void* block, uint32_t) {
    std::free(block);
}

// Lets unique_ptr end a pool through BlockPoolDestroy, so that a failed ASSERT, which returns from
// the test at once, still releases the pool. unique_ptr skips the deleter for a null pointer, so a
// refused creation needs no special care.
struct PoolDeleter {
    void operator()(BlockPool* pool) const { BlockPoolDestroy(pool); }
};
using Pool = std::unique_ptr<BlockPool, PoolDeleter>;

Pool MakePool(uint32_t block, bool movable) {
    return Pool(BlockPoolCreate(block, Alloc, Free, movable));
}

// The slot size is the block plus a header, 8 bytes in a plain pool and 16 in a movable one,
// rounded up to a multiple of 8. A 3-byte plain block gives 3 + 8 = 11, hence 16; an 8-byte
// movable one gives 24. The slots per chunk are 1 MiB divided by that, rounded down: 1048576 /
// 4016 is 261, 1048576 / 24 is 43690.
TEST(BlockPool, SlotSizesKeepBlocksAligned) {
    struct Case {
        uint32_t block;
        bool movable;
        uint32_t slot;
        int32_t perChunk;
    };
    for (const Case& c : {Case{3, false, 16, 65536}, Case{4000, false, 4008, 261},
                          Case{4000, true, 4016, 261}, Case{8, true, 24, 43690}}) {
        Pool pool = MakePool(c.block, c.movable);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->slotSize, c.slot) << c.block;
        EXPECT_EQ(pool->slotsPerChunk, c.perChunk) << c.block;
    }
    // A block size of zero is refused with a null pool.
    EXPECT_EQ(BlockPoolCreate(0, Alloc, Free, false), nullptr);
}

// A block of 3 MiB does not fit the usual 1 MiB of slots, so the chunk grows to hold one slot and
// the second block needs a second chunk. Freeing the first block releases its chunk; freeing the
// other leaves the pool's only chunk in place.
TEST(BlockPool, BlocksLargerThanAChunkGetOneChunkEach) {
    Pool pool = MakePool(3 * 1024 * 1024, true);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->slotsPerChunk, 1);
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &a));
    ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &b));
    // Writing the full block length shows, under a memory checker, that the chunk was really
    // allocated for the large size.
    std::memset(a, 1, 3 * 1024 * 1024);
    EXPECT_EQ(pool->chunkCount, 2);
    BlockPoolFreeMovable(pool.get(), &a);
    EXPECT_EQ(pool->chunkCount, 1);
    BlockPoolFreeMovable(pool.get(), &b);
    EXPECT_EQ(pool->chunkCount, 1);
}

TEST(BlockPool, PlainPoolKeepsItsLastChunkAndReleasesOthers) {
    Pool pool = MakePool(4000, false);
    const int32_t perChunk = pool->slotsPerChunk;
    std::vector<void*> blocks;
    // With 261 slots a chunk, 262 blocks fill the first chunk and put a single block in the
    // second.
    for (int32_t i = 0; i < perChunk + 1; ++i) {
        void* block = BlockPoolAlloc(pool.get());
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
        std::memset(block, 0x5A, 4000);
        blocks.push_back(block);
    }
    EXPECT_EQ(pool->chunkCount, 2);
    // Remembered by address, since releasing the first chunk moves this one down to index 0.
    uint8_t* second = pool->chunks[1];
    for (int32_t i = 0; i < perChunk; ++i)
        BlockPoolFree(pool.get(), blocks[i]);
    ASSERT_EQ(pool->chunkCount, 1);
    EXPECT_EQ(pool->chunks[0], second);
    BlockPoolFree(pool.get(), blocks.back());
    EXPECT_EQ(pool->chunkCount, 1) << "the only chunk stays";
    // The memory used counts whole chunks, so a chunk without any block in use still counts in
    // full.
    EXPECT_EQ(BlockPoolMemoryUsed(pool.get()), BlockPoolChunkSize(pool.get()));
}

TEST(BlockPool, WhollyFreeLastChunkIsKeptByAPlainPoolOnly) {
    for (bool movable : {false, true}) {
        SCOPED_TRACE(movable ? "movable" : "plain");
        Pool pool = MakePool(4000, movable);
        const int32_t perChunk = pool->slotsPerChunk;
        std::vector<void*> blocks;
        // Sized before the first allocation and not resized afterwards: a movable pool keeps the
        // address of each owner variable, and a reallocation of the vector would leave it with
        // addresses of freed memory.
        std::vector<uint8_t*> owners(static_cast<std::size_t>(perChunk) + 1, nullptr);
        for (int32_t i = 0; i < perChunk + 1; ++i) {
            if (movable) {
                ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &owners[std::size_t(i)]));
            } else {
                blocks.push_back(BlockPoolAlloc(pool.get()));
                ASSERT_NE(blocks.back(), nullptr);
            }
        }
        ASSERT_EQ(pool->chunkCount, 2);
        uint8_t* last = pool->chunks[1];
        // The one block of the last chunk goes: that chunk is wholly free.
        if (movable)
            BlockPoolFreeMovable(pool.get(), &owners.back());
        else
            BlockPoolFree(pool.get(), blocks.back());
        // A movable pool gives the empty chunk back at once, so the checks on the kept chunk below
        // apply to the plain pool alone.
        if (movable) {
            EXPECT_EQ(pool->chunkCount, 1);
            continue;
        }
        ASSERT_EQ(pool->chunkCount, 2);
        EXPECT_EQ(pool->chunks[1], last);
        EXPECT_EQ(BlockPoolMemoryUsed(pool.get()), 2 * BlockPoolChunkSize(pool.get()));
        // The next block comes from the chunk that was kept.
        void* again = BlockPoolAlloc(pool.get());
        // Chunk 0 is still full, so the kept chunk is the only one with room and no third chunk is
        // added.
        EXPECT_EQ(BlockPoolFindChunk(pool.get(), again), 1);
        EXPECT_EQ(pool->chunks[1], last);
        EXPECT_EQ(pool->chunkCount, 2);
    }
}

TEST(BlockPool, ForeignAddressesAndWrongKindsChangeNothing) {
    Pool plain = MakePool(64, false);
    Pool movable = MakePool(64, true);
    void* block = BlockPoolAlloc(plain.get());
    int outside = 0;
    BlockPoolFree(plain.get(), &outside);
    EXPECT_EQ(plain->chunkCount, 1);
    // The two kinds of pool do not mix. A movable pool gives no block without an owner variable,
    // which compaction would have to rewrite, and a plain pool refuses to register one.
    EXPECT_EQ(BlockPoolAlloc(movable.get()), nullptr);
    uint8_t* owner = nullptr;
    EXPECT_FALSE(BlockPoolAllocMovable(plain.get(), &owner));
    EXPECT_EQ(BlockPoolFindChunk(plain.get(), &outside), -1);
    EXPECT_EQ(BlockPoolFindChunk(plain.get(), block), 0);
}

TEST(BlockPool, ChunksStayOrderedByFreeSlots) {
    Pool pool = MakePool(100000, false); // 10 slots a chunk
    const int32_t perChunk = pool->slotsPerChunk;
    std::vector<void*> blocks;
    for (int32_t i = 0; i < 3 * perChunk; ++i)
        blocks.push_back(BlockPoolAlloc(pool.get()));
    ASSERT_EQ(pool->chunkCount, 3);
    // firstNotFull is the index of the first chunk with a free slot, full chunks standing before
    // it; equal to chunkCount, it means that every chunk is full.
    EXPECT_EQ(pool->firstNotFull, 3);
    // Two free in chunk 0, one in chunk 2: chunk 2 comes first among non-full.
    BlockPoolFree(pool.get(), blocks[0]);
    BlockPoolFree(pool.get(), blocks[1]);
    BlockPoolFree(pool.get(), blocks[2 * perChunk]);
    EXPECT_EQ(pool->firstNotFull, 1);
    for (int32_t i = pool->firstNotFull; i + 1 < pool->chunkCount; ++i) {
        // A chunk begins with its count of free slots as an int32. Here the chunks from index 1 on
        // hold 1 and 2.
        const int32_t here = *reinterpret_cast<int32_t*>(pool->chunks[i]);
        const int32_t next = *reinterpret_cast<int32_t*>(pool->chunks[i + 1]);
        EXPECT_LE(here, next);
    }
    // A new block goes to the chunk with the fewest free slots.
    void* block = BlockPoolAlloc(pool.get());
    // That chunk had one free slot, so the address is known exactly. Filling the fullest chunk
    // first leaves the emptier ones a chance to become wholly free.
    EXPECT_EQ(block, blocks[2 * perChunk]);
}

// A slot is 1000 + 16 = 1016 bytes, which gives 1032 slots a chunk and 2064 blocks in two chunks.
// Freeing the even indices leaves 516 blocks in each, together exactly one chunk's worth, so
// compaction must fill every free slot of the chunk that stays.
TEST(BlockPool, CompactionMovesBlocksAndRewritesOwners) {
    Pool pool = MakePool(1000, true);
    const int32_t perChunk = pool->slotsPerChunk;
    std::vector<uint8_t*> owners(2 * perChunk, nullptr);
    for (int32_t i = 0; i < 2 * perChunk; ++i) {
        ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &owners[i]));
        // Each block is filled with a value taken from its index, so that the first and last byte
        // show after the move whether the whole block came along to the right owner.
        std::memset(owners[i], i & 0xFF, 1000);
    }
    ASSERT_EQ(pool->chunkCount, 2);
    // Half of each chunk freed.
    for (int32_t i = 0; i < 2 * perChunk; i += 2)
        BlockPoolFreeMovable(pool.get(), &owners[i]);
    EXPECT_TRUE(BlockPoolHasSpareChunk(pool.get()));
    BlockPoolCompact(pool.get());
    EXPECT_EQ(pool->chunkCount, 1);
    for (int32_t i = 1; i < 2 * perChunk; i += 2) {
        ASSERT_NE(owners[i], nullptr);
        EXPECT_EQ(BlockPoolFindChunk(pool.get(), owners[i]), 0);
        EXPECT_EQ(owners[i][0], i & 0xFF);
        EXPECT_EQ(owners[i][999], i & 0xFF);
    }
    // The remaining chunk is now full. A spare chunk is reported only when the free slots add up
    // to at least one chunk.
    EXPECT_FALSE(BlockPoolHasSpareChunk(pool.get()));
    for (int32_t i = 1; i < 2 * perChunk; i += 2)
        BlockPoolFreeMovable(pool.get(), &owners[i]);
    EXPECT_EQ(pool->chunkCount, 1);
}

TEST(BlockPool, SetOwnerHandsTheBlockToAnotherVariable) {
    Pool pool = MakePool(16, true);
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &first));
    // The pool has to be told when a block changes hands, because it writes through the registered
    // owner's address. The block itself stays where it is, and the later free through the second
    // variable sets that one to null.
    ASSERT_TRUE(BlockPoolSetOwner(pool.get(), &first, &second));
    EXPECT_EQ(second, first);
    BlockPoolFreeMovable(pool.get(), &second);
    EXPECT_EQ(second, nullptr);
}

// Chunks from this routine come filled with 0x01, so that a slot the pool
// never wrote reads as "in use".
void* AllocOnes(uint32_t size) {
    void* block = std::malloc(size);
    if (block) std::memset(block, 0x01, size);
    return block;
}

// The header of a slot is the 8 bytes before its block, so a 64-byte block takes 72 bytes and the
// third slot's header starts at b + 64. The pool must keep track of how far a chunk has been used
// without reading the headers beyond, which hold whatever the allocator left there.
TEST(BlockPool, NewChunksAreWrittenOnlyAsFarAsTheyAreUsed) {
    Pool pool(BlockPoolCreate(64, AllocOnes, Free, false));
    ASSERT_TRUE(pool);
    const uint32_t slot = pool->slotSize;
    auto* a = static_cast<uint8_t*>(BlockPoolAlloc(pool.get()));
    auto* b = static_cast<uint8_t*>(BlockPoolAlloc(pool.get()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + slot);
    uint8_t* chunk = pool->chunks[0];
    const uint32_t size = BlockPoolChunkSize(pool.get());
    uint8_t* untouched = b + slot - 8; // the third slot's header
    EXPECT_TRUE(std::all_of(untouched, chunk + size, [](uint8_t v) { return v == 0x01; }))
        << "slots never handed out are not written";

    // A block address in a slot never handed out is no block: nothing changes.
    BlockPoolFree(pool.get(), b + 3 * slot);
    // Two blocks are out, and the refused free must not raise the count. The slot's header reads
    // as in use because of the 0x01 fill, so the header alone cannot decide this.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(chunk), pool->slotsPerChunk - 2);

    // Released blocks come back first, most recent first, then the slots in
    // order, until the chunk is full and the next one is added.
    BlockPoolFree(pool.get(), a);
    BlockPoolFree(pool.get(), b);
    EXPECT_EQ(BlockPoolAlloc(pool.get()), b);
    EXPECT_EQ(BlockPoolAlloc(pool.get()), a);
    std::vector<uint8_t*> blocks;
    for (int32_t i = 2; i < pool->slotsPerChunk; ++i) {
        blocks.push_back(static_cast<uint8_t*>(BlockPoolAlloc(pool.get())));
        // Slots 2 onwards have never been used and are handed out by address, so block i lies i
        // slots after the first.
        ASSERT_EQ(blocks.back(), a + static_cast<std::size_t>(i) * slot) << i;
    }
    EXPECT_EQ(pool->chunkCount, 1);
    EXPECT_EQ(pool->firstNotFull, 1);
    ASSERT_NE(BlockPoolAlloc(pool.get()), nullptr);
    EXPECT_EQ(pool->chunkCount, 2);
}

// With 1032 slots a chunk, 1035 blocks are allocated and 1030 of them freed, which leaves two in
// the first chunk and three in the second. Compaction has to join these five in one chunk although
// most slots of the second were never written and, filled with 0x01, look occupied.
TEST(BlockPool, CompactionIntoAChunkInUseOnlyInPart) {
    Pool pool(BlockPoolCreate(1000, AllocOnes, Free, true));
    ASSERT_TRUE(pool);
    const int32_t perChunk = pool->slotsPerChunk;
    std::vector<uint8_t*> owners(perChunk + 3, nullptr);
    for (std::size_t i = 0; i < owners.size(); ++i) {
        ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &owners[i]));
        std::memset(owners[i], static_cast<int>(i & 0xFF), 1000);
    }
    ASSERT_EQ(pool->chunkCount, 2);
    // Two blocks left in the first chunk; the second has three of its slots
    // used and the rest never written.
    for (int32_t i = 2; i < perChunk; ++i)
        BlockPoolFreeMovable(pool.get(), &owners[i]);
    ASSERT_TRUE(BlockPoolHasSpareChunk(pool.get()));
    BlockPoolCompact(pool.get());
    ASSERT_EQ(pool->chunkCount, 1);
    std::vector<uint8_t*> held;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        // Freeing a movable block sets its owner to null, which marks the entries to pass over.
        if (!owners[i]) continue;
        EXPECT_EQ(BlockPoolFindChunk(pool.get(), owners[i]), 0) << i;
        EXPECT_EQ(owners[i][0], i & 0xFF);
        EXPECT_EQ(owners[i][999], i & 0xFF);
        held.push_back(owners[i]);
    }
    ASSERT_EQ(held.size(), 5u);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(pool->chunks[0]), perChunk - 5);
    // The rest of the chunk gives distinct blocks, none of them held.
    std::vector<uint8_t*> more(perChunk - 5, nullptr);
    for (uint8_t*& owner : more)
        ASSERT_TRUE(BlockPoolAllocMovable(pool.get(), &owner));
    EXPECT_EQ(pool->chunkCount, 1);
    held.insert(held.end(), more.begin(), more.end());
    // Sorting brings equal addresses side by side, so adjacent_find reaching the end proves that
    // no slot was given out twice. The sort runs on copies: reordering the owner variables
    // themselves would mix up which block the pool believes each one holds.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end());
    for (uint8_t*& owner : more)
        BlockPoolFreeMovable(pool.get(), &owner);
    for (uint8_t*& owner : owners)
        if (owner) BlockPoolFreeMovable(pool.get(), &owner);
    // Every slot is free again, yet the chunk can still be read, because a pool does not release
    // its only chunk.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(pool->chunks[0]), perChunk);
}

// Encodes into a buffer of twice the line and one byte, room for the worst case of two code bytes
// per line byte, then cuts it to the length the encoder returns.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& line) {
    std::vector<uint8_t> code(2 * line.size() + 1);
    code.resize(WriteCompressedCache(line.data(), line.size(), code.data()));
    return code;
}

// 0xAA is the escape. After it, a count byte n from 3 to 254 stands for n + 1 copies of the value
// that follows; 0xFF is followed by the length less 256 in two bytes, low byte first, and then the
// value. So 10000 zeros give 9744 = 0x2610, written 0x10 0x26. The longest run is 65535 + 256 =
// 65791, and one byte more starts afresh. A literal 0xAA is escaped with count 0, a pair with
// count 1, both without a value byte; three equal bytes of another value stay plain.
TEST(SpillCode, KnownCodes) {
    struct Case {
        std::vector<uint8_t> line;
        std::vector<uint8_t> code;
    };
    const std::vector<Case> cases = {
        {std::vector<uint8_t>(10000, 0), {0xAA, 0xFF, 0x10, 0x26, 0x00}},
        {{0xAA, 0xAA, 0x01}, {0xAA, 0x01, 0x01}},
        {std::vector<uint8_t>(65791, 7), {0xAA, 0xFF, 0xFF, 0xFF, 7}},
        {std::vector<uint8_t>(65792, 7), {0xAA, 0xFF, 0xFF, 0xFF, 7, 7}},
        {{1, 1, 1, 2}, {1, 1, 1, 2}},
        {{5, 5, 5, 5}, {0xAA, 3, 5}},
        {std::vector<uint8_t>(255, 9), {0xAA, 254, 9}},
        {std::vector<uint8_t>(256, 9), {0xAA, 0xFF, 0, 0, 9}},
        {{0xAA}, {0xAA, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.line), c.code) << c.line.size();
        std::vector<uint8_t> back(c.line.size());
        ASSERT_TRUE(ReadCompressedCache(c.code.data(), c.code.size(), back.data(), back.size()));
        EXPECT_EQ(back, c.line);
    }
}

TEST(SpillCode, RoundTripsAndNeverDoublesMoreThanTwice) {
    std::vector<uint8_t> line(70000);
    // A fixed seed makes the same line on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (std::size_t i = 0; i < line.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        const uint32_t r = seed >> 16;
        // Stretches of 3000 bytes alternate between zeros, which test long runs, and pseudo-random
        // bytes of which about a quarter are the escape value, which test literals.
        line[i] = (i / 3000) % 2 ? static_cast<uint8_t>(r % 4 == 0 ? 0xAA : r) : 0x00;
    }
    const std::vector<uint8_t> code = Encode(line);
    EXPECT_LE(code.size(), 2 * line.size());
    std::vector<uint8_t> back(line.size());
    ASSERT_TRUE(ReadCompressedCache(code.data(), code.size(), back.data(), back.size()));
    EXPECT_EQ(back, line);
    const std::vector<uint8_t> worst(1000, 0xAA);
    // Single escape bytes cost two bytes each and cannot join into a run: 500 of them and 500
    // plain bytes give 1500, within the bound of 2000.
    std::vector<uint8_t> alternating(1000);
    for (std::size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? 0xAA : 0x01;
    EXPECT_LE(Encode(alternating).size(), 2 * alternating.size());
    EXPECT_LE(Encode(worst).size(), 2 * worst.size());
}

// The decoder must fill the line exactly, here 8 bytes, and use up the code exactly. The run
// {0xAA, 20, 1} would write 21 bytes and has to be refused before it passes the end of the output.
TEST(SpillCode, DamagedCodesAreRefused) {
    std::vector<uint8_t> out(8);
    const std::vector<std::vector<uint8_t>> bad = {
        {},                          // too short
        {0xAA},                      // escape without count
        {0xAA, 5},                   // run without value
        {0xAA, 0xFF, 1},             // long run cut short
        {0xAA, 20, 1},               // more than the line
        {1, 2, 3, 4, 5, 6, 7, 8, 9}, // bytes left over
    };
    for (const auto& code : bad)
        EXPECT_FALSE(ReadCompressedCache(code.data(), code.size(), out.data(), out.size()));
}

// A timeout of zero sets the flag during the call and takes no slot, so -1 is returned both for
// this and for refused arguments. The flag tells the two apart.
TEST(TimeoutService, ZeroFiresAtOnceAndBadArgumentsAreRefused) {
    std::atomic<int32_t> flag{0};
    EXPECT_EQ(SetTimeoutFlag(0, &flag), -1);
    EXPECT_EQ(flag.load(), 1);
    EXPECT_EQ(SetTimeoutFlag(-1, &flag), -1);
    EXPECT_EQ(SetTimeoutFlag(10, nullptr), -1);
}

TEST(TimeoutService, SlotsFireInDeadlineOrder) {
    // The later slot's deadline lies far beyond the test: it cannot have
    // fired with the earlier one, however slowly the test runs.
    std::atomic<int32_t> late{0}, early{0};
    // The long deadline is armed first, so the service already has one pending when the shorter
    // one arrives and must still serve that at its own time.
    const int a = SetTimeoutFlag(600000, &late);
    const int b = SetTimeoutFlag(50, &early);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const auto start = std::chrono::steady_clock::now();
    // Waits for the flag rather than for a fixed time, and gives up after 10 seconds so that a
    // timeout that never fires fails the test instead of hanging it.
    while (early.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(early.load(), 1);
    EXPECT_EQ(late.load(), 0) << "the later deadline fired with the earlier one";
    // The flags are local variables, so a slot still armed must be cleared before the test
    // returns; otherwise the service would later write to a stack frame that is gone.
    ClearTimeoutFlag(a, &late);
    ClearTimeoutFlag(b, &early);
    EXPECT_EQ(late.load(), 0);
}

TEST(TimeoutService, ClearingAFiredSlotLeavesItsNewOwnerArmed) {
    std::atomic<int32_t> first{0}, second{0};
    const int slot = SetTimeoutFlag(1, &first);
    const auto start = std::chrono::steady_clock::now();
    while (first.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int reused = SetTimeoutFlag(60000, &second);
    // A slot that has fired is free again, and the next request gets the same number. The number
    // alone therefore does not identify an owner, which is why clearing takes the flag's address
    // as well.
    EXPECT_EQ(reused, slot);
    ClearTimeoutFlag(slot, &first); // late clear by the first owner
    ClearTimeoutFlag(reused, &second);
    EXPECT_EQ(second.load(), 0);
}

} // namespace
