#pragma once
// The low-res band engine: reduces one high-resolution raster (1-bit lineart,
// 8-bit grey, RGB or CMYK) to a low-resolution preview of the same page.
//
// The image is never held whole. Three bands are kept: the input band, filled
// from the image layer; the middle band, at output size in the input's colour
// model, filled one row at a time by a row reducer and a family of column
// reducers; and the output band, which the colour converter fills from the
// middle band and which is then written through the image layer.
//
//   MakeLowRes -> LRSstart -> LRSprocessBand ... -> LRSstop
//
// Files are reached only through an ImageLineFuncs table that an installer
// fills; the band functions are reached through a BandFuncs table.
//
// State. The engine error (ErrorCode / ErrorString), the chosen colour
// converter and its maps are process-wide and belong to the run in progress;
// runs never overlap. Every engine allocation goes through MemAlloc /
// MemFree (Kxmalloc / Kxfree).
//
// Results follow the engine's conventions: 1 = go on, 0 = finished, -1 =
// failed, unless a function says otherwise.
#include <array>
#include <cstddef>
#include <cstdint>

namespace LowResNS {

struct LRSband;
struct LRSimage;
struct LRSerrorRec;

// ---- image layer -----------------------------------------------------------

// What the band functions hand to the image layer for one band: the bytes of
// one line to transfer, the number of buffers (planes), the band's rows and
// the buffers themselves.
struct LRSbufferList {
    int32_t bytesPerLine;
    int32_t bufferCount;
    int32_t bandRows;
    uint8_t** buffers;
};

// The image layer: reads the input and writes the outputs. The read and
// write states are the layer's own (initPrivate / clearPrivate).
struct ImageLineFuncs {
    // Fills bits, width, height, separation spec, interleave and maps of the
    // input; 0, or negative on failure (the layer then frees its read state
    // and clears the image's private pointer).
    int (*readDataHeader)(LRSimage* input);
    int (*stopRead)(LRSimage* input);
    // Computes the output's size and creates its files; 1, or -1.
    int (*startWrite)(LRSimage* input, LRSimage* output);
    // Finishes the outputs; 1, -1 or -2.
    int (*writeDataHeader)(LRSimage* input, LRSimage* output);
    // 1 rows read and the image goes on, 0 end of image (or rows <= 0), -1.
    int (*readBandData)(LRSbufferList* list, void* readState, int32_t firstRow, int32_t rows,
                        int32_t* rowsRead);
    // 1 when rows > 0, else 0; -1 on failure.
    int (*writeBandData)(LRSbufferList* list, void* readState, void* writeState, int32_t row,
                         int32_t rows);
    void* (*initPrivate)(int readFlag, LRSerrorRec* error, void* oldPrivate);
    void (*clearPrivate)(void* state, int readFlag);
};

// Fills the table and returns it.
using ImageLayerInstaller = ImageLineFuncs* (*)(ImageLineFuncs* table);

// ---- image description -------------------------------------------------------

enum : int32_t {
    kInterleaveNone = 0,
    kInterleavePixel = 1,
    kInterleaveLine = 2,
    kInterleavePlanes = 3,
    kInterleaveFiles = 4,
};

// One image as the caller describes it (zero-filled first).
struct LRSimage {
    int32_t fileCount;
    char* fileNames[4];
    int32_t reserved0;
    int32_t reserved1;
    int32_t cropX, cropY, cropWidth, cropHeight;
    int32_t bits;
    int32_t width, height;
    char sepSpec[8];
    int32_t interleave;
    int32_t sepPad;
    int32_t linePad;
    uint8_t** maps; // four 256-byte tables, or none
    int32_t reserved2;
    void* imagePrivate;
    int32_t externalBuffers;
    int32_t bandRows;
};

// The caller's error record: 0 = no error.
struct LRSerrorRec {
    int32_t code;
    int32_t reserved[2];
    const char* text;
};

// Code MakeLowRes leaves in the caller's record for a failed run.
constexpr int32_t kLRSRunFailed = -1140;

// ---- bands -------------------------------------------------------------------

struct LRSband {
    int32_t isInput;
    int32_t rows;
    int32_t width;
    int32_t bits;
    char sepSpec[8];
    int32_t interleave;
    uint8_t** maps;
    int32_t reserved;
    int32_t sepPad, linePad;
    int32_t cropX, cropY, cropWidth, cropHeight;
    int32_t xOrigin;
    int32_t dataWidth;
    int32_t sepLength;
    int32_t sepStride;
    int32_t lineStride;
    int32_t bufferCount;
    int32_t seps;
    int32_t rowsInBand;
    int32_t bandRows;
    int32_t currentRow;
    int32_t nextRow;
    int32_t externalBuffers;
    uint8_t* buffers[4];
    int32_t lastByteBits;
    int32_t lineartFactor;
    ImageLineFuncs* imageLayer;
    uint8_t* lineartBuffer;
    int32_t packedBytes;
    int32_t decoded;
    int32_t positions[4];
    int32_t model;
    LRSimage* image;
    LRSbufferList* bufferList;
    void* imagePrivate;
    // 1-bit input only: the first pixel of the crop inside each packed line
    // and the bytes of a line the image layer hands over (up to the crop's
    // last pixel).
    int32_t lineartOrigin;
    int32_t lineartLineBytes;
    uint8_t* lineartScratch;
};

// (input next row, input rows, output next row, output rows) -> -1 to stop.
using LRSprogressFn = int (*)(int32_t inNext, int32_t inRows, int32_t outNext, int32_t outRows);

struct BandFuncs {
    int (*read)(LRSband* band);
    int (*write)(LRSband* input, LRSband* output);
    int (*status)(LRSband* input, LRSband* output, LRSprogressFn progress);
    int (*error)();
    LRSprogressFn progress;
    LRSband* (*newBand)();
    int (*initBand)(LRSband* band);
    void (*freeBandInfo)(LRSband* band);
};

BandFuncs* UseDiskBand(BandFuncs* table, LRSprogressFn progress);
LRSband* NewBand();
int InitBand(LRSband* band);
int AllocBandInfo(LRSband* band);
void FreeBandInfo(LRSband* band);
int DiskBandRead(LRSband* band);
int DiskBandWrite(LRSband* input, LRSband* output);
int DiskBandStatus(LRSband* input, LRSband* output, LRSprogressFn progress);
int DiskBandError();
int BandToLineart(LRSband* band);

// ---- driver ------------------------------------------------------------------

using LRSbandHook = int (*)(LRSband* output);
// Four input samples (raw), four output pointers.
using LRScolourCorrection = void (*)(int c0, int c1, int c2, int c3, uint8_t* o0, uint8_t* o1,
                                     uint8_t* o2, uint8_t* o3);
// (pair of steps, source, destination, accumulators, destination samples,
// column factors, divisors) -> 1.
using LRScolumnReducer = int (*)(int32_t srcStep, int32_t dstStep, const uint8_t* src, uint8_t* dst,
                                 uint32_t* acc, int32_t n, const uint16_t* factors,
                                 const uint32_t* divisors);

struct LRSparams;
using LRSrowReducer = int (*)(LRSparams* params);

struct LRSparams {
    void* reserved[2];
    LRSband* input;
    LRSband* middle;
    LRSband* output;
    uint16_t* columnFactors;
    int32_t inputRows, outputRows;
    int32_t rowsUsed;
    int32_t rowAccumulator;
    int32_t rowFactor;
    // Kept in 32 bits: an averaged cell of 65536 samples or more must not
    // wrap its divisor.
    uint32_t* divisors;
    uint32_t* divisorsPlusOne;
    uint32_t* accumulators[4];
    BandFuncs* bandFuncs;
    LRSrowReducer rowReducer;
    LRScolumnReducer one, first, mid, last;
    void* reserved2;
    LRSbandHook bandHook;
    LRScolourCorrection colourCorrection;
    // The two images, so that LRSstop releases the image layer's states
    // whichever band could not be built.
    LRSimage* inputImage;
    LRSimage* outputImage;
};

int MakeLowRes(LRSimage* input, LRSimage* output, int32_t inputBandRows, int32_t outputBandRows,
               int averageRows, int averageColumns, LRSbandHook hook,
               LRScolourCorrection correction, LRSprogressFn progress,
               ImageLayerInstaller installer, LRSerrorRec* error);
int LRSstart(LRSparams** out, LRSimage* input, LRSimage* output, BandFuncs* bandFuncs,
             ImageLineFuncs* imageFuncs, int32_t inputBandRows, int32_t outputBandRows,
             int averageRows, int averageColumns, LRSbandHook hook, LRScolourCorrection correction,
             LRSerrorRec* error);
int LRSprocessBand(LRSparams* params);
int LRSstop(LRSparams* params);
int GetLoresBand(LRSparams* params);
int GetLoresRow(LRSparams* params);
void FreeParams(LRSparams* params);

// ---- engine error ------------------------------------------------------------

enum : int32_t {
    kLRSNoError = 0,
    kLRSNullBandFunction = 2,
    kLRSScaling = 4,
    kLRSBandSizes = 5,
    kLRSBandInterleave = 6,
    kLRSBandWidths = 7,
    kLRSColourConversion = 8,
    kLRSSeparationCount = 9,
    kLRSLineartFactor = 10,
    kLRSUserAbort = 11,
};

extern int ErrorCode;
extern char ErrorString[256];

void LRSerror(LRSerrorRec* record);
void LRSsetError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine's line logger. Without one installed the lines go to the
// program's log as time-stamped lines (logmess).
using LRSlogFn = void (*)(const char* text);
LRSlogFn LRSsetLogger(LRSlogFn logger);
void LRSlog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- row and column reducers ---------------------------------------------------

int SetupRowProcessing(LRSparams* params, int averageRows);
int SetupColProcessing(LRSparams* params, int averageColumns, int averageRows);
uint16_t* MakeFactor(int32_t outputCount, int32_t inputCount);
uint32_t* MakeDivArray(uint32_t rowCount, int32_t outputWidth, const uint16_t* factors,
                       int averageRows, int averageColumns);
uint32_t GetYFactor(LRSparams* params);
int DecimateRows(LRSparams* params);
int AverageRows(LRSparams* params);
int DoRow(LRSband* input, LRSband* middle, uint32_t** accumulators, BandFuncs* bandFuncs,
          LRScolumnReducer reducer, const uint16_t* factors, const uint32_t* divisors);
int GetHiresRow(LRSband* input, BandFuncs* bandFuncs);

int CopyOneGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t, const uint16_t*,
                  const uint32_t*);
int CopyFirstGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t, const uint16_t*,
                    const uint32_t*);
int CopyMidGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t, const uint16_t*,
                  const uint32_t*);
int CopyLastGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t, const uint16_t*,
                   const uint32_t*);
int DecimateOneGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                      const uint16_t*, const uint32_t*);
int DecimateFirstGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                        const uint16_t*, const uint32_t*);
int DecimateMidGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                      const uint16_t*, const uint32_t*);
int DecimateLastGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                       const uint16_t*, const uint32_t*);
int AverageOneGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                     const uint16_t*, const uint32_t*);
int AverageFirstGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                       const uint16_t*, const uint32_t*);
int AverageMidGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                     const uint16_t*, const uint32_t*);
int AverageLastGryCol(int32_t, int32_t, const uint8_t*, uint8_t*, uint32_t*, int32_t,
                      const uint16_t*, const uint32_t*);

// ---- colour ------------------------------------------------------------------

enum : int32_t {
    kModelGrey = 0,
    kModelCMYK = 1,
    kModelRGB = 2,
    kModelCMY = 3,
    kModelUnknown = 4,
};

// CMYK to RGB weights: entry x = x * f rounded (R from C, M, Y: 0.88, 0.07,
// 0.05; G: 0.36, 0.58, 0.06; B: 0.18, 0.29, 0.53).
using LRSmulTable = std::array<uint8_t, 256>;
extern const LRSmulTable LRSmulTbl1, LRSmulTbl2, LRSmulTbl3;
extern const LRSmulTable LRSmulTbl4, LRSmulTbl5, LRSmulTbl6;
extern const LRSmulTable LRSmulTbl7, LRSmulTbl8, LRSmulTbl9;

