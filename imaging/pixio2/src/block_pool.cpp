#include "block_pool.h"

#include <cstring>
#include <new>

namespace pixio2 {
namespace {

constexpr uint32_t kChunkHeader = 8;
constexpr uint32_t kPlainHeader = 8;
constexpr uint32_t kMovableHeader = 16;
constexpr int32_t kArrayStep = 16;

bool IsMovable(const BlockPool* pool) {
    return (pool->flags & kPoolMovable) != 0;
}
uint32_t BlockOffset(const BlockPool* pool) {
    return IsMovable(pool) ? kMovableHeader : kPlainHeader;
}

int32_t& FreeCount(uint8_t* chunk) {
    return *reinterpret_cast<int32_t*>(chunk);
}
int32_t& FirstFree(uint8_t* chunk) {
    return *reinterpret_cast<int32_t*>(chunk + 4);
}
uint8_t* Slot(const BlockPool* pool, uint8_t* chunk, int32_t index) {
    return chunk + kChunkHeader + static_cast<std::size_t>(index) * pool->slotSize;
}
int32_t& Link(uint8_t* slot) {
    return *reinterpret_cast<int32_t*>(slot + 4);
}
uint8_t**& Owner(uint8_t* slot) {
    return *reinterpret_cast<uint8_t***>(slot + 8);
}

int32_t RoundedCapacity(int32_t count) {
    return (count + kArrayStep - 1) / kArrayStep * kArrayStep;
}

// Gives the chunk array room for `count` entries, in steps of 16. A failed
// shrink keeps the larger array; a failed growth reports false.
bool ResizeChunkArray(BlockPool* pool, int32_t count) {
    const int32_t capacity = RoundedCapacity(count);
    if (capacity == pool->chunkCapacity) return true;
    uint8_t** resized = nullptr;
    if (capacity > 0) {
        resized = static_cast<uint8_t**>(pool->allocFn(capacity * sizeof(uint8_t*)));
        if (!resized) return capacity < pool->chunkCapacity;
        const int32_t keep = count < pool->chunkCount ? count : pool->chunkCount;
        if (keep > 0) std::memcpy(resized, pool->chunks, keep * sizeof(uint8_t*));
    }
    if (pool->chunks) pool->freeFn(pool->chunks, pool->chunkCapacity * sizeof(uint8_t*));
    pool->chunks = resized;
    pool->chunkCapacity = capacity;
    return true;
}

// A new chunk: every slot free and never used. The slots are not written;
// the pool's fresh mark stands for their flags and links.
void InitChunk(BlockPool* pool, uint8_t* chunk) {
    FreeCount(chunk) = pool->slotsPerChunk;
    FirstFree(chunk) = 0;
    pool->freshChunk = chunk;
    pool->freshFrom = 0;
}

// True when slot `index` of the chunk has been handed out at some time, so
// that its flag and link are written.
bool Written(const BlockPool* pool, const uint8_t* chunk, int32_t index) {
    return chunk != pool->freshChunk || index < pool->freshFrom;
}

bool InUse(const BlockPool* pool, uint8_t* chunk, int32_t index) {
    return Written(pool, chunk, index) && Slot(pool, chunk, index)[0] == 1;
}

// Takes the first free slot of a chunk that has one: a released slot, or else
// the first slot never used, whose successor is the next slot.
int32_t TakeIndex(BlockPool* pool, uint8_t* chunk) {
    const int32_t index = FirstFree(chunk);
    uint8_t* slot = Slot(pool, chunk, index);
    if (Written(pool, chunk, index)) {
        FirstFree(chunk) = Link(slot);
    } else {
        FirstFree(chunk) = index + 1;
        pool->freshFrom = index + 1;
        if (pool->freshFrom == pool->slotsPerChunk) pool->freshChunk = nullptr;
    }
    slot[0] = 1;
    --FreeCount(chunk);
    return index;
}

// Appends a new chunk; false when no memory.
bool AddChunk(BlockPool* pool) {
    uint8_t* chunk = static_cast<uint8_t*>(pool->allocFn(BlockPoolChunkSize(pool)));
    if (!chunk) return false;
    const int32_t count = pool->chunkCount;
    if (count + 1 > pool->chunkCapacity) {
        if (!ResizeChunkArray(pool, count + 1)) {
            pool->freeFn(chunk, BlockPoolChunkSize(pool));
            return false;
        }
    }
    InitChunk(pool, chunk);
    pool->chunks[count] = chunk;
    pool->chunkCount = count + 1;
    return true;
}

void RemoveChunkAt(BlockPool* pool, int32_t index) {
    if (pool->chunks[index] == pool->freshChunk) pool->freshChunk = nullptr;
    pool->freeFn(pool->chunks[index], BlockPoolChunkSize(pool));
    for (int32_t i = index; i + 1 < pool->chunkCount; ++i)
        pool->chunks[i] = pool->chunks[i + 1];
    --pool->chunkCount;
    ResizeChunkArray(pool, pool->chunkCount);
    if (index < pool->firstNotFull) --pool->firstNotFull;
}

void MoveChunk(BlockPool* pool, int32_t from, int32_t to) {
    uint8_t* chunk = pool->chunks[from];
    if (from < to) {
        for (int32_t i = from; i < to; ++i)
            pool->chunks[i] = pool->chunks[i + 1];
    } else {
        for (int32_t i = from; i > to; --i)
            pool->chunks[i] = pool->chunks[i - 1];
    }
    pool->chunks[to] = chunk;
}

// Takes a slot from the chunk with the fewest free slots; null when none.
uint8_t* TakeSlot(BlockPool* pool) {
    if (pool->firstNotFull == pool->chunkCount && !AddChunk(pool)) return nullptr;
    uint8_t* chunk = pool->chunks[pool->firstNotFull];
    uint8_t* slot = Slot(pool, chunk, TakeIndex(pool, chunk));
    if (FreeCount(chunk) == 0) ++pool->firstNotFull;
    return slot;
}

// Gives the slot of `block` back and keeps the chunk order.
void ReleaseBlock(BlockPool* pool, const void* block) {
    const int32_t position = BlockPoolFindChunk(pool, block);
    if (position < 0) return;
    uint8_t* chunk = pool->chunks[position];
    const std::size_t offset = static_cast<const uint8_t*>(block) - chunk - kChunkHeader;
    // Mend: an address inside a block, or a second release of one, is
    // ignored; either would put the slot on the free list twice and raise
    // the free count past the slots of the chunk, so one slot would later be
    // handed out to two owners.
    if (offset % pool->slotSize != BlockOffset(pool)) return; // not a block start
    const int32_t index = static_cast<int32_t>(offset / pool->slotSize);
    if (!InUse(pool, chunk, index)) return;
    uint8_t* slot = Slot(pool, chunk, index);
    slot[0] = 0;
    Link(slot) = FirstFree(chunk);
    FirstFree(chunk) = index;
    const int32_t freeCount = ++FreeCount(chunk);

    if (freeCount == pool->slotsPerChunk) {
        // A plain pool keeps a free chunk at the end of the array for the
        // next allocations; a movable pool keeps only its only chunk.
        const bool release =
            IsMovable(pool) ? pool->chunkCount >= 2 : position != pool->chunkCount - 1;
        if (release) {
            RemoveChunkAt(pool, position);
            return;
        }
    }
    if (freeCount == 1) {
        // The chunk was full: it becomes the first non-full one.
        --pool->firstNotFull;
        MoveChunk(pool, position, pool->firstNotFull);
        return;
    }
    int32_t target = position;
    while (target + 1 < pool->chunkCount && FreeCount(pool->chunks[target + 1]) < freeCount)
        ++target;
    if (target != position) MoveChunk(pool, position, target);
}

} // namespace

uint32_t BlockPoolChunkSize(const BlockPool* pool) {
    return static_cast<uint32_t>(pool->slotsPerChunk) * pool->slotSize + kChunkHeader;
}

BlockPool* BlockPoolCreate(uint32_t blockSize, PixIO2AllocFn allocFn, PixIO2FreeFn freeFn,
                           bool movable) {
    if (blockSize < 1 || !allocFn || !freeFn) return nullptr;
    const uint64_t header = movable ? kMovableHeader : kPlainHeader;
    const uint64_t slot = (blockSize + header + 7) / 8 * 8;
    if (slot + kChunkHeader > UINT32_MAX) return nullptr;
    void* memory = allocFn(sizeof(BlockPool));
    if (!memory) return nullptr;
    BlockPool* pool = new (memory) BlockPool;
    pool->slotSize = static_cast<uint32_t>(slot);
    pool->allocFn = allocFn;
    pool->freeFn = freeFn;
    // A block larger than a chunk gets a chunk of its own.
    pool->slotsPerChunk = slot >= kChunkBytes ? 1 : static_cast<int32_t>(kChunkBytes / slot);
    pool->flags = movable ? kPoolMovable : 0;
    return pool;
}

void BlockPoolDestroy(BlockPool* pool) {
    if (!pool) return;
    for (int32_t i = 0; i < pool->chunkCount; ++i)
        pool->freeFn(pool->chunks[i], BlockPoolChunkSize(pool));
    if (pool->chunks) pool->freeFn(pool->chunks, pool->chunkCapacity * sizeof(uint8_t*));
    PixIO2FreeFn freeFn = pool->freeFn;
    pool->~BlockPool();
    freeFn(pool, sizeof(BlockPool));
}

void* BlockPoolAlloc(BlockPool* pool) {
    if (!pool || IsMovable(pool)) return nullptr;
    uint8_t* slot = TakeSlot(pool);
    return slot ? slot + kPlainHeader : nullptr;
}

bool BlockPoolAllocMovable(BlockPool* pool, uint8_t** owner) {
    if (!pool || !IsMovable(pool) || !owner) return false;
    uint8_t* slot = TakeSlot(pool);
    if (!slot) return false;
    Owner(slot) = owner;
    *owner = slot + kMovableHeader;
    return true;
}

void BlockPoolFree(BlockPool* pool, void* block) {
    if (!pool || IsMovable(pool) || !block) return;
    ReleaseBlock(pool, block);
}

void BlockPoolFreeMovable(BlockPool* pool, uint8_t** owner) {
    if (!pool || !IsMovable(pool) || !owner || !*owner) return;
    ReleaseBlock(pool, *owner);
    *owner = nullptr;
}

bool BlockPoolSetOwner(BlockPool* pool, uint8_t** currentOwner, uint8_t** newOwner) {
    if (!pool || !IsMovable(pool) || !currentOwner || !*currentOwner || !newOwner) return false;
    if (BlockPoolFindChunk(pool, *currentOwner) < 0) return false;
    uint8_t* slot = *currentOwner - kMovableHeader;
    Owner(slot) = newOwner;
    *newOwner = *currentOwner;
    return true;
}

uint64_t BlockPoolMemoryUsed(const BlockPool* pool) {
    if (!pool) return 0;
    return static_cast<uint64_t>(BlockPoolChunkSize(pool)) * pool->chunkCount;
}

bool BlockPoolHasSpareChunk(const BlockPool* pool) {
    if (!pool || !IsMovable(pool)) return false;
    int64_t spare = 0;
    for (int32_t i = pool->chunkCount - 1; i >= pool->firstNotFull; --i) {
        spare += FreeCount(pool->chunks[i]);
        if (spare >= pool->slotsPerChunk) return true;
    }
    return false;
}

void BlockPoolCompact(BlockPool* pool) {
    if (!pool || !IsMovable(pool)) return;
    while (pool->chunkCount - pool->firstNotFull >= 2) {
        uint8_t* source = pool->chunks[pool->chunkCount - 1];
        uint8_t* target = pool->chunks[pool->firstNotFull];
        for (int32_t i = 0; i < pool->slotsPerChunk; ++i) {
            if (FreeCount(source) == pool->slotsPerChunk || FreeCount(target) == 0) break;
            if (!InUse(pool, source, i)) continue;
            uint8_t* from = Slot(pool, source, i);
            uint8_t* to = Slot(pool, target, TakeIndex(pool, target));
            std::memcpy(to, from, pool->slotSize);
            *Owner(to) = to + kMovableHeader;
            from[0] = 0;
            Link(from) = FirstFree(source);
            FirstFree(source) = i;
            ++FreeCount(source);
        }
        if (FreeCount(source) == pool->slotsPerChunk) RemoveChunkAt(pool, pool->chunkCount - 1);
        if (FreeCount(target) == 0) ++pool->firstNotFull;
    }
}

int32_t BlockPoolFindChunk(const BlockPool* pool, const void* block) {
    if (!pool || !block) return -1;
    const auto* address = static_cast<const uint8_t*>(block);
    const uint32_t size = BlockPoolChunkSize(pool);
    for (int32_t i = 0; i < pool->chunkCount; ++i) {
        const uint8_t* chunk = pool->chunks[i];
        if (address >= chunk + kChunkHeader && address < chunk + size) return i;
    }
    return -1;
}

} // namespace pixio2
