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
// of 8. Mend: not byte 1 or 8 and sizes of any length, since the owner is a
// native pointer and line records with pointers in them, started at byte 1,
// were read misaligned. Mend: a block larger than a chunk gets a chunk of its
// own; with no slot per chunk, a line over 1 MB got no block at all.
//
// A new chunk is not written slot by slot: it starts as free count = slots,
// first free 0, and the slots from `freshFrom` on in `freshChunk` count as
// never used (flag 0, slot i linked to i + 1) without being touched, so that
// an image of a few lines does not write a whole megabyte of slot headers.
// A new chunk is only added when every other chunk is full, so at most one
// chunk (the newest, until it fills) has slots never used. The free list of
// that chunk is its released slots, most recent first, ending in slot
// freshFrom.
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
    uint32_t flags = 0;            // bit 0: movable
    uint8_t* freshChunk = nullptr; // the chunk with slots never used, or null
    int32_t freshFrom = 0;         // its first slot never used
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
