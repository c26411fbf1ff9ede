#pragma once
// The image record behind every PixIO2 handle, the format handler table and
// the helpers that the format handlers share.
//
// Locks: the library lock (library.cpp) guards the registry, the default
// cache folder, the image cache folders and the reader priority; each image
// has its own lock, which guards the request queue, the flags of
// asynchronous reading, both position sets and the line cache. The library
// lock may be held while an image lock is taken, never the reverse. Binding
// the format libraries has a lock of its own (format_libs.cpp) so that a
// reader thread binding a codec never waits for a caller that holds the
// library lock while it waits for that reader.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "block_pool.h"
#include "pixio2/PixIO2.h"
#include "platform/file_io.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace pixio2 {

// One cached line: in the most-recently-used list while it holds data.
struct LineRecord {
    LineRecord* next = nullptr; // towards the tail (less recently used)
    LineRecord* prev = nullptr; // towards the head
    uint64_t index = 0;         // plane * height + line
    uint32_t plane = 0;
    uint8_t* data = nullptr; // owner variable of the movable data block
    uint64_t spillPosition = UINT64_MAX;
    uint32_t spillLength = 0;
};

// Per-format state hung off the image.
struct HandlerState {
    virtual ~HandlerState() = default;
};

struct AsyncRequest {
    uint32_t plane = 0;
    uint64_t start = 0;
    uint32_t count = 0;
    void* buffer = nullptr;
    plat::Completion* completion = nullptr;
};

// Current line, current plane and one byte position per plane.
struct PositionSet {
    uint32_t line = 0;
    uint32_t plane = 0;
    std::vector<uint64_t> position;
};

struct ImageOps {
    int32_t (*closeRead)(PixIO2Image*);
    int32_t (*closeWrite)(PixIO2Image*);
    int32_t (*openRead)(PixIO2Image*);
    int32_t (*openWrite)(PixIO2Image*);
    int32_t (*reset)(PixIO2Image*);
    bool (*isCompression)(PixIO2Image*, uint32_t compression);
    bool (*isPhotometric)(PixIO2Image*, int32_t photometric);
    int32_t (*read)(PixIO2Image*, void* buffer, uint32_t count, uint32_t* done);
    int32_t (*write)(PixIO2Image*, const void* buffer, uint32_t count, uint32_t* done);
    int32_t (*getFileHandle)(PixIO2Image*);
    int32_t (*initWrite)(PixIO2Image*);
};

extern const ImageOps kNullOps;
extern const ImageOps kRawBitmapOps;
extern const ImageOps kJpegOps;
extern const ImageOps kPageBufferOps;
extern const ImageOps kLumetraRawOps;
extern const ImageOps kRasterOps;
extern const ImageOps kTiffOps;

} // namespace pixio2

struct PixIO2Image {
    // Names: the wide name given to open and its narrow form made on demand.
    std::wstring nameW;
    std::string nameA;
    bool hasNameA = false;

    uint32_t mode = 0;
    int32_t type = 0;
    uint8_t byteOrder = 0; // 0 "II", 1 "MM"

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerSample = 0;
    uint32_t samplesPerPixel = 0;
    bool multiplane = false;
    uint32_t planes = 0;
    uint32_t compression = 1;
    int32_t photometric = -1;
    bool aligned = false;
    double xResolution = 0.0;
    double yResolution = 0.0;
    int32_t resolutionUnit = 1;
    uint32_t fillOrder = 0;

    pixio2::PositionSet reader;
    pixio2::PositionSet queue;
    uint64_t totalBytesPerPlane = 0;

    uint32_t stripCount = 0;
    uint32_t rowsPerStrip = 0;
    uint32_t cacheUnitCount = 1;
    uint64_t bytesPerStrip = 0;
    uint64_t cacheStripBytes = 0;
    bool invert = false;
    bool writingStarted = false;
    uint32_t bytesPerLine = 0;
    uint32_t unpaddedBytesPerLine = 0;

