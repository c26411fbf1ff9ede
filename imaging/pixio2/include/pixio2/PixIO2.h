#pragma once
// PixIO2: the image file library.
//
// One plain function interface over six image formats (TIFF, JPEG, Harlequin
// PageBuffer, Lumetra raw, raw bitmap and Compose Raster). A caller creates an
// image object with PixIO2Create, opens a file on it for reading or writing,
// reads or writes lines or bytes, and closes it; the object can be opened
// again and is released by PixIO2Destroy.
//
// Reading hands out packed lines, top to bottom, plane after plane; 1-bit
// lines are most significant bit first. Decoded lines are kept in a line cache
// with a memory budget, optionally spilling to a temporary file (open modes
// 0x200 and 0x400). Reads may be queued to a reader thread per image
// (PixIO2ReadEx), reporting through the caller's completion record.
//
// Functions returning PixIO2Error give 0 for success or one of the codes
// below, whose texts are the system's error-text table.
//
// Functions ending in A take or return UTF-8 text, those ending in W wide
// text; the forms without a suffix are the narrow forms under a second name.
// Strings and records returned by getters stay valid until the image is
// closed.
#include <cstdarg>
#include <cstdint>
#include <cwchar>

#include "platform/file_io.h"

#if defined(PIXIO2_BUILDING_LIBRARY)
#define PIXIO2_EXPORT __attribute__((visibility("default")))
#else
#define PIXIO2_EXPORT
#endif

extern "C" {

typedef int32_t PixIO2Error;

// Error codes of the library.
enum : int32_t {
    PIXIO2_OK = 0,
    PIXIO2_E_UNKNOWN = 20,                   // "Unknown error"
    PIXIO2_E_OPEN_FAILED = 1001,             // "Failed to Open File"
    PIXIO2_E_NO_MEMORY = 2001,               // "Memory allocation failed"
    PIXIO2_E_BAD_ARGUMENT = 2006,            // "Bad Command Line arguments"
    PIXIO2_E_END_OF_FILE = 2007,             // "End of file error"
    PIXIO2_E_DISK_WRITE = 2009,              // "Disk write failure"
    PIXIO2_E_FILE_FORMAT = 2015,             // "File format error"
    PIXIO2_E_LIBRARY_OPEN = 2032,            // "Unable to Open Library\t"
    PIXIO2_E_LIBRARY_FUNCTION = 2034,        // "Unable to Locate Library Process"
    PIXIO2_E_NAME_NOT_ASCII = 2035,          // "Error Name is not ASCII"
    PIXIO2_E_PREMATURE_END = 2042,           // "Error Premature File End"
    PIXIO2_E_WRITE_FAILED = 2055,            // "Failed to write to file"
    PIXIO2_E_READ_FAILED = 2056,             // "Failed to read from file"
    PIXIO2_E_UNSUITABLE_TYPE = 2069,         // "Unsuitable image type"
    PIXIO2_E_NO_OVERLAPPED_RESULT = 2070,    // "No overlapped result"
    PIXIO2_E_NOT_OPEN = 2071,                // "Not open"
    PIXIO2_E_NOT_OPEN_FOR_READ = 2072,       // "Not open for reading"
    PIXIO2_E_SEEK_FAILED = 2073,             // "File seek failed"
    PIXIO2_E_NOT_OPEN_FOR_WRITE = 2074,      // "Not open for writing"
    PIXIO2_E_ALREADY_WRITING = 2075,         // "Already writing"
    PIXIO2_E_NO_CACHE_FOLDER = 2076,         // "No cache folder"
    PIXIO2_E_UNKNOWN_TYPE = 2077,            // "Unknown image type"
    PIXIO2_E_NO_CACHE_FILE = 2078,           // "No cache file"
    PIXIO2_E_INSUFFICIENT_DATA = 2079,       // "Insufficient data"
    PIXIO2_E_INDEX_OUT_OF_BOUNDS = 2080,     // "Index out of bounds"
    PIXIO2_E_BUFFER_OVERFLOW = 2113,         // "Buffer has overflowed"
    PIXIO2_E_UNSUPPORTED_RES_UNITS = 2201,   // "Image File - unsupported res units"
    PIXIO2_E_UNSUPPORTED_COMPRESSION = 8998, // "Unsupported Compression Type"
    PIXIO2_E_COMPRESSED_READ = 9008,         // "Error: reading Compressed file"
};

// Status of a queued read in the completion record while it waits or runs,
// and once it was cancelled.
enum : uint32_t {
    PIXIO2_STATUS_PENDING = 109,
    PIXIO2_STATUS_CANCELLED = 111,
};

// Image types (the open argument and PixIO2GetType).
enum : int32_t {
    PIXIO2_TYPE_UNKNOWN = 0,
    PIXIO2_TYPE_TIFF = 1,
    PIXIO2_TYPE_PAGEBUFFER = 5,
    PIXIO2_TYPE_LUMETRA_RAW = 6,
    PIXIO2_TYPE_RAW_BITMAP = 7,
    PIXIO2_TYPE_JPEG = 8,
    PIXIO2_TYPE_RASTER = 9,
};

// Open mode bits: exactly one of read and write, plus options.
enum : uint32_t {
    PIXIO2_MODE_READ = 0x1,
    PIXIO2_MODE_WRITE = 0x2,
    PIXIO2_MODE_CACHE_BUDGET = 0x200, // size the line cache from the memory budget
    PIXIO2_MODE_SPILL_FILE = 0x400,   // evicted lines go to a spill file
    PIXIO2_MODE_DELETE_ON_CLOSE = 0x800,
};

// Seek origins.
enum : int32_t {
    PIXIO2_SEEK_SET = 1,
    PIXIO2_SEEK_CUR = 2,
    PIXIO2_SEEK_END = 3,
};

// Units: 0 pixels, 1 no absolute unit, 2 inch, 3 centimetre.
enum : int32_t {
    PIXIO2_UNIT_PIXELS = 0,
    PIXIO2_UNIT_NONE = 1,
    PIXIO2_UNIT_INCH = 2,
    PIXIO2_UNIT_CM = 3,
};

struct PixIO2Image;

// Memory routines of an image: the release routine gets the size that was
// asked for the block.
typedef void* (*PixIO2AllocFn)(uint32_t size);
typedef void (*PixIO2FreeFn)(void* block, uint32_t size);

// Debug callbacks kept for callers; the library itself never calls them.
typedef void (*PixIO2DebugPrintFn)(int level, const char* format, va_list arguments);
typedef int (*PixIO2DebugLevelFn)(void);

// One tag of a TIFF image's sorted tag list; the value is in the machine's
// byte order and holds count items of the type's size.
struct PixIO2TagEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    void* value;
};

