#pragma once
// The plate output driver's expose layout: expose areas (EPBs) with their
// windows, the image parameter list that the command line fills, the
// preparation that opens and places the images (ptPrepareExpose), the
// stitcher that composes each expose area's data stream, and the banners
// with their renderer call.
//
// Use: the command line builds the layout with the building operations;
// ptPrepareExpose runs once; the run reads each EPB's stitcher; and
// ptDestroyParams frees everything at the end of the process's work. The
// layout is process-wide state and is used from the work thread only.
//
// Rectangles are PtRect / PtRectMm of ptcore (y0, x0, y1, x1); pixel
// rectangles include both ends. Layout records are kxsupport list elements
// taken from the working-set allocator (ptGetMemory / ptFreeMemory).
#include <cstdint>
#include <string>

#include "KxImage.h"
#include "kxlist.h"
#include "ptcore.h"

namespace plat {
class Waitable;
} // namespace plat

// The engine's calibration request; only its pointer passes through here.
struct CalibrateRequest;

// ------------------------------------------------------------------ ids
constexpr uint16_t kPtAnyWindow = 0xFFFF;    // images: no particular window
constexpr uint16_t kPtGapWindow = 0xFFFE;    // IMAGE_WINDOW_IS_GAP
constexpr uint16_t kPtBannerWindow = 0xFFFD; // a banner window
constexpr uint16_t kPtNoCommsId = 0xFFFF;

// Plate-setup flags of an EPB.
enum : uint32_t {
    kPsOldPlate = 0x02,
    kPsNoFlyBack = 0x04,
    kPsMirror = 0x08,
    kPsFlip = 0x10,
    kPsNoAlert = 0x20,
    kPsNoLoadPlate = 0x40,
    kPsNoUnloadPlate = 0x80,
};

// Layout flags word: the low byte is the stitch mode.
enum : uint32_t {
    kPtStitchLines = 1,
    kPtStitchBytes = 2,
    kPtStitchBits = 3,
    kPtStitchModeMask = 0xFF,
    kPtFillExpose = 0x100,
    kPtNoEngine = 0x200,
    kPtAutoBlanks = 0x400,
    kPtAmp = 0x800,
};

// Image parameter types.
enum : uint32_t { kPtImageFile = 0, kPtImageBlank = 1, kPtImageOutput = 2 };

// Window merge modes (copied into every image placed in the window).
enum : int32_t { kPtMergeNormal = 0, kPtMerge = 1, kPtMergeOr = 2, kPtMergeAnd = 3 };

// Placement flags of a window: kPtCentreX, kPtCentreY, kPtFarY, kPtFarX of
// ptcore.

// ---------------------------------------------------------------- records
// A banner's parameters (zeroed on the heap by ptGetBannerInfo; filled by
// the banner switches and by the banner preparation).
struct BannerInfo {
    const char* imageName; // the image the text is drawn over, or null; not owned
    char* text;            // heap text (malloc), or null
    uint32_t flags;        // kBannerNoWrap, kBannerAsGiven, kBannerFileTime, kBannerClip
    int32_t pointSize;
    double box[4];    // millimetres: -BANNERSIZE's second, first, fourth, third value
    double offset[2]; // -BANNEROFFSET's second value, then its first
    double rotation;  // degrees
    double xRes;      // dots per inch
    double yRes;
    uint32_t planes;
    uint32_t samples;
    uint32_t photometric;
    uint32_t bitsPerSample;
};
enum : uint32_t {
    kBannerNoWrap = 0x04,
    kBannerAsGiven = 0x08,
    kBannerFileTime = 0x10,
    kBannerClip = 0x20,
};

struct PtWindow {
    kxsup::Kx_LISTHDR header;
    uint16_t id;
    int32_t plane;
    double rotation;
    // Millimetres; the gap window holds its y gap in y0 and x gap in x0.
    PtRectMm areaMm;
    PtRect area; // pixels, filled when an image is placed
    BannerInfo* banner;
    uint32_t placement;
    int32_t mergeMode;
};

struct Stitcher;