    // Line cache.
    pixio2::LineRecord** lineTable = nullptr;
    uint64_t lineTableEntries = 0;
    pixio2::LineRecord* mruHead = nullptr;
    pixio2::LineRecord* mruTail = nullptr;
    pixio2::BlockPool* recordPool = nullptr;
    pixio2::BlockPool* dataPool = nullptr;
    // Low-res mode: line data blocks come from the allocation callback one
    // by one, and freed ones wait on a stack for the next line.
    bool lowResBlocks = false;
    uint8_t** freeBlocks = nullptr;
    uint64_t freeBlockCount = 0;
    uint64_t freeBlockRoom = 0;
    uint32_t freeBlockSize = 0;
    uint64_t cacheBudget = 0;
    uint64_t linesWithData = 0;
    uint64_t cacheCapacity = 0;
    std::wstring cacheFolder; // empty: none of its own
    std::string spillPath;    // the folder the spill file lives in
    plat::File SpillFile;
    uint64_t spillFileSize = 0;
    uint8_t* spillBuffer = nullptr;
    uint32_t spillBufferSize = 0;

    PixIO2AllocFn allocFn = nullptr;
    PixIO2FreeFn freeFn = nullptr;

    // Asynchronous reading.
    std::atomic<bool> busy{false};
    std::shared_ptr<plat::ThreadHandle> readerThread;
    std::atomic<uint32_t> readerThreadId{0};
    std::recursive_mutex lock;
    std::unique_ptr<plat::Event> workEvent;
    // Shared: a cancel on another thread (cancel-all) keeps waiting on it
    // while a close of the image lets it go.
    std::shared_ptr<plat::Event> idleEvent;
    // Queued reads, oldest first; the deque grows and shrinks itself, so
    // there is no resizing step of its own.
    std::deque<pixio2::AsyncRequest> requests;
    std::atomic<bool> cancel{false};
    std::atomic<bool> stop{false};
    plat::Completion* activeRequest = nullptr; // the request the reader serves

    const pixio2::ImageOps* ops = &pixio2::kNullOps;
    pixio2::HandlerState* state = nullptr;
};

