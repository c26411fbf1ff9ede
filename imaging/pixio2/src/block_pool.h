#pragma once
// BlockPool: fixed-size blocks carved from chunks of about 1 MB, so that the
// tens of thousands of lines of a plate do not fragment the heap.
//
// A plain pool hands out blocks by address (the line records). A movable pool
// remembers, for every block, the address of the one pointer variable that
// refers to it (its owner) and may move blocks between chunks to give whole
// chunks back (BlockPoolCompact), rewriting the owners.
//
// Chunk layout: free count (int32) at 0, first free slot (int32) at 4, slots
// from 8. Slot header: byte 0 in-use flag, bytes 4-7 the next free slot while
// free; a movable slot keeps its owner's address in bytes 8-15. Blocks start
// at byte 8 (plain) or 16 (movable) of the slot, and slot sizes are multiples
// of 8, so that blocks stay aligned for records with pointers in them.
//
// Invariants: chunks before firstNotFull are full; the chunks from
// firstNotFull on are ordered by free count, fewest first.
//
// No lock: the owner of the pool serialises its use.
#include <cstdint>

#include "pixio2/PixIO2.h"

namespace pixio2 {

struct BlockPool {
    uint32_t slotSize = 0;
    PixIO2AllocFn allocFn = nullptr;
    PixIO2FreeFn freeFn = nullptr;
    int32_t slotsPerChunk = 0;
    int32_t chunkCount = 0;
    uint8_t** chunks = nullptr;
    int32_t chunkCapacity = 0; // chunkCount rounded up to a multiple of 16
    int32_t firstNotFull = 0;
    uint32_t flags = 0; // bit 0: movable
};

constexpr uint32_t kChunkBytes = 1048576;
constexpr uint32_t kPoolMovable = 1;

// The pool, or null when the block size is below 1 or memory runs out.
BlockPool* BlockPoolCreate(uint32_t blockSize, PixIO2AllocFn allocFn, PixIO2FreeFn freeFn,
                           bool movable);
void BlockPoolDestroy(BlockPool* pool);
void* BlockPoolAlloc(BlockPool* pool);
bool BlockPoolAllocMovable(BlockPool* pool, uint8_t** owner);
void BlockPoolFree(BlockPool* pool, void* block);
void BlockPoolFreeMovable(BlockPool* pool, uint8_t** owner);
bool BlockPoolSetOwner(BlockPool* pool, uint8_t** currentOwner, uint8_t** newOwner);
uint64_t BlockPoolMemoryUsed(const BlockPool* pool);
bool BlockPoolHasSpareChunk(const BlockPool* pool);
void BlockPoolCompact(BlockPool* pool);
int32_t BlockPoolFindChunk(const BlockPool* pool, const void* block);
// Bytes one chunk of the pool takes.
uint32_t BlockPoolChunkSize(const BlockPool* pool);

} // namespace pixio2