int FindSep(const char* letters, const char* spec);
int DecodeSepSpec(const char* spec, int32_t positions[4]);
int StartColour(LRSband* middle, LRSband* output, LRScolourCorrection correction);
int ConvertBandColour(LRSband* middle, LRSband* output);
int Copy1Sep(LRSband* middle, LRSband* output);
int Copy3Seps(LRSband* middle, LRSband* output);
int Copy4Seps(LRSband* middle, LRSband* output);
int CMYKbandToGrey(LRSband* middle, LRSband* output);
int CMYKbandToRGB(LRSband* middle, LRSband* output);
int RGBbandToGrey(LRSband* middle, LRSband* output);
int RGBbandToCMYK(LRSband* middle, LRSband* output);
int GreyBandToCMYK(LRSband* middle, LRSband* output);
int GreyBandToRGB(LRSband* middle, LRSband* output);

// ---- lineart -------------------------------------------------------------------

extern const uint8_t Greyness8[256];
extern const uint8_t Greyness4[16];
extern const uint8_t Greyness2[4];
extern const uint8_t LastBit[9];

int StartLineart(LRSband* band, int isInput);
int LineartToContone(const uint8_t* packed, uint8_t* samples, int32_t packedBytes, int32_t factor,
                     int32_t lastByteBits);
