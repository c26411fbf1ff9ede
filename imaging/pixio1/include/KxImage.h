#pragma once
// pixio1: the legacy TIFF image library. A flat interface of plain functions
// over image handles: TIFF files read and written line by line (uncompressed
// or through the codec library squeeze2), and two synthetic kinds, a timing
// dummy and a blank image, that behave like files without touching a disk.
//
// Calling order: KxImageCreate; KxImageOpen or KxImageOpenEx; for output
// images KxImageSetWidth and KxImageSetDepth; reads or writes;
// KxImageCloseHandle. KxImageKillAllImageIO ends the library's read thread
// before the library is unloaded.
//
// Results are codes of the system's error table: 0 success, 2007 at the end
// of an image, 20 as the generic failure (see KxImageRecord.h for the
// records, README.md for the modes).
#include <cstdint>

#include "KxImageRecord.h"

#if defined(PIXIO1_BUILDING)
#define PIXIO1_EXPORT __attribute__((visibility("default")))
#else
#define PIXIO1_EXPORT
#endif

typedef _KxImageT* KxImageT;

// Image kinds.
enum : uint32_t {
    KX_IMAGE_TIFF = 1,
    KX_IMAGE_DUMMY_TIMING = 2,
    KX_IMAGE_BLANK = 3,
    KX_IMAGE_ANY_FILE = 4, // KxFindFirstImage: every kind but 2 and 3
};

// Open mode bits.
enum : uint32_t {
    KX_IMAGE_READ = 0x01,
    KX_IMAGE_WRITE = 0x02,
    KX_IMAGE_LAST_LINE_FIRST = 0x04, // output: written from the last line (uncompressed only;
                                     // only with KX_IMAGE_OPTION_LAST_LINE_FIRST)
    KX_IMAGE_REVERSED = 0x10,        // last line first, each line mirrored
    KX_IMAGE_DENY_READ = 0x20,
    KX_IMAGE_DENY_WRITE = 0x40,
    KX_IMAGE_PHOTOMETRIC0 = 0x80, // output: photometric 0; input: invert a photometric-1 file
    KX_IMAGE_PHOTOMETRIC1 = 0x100,
};

// Options of the whole library (KxImageSetOptions).
enum : uint32_t {
    // KxImageOpenEx of a timing dummy takes nothing from its template: it is
    // the plain open.
    KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN = 0x01,
    // Open mode KX_IMAGE_LAST_LINE_FIRST takes effect; without this option
    // the bit is kept in the mode (KxImageGetMode) and has no effect.
    KX_IMAGE_OPTION_LAST_LINE_FIRST = 0x02,
};

// KxImageSeek whence values of the TIFF kind (4 selects a plane; the
// synthetic kinds take 1 absolute, 2 relative, 3 from the end).
enum : int32_t { KX_SEEK_SET = 1, KX_SEEK_RELATIVE = 2, KX_SEEK_FROM_END = 3, KX_SEEK_PLANE = 4 };

// The debug print (level, printf format, arguments) and a second routine
// that the library stores and never calls.
typedef void (*KxImageDebugFn)(int level, const char* format, ...);
typedef int (*KxImageDebugLevelFn)();

