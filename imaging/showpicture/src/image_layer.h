#pragma once
// The typed-handler image layer of the drawing library. Every image kind is
// a handler: a row of eleven operations installed into the image handle when
// the image is opened. Kinds: 1 TIFF, 2 timing dummy, 3 blank image (these
// three through the legacy TIFF library pixio1, read one line at a time
// without its read thread), 5 PageBuffer (through the page-buffer library,
// loaded by name at open and freed at close) and 6 the raw proof format.
//
// The layer is internal to the library: CKxImage opens files for reading
// and fetches lines. A handle is used by one thread at a time.
#include <cstdint>

#include "KxImage.h"
#include "kxlist.h"
#include "pagebufio/pagebufio.h"
#include "platform/module.h"
#include "showpicture/CKxImage.h"

namespace showpic {

// Codes of the system's error table used here.
enum : int32_t {
    kOk = 0,
    kUnknownError = 20,
    kNoMemory = 2001,
    kBadArguments = 2006,
    kEndOfFile = 2007,
    kPrematureEnd = 2042,
};

// Image types.
enum : uint32_t {
    kTypeNone = 0,
    kTypeTiff = 1,
    kTypeDummy = 2,
    kTypeBlank = 3,
    kTypePageBuffer = 5,
    kTypeRaw = 6
};

// Seek whence values: 1 absolute, 2 relative, 3 from the end, 4 plane.
enum : int32_t { kSeekSet = 1, kSeekRelative = 2, kSeekFromEnd = 3, kSeekPlane = 4 };

struct _KxImageT;

// The operation row of a kind.
struct KindOps {
    int32_t (*Open)(_KxImageT* image, const char* name);
    int32_t (*OpenEx)(_KxImageT* image, const char* name, uint32_t compression, _KxImageT* templ);
    int32_t (*Close)(_KxImageT* image);
    int32_t (*Read)(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead);
    int32_t (*Write)(_KxImageT* image, const void* buffer, uint32_t length, uint32_t* bytesWritten);
    int32_t (*Seek)(_KxImageT* image, int64_t offset, int32_t whence);
    int32_t (*GetNextLine)(_KxImageT* image, uint8_t** line);
    int32_t (*Reset)(_KxImageT* image);
    int32_t (*SetWidth)(_KxImageT* image, uint32_t width);
    int32_t (*SetDepth)(_KxImageT* image, uint32_t depth);
    int32_t (*GetRes)(_KxImageT* image, int32_t* xNumerator, int32_t* xDenominator,
                      int32_t* yNumerator, int32_t* yDenominator, int32_t* unit);
};

// TIFF, dummy and blank images: a pixio1 handle, read a line at a time.
struct TiffKindState {
    KxImageT pixio;
    uint8_t* lineData; // one line
    uint8_t* reverseLine;
    uint8_t* lut; // 256 entries while inversion is in force
    int32_t photometric;
};

// The page-buffer library's functions.
struct PageBufferLib {
    PD_initialise_fn initialise;
    PD_file_open_fn open;
    PD_file_seek_fn seek;
    PD_file_read_fn read;
    PD_file_close_fn close;
    PD_shutdown_fn shutdown;
};

struct PageBufferKindState {
    plat::Module* library;
    PageBufferLib pd;
    PageHeader* pageHeader;
    BandLayout* bandLayout;
    int32_t file;
    uint8_t* band;
    uint64_t position; // bytes of one plane
    uint32_t plane;
    uint32_t planeBandBytes;
    int64_t bandInBuffer; // -1: none
};

struct RawKindState {
    plat::File* file;
    uint64_t fileSize;
    uint32_t linesPerChunk;
    uint32_t chunkSize;
    uint8_t* chunk;
    uint64_t position;
    uint32_t plane;
    int64_t chunkInBuffer; // -1: none
    int32_t xNumerator, xDenominator, yNumerator, yDenominator;
};

struct _KxImageT {
    kxsup::Kx_LISTHDR header;
    uint32_t bytesPerLine; // as callers see them
    uint32_t bitsPerLine;
    char* name;
    KindOps ops;
    KxImageAllocFnT allocFn;
    KxImageFreeFnT freeFn;
    uint32_t mode;
    uint32_t lineRepeat;
    int32_t deleteOnClose;
    TiffKindState tiff;
    PageBufferKindState pgb;
    RawKindState raw;
    uint32_t type;
    // Geometry.
    uint32_t bitsPerSample;
    uint32_t samplesPerPixel;
    uint32_t bitsPerPixel;
    uint32_t bitsPerPixelPlane;
    uint32_t planes;
    uint32_t width;
    uint32_t length;
    uint32_t geometryBitsPerLine;
    uint32_t geometryBytesPerLine;
    uint32_t fillOrder;
    uint32_t compression;
    int32_t photometric;
};

// Layer functions. A null or unopened handle gives 20 (0 for the getters).
_KxImageT* Create(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn);
int32_t Open(_KxImageT* image, const char* name, uint32_t mode, uint32_t type);
int32_t OpenEx(_KxImageT* image, const char* name, uint32_t mode, uint32_t type,
               uint32_t compression, _KxImageT* templ);
int32_t Close(_KxImageT* image);
int32_t CloseHandle(_KxImageT* image);
int32_t Read(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead);
int32_t Write(_KxImageT* image, const void* buffer, uint32_t length, uint32_t* bytesWritten);
int32_t Seek(_KxImageT* image, int64_t offset, int32_t whence);
int32_t GetNextLine(_KxImageT* image, uint8_t** line);
int32_t Reset(_KxImageT* image);
int32_t SetWidth(_KxImageT* image, uint32_t width);
int32_t SetDepth(_KxImageT* image, uint32_t depth);

uint32_t GetWidth(const _KxImageT* image);
uint32_t GetLength(const _KxImageT* image);
uint32_t GetBytesPerLine(const _KxImageT* image);
uint32_t GetBitsPerLine(const _KxImageT* image);
uint32_t GetBitsPerPixel(const _KxImageT* image);
uint32_t GetBitsPerPixelPlane(const _KxImageT* image);
uint32_t GetSamplesPerPixel(const _KxImageT* image);
uint32_t GetPlaneCount(const _KxImageT* image);
int32_t GetPhotometric(const _KxImageT* image);
uint32_t GetCompression(const _KxImageT* image);
uint32_t GetMode(const _KxImageT* image);
const char* GetName(const _KxImageT* image);
int GetFileHandle(const _KxImageT* image);
uint64_t GetTotalBytes(const _KxImageT* image);
int32_t GetRes(_KxImageT* image, int32_t* xNumerator, int32_t* xDenominator, int32_t* yNumerator,
               int32_t* yDenominator, int32_t* unit);
// Dots per inch; 0 and the outputs unchanged for unknown units.
int32_t GetResolutionDPI(_KxImageT* image, double* x, double* y);
// Pixels per metre for the DIB header.
int32_t GetResPPMetre(_KxImageT* image, int32_t* x, int32_t* y);

void SetDebugFn(KxDebugFnT debugFn);

// While one lives, the messages pixio1 gives on this thread that start with
// `from` are passed on starting with `to` instead: the TIFF, dummy and blank
// kinds report what pixio1 does for them under their own names. Scopes nest;
// the innermost one that matches renames.
class PixioMessageNames {
public:
    PixioMessageNames(const char* from, const char* to);
    ~PixioMessageNames();
    PixioMessageNames(const PixioMessageNames&) = delete;
    PixioMessageNames& operator=(const PixioMessageNames&) = delete;

    const char* const from;
    const char* const to;
    PixioMessageNames* const outer;
};
// Through the registered function; silent without one.
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Geometry from bits per sample, samples and the planar flag; bits and
// bytes per line from the width.
void SetGeometry(_KxImageT* image, uint32_t bitsPerSample, uint32_t samples, bool planar);

// The seek of the kinds that count their position in bytes of one plane:
// whence 1 sets it, 2 moves it, 3 sets it to `total` minus the offset, 4
// selects the plane (below `planes`).
int32_t SeekBytes(uint64_t& position, uint32_t& plane, uint32_t planes, int64_t total,
                  int64_t offset, int32_t whence);

void* Allocate(const _KxImageT* image, uint64_t size);
void Release(const _KxImageT* image, void* block, uint64_t size);

// The rows of the kinds.
extern const KindOps kTiffOps;
extern const KindOps kDummyOps;
extern const KindOps kBlankOps;
extern const KindOps kPageBufferOps;
extern const KindOps kRawOps;

} // namespace showpic