int ContoneToLineart(const uint8_t* samples, uint8_t* packed, int32_t count);

// ---- one file ------------------------------------------------------------------

// Callbacks of the application layer that callers hand to genlow.
using LRGappFn = int (*)();
int progress();
int request();
int analyse();

// The one-image generation that genlow runs (each program has its own):
// (status callback, request callback, input path, output base, method,
// resolution, bits per sample) -> 0, -1 or -2.
using LowResGenFn = int (*)(LRGappFn status, LRGappFn request, const char* input,
                            const char* outputBase, int method, float resolution,
                            uint16_t bitsPerSample);
// Installs the program's one-image generation; returns the previous one.
LowResGenFn SetLowResGen(LowResGenFn generate);

// Output kinds (bits of conf_low_types).
enum : int32_t { kLowTypeTIFF = 1, kLowTypeJPEG = 2 };

// Settings the daemon sets and the image layer reads; the image layer clears
// the bit of an output type whose file failed.
extern int32_t conf_low_types;
extern float conf_low_dpi;
extern int32_t bits_per_sample;
extern int32_t conf_low_quality;
extern int32_t conf_low_class;

// Makes the low-res copies of one file: 0, -1 or -2. The temporary outputs
// base + ".tmptif" / ".tmpjpg" are moved to ".tif" / ".jpg".
int genlow(const char* input, const char* output, int method, float resolution,
           uint16_t bitsPerSample, LRGappFn progressFn, LRGappFn requestFn);

// Path functions; both separators ('\\' and '/') are accepted.
void remove_file_name(char* path);
void extract_filename(const char* path, char* out, std::size_t outSize);
// Replaces the extension in place (an empty extension removes it); false
// when the result does not fit `size` bytes (the path is then unchanged).
bool ConvertExtension(char* path, std::size_t size, const char* extension);

} // namespace LowResNS
