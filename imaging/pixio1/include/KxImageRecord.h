#pragma once
// The records behind a pixio1 image handle: the handle itself, the image
// header with its TIFF record and read caches, the I/O records of queued
// reads and the output double buffer. Callers normally hold only the handle
// pointer; programs that read handle fields directly (offsets, merge mode,
// the header's TIFF fields) include this header.
//
// The handle is made by KxImageCreate through the caller's allocation
// routine and is an in-process record: field order as the library has it,
// native pointer widths.
#include <atomic>
#include <cstdint>

#include "KxTiff.h"
#include "kxlist.h"
#include "platform/file_io.h"
#include "squeeze2/squeeze2.h"

struct _KxImageT;

// Memory routines of the caller (the same form as the codec library's).
typedef void* (*KxImageAllocFn)(uint32_t size);
typedef void (*KxImageFreeFn)(void* block, uint32_t size);

// Operations of an image kind.
typedef int32_t (*KxImageReadOp)(_KxImageT* image, void* buffer, uint32_t length,
                                 uint32_t* bytesRead);
typedef int32_t (*KxImageWriteOp)(_KxImageT* image, const void* buffer, uint32_t length,
                                  uint32_t* bytesWritten);
typedef int32_t (*KxImageSeekOp)(_KxImageT* image, int64_t offset, int32_t whence);
typedef int32_t (*KxImageNextLineOp)(_KxImageT* image, uint8_t** line);

// One read cache of the TIFF file layer.
struct KxCacheDescT {
    plat::Completion overlapped; // offset of the fill and its completion
    uint8_t* allocation;         // as allocated (size allocationSize)
    uint32_t allocationSize;
    uint8_t* buffer; // sector-aligned start inside the allocation
    uint32_t size;   // usable bytes, whole sectors
    uint64_t start;  // the file block held: [start, end)
    uint64_t end;
    int32_t readAhead;        // fills are started and collected later
    int32_t pending;          // a fill is in flight
    plat::Waitable* waits[2]; // the cache event and the abort event
    uint32_t waitCount;
    uint32_t hits;
};

// The TIFF file layer's state of one image ("pHdr" in messages).
struct KxImageHeaderT {
    int32_t singleBuffer;
    uint32_t cacheSize;
    KxCacheDescT cacheA;
    KxCacheDescT cacheB;
    plat::Event* cacheEvent;
    KxCacheDescT* filling;  // the cache whose fill is in flight, if any
    KxCacheDescT* nextFill; // the cache queued to be filled next
    uint64_t fillOffset;    // where the next fill reads
    int32_t backwards;      // always 0: fills run forward
    uint32_t flags;         // TiffOpen flags
    kxsup::tiff tif;
    uint32_t sectorSize;
    // Strip reading state.
    uint32_t stripsToRead;
    uint32_t nextStrip;
    uint64_t bytesLeft;          // in the current strip
    uint64_t position;           // file position of the next byte
    const uint32_t* stripCounts; // the table of byte counts being read
    const uint32_t* stripOffsets;
    uint32_t synthOffset; // the one strip of back-to-back strips
    uint32_t synthCount;
    uint64_t stripStart; // extent of the current strip
    uint64_t stripEnd;
    uint64_t filePointer; // where an output file's next write goes
    uint64_t fileSize;    // of an input file
    plat::File* file;     // owned; tif.handle is its descriptor
    KxImageAllocFn allocFn;
    KxImageFreeFn freeFn;
};

// An asynchronous read waiting for the read thread.
struct KxImageIoT {
    kxsup::Kx_LISTHDR header;
    uint32_t type; // 0 read, 2 quit
    _KxImageT* image;
    void* buffer;
    uint32_t length;
    plat::Completion* overlapped;
};

constexpr int kKxImageIoRecords = 20;

// One half of the output double buffer.
struct KxOutputHalfT {
    uint8_t* base;
    uint8_t* cursor;
    uint32_t left;
    int32_t pending;
    plat::Completion overlapped;
};

struct _KxImageT {
    kxsup::Kx_LISTHDR header; // handles can be chained into a list
    int32_t zOrder;
    int32_t xOffset;
    int32_t yOffset;
    uint32_t bytesPerLine;
    uint32_t bitsPerLine;
    KxImageReadOp read;
    KxImageWriteOp write;
    KxImageSeekOp seek;
    KxImageNextLineOp getNextLine;
    KxImageAllocFn allocFn;
    KxImageFreeFn freeFn;
    uint32_t mode;
    uint32_t type;
    KxImageHeaderT imageHeader;
    int32_t deleteOnClose;
    // Decoding, and the position of the synthetic kinds.
    Squeeze2Params decodeParams;
    Squeeze2State* decoder;
    uint64_t dummyPosition;
    uint64_t dummyTotal;
    uint8_t* dummyLine;
    uint32_t dummyLineSize;
    uint64_t decodedTotal;
    // Encoding.
    Squeeze2Params encodeParams;
    Squeeze2State* encoder;
    // Compressed input.
    uint8_t* rawAlloc;
    uint32_t rawSize;
    uint32_t rawLeft;
    const uint8_t* rawCursor;
    int32_t uncompressed;
    // Line cache.
    uint8_t* lineData;
    uint32_t lineDataSize;
    uint32_t linesDelivered;
    uint32_t linesPerHalf;
    uint32_t halfSize;
    plat::Completion lineOverlapped[2];
    plat::Event* lineEvent[2];
    uint32_t lineBytes[2];
    uint32_t currentHalf;
    uint64_t runningOffset;
    // Output double buffer.
    plat::Event* writeEvent;
    uint64_t writePosition;
    uint32_t writeHalf;
    uint8_t* outputBuffer;
    uint32_t outputBufferSize;
    uint32_t outputHalfSize;
    KxOutputHalfT outputHalves[2];
    // Reversed reading.
    uint8_t* reverseLine;
    int32_t reverseDone;
    std::atomic<int32_t> closing;
    KxImageIoT io[kKxImageIoRecords];
    kxsup::Kx_LISTHDR* freeIo;
    uint8_t* pLUT;
    int32_t mergeMode;
    // The output-line builder's write buffer (KxImageBuildOutputLine): its
    // block, the bytes this fill takes, the bytes of whole lines in it, the
    // bytes of the line being assembled, the image's bytes not yet
    // collected, and whether the caller has yet to write a full buffer.
    uint8_t* buildBuffer;
    uint32_t buildBufferSize;
    uint32_t buildFill;
    uint32_t buildUsed;
    uint32_t buildLineHave;
    uint64_t buildLeft;
    int32_t buildFull;
    // Output written from its last line (mode 0x04 under the library option
    // that allows it, fixed at open): whether it is, and where the next write
    // ends, once the first write has put it at the image's end.
    int32_t fromEnd;
    int32_t fromEndStarted;
    uint64_t fromEndPosition;
};
