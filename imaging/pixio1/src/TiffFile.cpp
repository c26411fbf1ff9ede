// The TIFF file layer under every TIFF image: opening (the directory read by
// the support library's reader, then the file reopened for unbuffered
// access), the two read caches that read ahead of the caller, strip walking
// and seeking.
//
// States of a cache: empty (start == end) -> filling (pending, the block
// requested) -> valid [start, end) -> emptied when consumed to its end or
// on any seek. The two caches alternate: while the caller copies out of
// one, the other is filled from the next block. A fill is started with the file's completion
// record and collected by FinishFill; the platform may complete it at once.
// One thread uses a header at a time (the caller's, or the read thread for
// queued reads); there is no lock here.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KxImageInternal.h"
#include "platform/error.h"

namespace pixio1 {
namespace {

constexpr uint32_t kCacheWaitMs = 60000;

// An image lives in a regular file: a pipe, a device or a directory is
// refused as a file that cannot be opened (reading one would wait on a peer
// or deliver what is not an image file). An output may also be a device,
// whose writes succeed or fail as they come; a pipe or a directory cannot
// take one.
bool IsRegularFile(int fd, bool deviceToo = false) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        plat::set_last_error_from_errno();
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    if (deviceToo && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return true;
    plat::set_last_error(plat::kErrAccessDenied);
    return false;
}

bool Holds(const KxCacheDescT* cache, uint64_t position) {
    return cache && position >= cache->start && position < cache->end;
}

uint32_t Status(const plat::Completion& c) {
    return __atomic_load_n(&c.status, __ATOMIC_ACQUIRE);
}

// Collects the fill in flight: 0, 2007 when it read nothing, 2013, 20.
int32_t FinishFill(KxImageHeaderT* h, KxCacheDescT* c) {
    if (!c->pending) return kOk;
    while (Status(c->overlapped) == plat::kErrIoPending) {
        if (c->waitCount == 0) {
            plat::sleep_ms(1);
            continue;
        }
        const uint32_t r = plat::wait_multiple(
            std::span<plat::Waitable* const>(c->waits, c->waitCount), false, kCacheWaitMs);
        if (r == plat::kWaitTimeout) {
            TiffLog(0, "updateCache Timed out waiting for cache\r\n");
            return kTimedOut;
        }
        if (r != plat::kWaitObject0) return kUnknownError; // the abort event or a failed wait
    }
    c->pending = 0;
    if (h->filling == c) h->filling = nullptr;
    uint32_t done = 0;
    // Mend: a read that failed is reported (20, with the system's text) and
    // leaves the block empty; its unread buffer would otherwise be handed
    // out as image data with success.
    if (!plat::File::result(c->overlapped, &done) && c->overlapped.status != plat::kErrHandleEof) {
        c->end = c->start;
        TiffLog(0, "updateCache %s %s\r\n", h->tif.filename, LastErrorText());
        return kUnknownError;
    }
    c->end = c->start + done;
    return done ? kOk : kEndOfFile;
}

// Starts filling the cache with the block at offset; without read-ahead
// the fill is collected at once.
int32_t StartFill(KxImageHeaderT* h, KxCacheDescT* c, uint64_t offset) {
    c->start = offset;
    c->end = offset + c->size;
    c->pending = 1;
    c->overlapped = plat::Completion{};
    c->overlapped.offset = offset;
    c->overlapped.status = plat::kErrIoPending;
    c->overlapped.event = h->cacheEvent;
    if (h->cacheEvent) h->cacheEvent->reset();
    h->filling = c;
    h->file->read(c->buffer, c->size, c->overlapped); // the record carries the outcome
    if (!c->readAhead) return FinishFill(h, c);
    return kOk;
}

// Enters the next strip: 0, or 2007 when there is none (or it is empty).
int32_t NextStrip(KxImageHeaderT* h) {
    if (h->nextStrip >= h->stripsToRead) return kEndOfFile;
    const uint32_t count = h->stripCounts[h->nextStrip];
    if (count == 0) return kEndOfFile;
    h->stripStart = h->stripOffsets[h->nextStrip];
    h->stripEnd = h->stripStart + count;
    h->position = h->stripStart;
    h->bytesLeft = count;
    ++h->nextStrip;
    return kOk;
}

// Finishes both fills in flight: 0 when both ended (2007, nothing read,
// counts as ended), else the failing wait's code (2013, 20).
int32_t FinishAllFills(KxImageHeaderT* h) {
    int32_t result = kOk;
    for (KxCacheDescT* c : {&h->cacheA, &h->cacheB}) {
        if (!c->pending) continue;
        const int32_t rc = FinishFill(h, c);
        if (rc != kOk && rc != kEndOfFile && result == kOk) result = rc;
    }
    return result;
}

void FreeCache(KxImageHeaderT* h, KxCacheDescT* c) {
    if (!h->singleBuffer || c == &h->cacheA) Release(h->freeFn, c->allocation, c->allocationSize);
    c->allocation = nullptr;
    c->buffer = nullptr;
    c->size = 0;
    c->start = c->end = 0;
}

// A directory the layer cannot use: reported as the reporter does, the
// file's name and the text of 2003, and refused with 2003 as a directory
// that cannot be read is.
int32_t RefuseDirectory(const kxsup::tiff& t) {
    TiffLog(0, "TiffOpen %s %s\r\n", t.filename, ErrorText(kBadTiff));
    return kBadTiff;
}

// Mends of unsafe input, checked before anything is read from the strips.
int32_t CheckStrips(KxImageHeaderT* h) {
    kxsup::tiff& t = h->tif;
    // Mend: an image without width, length, bits or samples is refused; its
    // lines of no bytes would divide by zero where lines are fetched.
    if (t.width <= 0 || t.length <= 0 || t.bits_per_sample <= 0 || t.samples_per_pixel == 0) {
        return RefuseDirectory(t);
    }
    const uint64_t bits = uint64_t(uint32_t(t.width)) * uint32_t(t.bits_per_sample) *
                          (t.planar == 1 ? t.samples_per_pixel : 1);
    // Mend: a line past 32 bits is refused; its size would wrap and the line
    // buffers be made too small for the lines read into them.
    if (bits > 0xFFFFFFFFu) {
        return RefuseDirectory(t);
    }
    // Mend: strip tables that are missing or of different lengths are
    // refused; the strips would be looked up through null or short tables.
    if (t.strip_count == 0 || t.byte_count_count != t.strip_count || !t.strip_offsets ||
        !t.strip_byte_counts) {
        return RefuseDirectory(t);
    }
    if (t.strip_count == 1) {
        // The reader keeps a single strip in the record itself.
        t.strip_offsets[0] = t.strip_offset;
        t.strip_byte_counts[0] = t.byte_count;
    }
    // Mend: a strip past the end of the file is refused; it would be read
    // short, and the short read taken for the end of the image: the image
    // would come out cut short without an error.
    for (uint32_t i = 0; i < t.strip_count; ++i) {
        if (uint64_t{t.strip_offsets[i]} + t.strip_byte_counts[i] > h->fileSize) {
            return RefuseDirectory(t);
        }
    }
    return kOk;
}

// Direct (unbuffered) transfers need the device's block size: the larger of
// the volume's and the file's. 4096 stands in for a size the system does not
// report or reports out of range.
uint32_t SectorFor(uint32_t volume, uint32_t file) {
    uint32_t s = std::max(volume, file);
    if (s < 512 || s > 65536 || (s & (s - 1))) s = 4096;
    return s;
}

// Takes `usable` bytes of a cache's buffer: 0 is a size too small for one
// sector, which fails the cache.
int32_t TakeUsable(KxCacheDescT* c, uint64_t usable, uint32_t asked) {
    c->size = static_cast<uint32_t>(usable);
    c->start = c->end = 0;
    if (c->size == 0) {
        TiffLog(0, "CreateCacheBuffer Requeseted Cache size %ld too small\r\n",
                static_cast<long>(asked));
        return kUnknownError;
    }
    return kOk;
}

// A caller's cache buffer: the usable part runs from the first sector
// boundary at or after the buffer to the last one at or before its end.
int32_t PlaceCallersCache(KxCacheDescT* c, uint8_t* block, uint32_t size, uint32_t sectorSize) {
    const auto address = reinterpret_cast<uintptr_t>(block);
    const uint64_t start = RoundUp(address, sectorSize);
    const uint64_t end = RoundDown(uint64_t{address} + size, sectorSize);
    c->buffer = block + (start - address);
    return TakeUsable(c, end > start ? end - start : 0, size);
}

int32_t OpenForReading(KxImageHeaderT* h) {
    kxsup::tiff& t = h->tif;
    const uint32_t share = (h->flags & kTiffDenyRead ? 0u : uint32_t{kxsup::kKxShareRead}) |
                           (h->flags & kTiffDenyWrite ? 0u : uint32_t{kxsup::kKxShareWrite});
    const int fd = kxsup::KxOpenFileEx(t.filename, share, kxsup::kKxGenericRead,
                                       kxsup::kKxOpenExisting, kxsup::kKxFileAttributeNormal);
    if (fd == kxsup::kKxInvalidHandle) {
        TiffLog(0, "TiffOpen %s %s\r\n", t.filename, LastErrorText());
        return kFailedToOpenFile;
    }
    if (!IsRegularFile(fd)) {
        TiffLog(0, "TiffOpen %s %s\r\n", t.filename, LastErrorText());
        kxsup::KxCloseFile(fd);
        return kFailedToOpenFile;
    }
    t.handle = fd;
    const int32_t read = kxsup::TiffReadDirectory(&t);
    kxsup::KxCloseFile(fd);
    t.handle = kxsup::kKxInvalidHandle;
    if (read < 1) return kBadTiff;
    // Mend: the directory reader keeps only 1 or 8 bits per sample; a page of
    // any other depth would be read as 8-bit lines of the wrong length and
    // delivered as a garbled picture with success.
    if (t.stored_bits_per_sample != 1 && t.stored_bits_per_sample != 8) {
        return RefuseDirectory(t);
    }

    char found[4096];
    const char* path = kxsup::KxResolveFileName(t.filename, found, sizeof found);
    h->file = new plat::File;
    if (!h->file->open(path, plat::FileAccess::read, plat::FileCreate::open_existing, true) ||
        !IsRegularFile(h->file->fd()) || !h->file->size(h->fileSize)) {
        TiffLog(0, "TiffOpen %s %s\r\n", t.filename, LastErrorText());
        return kFailedToOpenFile;
    }
    t.handle = h->file->fd();
    h->sectorSize = SectorFor(h->sectorSize, h->file->sector_size());
    if (const int32_t rc = CheckStrips(h); rc != kOk) return rc;

    uint64_t total = 0;
    if (StripsAreContiguous(&t, &total)) {
        h->synthOffset = t.strip_offsets[0];
        h->synthCount = static_cast<uint32_t>(total);
        h->stripsToRead = 1;
        h->stripOffsets = &h->synthOffset;
        h->stripCounts = &h->synthCount;
    } else {
        h->stripsToRead = t.strip_count;
        h->stripOffsets = t.strip_offsets;
        h->stripCounts = t.strip_byte_counts;
    }
    h->nextStrip = 0;
    h->bytesLeft = 0;
    h->position = h->stripOffsets[0];
    if (RoundDown(h->stripOffsets[0], h->sectorSize) > h->fileSize) return kFailedToOpenFile;
    return kOk;
}

int32_t OpenForWriting(KxImageHeaderT* h) {
    kxsup::tiff& t = h->tif;
    char found[4096];
    const char* path = kxsup::KxResolveFileName(t.filename, found, sizeof found);
    h->file = new plat::File;
    if (!h->file->open(path, plat::FileAccess::write, plat::FileCreate::open_always,
                       (h->flags & kTiffOverlapped) != 0) ||
        !IsRegularFile(h->file->fd(), true)) {
        TiffLog(0, "TiffOpen %s %s\r\n", t.filename, LastErrorText());
        return kFailedToOpenFile;
    }
    t.handle = h->file->fd();
    h->sectorSize = SectorFor(h->sectorSize, h->file->sector_size());
    SetOutputDefaults(&t);
    t.strip_offset = static_cast<uint32_t>(RoundUp(512, h->sectorSize));
    t.strip_count = 1;
    t.byte_count_count = 1;
    h->filePointer = t.strip_offset;
    return kOk;
}

} // namespace

// Mend: not a cleared record, which would write BitsPerSample, FillOrder,
// PlanarConfiguration and ResolutionUnit 0 and make a file readers refuse.
void SetOutputDefaults(kxsup::tiff* t) {
    t->byte_order = 0x4949; // "II"
    t->version = 42;
    t->bits_per_sample = 1;
    t->samples_per_pixel = 1;
    t->fill_order = 1;
    t->planar = 1;
    t->res_unit = 2; // inch
    t->compression = 1;
    t->xres_div = 1;
    t->yres_div = 1;
}

int32_t CreateCacheBuffer(KxCacheDescT* c, uint32_t size, uint32_t sectorSize,
                          KxImageAllocFn allocFn) {
    // Mend: the block carries a sector of slack and the usable part is size
    // rounded down to whole sectors, wherever the allocator placed it.
    // Aligned inside a block of only size bytes, the cache loses a sector
    // on any allocator that does not hand out sector-aligned blocks; the
    // reversed mode gives each half the sectors of one line and half a
    // sector, so an image of a sector per line or less could not be opened
    // for reversed reading ("too small").
    c->buffer = AllocateAligned(allocFn, size, sectorSize, &c->allocation, &c->allocationSize);
    if (!c->buffer) {
        TiffLog(0, "CreateCacheBuffer No Cache Buffer Allocated\r\n");
        return kNoMemory;
    }
    return TakeUsable(c, RoundDown(size, sectorSize), size);
}

int32_t StripsAreContiguous(const kxsup::tiff* t, uint64_t* total) {
    *total = 0;
    if (t->strip_count == 1 && t->planar == 1) {
        TiffLog(1, "StripsAreContiguous SingleStripFile\r\n");
        *total = t->strip_byte_counts[0];
        return 1;
    }
    bool contiguous = true;
    uint64_t sum = t->strip_byte_counts[0];
    uint32_t minStrip = 0xFFFFFFFFu, maxStrip = 0;
    for (uint32_t i = 1; i < t->strip_count; ++i) {
        if (uint64_t{t->strip_offsets[i - 1]} + t->strip_byte_counts[i - 1] != t->strip_offsets[i])
            contiguous = false;
        sum += t->strip_byte_counts[i];
        minStrip = std::min(minStrip, t->strip_byte_counts[i]);
        maxStrip = std::max(maxStrip, t->strip_byte_counts[i]);
    }
    TiffLog(1, "StripsAreContiguous minStrip = %ld, maxStrip = %ld\r\n",
            static_cast<long>(minStrip), static_cast<long>(maxStrip));
    TiffLog(1, contiguous ? "StripsAreContiguous Strips are contiguous\r\n"
                          : "StripsAreContiguous Strips are not contiguous\r\n");
    *total = sum;
    return contiguous && sum <= 0xFFFFFFFFu && t->planar == 1;
}

int32_t TiffOpen(const char* name, TiffOpenArgs* a) {
    if (!a || !a->header) return kUnknownError;
    KxImageHeaderT* h = a->header;
    if (!(a->flags & kTiffCacheOnly)) {
        *h = KxImageHeaderT{};
        h->tif.handle = kxsup::kKxInvalidHandle;
        h->flags = a->flags;
        h->cacheA.readAhead = h->cacheB.readAhead = (a->flags & kTiffOverlapped) != 0;
        uint32_t sector = 0;
        if (!kxsup::KxGetSectorSize(name, &sector)) {
            TiffClose(h, false);
            return kUnknownError;
        }
        h->sectorSize = SectorFor(sector, 512);
    }
    if (a->cacheSize > 0) {
        if (h->cacheA.buffer) {
            TiffLog(0, "TiffOpen Cache already exists\r\n");
            TiffClose(h, false);
            return kUnknownError;
        }
        if (a->allocFn) h->allocFn = a->allocFn;
        if (a->freeFn) h->freeFn = a->freeFn;
        h->cacheSize = a->cacheSize;
        int32_t rc = kOk;
        if (a->cacheBuffer || !h->allocFn) {
            h->singleBuffer = 1;
            if (a->cacheBuffer) {
                // Unbuffered reads need sector-aligned transfers: the cache
                // is the sector-aligned part of the caller's buffer.
                rc = PlaceCallersCache(&h->cacheA, static_cast<uint8_t*>(a->cacheBuffer),
                                       a->cacheSize, h->sectorSize);
            } else {
                // Mend: with neither a buffer nor an allocator the cache is
                // taken from the heap; a cache without a buffer would fail
                // every read of the image.
                rc = CreateCacheBuffer(&h->cacheA, a->cacheSize, h->sectorSize, nullptr);
            }
        } else if (a->cacheSize / 2 < 2) {
            TiffLog(0, "TiffOpen Cannot allocate 0 byte cache\r\n");
            rc = kUnknownError;
        } else {
            rc = CreateCacheBuffer(&h->cacheA, a->cacheSize / 2, h->sectorSize, h->allocFn);
            if (rc == kOk)
                rc = CreateCacheBuffer(&h->cacheB, a->cacheSize / 2, h->sectorSize, h->allocFn);
        }
        if (rc == kOk && (h->flags & kTiffOverlapped)) {
            h->cacheEvent = new plat::Event(true, false);
            for (KxCacheDescT* c : {&h->cacheA, &h->cacheB}) {
                c->waits[0] = h->cacheEvent;
                c->waits[1] = a->abortEvent;
                c->waitCount = a->abortEvent ? 2 : 1;
            }
        }
        if (rc != kOk) {
            TiffClose(h, false);
            return rc;
        }
    }
    if (a->flags & kTiffCacheOnly) {
        if (a->cacheSize == 0) {
            TiffLog(0, "TiffOpen Cannot allocate 0 byte cache\r\n");
            TiffClose(h, false);
            return kUnknownError;
        }
        return kOk;
    }
    // Mend: the record takes a name of at most 261 characters; a longer one
    // is refused rather than cut, since the cut name is another file, which
    // an open for writing would create.
    constexpr std::size_t kMaxName = 261;
    if (name && std::strlen(name) > kMaxName) {
        TiffLog(0, "TiffOpen %s %s\r\n", name, ErrorText(kFailedToOpenFile));
        TiffClose(h, false);
        return kFailedToOpenFile;
    }
    std::snprintf(h->tif.filename, sizeof h->tif.filename, "%s", name ? name : "");
    const int32_t rc = (a->flags & kTiffWrite) ? OpenForWriting(h) : OpenForReading(h);
    if (rc != kOk) TiffClose(h, false);
    return rc;
}

int32_t updateCache(KxImageHeaderT* h, KxCacheDescT* c, uint64_t offset) {
    if (c->pending) {
        const int32_t rc = FinishFill(h, c);
        if (rc != kOk && rc != kEndOfFile) return rc;
    }
    if (c->start != c->end) return kOk;
    // Without read-ahead the fill is collected at once (nothing read: 2007);
    // with it the fill stays in flight, holding the block requested, and
    // the next wait collects it.
    const int32_t rc = StartFill(h, c, offset);
    if (rc != kOk || !c->pending) return rc;
    // An overlapped read that the system ended at once without data (at
    // the end of the file, or failed) is collected here: nothing read.
    if (Status(c->overlapped) != plat::kErrIoPending && c->overlapped.bytes_done == 0)
        return FinishFill(h, c);
    return kOk;
}

int32_t TiffCacheRead(KxImageHeaderT* h, uint8_t* destination, uint32_t* length, uint32_t* skip) {
    if (skip) *skip = 0;
    const uint32_t want = *length;
    *length = 0;
    if (!h->file || !h->cacheA.buffer) return kUnknownError;
    if (h->bytesLeft == 0 && NextStrip(h) != kOk) return kEndOfFile;

    KxCacheDescT* const a = &h->cacheA;
    KxCacheDescT* const b = h->singleBuffer ? nullptr : &h->cacheB;
    const uint64_t position = h->position;
    KxCacheDescT* use = nullptr;
    for (KxCacheDescT* c : {a, b}) {
        if (!c) continue;
        if (c->pending && Holds(c, position)) {
            const int32_t rc = FinishFill(h, c);
            if (rc != kOk && rc != kEndOfFile) return rc;
        }
        if (!c->pending && Holds(c, position)) {
            use = c;
            break;
        }
    }
    if (!use) {
        // A miss: restart the read-ahead at the sector of the position.
        FinishAllFills(h);
        h->fillOffset = RoundDown(position, h->sectorSize);
        int32_t rc = StartFill(h, a, h->fillOffset);
        h->fillOffset += a->size;
        if (rc == kOk) rc = FinishFill(h, a);
        if (rc != kOk && rc != kEndOfFile) return rc;
        if (!Holds(a, position)) {
            if (rc == kEndOfFile) return kEndOfFile;
            TiffLog(0, "TiffCacheRead ERROR: reading cache data for %s\r\n", h->tif.filename);
            return kUnknownError;
        }
        use = a;
        if (b) {
            StartFill(h, b, h->fillOffset);
            h->fillOffset += b->size;
            h->nextFill = a;
        }
    }
    ++use->hits;
    const uint64_t n = std::min<uint64_t>({want, h->bytesLeft, use->end - position});
    std::memcpy(destination, use->buffer + (position - use->start), static_cast<std::size_t>(n));
    h->position += n;
    h->bytesLeft -= n;
    *length = static_cast<uint32_t>(n);
    const bool usedToEnd = h->position >= use->end;
    if (h->bytesLeft == 0) NextStrip(h); // the next call reports the end
    if (!usedToEnd) return kOk;
    use->start = use->end;
    if (!b) return kOk;
    // Refill the consumed cache with the block after the other one, unless
    // the next byte needed lies elsewhere.
    KxCacheDescT* other = use == a ? b : a;
    const uint64_t next = h->position;
    const bool coming =
        Holds(other, next) || (next >= h->fillOffset && next < h->fillOffset + use->size);
    if (!coming) h->fillOffset = RoundDown(next, h->sectorSize);
    const int32_t rc = StartFill(h, use, h->fillOffset);
    h->fillOffset += use->size;
    h->nextFill = other;
    if (rc == kEndOfFile) return kOk;
    // A failing refill gives its error with length 0, so that no caller
    // counts the bytes of a failed call.
    if (rc != kOk) *length = 0;
    return rc;
}

int32_t TiffSeek(KxImageHeaderT* h, int64_t offset, SeekMode mode) {
    if (!h->file) return 0;
    // An output is one strip, at the strip offset: strip mode takes index 0
    // and leaves the reading state (unused by the writes) as it is.
    if (h->flags & kTiffWrite) return mode == SeekMode::strip && offset == 0 ? 1 : 0;
    if (h->stripsToRead == 0) return 0;
    // Fills in flight end first, then both blocks are emptied: the next read
    // fetches its data from the file again, which another writer may have
    // changed since they were cached. A fill whose wait fails (timed out or
    // aborted) fails the seek. The platform completes every read at once, so
    // no test can hold a fill in flight here.
    const int32_t fills = FinishAllFills(h);
    h->cacheA.start = h->cacheA.end;
    h->cacheB.start = h->cacheB.end;
    if (fills != kOk) return 0;
    if (mode == SeekMode::strip) {
        if (offset < 0) return 0;
        const auto index = static_cast<uint64_t>(offset);
        if (h->stripsToRead == 1 &&
            (h->stripOffsets == &h->synthOffset || h->tif.strip_count == 1)) {
            if (index != 0) return 0;
        } else {
            // Mend: a strip index past the table is refused; the strip would be
            // looked up past the end of the offsets and byte counts.
            if (index >= h->tif.strip_count) return 0;
            h->stripsToRead = h->tif.strip_count;
            h->stripOffsets = h->tif.strip_offsets;
            h->stripCounts = h->tif.strip_byte_counts;
        }
        h->nextStrip = static_cast<uint32_t>(index);
        h->bytesLeft = 0;
        h->position = h->stripOffsets[h->nextStrip];
        return 1;
    }
    if (h->stripsToRead != 1) return 0;
    const uint64_t start = h->stripOffsets[0];
    const uint64_t end = start + h->stripCounts[0];
    int64_t target;
    if (mode == SeekMode::absolute) {
        target = static_cast<int64_t>(start) + offset;
    } else {
        const bool nothingRead = h->nextStrip == 0 && h->bytesLeft == 0;
        target = static_cast<int64_t>(nothingRead ? start : h->position) + offset;
    }
    // Mend: a position past the strip's end is refused too; it would leave a
    // negative byte count.
    if (target < static_cast<int64_t>(start) || target > static_cast<int64_t>(end)) return 0;
    h->position = static_cast<uint64_t>(target);
    h->stripStart = start;
    h->stripEnd = end;
    // Mend: bytes left are what remains of the strip after the position,
    // also for an absolute seek; the whole strip's byte count from a
    // position inside it would read past the strip's end into whatever
    // follows it in the file.
    h->bytesLeft = end - h->position;
    h->nextStrip = 1;
    return 1;
}

int32_t TiffClose(KxImageHeaderT* h, bool writeTags) {
    if (!h) return 0;
    TiffLog(1, "TiffClose INFO Cache A hits=%ld, cache B hits=%ld\r\n",
            static_cast<long>(h->cacheA.hits), static_cast<long>(h->cacheB.hits));
    // Mend: reads still in flight are waited for before their buffers go.
    if (h->file) FinishAllFills(h);
    FreeCache(h, &h->cacheA);
    FreeCache(h, &h->cacheB);
    delete h->cacheEvent;
    h->cacheEvent = nullptr;
    h->filling = h->nextFill = nullptr;
    if (!h->file) {
        kxsup::TiffFreeTables(&h->tif);
        return 1;
    }
    int32_t ok = 1;
    kxsup::tiff& t = h->tif;
    if ((h->flags & kTiffWrite) && writeTags) {
        const uint32_t planes = t.planar == 1 ? 1 : t.samples_per_pixel;
        const uint64_t lineBits = uint64_t(uint32_t(t.width)) * uint32_t(t.bits_per_sample) *
                                  (t.planar == 1 ? t.samples_per_pixel : 1);
        const uint64_t bytesPerLine = (lineBits + 7) / 8;
        if (t.compression == 1) {
            const uint64_t expected = bytesPerLine * uint32_t(t.length) * planes;
            if (expected != t.byte_count) {
                TiffLog(0,
                        "TiffClose ERROR:totalFileBytes [0x%08lX] != pHdr->stripbytecount "
                        "[0x%08lX] File is too %s\r\n",
                        static_cast<unsigned long>(expected),
                        static_cast<unsigned long>(t.byte_count),
                        t.byte_count < expected ? "SMALL" : "BIG");
                TiffLog(0, "TiffClose pHdr->imagewidth= 0x%08lX, bytesPerLine = 0x%08lX\r\n",
                        static_cast<unsigned long>(t.width),
                        static_cast<unsigned long>(bytesPerLine));
                TiffLog(0, "TiffClose pHdr->imagelength= 0x%08lX\r\n",
                        static_cast<unsigned long>(t.length));
                ok = 0;
            }
        }
        t.rows_per_strip = static_cast<uint32_t>(t.length);
        uint32_t* offsets = nullptr;
        uint32_t* counts = nullptr;
        bool tablesOk = true;
        if (t.planar == 2 && t.samples_per_pixel > 1) {
            // One strip per sample plane, one after another. Mend: a plane's
            // size is worked out in bytes, not as a 32-bit count of bits,
            // which wrapped for planes of 512 MiB or more.
            const uint32_t n = t.samples_per_pixel;
            const uint32_t planeBytes = static_cast<uint32_t>(
                ((uint32_t(t.bits_per_sample) * uint32_t(t.width) + 7) / 8) * uint32_t(t.length));
            offsets = static_cast<uint32_t*>(Allocate(h->allocFn, n * 4));
            counts = static_cast<uint32_t*>(Allocate(h->allocFn, n * 4));
            if (offsets && counts) {
                for (uint32_t i = 0; i < n; ++i) {
                    offsets[i] = t.strip_offset + i * planeBytes;
                    counts[i] = planeBytes;
                }
                t.strip_count = t.byte_count_count = n;
            } else {
                tablesOk = false;
            }
        } else {
            t.strip_count = t.byte_count_count = 1;
        }
        uint32_t directory = 0;
        if (!tablesOk || !SaveTiffTags(h, &directory, offsets, counts) ||
            !TiffWriteHeader(h, directory) || !h->file->truncate(h->filePointer))
            ok = 0;
        Release(h->freeFn, offsets, t.samples_per_pixel * 4);
        Release(h->freeFn, counts, t.samples_per_pixel * 4);
    } else if (!(h->flags & kTiffWrite)) {
        kxsup::TiffFreeTables(&t);
    }
    if (!h->file->close()) ok = 0;
    delete h->file;
    h->file = nullptr;
    t.handle = kxsup::kKxInvalidHandle;
    return ok;
}

} // namespace pixio1
