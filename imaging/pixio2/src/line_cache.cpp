#include "line_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "spill_code.h"
#include "timeout.h"

namespace pixio2 {
namespace {

void LinkLine(PixIO2Image* image, LineRecord* record) {
    record->prev = nullptr;
    record->next = image->mruHead;
    if (image->mruHead) image->mruHead->prev = record;
    image->mruHead = record;
    if (!image->mruTail) image->mruTail = record;
}

void UnlinkLine(PixIO2Image* image, LineRecord* record) {
    if (record->prev)
        record->prev->next = record->next;
    else if (image->mruHead == record)
        image->mruHead = record->next;
    if (record->next)
        record->next->prev = record->prev;
    else if (image->mruTail == record)
        image->mruTail = record->prev;
    record->next = record->prev = nullptr;
}

void MoveToHead(PixIO2Image* image, LineRecord* record) {
    if (image->mruHead == record) return;
    UnlinkLine(image, record);
    LinkLine(image, record);
}

// Pool access: line records come from the plain record pool, line data from
// the movable data pool (the latter only under the image lock).
void* allocLine(PixIO2Image* image) {
    return BlockPoolAlloc(image->recordPool);
}

void deallocLine(PixIO2Image* image, void* memory) {
    BlockPoolFree(image->recordPool, memory);
}

// In low-res mode a data block comes off the free-block stack when it holds
// one, else from the allocation callback; a freed block goes back onto the
// stack while it has room, else to the free callback.
bool allocData(PixIO2Image* image, uint8_t** owner) {
    if (!image->lowResBlocks) return BlockPoolAllocMovable(image->dataPool, owner);
    if (image->freeBlockCount > 0)
        *owner = image->freeBlocks[--image->freeBlockCount];
    else
        *owner = static_cast<uint8_t*>(ImageAlloc(image, image->freeBlockSize));
    return *owner != nullptr;
}

void deallocData(PixIO2Image* image, uint8_t** owner) {
    if (!image->lowResBlocks) {
        BlockPoolFreeMovable(image->dataPool, owner);
        return;
    }
    if (!*owner) return;
    if (image->freeBlockCount < image->freeBlockRoom)
        image->freeBlocks[image->freeBlockCount++] = *owner;
    else
        ImageFree(image, *owner, image->freeBlockSize);
    *owner = nullptr;
}

// Hands a data block from one owner variable to another.
bool SetLineDataOwner(PixIO2Image* image, uint8_t** currentOwner, uint8_t** newOwner) {
    if (!image->lowResBlocks) return BlockPoolSetOwner(image->dataPool, currentOwner, newOwner);
    *newOwner = *currentOwner;
    *currentOwner = nullptr;
    return true;
}

// The low-res free-block stack holds the larger of 1 MB of lines and a
// strip's rows. It is never made larger than the image has lines: no more
// blocks can be free, and a strip height far above the image's height would
// otherwise ask for a stack that cannot be had.
int32_t CreateFreeBlockStack(PixIO2Image* image) {
    const uint64_t perMegabyte = image->bytesPerLine ? 1048576 / image->bytesPerLine : 0;
    const uint64_t room =
        std::min(std::max<uint64_t>(perMegabyte, image->rowsPerStrip), image->lineTableEntries);
    image->freeBlocks =
        static_cast<uint8_t**>(ImageAlloc(image, std::max<uint64_t>(1, room) * sizeof(uint8_t*)));
    if (!image->freeBlocks) return PIXIO2_E_NO_MEMORY;
    image->freeBlockRoom = room;
    image->freeBlockCount = 0;
    image->freeBlockSize = image->bytesPerLine;
    image->lowResBlocks = true;
    return PIXIO2_OK;
}

void DestroyFreeBlockStack(PixIO2Image* image) {
    if (!image->lowResBlocks) return;
    while (image->freeBlockCount > 0)
        ImageFree(image, image->freeBlocks[--image->freeBlockCount], image->freeBlockSize);
    ImageFree(image, image->freeBlocks,
              std::max<uint64_t>(1, image->freeBlockRoom) * sizeof(uint8_t*));
    image->freeBlocks = nullptr;
    image->freeBlockRoom = 0;
    image->lowResBlocks = false;
}

// Reads the spilled code of a line into the spill buffer; `got` receives the
// bytes read.
bool FillReadCache(PixIO2Image* image, const LineRecord* record, uint32_t* got) {
    return image->SpillFile.read_at(image->spillBuffer, record->spillLength, record->spillPosition,
                                    got);
}

LineRecord* Record(PixIO2Image* image, uint64_t index) {
    return index < image->lineTableEntries ? image->lineTable[index] : nullptr;
}

// Spills or drops the line of a record that holds data.
bool EvictLine(PixIO2Image* image, LineRecord* record) {
    if (image->mode & PIXIO2_MODE_SPILL_FILE) return SaveCacheLine(image, record->index);
    DeleteLine(image, record->index);
    return true;
}

// Evicts the least recently used line; false when none holds data, with
// *failed set when its spill failed.
bool EvictOldest(PixIO2Image* image, bool* failed) {
    LineRecord* oldest = image->mruTail;
    if (!oldest) return false;
    if (!EvictLine(image, oldest)) *failed = true;
    return true;
}

uint64_t CapacityFor(const PixIO2Image* image) {
    const uint64_t planes = std::max<uint64_t>(1, image->planes);
    uint64_t capacity = uint64_t{image->cacheUnitCount} * image->rowsPerStrip * planes;
    if (image->mode & PIXIO2_MODE_CACHE_BUDGET) {
        const uint64_t unit = std::max<uint64_t>(1, image->cacheStripBytes * planes);
        capacity *= std::max<uint64_t>(1, image->cacheBudget / unit);
    }
    return std::max<uint64_t>(1, capacity);
}

int32_t OpenSpillFile(PixIO2Image* image) {
    std::wstring folder;
    {
        std::lock_guard<std::recursive_mutex> library(LibraryLock());
        folder = image->cacheFolder;
        if (folder.empty()) {
            folder = TemporaryFolder();
            if (!IsExistingFolder(folder)) return NoCacheFolderCode();
            image->cacheFolder = folder;
        } else if (!IsExistingFolder(folder)) {
            return NoCacheFolderCode();
        }
    }
    const std::string path = plat::to_utf8(folder.c_str());
    // The low-res daemon's copy answers a spill file it cannot create with 20.
    if (!plat::open_spill_file(path, image->SpillFile))
        return LowResMode() ? PIXIO2_E_UNKNOWN : PIXIO2_E_NO_CACHE_FILE;
    image->spillPath = path;
    image->spillFileSize = 0;
    return PIXIO2_OK;
}

int32_t AllocateSpillBuffer(PixIO2Image* image) {
    const uint64_t size = uint64_t{2} * image->bytesPerLine;
    image->spillBuffer = static_cast<uint8_t*>(ImageAlloc(image, size));
    if (!image->spillBuffer) return PIXIO2_E_NO_MEMORY;
    image->spillBufferSize = static_cast<uint32_t>(size);
    return PIXIO2_OK;
}

void FreeSpillBuffer(PixIO2Image* image) {
    ImageFree(image, image->spillBuffer, image->spillBufferSize);
    image->spillBuffer = nullptr;
    image->spillBufferSize = 0;
}

// Gives a record that has none a data block, evicting the oldest lines when
// memory runs out.
int32_t GiveData(PixIO2Image* image, LineRecord* record) {
    while (!allocData(image, &record->data)) {
        bool failed = false;
        if (!EvictOldest(image, &failed)) return PIXIO2_E_NO_MEMORY;
        if (failed) return PIXIO2_E_DISK_WRITE;
    }
    LinkLine(image, record);
    ++image->linesWithData;
    return PIXIO2_OK;
}

} // namespace

int32_t CreateDataPool(PixIO2Image* image) {
    if (image->dataPool) return PIXIO2_OK;
    image->dataPool = BlockPoolCreate(image->bytesPerLine, image->allocFn, image->freeFn, true);
    return image->dataPool ? PIXIO2_OK : PIXIO2_E_NO_MEMORY;
}

int32_t CreateLinesArray(PixIO2Image* image) {
    const uint64_t entries = uint64_t{image->height} * std::max<uint32_t>(1, image->planes);
    const uint64_t bytes = entries * sizeof(LineRecord*);
    image->lineTable = static_cast<LineRecord**>(ImageAlloc(image, bytes));
    if (!image->lineTable) return PIXIO2_E_NO_MEMORY;
    std::memset(image->lineTable, 0, bytes);
    image->lineTableEntries = entries;
    image->mruHead = image->mruTail = nullptr;
    image->linesWithData = 0;
    image->cacheCapacity = CapacityFor(image);
    int32_t result = LowResMode() ? CreateFreeBlockStack(image) : PIXIO2_OK;
    if (result == PIXIO2_OK && (image->mode & PIXIO2_MODE_SPILL_FILE)) {
        result = OpenSpillFile(image);
        if (result == PIXIO2_OK) {
            result = AllocateSpillBuffer(image);
            if (result != PIXIO2_OK) image->SpillFile.close();
        }
    }
    if (result != PIXIO2_OK) {
        DestroyFreeBlockStack(image);
        ImageFree(image, image->lineTable, bytes);
        image->lineTable = nullptr;
        image->lineTableEntries = 0;
    }
    return result;
}

void DestroyLinesArray(PixIO2Image* image) {
    const bool spilling = (image->mode & PIXIO2_MODE_SPILL_FILE) != 0;
    {
        ImageLock hold(image->lock);
        if (spilling) {
            image->SpillFile.close(); // the file has no name: closing removes it
            image->spillPath.clear();
            image->spillFileSize = 0;
        }
        FreeSpillBuffer(image);
        if (image->lowResBlocks) {
            for (uint64_t i = 0; i < image->lineTableEntries; ++i) {
                LineRecord* record = image->lineTable[i];
                if (record && record->data) ImageFree(image, record->data, image->freeBlockSize);
                if (record) record->data = nullptr;
            }
            DestroyFreeBlockStack(image);
        }
        BlockPoolDestroy(image->recordPool);
        BlockPoolDestroy(image->dataPool);
        image->recordPool = image->dataPool = nullptr;
        image->linesWithData = 0;
        image->cacheCapacity = 0;
        image->mruHead = image->mruTail = nullptr;
        if (image->lineTable)
            ImageFree(image, image->lineTable, image->lineTableEntries * sizeof(LineRecord*));
        image->lineTable = nullptr;
        image->lineTableEntries = 0;
    }
    if (spilling) {
        // The library lock is never taken while an image lock is held.
        std::lock_guard<std::recursive_mutex> library(LibraryLock());
        image->cacheFolder.clear();
    }
}

int32_t CreateLine(PixIO2Image* image, uint64_t index) {
    ImageLock hold(image->lock);
    if (index >= image->lineTableEntries || !image->recordPool || !image->dataPool)
        return PIXIO2_E_NO_MEMORY;
    for (;;) {
        void* memory = allocLine(image);
        uint8_t* data = nullptr;
        const bool haveData = memory && allocData(image, &data);
        if (memory && haveData) {
            auto* record = new (memory) LineRecord;
            record->index = index;
            record->plane = image->reader.plane;
            SetLineDataOwner(image, &data, &record->data);
            image->lineTable[index] = record;
            LinkLine(image, record);
            ++image->linesWithData;
            return PIXIO2_OK;
        }
        if (memory) deallocLine(image, memory);
        // Mend: a write image evicts nothing; its cached lines are the lines
        // of the strip being gathered, the only copy of the caller's bytes,
        // and the strip went out with zeros in their place.
        if (image->mode & PIXIO2_MODE_WRITE) return PIXIO2_E_NO_MEMORY;
        bool failed = false;
        if (!EvictOldest(image, &failed)) return PIXIO2_E_NO_MEMORY;
        if (failed) return PIXIO2_E_DISK_WRITE;
    }
}

void DeleteLine(PixIO2Image* image, uint64_t index) {
    ImageLock hold(image->lock);
    LineRecord* record = Record(image, index);
    if (!record) return;
    image->lineTable[index] = nullptr;
    if (record->data) {
        UnlinkLine(image, record);
        deallocData(image, &record->data);
        --image->linesWithData;
    }
    record->~LineRecord();
    deallocLine(image, record);
}

bool SaveCacheLine(PixIO2Image* image, uint64_t index) {
    ImageLock hold(image->lock);
    LineRecord* record = Record(image, index);
    if (!record || !record->data) return true;
    if (record->spillPosition == UINT64_MAX) {
        if (!image->SpillFile.is_open() || !image->spillBuffer) return false;
        const std::size_t length =
            WriteCompressedCache(record->data, image->bytesPerLine, image->spillBuffer);
        uint32_t written = 0;
        if (!image->SpillFile.write_at(image->spillBuffer, static_cast<uint32_t>(length),
                                       image->spillFileSize, &written) ||
            written != length)
            return false;
        record->spillPosition = image->spillFileSize;
        record->spillLength = static_cast<uint32_t>(length);
        image->spillFileSize += length;
    }
    UnlinkLine(image, record);
    deallocData(image, &record->data);
    --image->linesWithData;
    return true;
}

int32_t LoadCacheLine(PixIO2Image* image, uint64_t index) {
    ImageLock hold(image->lock);
    LineRecord* record = Record(image, index);
    if (!record || record->data || record->spillPosition == UINT64_MAX) return PIXIO2_OK;
    // Mend: a spilled line that cannot be read back whole fails with 2056;
    // expanded from a short or failed read, the block's old bytes were
    // handed out as the line.
    if (record->spillLength > image->spillBufferSize) return PIXIO2_E_READ_FAILED;
    // Room was made before the reload: no line is evicted here.
    if (!allocData(image, &record->data)) return PIXIO2_E_NO_MEMORY;
    uint32_t got = 0;
    if (!FillReadCache(image, record, &got) || got != record->spillLength ||
        !ReadCompressedCache(image->spillBuffer, got, record->data, image->bytesPerLine)) {
        deallocData(image, &record->data);
        return PIXIO2_E_READ_FAILED;
    }
    LinkLine(image, record);
    ++image->linesWithData;
    return PIXIO2_OK;
}

int32_t StoreLine(PixIO2Image* image, uint64_t index, const uint8_t* unpadded) {
    ImageLock hold(image->lock);
    LineRecord* record = Record(image, index);
    if (record && record->data) return PIXIO2_OK;
    int32_t result;
    if (record) {
        result = GiveData(image, record);
    } else {
        result = CreateLine(image, index);
        record = Record(image, index);
    }
    if (result != PIXIO2_OK) return result;
    std::memcpy(record->data, unpadded, image->unpaddedBytesPerLine);
    if (image->bytesPerLine > image->unpaddedBytesPerLine)
        std::memset(record->data + image->unpaddedBytesPerLine, 0,
                    image->bytesPerLine - image->unpaddedBytesPerLine);
    return PIXIO2_OK;
}

int32_t EvictLines(PixIO2Image* image, uint64_t limit, bool below,
                   const std::atomic<int32_t>* timeUp) {
    ImageLock hold(image->lock);
    while (below ? image->linesWithData >= limit : image->linesWithData > limit) {
        if (timeUp && timeUp->load() == 1) break;
        bool failed = false;
        if (!EvictOldest(image, &failed)) break;
        if (failed) return PIXIO2_E_DISK_WRITE;
    }
    return PIXIO2_OK;
}

int32_t RebuildLineCache(PixIO2Image* image) {
    ImageLock hold(image->lock);
    for (uint64_t i = 0; i < image->lineTableEntries; ++i)
        DeleteLine(image, i);
    BlockPoolDestroy(image->dataPool);
    image->dataPool = nullptr;
    image->bytesPerStrip = uint64_t{image->bytesPerLine} * image->rowsPerStrip;
    if (image->type != PIXIO2_TYPE_PAGEBUFFER) image->cacheStripBytes = image->bytesPerStrip;
    if (image->lineTable) image->cacheCapacity = CapacityFor(image);
    // The free blocks are of the old line size.
    if (image->lowResBlocks) {
        DestroyFreeBlockStack(image);
        const int32_t result = CreateFreeBlockStack(image);
        if (result != PIXIO2_OK) return result;
    }
    if (image->spillBuffer) {
        FreeSpillBuffer(image);
        const int32_t result = AllocateSpillBuffer(image);
        if (result != PIXIO2_OK) return result;
    }
    // Mend: every cached line was dropped above, the ones behind an in-order
    // decoder too, which it cannot make again by decoding on. It starts again
    // from the top, so that those lines are decoded anew at the new line size
    // instead of the decoder's next lines being taken for them.
    if (auto* source = dynamic_cast<CachedSource*>(image->state)) {
        if (source->Sequential() && source->nextIndex > 0) {
            const int32_t result = source->Restart(image);
            if (result != PIXIO2_OK) source->latch = result;
        }
    }
    return image->bytesPerLine ? CreateDataPool(image) : PIXIO2_OK;
}

bool HasLineRecord(PixIO2Image* image, uint64_t index) {
    ImageLock hold(image->lock);
    return Record(image, index) != nullptr;
}

uint8_t* LineData(PixIO2Image* image, uint64_t index) {
    LineRecord* record = Record(image, index);
    return record ? record->data : nullptr;
}

uint64_t CacheMemoryUsed(PixIO2Image* image) {
    ImageLock hold(image->lock);
    const uint64_t blocks = image->lowResBlocks ? (image->linesWithData + image->freeBlockCount) *
                                                          image->freeBlockSize +
                                                      image->freeBlockRoom * sizeof(uint8_t*)
                                                : 0;
    return image->spillBufferSize + BlockPoolMemoryUsed(image->recordPool) +
           BlockPoolMemoryUsed(image->dataPool) + blocks;
}

namespace {

// Makes room for table entry `index` before it is obtained: when the line
// has no data and the cache is full, or the cache holds more than its
// capacity, lines are evicted from the tail until the count is below the
// capacity. The wanted line, when cached, goes to the head first, so that
// it is not evicted just before it is copied.
int32_t MakeRoom(PixIO2Image* image, CachedSource* source, uint64_t index) {
    bool needed;
    {
        ImageLock hold(image->lock);
        LineRecord* record = Record(image, index);
        const bool absent = !record || !record->data;
        needed = absent ? image->linesWithData >= image->cacheCapacity
                        : image->linesWithData > image->cacheCapacity;
        if (record && record->data) MoveToHead(image, record);
    }
    if (!needed) return PIXIO2_OK;
    if (!source->BoundedEviction()) return EvictLines(image, image->cacheCapacity, true, nullptr);
    std::atomic<int32_t> timeUp{0};
    const int slot = SetTimeoutFlag(200, &timeUp);
    const int32_t result = EvictLines(image, image->cacheCapacity, true, &timeUp);
    ClearTimeoutFlag(slot, &timeUp);
    return result;
}

// Brings table entry `index` into the cache (reload or produce).
int32_t ObtainLine(PixIO2Image* image, CachedSource* source, uint64_t index) {
    bool spilled = false;
    bool missing = false;
    {
        ImageLock hold(image->lock);
        LineRecord* record = Record(image, index);
        missing = !record;
        spilled = record && !record->data;
    }
    if (spilled) return LoadCacheLine(image, index);
    if (missing) return source->Produce(image, index);
    return PIXIO2_OK;
}

// Copies from the cached line at the reader position; false when the line
// lost its data in the meantime (another thread evicted it).
bool CopyFromLine(PixIO2Image* image, uint64_t index, uint8_t* out, uint32_t want,
                  uint32_t* copied) {
    ImageLock hold(image->lock);
    LineRecord* record = Record(image, index);
    if (!record || !record->data) return false;
    const uint32_t plane = image->reader.plane;
    const uint64_t position = image->reader.position[plane];
    const uint32_t offset = static_cast<uint32_t>(position % image->bytesPerLine);
    const uint32_t n = std::min(want, image->bytesPerLine - offset);
    std::memcpy(out, record->data + offset, n);
    AdvanceReader(image, n);
    MoveToHead(image, record);
    *copied = n;
    return true;
}

} // namespace

int32_t CachedRead(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    auto* source = static_cast<CachedSource*>(image->state);
    *done = 0;
    if (source->latch != 0) return PIXIO2_E_COMPRESSED_READ;
    auto fail = [&](int32_t code) {
        source->latch = code;
        return code;
    };
    int32_t result = source->Prepare(image);
    if (result != PIXIO2_OK) return fail(result);

    uint64_t left;
    uint32_t plane;
    {
        ImageLock hold(image->lock);
        plane = image->reader.plane;
        left = image->totalBytesPerPlane - image->reader.position[plane];
    }
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t served = 0;
    unsigned refetches = 0;
    while (served < want) {
        if (image->cancel.load()) break;
        uint64_t index;
        {
            ImageLock hold(image->lock);
            index = uint64_t{plane} * image->height +
                    image->reader.position[plane] / image->bytesPerLine;
        }
        if (source->Sequential()) {
            if (index >= source->nextIndex) {
                // Decode forwards; every line on the way is cached.
                result = MakeRoom(image, source, source->nextIndex);
                if (result == PIXIO2_OK) result = source->Produce(image, source->nextIndex);
                if (result != PIXIO2_OK) return fail(result);
                continue;
            }
            // Mend: a line dropped behind an in-order decoder is made again
            // by decoding from the top; storing the next decoded line in its
            // place would hand out another line's bytes for it.
            if (!HasLineRecord(image, index)) {
                result = source->Restart(image);
                if (result != PIXIO2_OK) return fail(result);
                continue;
            }
        }
        result = MakeRoom(image, source, index);
        if (result == PIXIO2_OK) result = ObtainLine(image, source, index);
        if (result != PIXIO2_OK) return fail(result);
        uint32_t copied = 0;
        if (!CopyFromLine(image, index, out + served, want - served, &copied)) {
            // Only another thread evicting between obtaining and copying gets
            // here; a line that never arrives is a failure, not a loop.
            if (++refetches > 16) return fail(PIXIO2_E_NO_MEMORY);
            continue;
        }
        refetches = 0;
        served += copied;
        *done = served;
        ReportProgress(image, served);
    }
    return PIXIO2_OK;
}

} // namespace pixio2