// The tag list as PixIO2GetTIFFHeader returns it.
struct PixIO2TagList {
    int32_t count;
    PixIO2TagEntry* entries;
};

// The TIFF descriptor block (PixIO2GetTIFFStruct).
struct PixIO2TiffDescriptor {
    wchar_t fileName[261];
    int32_t fileHandle;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerSample;
    uint32_t compression;
    int32_t photometric;
    uint16_t threshholding;
    uint32_t stripCount;
    uint32_t firstStripOffset;
    uint16_t orientation;
    uint32_t samplesPerPixel;
    uint32_t rowsPerStrip;
    uint32_t stripCount2;
    uint32_t firstStripByteCount;
    const uint32_t* stripOffsets;
    const uint32_t* stripByteCounts;
    uint32_t xResolutionNumerator;
    uint32_t xResolutionDenominator;
    uint32_t yResolutionNumerator;
    uint32_t yResolutionDenominator;
    uint32_t planarConfiguration;
    uint32_t xPosition;
    uint32_t yPosition;
    uint16_t resolutionUnit;
    uint16_t inkSet;
    uint16_t sampleFormat;
    uint16_t predictor;
    uint8_t header[4];
    uint32_t firstIfdOffset;
    uint16_t tagCount;
    uint32_t reserved[2];
    char software[261];
};

// One separation of a PageBuffer or raster page.
struct SeparationInfoW {
    uint32_t Channel;
    wchar_t ColorantName[64];
    float sRGBOriginal[3];
    float sRGBEquivalent[3];
    uint32_t SpecialHandling;
    float CMYKEquivalent[4];
    float NeutralDensity;
};

