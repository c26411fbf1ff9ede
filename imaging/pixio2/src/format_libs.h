#pragma once
// The format libraries that the library loads by name at run time: the strip
// codec "squeeze2", the page-buffer library "pagebufio" and the outside
// raster decoder "rasdecode". Each is loaded by its first user, counted per
// user and unloaded with its last one. The declarations below are this
// library's own view of their interfaces.
#include <cstdint>

// The libraries' own record types, by name only: the function pointers below
// must have the very types the libraries export. This library fills its own
// records of the same layout (pixio2::Squeeze2Params, pgb::HeaderDescriptor)
// and hands them over through the wrappers.
struct Squeeze2State;
struct Squeeze2Params;
struct PgbHeaderDescriptor;

namespace pixio2 {

// --- squeeze2 ------------------------------------------------------------
constexpr uint32_t kSqueeze2Magic = 0x02111999;
constexpr uint32_t kSqueeze2Encode = 0x1;

// The codec parameter record (field order fixed, native pointer widths).
struct Squeeze2Params {
    uint32_t magic;
    uint32_t compression;
    uint16_t fillOrder;
    uint16_t reserved;
    uint32_t inputSize;
    uint32_t outputSize;
    uint32_t stripCount;
    const uint32_t* stripByteCounts;
    uint32_t rowsPerStrip;
    uint32_t bitsPerRow;
    uint32_t bytesPerRow;
    uint32_t planarConfig;
    uint32_t samplesPerPixel;
    uint32_t bitsPerSample;
    void* (*allocFn)(uint32_t size);
    void (*freeFn)(void* block, uint32_t size);
};

using Squeeze2State = ::Squeeze2State;

struct Squeeze2Api {
    Squeeze2State* (*initFn)(const ::Squeeze2Params* params, int32_t* result, uint32_t flags);
    int32_t (*codeFn)(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount,
                      uint8_t* output, uint32_t* outputCount);
    int32_t (*closeFn)(Squeeze2State* state);

    Squeeze2State* init(const Squeeze2Params* params, int32_t* result, uint32_t flags) const {
        return initFn(reinterpret_cast<const ::Squeeze2Params*>(params), result, flags);
    }
    int32_t code(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount, uint8_t* output,
                 uint32_t* outputCount) const {
        return codeFn(state, input, inputCount, output, outputCount);
    }
    int32_t close(Squeeze2State* state) const { return closeFn(state); }
};

[[nodiscard]] int32_t Squeeze2_AddDLLUser(Squeeze2Api* api);
void Squeeze2_RemoveDLLUser();

// --- pagebufio -----------------------------------------------------------
namespace pgb {

struct ColorantRecord {
    ColorantRecord* next;
    uint32_t Channel;
    char ColorantName[64];
    float sRGBOriginal[3];
    float sRGBEquivalent[3];
    uint32_t SpecialHandling;
    float CMYKEquivalent[4];
    float NeutralDensity;
};

// The page header record in the field order of the file format's record,
// with native pointer widths.
struct PageHeader {
    int32_t PageHeaderVersion;
    int32_t DeviceSpecifier[8];
    int32_t XResolution;
    int32_t YResolution;
    int32_t PrintQuality;
    int32_t ImageNegate;
    int32_t MarginNegate;
    int32_t Exposure;
    int32_t XNegEnhance;
    int32_t YNegEnhance;
    int32_t MediaSelect;
    int32_t MediaOffset;
    int32_t MediaWidth;
    int32_t FFFF;
    int32_t LeftMargin;
    int32_t RightMargin;
    int32_t TopMargin;
    int32_t BottomMargin;
    int32_t ImageWidth;
    int32_t ImageHeight;
    int32_t DataWidth;
    int32_t CutAfterPage;
    int32_t PrePageFeed;
    int32_t PostPageFeed;
    int32_t NoCopies;
    int32_t CtCopies;
    int32_t QueueType;
    int32_t JobNumber;
    int32_t PageNumber;
    char JobName[256];
    int32_t Locked;
    int32_t MediaCenterPageWidth;
    int32_t ColorType;
    int32_t ColorBits[4];
    int32_t ColorValues[4];
    char ColorName[32];
    int32_t TrimThePage;
    float XResFrac;
    float YResFrac;
    int32_t RunLength;
    int32_t RunOverlap;
    int32_t MediaHeight;
    int32_t OutputAttributes;
    int32_t NumSeparations;
    int32_t Reserved[2];
    int32_t ScreenDataCount;
    void* RleScreens;
    int32_t PluginDecompression;
    int32_t InsertSheet;
    int32_t PaintNo;
    int32_t MediaCenterPageLength;
    int32_t NumChannels;
    int32_t InterleavingStyle;
    int32_t RasterDepth;
    ColorantRecord* PageHeaderColorants;
    int32_t RasterFormat;
    char ColorantFamily[64];
    void* PaperType;
};

struct BandLayout {
    int32_t Reserved0;
    int32_t ImageWidth;
    int32_t ImageHeight;
    int32_t BytesInLine;
    int32_t BytesInBand;
    int32_t BandHeight;
    int32_t Reserved1[2];
    int32_t TrimStart;
    int32_t TrimEnd;
    int32_t MaxBand;
    int32_t Compressed;
};
static_assert(sizeof(BandLayout) == 48);

struct HeaderDescriptor {
    PageHeader* pageHeader;
    BandLayout* bandLayout;
    uint16_t flags;
    char DeviceName[32];
    char DeviceType[32];
    char DeviceAddress[32];
    char Plugin[32];
};

constexpr int32_t kOk = 1;

struct Api {
    int32_t (*initialise)();
    int32_t (*fileOpenFn)(const char* name, int32_t mode, ::PgbHeaderDescriptor* descriptor,
                          int32_t* handle);
    int32_t (*fileSeek)(int32_t handle, int32_t band);
    int32_t (*fileRead)(int32_t handle, void* buffer, int32_t* size);
    int32_t (*fileClose)(int32_t handle);
    int32_t (*shutdown)();

    int32_t fileOpen(const char* name, int32_t mode, HeaderDescriptor* descriptor,
                     int32_t* handle) const {
        return fileOpenFn(name, mode, reinterpret_cast<::PgbHeaderDescriptor*>(descriptor), handle);
    }
};

} // namespace pgb

[[nodiscard]] int32_t PGB_AddDLLUser(pgb::Api* api);
void PGB_RemoveDLLUser();

// --- rasdecode -----------------------------------------------------------
namespace ras {

struct Api {
    // records: information, colour and separation record addresses, filled
    // by the decoder; null result when the file cannot be decoded.
    void* (*create)(const char* fileName, void** records);
    int32_t (*output)(void* object, void* buffer, int32_t count);
    void (*close)(void* object);
    void* setColor; // looked up, never called
};

} // namespace ras

[[nodiscard]] int32_t RAS_AddDLLUser(ras::Api* api);
void RAS_RemoveDLLUser();

} // namespace pixio2