// One expose area.
struct ExposeParamBlock {
    kxsup::Kx_LISTHDR header;
    int32_t exposeId;
    uint16_t exposeCommsId;
    uint32_t plateSetup;
    PtRectMm areaMm;
    PtRect area;     // pixels
    PtRect dataArea; // pixels: the part that carries image data
    uint32_t xResNum;
    uint32_t yResNum;
    uint32_t xResDen;
    uint32_t yResDen;
    uint32_t resUnit;
    uint32_t photo;     // never set by the layout, stays 0
    BannerInfo* banner; // old-style banner, or null
    PtWindow* windows;  // list head, or null
    char* outputName;   // heap copy, or null
    KxImageT images;    // input image list head, or null
    KxImageT output;    // output image, or null
    Stitcher* stitcher;
};

struct ImageParam {
    kxsup::Kx_LISTHDR header;
    uint16_t windowId;
    uint16_t commsId;
    uint32_t type;
    char* name; // heap copy
};

// The run parameters as the layout gets them (the program's run parameters
// record fills it). The layout reads the laser power in percent, the scan
// rate in Hz and the run flags (kLayoutRunNoEngine is the -NS switch,
// kLayoutRunMerge -MERGEEXPOSE); the other fields travel with them.
struct PtLayoutRunParams {
    float laserPower = 100.0f;
    uint32_t scanRate = 200;
    uint8_t scsiPort = 0;
    uint8_t hostId = 7;
    uint8_t targetId = 6;
    uint16_t ownCommsId = 0;
    uint16_t parentCommsId = 0;
    uint32_t bufferSize = 0x100000;
    uint32_t bufferCount = 15;
    double overscan = 2.0;
    uint32_t flags = 0;
    uint16_t autoloaderCommand = 0;
    int32_t cassette = -1;
    char plateText[64] = " ";
};
enum : uint32_t {
    kLayoutRunNoEngine = 0x08,
    kLayoutRunMerge = 0x10000,
};

// --------------------------------------------------------- image handles
// The comms id of an image handle (0xFFFF: a banner or stitch blank that
// carries no job). Held in the spare word of the handle's list header.
uint16_t ptImageGetCommsId(KxImageT image);
void ptImageSetCommsId(KxImageT image, uint16_t id);
// The first image of a list that is not of the library's two blank kinds.
KxImageT ptFirstRealImage(KxImageT list);
// The next image of a list, or null.
KxImageT ptNextImage(KxImageT image);

// ---------------------------------------------------- building operations
// All return 0 or an error code of the system's table.
[[nodiscard]] int32_t ptAddExposeArea(double x0, double y0, double x1, double y1);
[[nodiscard]] int32_t ptSetPlateSetupFlag(uint32_t flags, int all);
[[nodiscard]] int32_t ptSetOutputFile(const char* name);
[[nodiscard]] int32_t ptAddWindow(uint16_t id, int32_t plane, double rotation, double x0, double y0,
                                  double x1, double y1, PtWindow** out);
[[nodiscard]] int32_t ptSetGap(double xGap, double yGap, int xFar, int yFar);
[[nodiscard]] int32_t ptSetAlign(int xFar, int yFar);
[[nodiscard]] int32_t ptSetAutoCentre(int x, int y);
[[nodiscard]] int32_t ptSetWindowAttributes(int32_t mergeMode);
[[nodiscard]] int32_t imgrAddImage(uint16_t windowId, uint16_t commsId, const char* name,
                                   uint32_t type, int autoId);
[[nodiscard]] int32_t ptGetBannerInfo(BannerInfo** out);
[[nodiscard]] int32_t ptSetBannerText(BannerInfo* banner, const char* text);

void ptSetStitchMode(uint8_t mode);
// Sets the flag bits above the low byte; the stitch mode byte is kept.
void ptSetLayoutFlags(uint32_t flags);
uint32_t ptGetLayoutFlags();
void ptSetOutputCompression(uint32_t code, uint32_t* previous);
uint32_t ptGetOutputCompression();
void ptSetOutputMode(uint32_t bits);
uint32_t ptGetOutputMode();
void ptSetUseBaseId(int on);
int ptGetUseBaseId();
ExposeParamBlock* ptGetExposeList();
ImageParam* ptGetImageParamList();

// ---------------------------------------------------------- preparation
// Called with a stitcher error: the code, the stitcher and a detail text.
using StitchErrorFn = void (*)(int32_t code, Stitcher* stitcher, const char* detail);

