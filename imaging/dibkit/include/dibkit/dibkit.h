#pragma once
// dibkit: the DIB library. Plain functions around a KxDIB, a handle to a
// device-independent bitmap held in a DIB section:
// - DIB headers and palettes (CreateDIBInfo, DibNumColors, PaletteSize,
//   CreateBIPalette, CreateColorPalette);
// - loading BMP files (with or without their file header, 40- or 12-byte
//   info headers) and TIFF files (uncompressed, or through the codec
//   library squeeze2, which is loaded by name on first need);
// - saving as BMP, or as TIFF uncompressed, PackBits or CCITT Group 4 (1-bit
//   DIBs; LZW only through SaveDIBasTIFF with compression 5), or as 8-bit
//   samples tinted into grey, CMYK or RGB;
// - stamping text into a DIB, rotated and repeated over the image.
//
// Results: 1 / 0 or a handle / null; failures are logged through the log
// function (InitDibkits), which by default prints to the standard output.
// The library starts no threads and keeps no lock: callers serialise their
// use of one KxDIB.
#include <cstdint>

#include "KxTiff.h"
#include "dibkit/dib_format.h"
#include "dibkit/dib_section.h"

class QPainter;

#if defined(DIBKIT_BUILDING)
#define DIBKIT_EXPORT __attribute__((visibility("default")))
#else
#define DIBKIT_EXPORT
#endif

// Memory routines of the caller and the log routine (its first argument is
// not used).
typedef void* (*DibAllocFn)(uint32_t size);
typedef void (*DibFreeFn)(void* block);
typedef void (*DibLogFn)(int32_t unused, const char* format, ...);

constexpr uint32_t DIBPrivMagic = 0x4854444D;

// What a KxDIB handle points at. One block from the library's allocation
// routine; the colour table follows the info header.
struct KxDIBPrivT {
    uint32_t Magic;           // DIBPrivMagic
    void* pBits;              // the pixel rows (owned by the bitmap)
    dib::DibSection* hBitmap; // may be null; text stamping then makes one
    int32_t Photometric;      // of a loaded TIFF, else 0
    dib::BITMAPINFO bmi;      // header, then the colour table
};
typedef KxDIBPrivT* HKXDIB;

// SaveDIB formats.
enum : uint32_t {
    DIB_SAVE_BY_NAME = 0, // TIFF for a ".tif" name, else BMP
    DIB_SAVE_BMP = 1,
    DIB_SAVE_TIFF = 2,
    DIB_SAVE_TIFF_PACKBITS = 3,
    DIB_SAVE_TIFF_G4 = 4,
    DIB_SAVE_TIFF_LZW = 5, // refused by SaveDIB/SaveDIB2 like any format past 4
};

// Colour formats of ColorFmtFromStr.
enum : int32_t {
    DIB_COLOR_MONO = 0,
    DIB_COLOR_CMYK = 1,
    DIB_COLOR_RGB = 2,
    DIB_COLOR_C = 3,
    DIB_COLOR_M = 4,
    DIB_COLOR_Y = 5,
    DIB_COLOR_K = 6,
    DIB_COLOR_R = 7,
    DIB_COLOR_G = 8,
    DIB_COLOR_B = 9,
};

// TextInDIB flags.
enum : uint32_t {
    DIB_TEXT_REPEAT_X = 0x01, // repeat the text across the image
    DIB_TEXT_REPEAT_Y = 0x02, // and down it
    DIB_TEXT_SINGLE_LINE = 0x04,
    DIB_TEXT_NO_SIZE_LIMIT = 0x08, // TextInDIB2: a new DIB may be larger than the placement
    DIB_TEXT_TOP_DOWN = 0x10,      // TextInDIB2: a new DIB is top-down
};

// Both memory routines or neither; the given ones replace the defaults (the
// C heap), a given log routine replaces printing to the standard output.
// Returns the log routine given (null when none was).
DIBKIT_EXPORT DibLogFn InitDibkits(DibAllocFn allocFn, DibFreeFn freeFn, DibLogFn logFn);

