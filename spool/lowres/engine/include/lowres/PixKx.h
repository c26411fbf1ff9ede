#pragma once
// The old KxImage interface as the low-res programs use it: a thin layer
// over the image file library PixIO2. Each handle wraps one PixIO2 image and
// a line buffer; every call checks the handle and forwards. The names are
// those of the legacy image library (pixio1), which is a different library;
// this layer lives in its own namespace so that a program can link both.
//
// Results are codes of the system's error table: 2006 for a null handle or a
// bad argument, otherwise the PixIO2 result.
#include <cstdint>

#include "pixio2/PixIO2.h"

namespace PixKxNS {

struct KxImageRec {
    PixIO2Image* image;
    uint8_t* line;
};
using KxImageT = KxImageRec*;

// The value of a handle slot that holds no image.
inline KxImageT const kClosedImage = reinterpret_cast<KxImageT>(static_cast<intptr_t>(-1));

enum : int32_t { kKxBadArgument = 2006, kKxNoMemory = 2001, kKxNotReadable = 20 };

using KxImageDebugFn = void (*)(int level, const char* format, ...);

// previewjob hands the registration on to the image library; the daemon
// leaves it undone (the default).
void KxImageHandOnDebugFn(bool on);
// Registers the library's debug print function (when handed on).
KxImageDebugFn KxImageRegisterDebugFn(KxImageDebugFn fn);
KxImageT KxImageCreate(PixIO2AllocFn allocFn, PixIO2FreeFn freeFn);
int32_t KxImageCloseHandle(KxImageT image);
int32_t KxImageOpen(KxImageT image, const char* path, uint32_t mode, int32_t type,
                    int32_t deleteOnClose);
int32_t KxImageReadEx(KxImageT image, void* buffer, uint32_t count, uint32_t ignored,
                      plat::Completion* overlapped);
int32_t KxImageGetOverlappedResult(KxImageT image, plat::Completion* overlapped, uint32_t* bytes,
                                   int32_t wait);
int32_t KxImageGetResolutionDPI(KxImageT image, double* x, double* y);
int32_t KxImageGetResPPMetre(KxImageT image, int32_t* x, int32_t* y);
int32_t KxImageGetRes(KxImageT image, int32_t* xNumerator, int32_t* xDenominator,
                      int32_t* yNumerator, int32_t* yDenominator, int32_t* unit);
const char* KxImageGetName(KxImageT image);
const char* KxImageShowType(KxImageT image);
const char* KxImageShowCompression(KxImageT image);
uint32_t KxImagePixelsToBits(KxImageT image, uint32_t pixels);
uint32_t KxImageGetPlaneCount(KxImageT image);
int32_t KxImageKillImageIO(KxImageT image);
int32_t KxImageKillAllImageIO();
int32_t KxImageSetThreadPriorities(int32_t priority);
int32_t KxImageResetImage(KxImageT image);
uint32_t KxImageGetMode(KxImageT image);
int32_t KxImageSeek(KxImageT image, int32_t position, int32_t mode);
int32_t KxImageRead(KxImageT image, void* buffer, uint32_t count, uint32_t* bytesRead);
int32_t KxImageWrite(KxImageT image, const void* buffer, uint32_t count, uint32_t* bytesWritten);
int32_t KxImageGetImageType(KxImageT image);
const PixIO2TagList* KxImageGetHeader(KxImageT image);
uint32_t KxImageGetWidth(KxImageT image);
uint32_t KxImageGetDepth(KxImageT image);
uint32_t KxImageGetBytesPerLine(KxImageT image);
uint32_t KxImageGetBitsPerPixel(KxImageT image);
uint32_t KxImageGetSamplesPerPixel(KxImageT image);
uint32_t KxImageGetCompression(KxImageT image);
int32_t KxImageGetPhotoMetric(KxImageT image);
uint32_t KxImageGetFillOrder(KxImageT image);
uint64_t KxImageGetTotalBytes(KxImageT image);
uint32_t KxImageGetBitsPerLine(KxImageT image);
int32_t KxImageGetFileHandle(KxImageT image);
// A null *line uses the handle's own line buffer and stores it in *line.
int32_t KxImageGetNextLine(KxImageT image, uint8_t** line);
int32_t KxImageSetWidthPixels(KxImageT image, uint32_t value);
int32_t KxImageSetHeightPixels(KxImageT image, uint32_t value);
int32_t KxImageSetBitsPerSample(KxImageT image, uint32_t value);
int32_t KxImageSetSamplesPerPixel(KxImageT image, uint32_t value);
int32_t KxImageSetMultiplane(KxImageT image, int32_t value);
int32_t KxImageSetJPEGQuality(KxImageT image, int32_t value);
int32_t KxImageSetPhotoMetric(KxImageT image, int32_t value);
int32_t KxImageSetResolutionDPI(KxImageT image, double x, double y);

// A fraction for a resolution: 2540.0 gives 2540/1, 0.5 gives 1/2.
void DoubleToRational(double value, int32_t* numerator, int32_t* denominator);

} // namespace PixKxNS
