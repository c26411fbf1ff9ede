#pragma once
// The engine's image layer over the KxImage interface: reads the input (one
// file, a file of up to four planes, or four separation files base + ".Y",
// ".M", ".C", ".K"), feeds every line of a 1-bit input to the ink-duct
// accumulation, sizes the output from conf_low_dpi and writes one temporary
// file per enabled type (base + ".tmptif" / ".tmpjpg") through a 128 KB
// staging buffer.
#include <cstddef>
#include <cstdint>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace LowResNS {

// The read state (the input image's private).
struct HFSreadState {
    PixKxNS::KxImageT handles[4]; // null = unused
    char paths[4][kPathSize];
    int32_t lineCounters[4];
    int32_t samplesPerPixel;
    int32_t reserved;
    int32_t xResolution, yResolution;
    int32_t xDenominator, yDenominator;
    // 2 inch, 3 centimetre.
    int32_t resolutionUnit;
    // Four separation files put their paths (above) into the image's file
    // names; the caller's names are put back when the state is freed, so the
    // image never points into a freed state.
    LRSimage* namedImage;
    char* callerNames[4];
};

constexpr std::size_t kStagingBytes = 131072;
constexpr std::size_t kLastWriteBlock = 512;

// Error codes of the layer.
enum : int32_t {
    kHFSNoMemory = 2001,
    kHFSNoSuchFile = 1001,
    kHFSEndOfImage = 2007,
    kHFSTooManyPlanes = 2200,
    kHFSBadResolutionUnit = 2202,
};

extern uint8_t* OpBuffStartAddr;
extern uint8_t* OpBuffPtr;

// Page mappings for the image library's blocks.
void* LRGGetMem(uint32_t size);
void LRGFreeMem(void* block, uint32_t size);

ImageLineFuncs* UseHFSLINE(ImageLineFuncs* table);
void* HFSLINEinitPrivate(int readFlag, LRSerrorRec* error, void* oldPrivate);
void HFSLINEclearPrivate(void* state, int readFlag);
int32_t HFSOpenFile(LRSimage* image, HFSreadState* state);
int HFSLINEreadDataHeader(LRSimage* input);
int HFSLINEstopRead(LRSimage* input);
int HFSLINEstartWrite(LRSimage* input, LRSimage* output);
int HFSLINEwriteDataHeader(LRSimage* input, LRSimage* output);
int HFSLINEreadBandData(LRSbufferList* list, void* readState, int32_t firstRow, int32_t rows,
                        int32_t* rowsRead);
int HFSLINEwriteBandData(LRSbufferList* list, void* readState, void* writeState, int32_t row,
                         int32_t rows);
// Prints the record, with the handles of its read state (readFlag 1) or of its
// outputs (readFlag 0), to the debug sink.
void HFSLINEprintImg(LRSimage* image, int readFlag = 1);

// The bytes each output was handed by its last write (for the checks of the
// final padded block); indexed like the write state's outputs.
uint32_t HFSLastWriteSize();

} // namespace LowResNS
