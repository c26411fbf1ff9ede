#pragma once
// The line cache: decoded lines of an image, kept in blocks of the image's
// pools, bounded by a capacity in lines derived from the memory budget, with
// the least recently used lines spilled to a temporary file (mode 0x400) or
// dropped.
//
// A line is absent (no record), cached (record with data, in the
// most-recently-used list) or spilled (record without data, out of the list,
// its code kept in the spill file). Every change happens under the image
// lock; the spill file and its buffer are only touched under it too.
//
// The cached read serves callers' bytes from the lines, asking the format's
// CachedSource to produce lines that are absent. Sources that can only decode
// forwards (JPEG, raster, a TIFF with one compressed strip) are sequential:
// lines ahead of the decoder are decoded and cached on the way, and a line
// behind it that was dropped makes the source start again from the top, so a
// caller is never handed another line's bytes.
#include <atomic>
#include <cstdint>

#include "image.h"

namespace pixio2 {

struct CachedSource : HandlerState {
    int32_t latch = 0;      // an earlier read failed: later reads answer 9008
    uint64_t nextIndex = 0; // sequential sources: the next table index to decode

    virtual bool Sequential() const { return false; }
    // Called at the start of every cached read (binding codecs and the like).
    virtual int32_t Prepare(PixIO2Image*) { return 0; }
    // Makes table entry `index` hold data, storing every line it decodes on
    // the way with StoreLine. Sequential sources are asked for nextIndex only
    // and move it on.
    virtual int32_t Produce(PixIO2Image* image, uint64_t index) = 0;
    // Sequential sources: start decoding from the first line again.
    virtual int32_t Restart(PixIO2Image*) { return PIXIO2_E_SEEK_FAILED; }
    // True when evicting is bounded in time (the TIFF reader's 200 ms).
    virtual bool BoundedEviction() const { return false; }
};

[[nodiscard]] int32_t CreateLinesArray(PixIO2Image* image);
void DestroyLinesArray(PixIO2Image* image);
[[nodiscard]] int32_t CreateLine(PixIO2Image* image, uint64_t index);
void DeleteLine(PixIO2Image* image, uint64_t index);
[[nodiscard]] bool SaveCacheLine(PixIO2Image* image, uint64_t index);
[[nodiscard]] int32_t LoadCacheLine(PixIO2Image* image, uint64_t index);
// Stores a decoded line: its unpadded bytes, then zero pad bytes. A line that
// already holds data is left alone.
[[nodiscard]] int32_t StoreLine(PixIO2Image* image, uint64_t index, const uint8_t* unpadded);
// Evicts lines from the tail until fewer than `limit` hold data (`below`) or
// at most `limit` do; stops early when `timeUp` turns 1. 2009 when a spill
// fails.
[[nodiscard]] int32_t EvictLines(PixIO2Image* image, uint64_t limit, bool below,
                                 const std::atomic<int32_t>* timeUp);
// Drops every line (cached or spilled) and makes the data pool anew for the
// current line size; used when the line size of an open image changes.
[[nodiscard]] int32_t RebuildLineCache(PixIO2Image* image);
// The cached read of the TIFF, JPEG, PageBuffer and raster handlers.
int32_t CachedRead(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done);
// True when the table entry has a record (cached or spilled).
bool HasLineRecord(PixIO2Image* image, uint64_t index);
// Data block of a cached line, or null (image lock held by the caller).
uint8_t* LineData(PixIO2Image* image, uint64_t index);
// Bytes the cache holds: spill buffer and both pools.
uint64_t CacheMemoryUsed(PixIO2Image* image);
[[nodiscard]] int32_t CreateDataPool(PixIO2Image* image);

} // namespace pixio2
