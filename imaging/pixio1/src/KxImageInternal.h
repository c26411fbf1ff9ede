#pragma once
// What the parts of pixio1 share: result codes, the debug print, the memory
// helpers, the TIFF file layer, the TIFF image operations, the synthetic
// kinds, the line fetches and the read queue.
#include <cstdarg>
#include <cstdint>

#include "KxImage.h"

namespace pixio1 {

// Codes of the system's error table used here.
enum : int32_t {
    kOk = 0,
    kUnknownError = 20,
    kTransferPending = 109,
    kFailedToOpenFile = 1001,
    kNoMemory = 2001,
    kBadTiff = 2003,
    kBadArguments = 2006,
    kEndOfFile = 2007,
    kDiskWriteFailure = 2009,
    kTimedOut = 2013,
    kAborted = 2014,
    kCannotOpenLibrary = 2032,
    kCannotFindFunction = 2033,
    kPrematureEnd = 2042,
};

// TiffOpen flags.
enum : uint32_t {
    kTiffCacheOnly = 0x1,
    kTiffOverlapped = 0x2,
    kTiffWrite = 0x4,
    kTiffDenyRead = 0x20,
    kTiffDenyWrite = 0x40,
};

// TiffSeek modes.
enum class SeekMode { absolute, relative, strip };

// ---- debug output -------------------------------------------------------

// Through the function registered with KxImageRegisterDebugFn (silent
// without one). Levels: 0 errors and warnings, 1 flush, 2 read thread,
// 4 open, close and kill.
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The TIFF file layer's messages go to the common debug log.
void TiffLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Error: n (0xN) text" of the calling thread's last error.
const char* LastErrorText();
// The error table's text of a code.
const char* ErrorText(int32_t code);

// ---- memory through the caller's routines --------------------------------

void* Allocate(KxImageAllocFn allocFn, uint32_t size);
void Release(KxImageFreeFn freeFn, void* block, uint32_t size);
// A zero-filled block whose usable part starts on an `align` boundary and
// holds `size` bytes; *allocation and *allocationSize describe what to free.
uint8_t* AllocateAligned(KxImageAllocFn allocFn, uint32_t size, uint32_t align,
                         uint8_t** allocation, uint32_t* allocationSize);
inline uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}
inline uint64_t RoundDown(uint64_t value, uint64_t unit) {
    return value / unit * unit;
}

// ---- TIFF file layer -----------------------------------------------------

struct TiffOpenArgs {
    KxImageHeaderT* header;
    uint32_t flags;
    plat::Event* abortEvent;
    uint32_t cacheSize;
    void* cacheBuffer;
    KxImageAllocFn allocFn;
    KxImageFreeFn freeFn;
};

int32_t TiffOpen(const char* name, TiffOpenArgs* args);
// 1 on success, 0 on failure. An output file gets its tags and header
// unless writeTags is false (an open that failed half way). Mend: a failed
// open writes no tags, header or end: the file would otherwise claim an
// image never written, and an old file would be cut short.
int32_t TiffClose(KxImageHeaderT* header, bool writeTags = true);
int32_t TiffCacheRead(KxImageHeaderT* header, uint8_t* destination, uint32_t* length,
                      uint32_t* skip);
int32_t updateCache(KxImageHeaderT* header, KxCacheDescT* cache, uint64_t offset);
int32_t CreateCacheBuffer(KxCacheDescT* cache, uint32_t size, uint32_t sectorSize,
                          KxImageAllocFn allocFn);
int32_t StripsAreContiguous(const kxsup::tiff* tif, uint64_t* total);
int32_t TiffSeek(KxImageHeaderT* header, int64_t offset, SeekMode mode);
// Writes the tag block at the sector after the file pointer; offsets and
// counts are the strip tables when there is more than one strip.
int32_t SaveTiffTags(KxImageHeaderT* header, uint32_t* directoryOffset, const uint32_t* offsets,
                     const uint32_t* counts);
uint8_t* makeTag(uint8_t* entry, uint16_t tag, uint16_t type, uint32_t count, uint32_t value);
int32_t TiffWriteHeader(KxImageHeaderT* header, uint32_t directoryOffset);
// Values of an output TIFF that takes nothing from a template. Mend: a
// cleared record would tag the file with BitsPerSample, FillOrder,
// PlanarConfiguration and ResolutionUnit 0, a plainly wrong file that
// readers refuse.
void SetOutputDefaults(kxsup::tiff* tif);

// ---- TIFF image operations -----------------------------------------------

int32_t KxImageReadTiff(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead);
int32_t KxImageReadDecompTiff(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead);
int32_t KxImageWriteTiffUnbuffered(_KxImageT* image, const void* buffer, uint32_t length,
                                   uint32_t* bytesWritten);
int32_t KxImageSeekTiff(_KxImageT* image, int64_t offset, int32_t whence);
// The write of an output opened with KX_IMAGE_LAST_LINE_FIRST: each write
// ends where the previous one began, the first at the image's end.
int32_t KxImageWriteTiffFromEnd(_KxImageT* image, const void* buffer, uint32_t length,
                                uint32_t* bytesWritten);
// The options set by KxImageSetOptions.
uint32_t LibraryOptions();
// Frees the output-line builder's buffer.
void FreeBuildBuffer(_KxImageT* image);
int32_t FlushAndCloseOpCache(_KxImageT* image);
int32_t CreateDecodeState(Squeeze2Params* params, const kxsup::tiff* tif, KxImageAllocFn allocFn,
                          KxImageFreeFn freeFn, uint32_t magic);
int32_t KxImageLoadDecompLib();
// The codec library's entry points (null until loaded).
struct CodecEntries {
    Squeeze2InitFn init;
    Squeeze2Fn code;
    Squeeze2CloseFn close;
};
const CodecEntries& Codec();
// Starts a decoder over the strips of `tif` from `firstStrip` on.
int32_t StartDecoder(_KxImageT* image, uint32_t firstStrip);
int32_t EndDecoder(_KxImageT* image);
int32_t EndEncoder(_KxImageT* image);
int32_t KxImageInitCompress(_KxImageT* image, uint32_t compression);
// Positions a reversed image on its last line.
int32_t PositionReversed(_KxImageT* image);

// ---- synthetic kinds -----------------------------------------------------

int32_t KxImageDummyRead(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead);
int32_t KxImageDummyWrite(_KxImageT* image, const void* buffer, uint32_t length, uint32_t* written);
int32_t KxImageDummySeek(_KxImageT* image, int64_t offset, int32_t whence);
int32_t KxImageDummyGetNextLine(_KxImageT* image, uint8_t** line);

// ---- line fetches ----------------------------------------------------------

int32_t KxImageGetNextLineTiffCache(_KxImageT* image, uint8_t** line);
int32_t KxImageGetNextLineTiff(_KxImageT* image, uint8_t** line);
int32_t KxImageReverseLineData(_KxImageT* image, uint8_t* line);
void ApplyLookupTable(const _KxImageT* image, uint8_t* line);
// Frees the line cache and its events.
void FreeLineCache(_KxImageT* image);

// ---- read queue ------------------------------------------------------------

int32_t KxImageKillIO(_KxImageT* image);
// Puts the image's 20 I/O records on its free list.
void BuildIoFreeList(_KxImageT* image);

// ---- handle helpers ----------------------------------------------------------

uint32_t PlaneCount(const _KxImageT* image);
// Recomputes bits and bytes per line from the TIFF record.
void ComputeLineSize(_KxImageT* image);

} // namespace pixio1