DIBKIT_EXPORT HKXDIB CreateKxDIB(const dib::BITMAPINFO* info, void* bits, dib::DibSection* bitmap);
// Deletes the bitmap and frees the handle; null is ignored.
DIBKIT_EXPORT void DisposeKxDIB(HKXDIB dib);

// A new BITMAPINFO with its colour table (bit count 0 means 8; 1 bit black
// then white, 4 bits the standard 16 colours, 8 bits a grey ramp). Null when
// memory runs out or the size is not one a DIB can have.
DIBKIT_EXPORT dib::BITMAPINFO* CreateDIBInfo(int32_t width, int32_t height, uint16_t bitCount,
                                             int32_t xPelsPerMeter, int32_t yPelsPerMeter);
DIBKIT_EXPORT void DisposeDIBInfo(dib::BITMAPINFO* info);
// `header` is a 40-byte info header or a 12-byte core header.
DIBKIT_EXPORT uint32_t DibNumColors(const void* header);
DIBKIT_EXPORT uint32_t PaletteSize(const void* header);
DIBKIT_EXPORT dib::LogPalette CreateBIPalette(const void* header);
// 216 colours: red, green and blue each at 0, 42, 85, 127, 170, 212.
DIBKIT_EXPORT dib::LogPalette CreateColorPalette();

// Non-zero when the extension is ".tif" in any letter case.
DIBKIT_EXPORT int32_t IsTIFFName(const char* path);

// The device context stands for the caller's device; the pixels always go
// into the DIB section's own memory.
DIBKIT_EXPORT HKXDIB LoadDIB(const char* fileName, QPainter* dc);
DIBKIT_EXPORT HKXDIB LoadDIBFromTIFF(kxsup::KxFileHandle file, QPainter* dc);

// Saving by name writes a new file and moves it over the old one, so a
// failed save leaves the old file as it was. `colorValue` may be null.
DIBKIT_EXPORT int32_t SaveDIB(const char* fileName, HKXDIB dib, uint32_t format);
DIBKIT_EXPORT int32_t SaveDIB2(const char* fileName, HKXDIB dib, uint32_t format,
                               const char* colorName, const uint32_t* colorValue, int32_t chunky,
                               int32_t photometric);
DIBKIT_EXPORT int32_t SaveDIBasTIFF(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression);
DIBKIT_EXPORT int32_t SaveDIBasTIFF2(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression,
                                     int32_t chunky, const char* colorName, uint32_t colorValue,
                                     int32_t photometric);
// A TIFF record describing the DIB; the strip tables, when given, must come
// from the library's allocation routine and are taken over.
DIBKIT_EXPORT kxsup::tiff* TIFFHdrFromDIB(kxsup::KxFileHandle file, HKXDIB dib, uint32_t dataOffset,
                                          uint32_t directoryOffset, uint32_t stripCount,
                                          uint32_t* stripOffsets, uint32_t* stripByteCounts);
DIBKIT_EXPORT kxsup::tiff* DisposeTiffHdr(kxsup::tiff* record);
DIBKIT_EXPORT void KxDIBTiffCleanUp();

// Stamps text in white (merged into the pixels) at `points` size, turned by
// `escapement` tenths of a degree anticlockwise, placed by `placement` (may
// be null for TextInDIB), repeated at `spacing` (in and out) as `flags` say.
// 1 or 0.
DIBKIT_EXPORT int32_t TextInDIB(QPainter* dc, HKXDIB dib, const char* text, int32_t points,
                                int32_t escapement, const dib::Rect* placement, dib::Size* spacing,
                                uint32_t flags);
DIBKIT_EXPORT int32_t TextInDIB2(QPainter* dc, HKXDIB dib, const char* text, int32_t points,
                                 int32_t escapement, const dib::Rect* placement, dib::Size* spacing,
                                 uint32_t flags);

DIBKIT_EXPORT int32_t ColorFmtFromStr(const char* name);