namespace pixio2 {

using ImageLock = std::lock_guard<std::recursive_mutex>;

// --- library.cpp ---------------------------------------------------------
void EnsureLibraryInitialised();
std::recursive_mutex& LibraryLock();
void* DefaultAlloc(uint32_t size);
void DefaultDealloc(void* block, uint32_t size);
// The default cache folder, set to WindowsTempFolder() on first use.
std::wstring GetDefaultCacheFolder();
// The Windows folder with "Temp" appended (see its stand-in at the
// definition).
std::wstring WindowsTempFolder();
// The value of the environment variable "Temp" (at most 261 characters),
// else WindowsTempFolder().
std::wstring TemporaryFolder();
bool IsExistingFolder(const std::wstring& folder);
// True while the low-res programs' behaviour is switched on.
bool LowResMode();
// The code for a cache folder that does not exist (20 in low-res mode).
int32_t NoCacheFolderCode();
int ReaderPriority();
// Every registered image, taken under the library lock.
std::vector<PixIO2Image*> RegisteredImages();

// --- image_core.cpp ------------------------------------------------------
bool IsType(int32_t type);
bool IsWhence(int32_t origin);
bool IsUnit(int32_t unit, int kind); // kind 1 length, 2 resolution
double ConvertSize(double value, int32_t from, int32_t to);
double ConvertResolution(double value, int32_t from, int32_t to);
// Derives the line sizes; false when they do not fit the library's limits.
// Throws std::bad_alloc, with the record unchanged, when memory runs out.
bool SetFormat(PixIO2Image* image, uint32_t bits, uint32_t samples, bool multiplane);
// True when the sample format gives lines the library can hand out.
bool FormatFits(const PixIO2Image* image, uint32_t width, uint32_t bits, uint32_t samples,
                bool multiplane);
void ResetImageRecord(PixIO2Image* image);
// Puts the fields that a format's open sets (geometry, sample format,
// colour, resolution, positions, strips, flags) back to the closed defaults;
// names, mode, type, handler and the caller's cache settings stay.
void ClearFormatFields(PixIO2Image* image);
int32_t EnsureAnsiFileName(PixIO2Image* image);
// The wide form of a narrow (UTF-8) name: 0; 2035 when the name does not
// convert exactly; 2001 when memory runs out.
int32_t WideName(const char* narrow, std::wstring* wide);
std::wstring FindExtension(const std::wstring& name);
bool IsReadImage(const PixIO2Image* image);
bool IsWriteImage(const PixIO2Image* image);
// Allocation through the image's routines (null for sizes beyond 32 bits).
void* ImageAlloc(const PixIO2Image* image, uint64_t size);
void ImageFree(const PixIO2Image* image, void* block, uint64_t size);
// Position set that calls from the current thread work on.
PositionSet& ActivePositions(PixIO2Image* image);
// Byte seek on the reader set (used by the reader thread).
int32_t SeekBytes(PixIO2Image* image, PositionSet& set, int64_t offset, int32_t origin);
int32_t SeekLines(PixIO2Image* image, PositionSet& set, int64_t line, int32_t origin);
int32_t SeekPlanes(PixIO2Image* image, PositionSet& set, int64_t plane, int32_t origin);
// PixIO2OpenW behind every open form.
int32_t OpenImage(PixIO2Image* image, const wchar_t* fileName, uint32_t mode, int32_t type);
bool AllowsBackwardSeek(const PixIO2Image* image);
// Moves the current plane's reader position and line on by `count` bytes.
void AdvanceReader(PixIO2Image* image, uint64_t count);
// Files as the handlers open them (delete-on-close with mode 0x800).
bool OpenForRead(PixIO2Image* image, plat::File& file);
bool OpenForWrite(PixIO2Image* image, plat::File& file);
std::string NarrowName(const PixIO2Image* image);

// --- raw_handlers.cpp ----------------------------------------------------
// A raw bitmap open for reading takes a new width: height and line follow.
void RawBitmapWidthChanged(PixIO2Image* image);

// Makes the handler state of an open and runs the open on it; a failed open
// leaves no state behind.
template <class State, class Open> int32_t OpenWithState(PixIO2Image* image, Open open) {
    auto* state = new (std::nothrow) State(image);
    if (!state) return PIXIO2_E_NO_MEMORY;
    image->state = state;
    int32_t result;
    try {
        result = open(image, state);
    } catch (...) {
        result = PIXIO2_E_NO_MEMORY;
    }
    if (result != PIXIO2_OK) {
        delete state;
        image->state = nullptr;
    }
    return result;
}

// --- handler_tables.cpp --------------------------------------------------
// Handler slots shared by several tables.
int32_t NoOp(PixIO2Image* image);
int32_t Unsuitable(PixIO2Image* image);    // 2069
int32_t NotForWriting(PixIO2Image* image); // 2074
int32_t NoWrite(PixIO2Image* image, const void* buffer, uint32_t count, uint32_t* done);
int32_t NoFileHandle(PixIO2Image* image);
bool PagePhotometric(PixIO2Image* image, int32_t photometric); // 0, 1, 2, 5, 7

// --- async_reader.cpp ----------------------------------------------------
bool OnReaderThread(const PixIO2Image* image);
void WaitUntilIdle(PixIO2Image* image);
void CancelAsync(PixIO2Image* image);
void StopReaderThread(PixIO2Image* image);
void SetAsyncPriority(PixIO2Image* image, int priority);
// Records bytes done on the request the reader thread serves, if any.
void ReportProgress(PixIO2Image* image, uint32_t done);

} // namespace pixio2