extern "C" {

PIXIO1_EXPORT KxImageT KxImageCreate(KxImageAllocFn allocFn, KxImageFreeFn freeFn);
PIXIO1_EXPORT int32_t KxImageOpen(KxImageT image, const char* name, uint32_t mode, uint32_t type,
                                  int32_t deleteOnClose);
PIXIO1_EXPORT int32_t KxImageOpenEx(KxImageT image, const char* name, uint32_t mode, uint32_t type,
                                    int32_t deleteOnClose, uint32_t compression, KxImageT templ);
PIXIO1_EXPORT int32_t KxImageCloseHandle(KxImageT image);
PIXIO1_EXPORT int32_t KxImageResetImage(KxImageT image);
PIXIO1_EXPORT int32_t KxImageRead(KxImageT image, void* buffer, uint32_t length,
                                  uint32_t* bytesRead);
PIXIO1_EXPORT int32_t KxImageWrite(KxImageT image, const void* buffer, uint32_t length,
                                   uint32_t* bytesWritten);
PIXIO1_EXPORT int32_t KxImageSeek(KxImageT image, int64_t offset, int32_t whence);
PIXIO1_EXPORT int32_t KxImageGetNextLine(KxImageT image, uint8_t** line);

// Asynchronous reads: the record's status is 109 while queued, then the
// read's result (2014 when cancelled); its event is set on completion.
PIXIO1_EXPORT int32_t KxImageReadEx(KxImageT image, void* buffer, uint32_t length, uint32_t unused,
                                    plat::Completion* overlapped);
PIXIO1_EXPORT int32_t KxImageGetOverlappedResult(KxImageT image, plat::Completion* overlapped,
                                                 uint32_t* bytes, int32_t wait);
PIXIO1_EXPORT int32_t KxImageKillImageIO(KxImageT image);
PIXIO1_EXPORT int32_t KxImageKillAllImageIO();
PIXIO1_EXPORT int32_t KxImageSetThreadPriorities(int32_t priority);

// Sets the library's options (KX_IMAGE_OPTION_*) for every image opened
// afterwards; returns the previous ones.
PIXIO1_EXPORT uint32_t KxImageSetOptions(uint32_t options);
// The smallest write buffer of KxImageBuildOutputLine in bytes (0, the
// default: one line); returns the previous value.
PIXIO1_EXPORT uint32_t KxImageSetOutputLineMinimum(uint32_t bytes);

// The output-line builder of an image open for writing with its width and
// depth set. It takes the image's data in pieces of any size, in the order
// they are produced, and collects whole lines in a write buffer of the
// smaller of the whole image and the fewest lines holding the minimum
// above; the first buffer takes the image's remainder (whole image size
// modulo buffer size, a full buffer when that is 0), later ones are full.
// Lines go into the buffer from its start upward, or for an image opened
// with KX_IMAGE_LAST_LINE_FIRST (whose data come last line first) from its
// end downward, so that the buffer always holds its lines in file order.
// `bytesUsed` gets the bytes taken. Returns 2007 when the buffer is full:
// the caller writes what KxImageGetOutputLines gives (KxImageWrite) and
// calls again with the rest; 0 when all was taken and the buffer is not
// full; 2001 when the buffer cannot be allocated; 2006 for a null handle,
// an image that is not open or has no size, or bytes without data. Once
// the whole image was collected it takes nothing more (2007, no bytes to
// write).
PIXIO1_EXPORT int32_t KxImageBuildOutputLine(KxImageT image, const void* data, uint32_t bytes,
                                             uint32_t* bytesUsed);
// The whole lines collected in the builder's buffer (a full buffer after
// 2007); no bytes when there is none.
PIXIO1_EXPORT int32_t KxImageGetOutputLines(KxImageT image, const uint8_t** data, uint32_t* bytes);

PIXIO1_EXPORT KxImageDebugFn KxImageRegisterDebugFn(KxImageDebugFn debugFn,
                                                    KxImageDebugLevelFn levelFn);

PIXIO1_EXPORT KxImageHeaderT* KxImageGetHeader(KxImageT image);
PIXIO1_EXPORT const char* KxImageGetName(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetImageType(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetMode(KxImageT image);
PIXIO1_EXPORT const char* KxImageShowType(KxImageT image);
PIXIO1_EXPORT const char* KxImageShowCompression(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetWidth(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetDepth(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetBytesPerLine(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetBitsPerLine(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetBitsPerPixel(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetSamplesPerPixel(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetCompression(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetPhotoMetric(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetFillOrder(KxImageT image);
PIXIO1_EXPORT uint32_t KxImageGetPlaneCount(KxImageT image);
PIXIO1_EXPORT uint32_t KxImagePixelsToBits(KxImageT image, uint32_t pixels);
PIXIO1_EXPORT uint64_t KxImageGetTotalBytes(KxImageT image);
PIXIO1_EXPORT int KxImageGetFileHandle(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetMinColour(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetMaxColour(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetRes(KxImageT image, int32_t* xNumerator, int32_t* xDenominator,
                                    int32_t* yNumerator, int32_t* yDenominator, int32_t* unit);
PIXIO1_EXPORT int32_t KxImageGetResPPMetre(KxImageT image, int32_t* x, int32_t* y);
PIXIO1_EXPORT int32_t KxImageGetResolutionDPI(KxImageT image, double* x, double* y);
PIXIO1_EXPORT int32_t KxImageSetOffset(KxImageT image, int32_t x, int32_t y);
PIXIO1_EXPORT int32_t KxImageGetOffset(KxImageT image, int32_t* x, int32_t* y);
PIXIO1_EXPORT int32_t KxImageGetDataArea(KxImageT image, int32_t* left, int32_t* top,
                                         int32_t* right, int32_t* bottom);
PIXIO1_EXPORT int32_t KxImageSetWidth(KxImageT image, uint32_t width);
PIXIO1_EXPORT int32_t KxImageSetDepth(KxImageT image, uint32_t depth);
PIXIO1_EXPORT KxImageT KxImageSetDeleteOnClose(KxImageT image, int32_t flag);
PIXIO1_EXPORT int32_t KxImageGetZOrder(KxImageT image);
PIXIO1_EXPORT int32_t KxImageGetMergeMode(KxImageT image);
PIXIO1_EXPORT KxImageT KxFindFirstImage(KxImageT image, uint32_t type);
PIXIO1_EXPORT KxImageT KxFindNextImage(KxImageT image, uint32_t type);

} // extern "C"