struct SeparationInfoA {
    uint32_t Channel;
    char ColorantName[64];
    float sRGBOriginal[3];
    float sRGBEquivalent[3];
    uint32_t SpecialHandling;
    float CMYKEquivalent[4];
    float NeutralDensity;
};

// The page description of a PageBuffer (job name, job and page number) or
// raster file (description text and two header values).
struct HeaderTextW {
    wchar_t Text[256];
    uint32_t First;
    uint32_t Second;
    int32_t SeparationCount;
    SeparationInfoW* Separations;
};

struct HeaderTextA {
    char Text[256];
    uint32_t First;
    uint32_t Second;
    int32_t SeparationCount;
    SeparationInfoA* Separations;
};

// Life cycle and opening.
PIXIO2_EXPORT PixIO2Image* PixIO2Create(PixIO2AllocFn allocFn, PixIO2FreeFn freeFn);
PIXIO2_EXPORT PixIO2Error PixIO2Destroy(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2OpenW(PixIO2Image* image, const wchar_t* fileName, uint32_t mode,
                                      int32_t type);
PIXIO2_EXPORT PixIO2Error PixIO2OpenA(PixIO2Image* image, const char* fileName, uint32_t mode,
                                      int32_t type);
PIXIO2_EXPORT PixIO2Error PixIO2Open(PixIO2Image* image, const char* fileName, uint32_t mode,
                                     int32_t type);
PIXIO2_EXPORT PixIO2Error PixIO2OpenExW(PixIO2Image* image, const wchar_t* fileName, uint32_t mode,
                                        int32_t type, PixIO2Image* templateImage);
PIXIO2_EXPORT PixIO2Error PixIO2OpenExA(PixIO2Image* image, const char* fileName, uint32_t mode,
                                        int32_t type, PixIO2Image* templateImage);
PIXIO2_EXPORT PixIO2Error PixIO2OpenEx(PixIO2Image* image, const char* fileName, uint32_t mode,
                                       int32_t type, PixIO2Image* templateImage);
PIXIO2_EXPORT PixIO2Error PixIO2Close(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2IsOpen(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetMode(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2GetType(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2Reset(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2GetFileHandle(PixIO2Image* image);
PIXIO2_EXPORT const wchar_t* PixIO2GetFileNameW(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetFileNameA(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetFileName(PixIO2Image* image);

// Reading and positions.
PIXIO2_EXPORT PixIO2Error PixIO2Read(PixIO2Image* image, void* buffer, uint32_t count,
                                     uint32_t* bytesRead);
PIXIO2_EXPORT PixIO2Error PixIO2ReadLine(PixIO2Image* image, void* buffer);
// Queues a read; the record's bytes_done and status are kept up to date and
// its event is set when the read has completed or was cancelled.
PIXIO2_EXPORT PixIO2Error PixIO2ReadEx(PixIO2Image* image, void* buffer, uint32_t count,
                                       plat::Completion* completion);
PIXIO2_EXPORT PixIO2Error PixIO2GetOverlappedResult(PixIO2Image* image,
                                                    plat::Completion* completion,
                                                    uint32_t* bytesTransferred, int32_t wait);
PIXIO2_EXPORT PixIO2Error PixIO2CancelAsync(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2CancelAllAsync(void);
// Thread priorities in the platform's numbering; returns the previous one.
PIXIO2_EXPORT int32_t PixIO2SetAsyncPriority(int32_t priority);
PIXIO2_EXPORT PixIO2Error PixIO2Seek(PixIO2Image* image, int32_t offset, int32_t origin);
PIXIO2_EXPORT PixIO2Error PixIO2Seek64(PixIO2Image* image, int64_t offset, int32_t origin);
PIXIO2_EXPORT PixIO2Error PixIO2SeekLine(PixIO2Image* image, int32_t line, int32_t origin);
PIXIO2_EXPORT PixIO2Error PixIO2SeekPlane(PixIO2Image* image, int32_t plane, int32_t origin);
PIXIO2_EXPORT uint32_t PixIO2Tell(PixIO2Image* image);
PIXIO2_EXPORT uint64_t PixIO2Tell64(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2TellPlane(PixIO2Image* image);

// Writing and the format setters.
PIXIO2_EXPORT PixIO2Error PixIO2Write(PixIO2Image* image, const void* buffer, uint32_t count,
                                      uint32_t* bytesWritten);
PIXIO2_EXPORT PixIO2Error PixIO2WriteLine(PixIO2Image* image, const void* buffer);
PIXIO2_EXPORT PixIO2Error PixIO2SetWidthPixels(PixIO2Image* image, uint32_t width);
PIXIO2_EXPORT PixIO2Error PixIO2SetWidth(PixIO2Image* image, int32_t unit, double length);
PIXIO2_EXPORT PixIO2Error PixIO2SetHeightPixels(PixIO2Image* image, uint32_t height);
PIXIO2_EXPORT PixIO2Error PixIO2SetHeight(PixIO2Image* image, int32_t unit, double length);
PIXIO2_EXPORT PixIO2Error PixIO2SetBitsPerSample(PixIO2Image* image, uint32_t bits);
PIXIO2_EXPORT PixIO2Error PixIO2SetSamplesPerPixel(PixIO2Image* image, uint32_t samples);
PIXIO2_EXPORT PixIO2Error PixIO2SetMultiplane(PixIO2Image* image, int32_t multiplane);
PIXIO2_EXPORT PixIO2Error PixIO2SetCompression(PixIO2Image* image, uint32_t compression);
PIXIO2_EXPORT PixIO2Error PixIO2SetPhotometric(PixIO2Image* image, int32_t photometric);
PIXIO2_EXPORT PixIO2Error PixIO2SetResolution(PixIO2Image* image, int32_t unit, double x, double y);
PIXIO2_EXPORT PixIO2Error PixIO2SetResolutionDPI(PixIO2Image* image, double x, double y);
PIXIO2_EXPORT PixIO2Error PixIO2SetJPEGQuality(PixIO2Image* image, int32_t quality);

// Geometry and format.
PIXIO2_EXPORT uint32_t PixIO2GetWidthPixels(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetHeightPixels(PixIO2Image* image);
PIXIO2_EXPORT double PixIO2GetWidth(PixIO2Image* image, int32_t unit);
PIXIO2_EXPORT double PixIO2GetHeight(PixIO2Image* image, int32_t unit);
PIXIO2_EXPORT uint32_t PixIO2GetBitsPerSample(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetSamplesPerPixel(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2GetMultiplane(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetPlanesPerPixel(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetBitsPerPixel(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetBitsPerPlane(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetBytesPerLine(PixIO2Image* image);
PIXIO2_EXPORT uint64_t PixIO2GetTotalBytes(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetStripCount(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetCompression(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2GetPhotometric(PixIO2Image* image);
PIXIO2_EXPORT uint32_t PixIO2GetFillOrder(PixIO2Image* image);
PIXIO2_EXPORT int32_t PixIO2Get32BitAligned(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2Set32BitAligned(PixIO2Image* image, int32_t aligned);
PIXIO2_EXPORT PixIO2Error PixIO2GetResolution(PixIO2Image* image, int32_t* unit, double* x,
                                              double* y);
PIXIO2_EXPORT PixIO2Error PixIO2GetResolutionDPI(PixIO2Image* image, double* x, double* y);
PIXIO2_EXPORT int32_t PixIO2GetJPEGQuality(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetCompressionStringA(PixIO2Image* image);
PIXIO2_EXPORT const wchar_t* PixIO2GetCompressionStringW(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetCompressionString(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetPhotometricStringA(PixIO2Image* image);
PIXIO2_EXPORT const wchar_t* PixIO2GetPhotometricStringW(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetPhotometricString(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetTypeStringA(PixIO2Image* image);
PIXIO2_EXPORT const wchar_t* PixIO2GetTypeStringW(PixIO2Image* image);
PIXIO2_EXPORT const char* PixIO2GetTypeString(PixIO2Image* image);

// The type table.
PIXIO2_EXPORT int32_t PixIO2CountTypes(void);
PIXIO2_EXPORT int32_t PixIO2GuessTypeW(const wchar_t* fileName);
PIXIO2_EXPORT int32_t PixIO2GuessTypeA(const char* fileName);
PIXIO2_EXPORT int32_t PixIO2GuessType(const char* fileName);

// Format-specific headers (images open for reading of the matching type).
PIXIO2_EXPORT const HeaderTextW* PixIO2GetPGBHeaderW(PixIO2Image* image);
PIXIO2_EXPORT const HeaderTextA* PixIO2GetPGBHeaderA(PixIO2Image* image);
PIXIO2_EXPORT const HeaderTextA* PixIO2GetPGBHeader(PixIO2Image* image);
PIXIO2_EXPORT const HeaderTextW* PixIO2GetRASHeaderW(PixIO2Image* image);
PIXIO2_EXPORT const HeaderTextA* PixIO2GetRASHeaderA(PixIO2Image* image);
PIXIO2_EXPORT const HeaderTextA* PixIO2GetRASHeader(PixIO2Image* image);
PIXIO2_EXPORT const PixIO2TagList* PixIO2GetTIFFHeader(PixIO2Image* image);
PIXIO2_EXPORT const PixIO2TiffDescriptor* PixIO2GetTIFFStruct(PixIO2Image* image);

// TIFF tags (type 1).
PIXIO2_EXPORT int32_t PixIO2GetTIFFTagCount(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2GetTIFFTag(PixIO2Image* image, int32_t index, uint16_t* tag,
                                           uint16_t* type, uint32_t* count, void* buffer,
                                           uint32_t* bufferSize);
PIXIO2_EXPORT int32_t PixIO2IndexOfTIFFTag(PixIO2Image* image, uint16_t tag);
PIXIO2_EXPORT PixIO2Error PixIO2SetTIFFTag(PixIO2Image* image, uint16_t tag, uint16_t type,
                                           uint32_t count, const void* value);
PIXIO2_EXPORT PixIO2Error PixIO2DeleteTIFFTag(PixIO2Image* image, int32_t index);

// The line cache.
PIXIO2_EXPORT PixIO2Error PixIO2SetCacheMemory(PixIO2Image* image, uint64_t budget);
PIXIO2_EXPORT uint64_t PixIO2GetCacheMemory(PixIO2Image* image);
PIXIO2_EXPORT uint64_t PixIO2GetCacheMemoryUsed(PixIO2Image* image);
PIXIO2_EXPORT PixIO2Error PixIO2SetCacheFolderW(PixIO2Image* image, const wchar_t* folder);
PIXIO2_EXPORT PixIO2Error PixIO2SetCacheFolderA(PixIO2Image* image, const char* folder);
PIXIO2_EXPORT PixIO2Error PixIO2SetCacheFolder(PixIO2Image* image, const char* folder);
PIXIO2_EXPORT PixIO2Error PixIO2SetDefaultCacheFolderW(const wchar_t* folder);
PIXIO2_EXPORT PixIO2Error PixIO2SetDefaultCacheFolderA(const char* folder);
PIXIO2_EXPORT PixIO2Error PixIO2SetDefaultCacheFolder(const char* folder);

// The low-res daemon's behaviour, for the whole process (off by default):
// no Compose Raster type (it cannot be opened, guessed or named); a file
// opened with type 0 is tried as TIFF, JPEG, PageBuffer and Lumetra raw, in
// that order with the type its extension names moved to the front, and
// never as a raw bitmap (".mem" names no candidate); the last candidate's
// code is returned when all fail; opening for writing a type other than 1,
// 5, 6, 7 and 8, or a PageBuffer, gives 20; the type string of a JPEG image
// is "Unknown type"; compression 6 is "6.0 JPEG" and 9 has no name; a cache
// folder that does not exist gives 20. Returns the previous setting.
PIXIO2_EXPORT int32_t PixIO2SetLowResMode(int32_t on);
PIXIO2_EXPORT int32_t PixIO2GetLowResMode(void);

// Diagnostics: stores both callbacks (null restores the do-nothing defaults)
// and returns the second argument.
PIXIO2_EXPORT PixIO2DebugLevelFn PixIO2RegisterDebugFn(PixIO2DebugPrintFn printFn,
                                                       PixIO2DebugLevelFn levelFn);

} // extern "C"