// Opens and places every image, prepares banners, merges, creates the
// stitchers and output images, verifies and logs the layout. On an error
// the parent gets one class-1 report.
[[nodiscard]] int32_t ptPrepareExpose(const PtLayoutRunParams* run, const CalibrateRequest* cal,
                                      StitchErrorFn onError, plat::Waitable* kill);
// Frees the whole layout and returns to the initial settings. Returns 0, or
// the first error of closing an image (an output image's last data is
// written by its close).
int32_t ptDestroyParams();
// Logs one EPB, or every EPB (null).
void ptShowExpose(const ExposeParamBlock* epb);
// The plate-setup flags as ",mirror,flip,..." text.
std::string ptShowPlateSetupFlags(uint32_t flags);

// --------------------------------------------------------------- stitcher
using StitchAllocFn = void* (*)(uint32_t bytes);
using StitchFreeFn = bool (*)(void* memory, uint32_t bytes);
using StitchReadFn = int32_t (*)(Stitcher* stitcher, uint8_t* destination, uint32_t requested,
                                 uint32_t* delivered);

struct Stitcher {
    StitchAllocFn allocFn;
    StitchFreeFn freeFn;
    PtRect data;
    KxImageT* images; // the EPB's list pointer: blanks are added to it
    int32_t strict;
    uint32_t layoutFlags;
    StitchReadFn read;
    KxImageT current; // line mode
    int32_t line;     // relative to data.y0
    uint32_t plane;
    uint32_t bytesPerLine;
    uint32_t pending; // line buffer bytes not yet handed out
    uint8_t* lineBuffer;
    uint8_t background;
    plat::Waitable* kill;
    StitchErrorFn onError;
    uint32_t blanks; // running number of the next blank's name
};

Stitcher* StitchCreate(StitchAllocFn allocFn, StitchFreeFn freeFn, plat::Waitable* kill,
                       StitchErrorFn onError, KxImageT* images, uint32_t layoutFlags);
[[nodiscard]] int32_t StitchPrepareStrips(Stitcher* stitcher, const PtRect& data);
void StitchDestroy(Stitcher* stitcher);
// The data stream: 0, 2007 at the end, or an error code.
[[nodiscard]] int32_t StitchRead(Stitcher* stitcher, uint8_t* destination, uint32_t requested,
                                 uint32_t* delivered);
// The bytes of the whole stream: bytes per line x lines x colour planes.
uint64_t StitchTotalBytes(const Stitcher* stitcher);

// ---------------------------------------------------------------- banners
[[nodiscard]] int32_t ptPrepareBanner(ExposeParamBlock* epb, const PtLayoutRunParams* run,
                                      const CalibrateRequest* cal);
[[nodiscard]] int32_t ptPrepareOldStyleBanner(ExposeParamBlock* epb, const PtLayoutRunParams* run,
                                              const CalibrateRequest* cal);
// The composed text in `out` (the caller frees it with free()); 0 or 2001.
[[nodiscard]] int32_t ptCreateBannerMessage(ExposeParamBlock* epb, const BannerInfo* banner,
                                            const PtLayoutRunParams* run,
                                            const CalibrateRequest* cal, char** out);
const char* ptGetResolutionText(KxImageT images);

// The renderer's call: the command file, the renderer, the rendered image.
struct BannerCommand {
    char* commandLine; // "typeblit -pr <file>", for logs
    char* commandFile;
    char* imageFile;
};
[[nodiscard]] int32_t CreateBannerText(BannerInfo* banner, BannerCommand** out);
[[nodiscard]] int32_t CreateCommand(BannerInfo* banner, BannerCommand* command);
void FreeCmd(BannerCommand* command);
void DisposeCmd(BannerCommand* command);
// The renderer program's file name (default "typeblit"), looked up in the
// program's folder, then on the PATH.
void PtSetBannerRenderer(const char* name);
// Writes `text` as a quoted command-file value: `\` and `"` become `\\`
// and `\"`.
std::string PtQuoteBannerValue(const char* text);

const char* FormatElapsed(uint64_t startTick);
uint64_t ElapsedMs(uint64_t startTick);
