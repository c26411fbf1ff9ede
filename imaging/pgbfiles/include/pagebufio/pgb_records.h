// Records through which a PageBuffer file's header crosses the boundary of
// the page-buffer library.
//
// These are in-process records: the field order is that of the file format's
// records, with native pointer widths, so the pointer fields (and everything
// after the first of them in PageHeader) sit at larger offsets than in the
// 32-bit layout. BandLayout holds no pointer and keeps its 48 bytes exactly.
// The pointers stay valid until the instance that filled them is closed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One node of the PageHeaderColorants list.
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

// One node of the paper-type list.
struct PaperTypeNode {
    PaperTypeNode* next;
    char* name;
};

// One screen in use by a run-length page (filled by the variant device).
// `record` is the screen's 64-byte record; the two tables hold `count`
// 16-bit values each, where `count` is the 32-bit field at byte 36 of the
// record.
struct RleScreenData {
    RleScreenData* next;
    char* name;
    int32_t RleIndex;
    int32_t RleColor;
    uint8_t* record;
    uint16_t* tableA;
    uint16_t* tableB;
};

struct PageHeader {
    int32_t PageHeaderVersion;    // +0
    int32_t DeviceSpecifier[8];   // +4
    int32_t XResolution;          // +36
    int32_t YResolution;          // +40
    int32_t PrintQuality;         // +44
    int32_t ImageNegate;          // +48
    int32_t MarginNegate;         // +52
    int32_t Exposure;             // +56
    int32_t XNegEnhance;          // +60
    int32_t YNegEnhance;          // +64
    int32_t MediaSelect;          // +68
    int32_t MediaOffset;          // +72
    int32_t MediaWidth;           // +76
    int32_t FFFF;                 // +80
    int32_t LeftMargin;           // +84
    int32_t RightMargin;          // +88
    int32_t TopMargin;            // +92
    int32_t BottomMargin;         // +96
    int32_t ImageWidth;           // +100
    int32_t ImageHeight;          // +104
    int32_t DataWidth;            // +108
    int32_t CutAfterPage;         // +112
    int32_t PrePageFeed;          // +116
    int32_t PostPageFeed;         // +120
    int32_t NoCopies;             // +124
    int32_t CtCopies;             // +128
    int32_t QueueType;            // +132
    int32_t JobNumber;            // +136
    int32_t PageNumber;           // +140
    char JobName[256];            // +144
    int32_t Locked;               // +400
    int32_t MediaCenterPageWidth; // +404
    int32_t ColorType;            // +408
    int32_t ColorBits[4];         // +412
    int32_t ColorValues[4];       // +428
    char ColorName[32];           // +444
    int32_t TrimThePage;          // +476
    float XResFrac;               // +480
    float YResFrac;               // +484
    int32_t RunLength;            // +488
    int32_t RunOverlap;           // +492
    int32_t MediaHeight;          // +496
    int32_t OutputAttributes;     // +500
    int32_t NumSeparations;       // +504
    int32_t Reserved[2];          // +508
    int32_t ScreenDataCount;      // +516
    RleScreenData* RleScreens;    // +520 (32-bit layout)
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
    PaperTypeNode* PaperType;
};

static_assert(offsetof(PageHeader, JobName) == 144);
static_assert(offsetof(PageHeader, ColorName) == 444);
static_assert(offsetof(PageHeader, ScreenDataCount) == 516);
static_assert(sizeof(void*) != 4 || sizeof(PageHeader) == 628);

struct BandLayout {
    int32_t Reserved0;    // +0
    int32_t ImageWidth;   // +4, set when a file is opened for reading
    int32_t ImageHeight;  // +8, set when a file is opened for reading
    int32_t BytesInLine;  // +12
    int32_t BytesInBand;  // +16
    int32_t BandHeight;   // +20
    int32_t Reserved1[2]; // +24
    int32_t TrimStart;    // +32
    int32_t TrimEnd;      // +36
    int32_t MaxBand;      // +40, number of bands
    int32_t Compressed;   // +44, negative: always raw
};
static_assert(sizeof(BandLayout) == 48);

// Everything the header dictionary describes for one open file.
struct PgbHeaderBlock {
    int32_t DataOffset;
    int32_t HighByteFirst;
    char DeviceName[32];
    char DeviceType[32];
    char DeviceAddress[256];
    char Plugin[32];
    PageHeader pageHeader;
    BandLayout bandLayout;
    char RleScreenControl[32];
    int32_t RleScreenGenNum;
    int32_t Reserved[2];
    char Accelerator[32];
    int32_t CollateCopies;
};

// Supplied by the caller of PD_file_open.
struct PgbHeaderDescriptor {
    PageHeader* pageHeader;
    BandLayout* bandLayout;
    uint16_t flags; // bit 0: store written bands compressed when smaller
    char DeviceName[32];
    char DeviceType[32];
    char DeviceAddress[32];
    char Plugin[32];
};

// Band description handed to the band coders and used as the scratch form.
struct BandForm {
    int32_t type;
    int32_t bytesPerLine;
    int32_t size;
    int32_t lines;
    uint8_t* data;
};

} // extern "C"
