// The engine's image layer: input through the KxImage interface, outputs as
// temporary TIFF / JPEG files written through one staging buffer.
#include "lowres/HFSLine.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>

#include "KxErrors.h"
#include "lowres/InkDuct.h"
#include "lowres/LrgLog.h"
#include "platform/error.h"
#include "platform/system_info.h"

namespace LowResNS {

using namespace PixKxNS;

// Staged output is the range from OpBuffStartAddr to OpBuffPtr. HFSLINEstartWrite allocates the
// buffer, HFSLINEwriteBandData fills it and flushes it when full, and HFSLINEwriteDataHeader
// flushes the rest. Both pointers are null while no buffer is held, and the write functions then
// return -1. The state is global, so two images cannot be written at the same time.
uint8_t* OpBuffStartAddr = nullptr;
uint8_t* OpBuffPtr = nullptr;

namespace {

// These values serve both as the type handed to KxImageOpen and as the mark in
// HFSwriteState::types, where 0 means the slot has no output.
constexpr int32_t kTypeTIFF = 1;
constexpr int32_t kTypeJPEG = 8;
// The index is at once the handle slot, the plane number and the position in sepSpec, so the order
// Y, M, C, K matters. HFSOpenFile takes the separation letter from the character after the dot.
const char* const kSepSuffixes[4] = {".Y", ".M", ".C", ".K"};

// Size of the latest block offered to the outputs, with the padding of a last block included. It
// is set before the writes, so it does not tell whether they succeeded.
uint32_t g_lastWrite = 0;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut by vsnprintf before it reaches the log.
void Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logmess(text);
}

KxImageT NewHandle() {
    return KxImageCreate(LRGGetMem, LRGFreeMem);
}

// Empty read slots are null, while empty write slots hold kClosedImage. Setting each slot to null
// lets this run again on the same state without closing a handle twice.
void CloseRead(HFSreadState* state) {
    for (KxImageT& handle : state->handles) {
        if (handle && handle != kClosedImage) KxImageCloseHandle(handle);
        handle = nullptr;
    }
}

// Gives the image back the file names its caller set. Mends a crash: the
// separation files' names live in the read state, and once that is freed
// the image would keep pointers into freed memory.
void RestoreNames(HFSreadState* state) {
    // namedImage is set only after HFSOpenFile has saved the caller's names, so a null here means
    // there is nothing to put back. Clearing it below makes a second call do nothing.
    if (!state->namedImage) return;
    for (int i = 0; i < 4; ++i)
        state->namedImage->fileNames[i] = state->callerNames[i];
    state->namedImage = nullptr;
}

// The system's text for its last error, without the line break.
std::string LastErrorText() {
    // A system code without a text still gives a usable log line.
    std::string text;
    if (!plat::error_message(plat::last_error(), text)) text = "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Decommits and then releases the staging buffer. The platform gives both
// back in one call: the decommit fails when the block is not a committed
// block of the staging buffer's size, the release when the system refuses
// the block.
void FreeStaging() {
    // HFSLINEstartWrite and HFSLINEclearPrivate both call this whether or not a buffer exists, so
    // a null start address has to be accepted.
    if (!OpBuffStartAddr) return;
    if (plat::resident_size(OpBuffStartAddr) != kStagingBytes)
        Log("Error %d decommiting memory", static_cast<int>(plat::kErrInvalidAddress));
    else if (!plat::resident_free(OpBuffStartAddr, kStagingBytes))
        Log("Error %d releasing memory", static_cast<int>(plat::last_error()));
    OpBuffStartAddr = nullptr;
    OpBuffPtr = nullptr;
}

// Closes one output, deletes its file and drops its type.
void DropOutput(HFSwriteState* state, int i) {
    // The order matters: the handle is closed before its file is deleted, the path is used before
    // it is emptied, and the type picks the conf_low_types bit before it is zeroed. With the bit
    // gone, genlow does not try to move the deleted temporary file to its final name.
    CleanHandle(&state->handles[i]);
    if (state->paths[i][0]) std::remove(state->paths[i]);
    conf_low_types &= ~(state->types[i] == kTypeJPEG ? kLowTypeJPEG : kLowTypeTIFF);
    state->types[i] = 0;
    state->paths[i][0] = '\0';
}

// Used when the staging buffer cannot be had. It closes and deletes the outputs but keeps the
// configured types, since the formats themselves did not fail.
void DropAllOutputs(HFSwriteState* state) {
    for (int i = 0; i < state->outputs && i < kMaxOutputs; ++i)
        if (state->types[i] != 0) {
            // DropOutput clears the type's bit, so the value is saved around the call and put
            // back.
            const int32_t keep = conf_low_types;
            DropOutput(state, i);
            conf_low_types = keep;
        }
}

// Writes `count` staged bytes to every open output; an output that takes
// fewer than `required` of them (the padding of the last block past the
// image's end may be refused) is closed, deleted and its type dropped.
void WriteToOutputs(HFSwriteState* state, const uint8_t* data, uint32_t count, uint32_t required,
                    bool lastBlock) {
    // One failing output does not stop the others. Its slot stays in the list with type 0 and is
    // skipped in later blocks, so `outputs` does not shrink.
    g_lastWrite = count;
    for (int i = 0; i < state->outputs && i < kMaxOutputs; ++i) {
        if (state->handles[i] == kClosedImage || state->types[i] == 0) continue;
        uint32_t written = 0;
        const int32_t result = KxImageWrite(state->handles[i], data, count, &written);
        // For a full block `required` equals `count`. For the last block it is the unpadded size:
        // with 700 real bytes padded to 1024, an output that takes 700 or more is kept and one
        // that takes 699 is dropped.
        if (result != 0 || written < required) {
            if (lastBlock) {
                Log("HFSLINEwriteDataHeader: WriteFile error %d", result);
            } else {
                Log("HFSLINEwriteBandData: WriteFile error: %s [ %s ]",
                    KxErrToStr(static_cast<KxErrors::KxErrorT>(result)), LastErrorText().c_str());
            }
            DropOutput(state, i);
        }
    }
}

// On failure the handle stays in its slot, and the caller must run CloseRead to release it.
int32_t OpenPlane(HFSreadState* state, int p, const char* path, int32_t plane) {
    state->handles[p] = NewHandle();
    if (!state->handles[p]) {
        Log("HFSOpenFile: ERROR - KxImageCreate Failed");
        return kHFSNoMemory;
    }
    int32_t result = KxImageOpen(state->handles[p], path, 1, 0, 0);
    if (result != 0) {
        Log("HFSOpenFile: ERROR - Open Failed");
        return result;
    }
    // Each handle stands on its own plane, so the planes of one file can be read line by line
    // without seeking back and forth.
    result = KxImageSeek(state->handles[p], plane, 4);
    if (result != 0) {
        Log("HFSOpenFile: ERROR - Seek Failed");
        return result;
    }
    return 0;
}

} // namespace

void* LRGGetMem(uint32_t size) {
    // A request for 0 bytes becomes 1 byte. LRGFreeMem applies the same rule, so the size given
    // back matches the size allocated.
    return plat::resident_alloc(size == 0 ? 1 : size);
}

void LRGFreeMem(void* block, uint32_t size) {
    if (block) plat::resident_free(block, size == 0 ? 1 : size);
}

uint32_t HFSLastWriteSize() {
    return g_lastWrite;
}

// Fills the caller's table and returns the same pointer, or null for a null table. The band
// functions reach this layer through the table's entries.
ImageLineFuncs* UseHFSLINE(ImageLineFuncs* table) {
    if (!table) return nullptr;
    table->readDataHeader = HFSLINEreadDataHeader;
    table->stopRead = HFSLINEstopRead;
    table->startWrite = HFSLINEstartWrite;
    table->writeDataHeader = HFSLINEwriteDataHeader;
    table->readBandData = HFSLINEreadBandData;
    table->writeBandData = HFSLINEwriteBandData;
    table->initPrivate = HFSLINEinitPrivate;
    table->clearPrivate = HFSLINEclearPrivate;
    return table;
}

// The result is a read state or a write state behind a void pointer. HFSLINEclearPrivate must get
// the same readFlag, because nothing in the block tells which kind it is. Returns null when memory
// runs out.
void* HFSLINEinitPrivate(int readFlag, LRSerrorRec*, void*) {
    if (readFlag) return std::calloc(1, sizeof(HFSreadState));
    auto* state = static_cast<HFSwriteState*>(std::calloc(1, sizeof(HFSwriteState)));
    // calloc leaves null in the slots, but the write side marks an empty slot with kClosedImage,
    // which WriteToOutputs tests for.
    if (state)
        for (KxImageT& handle : state->handles)
            handle = kClosedImage;
    return state;
}

// Ends one side of a run and frees its state, so the caller must drop its pointer afterwards. The
// staging buffer goes whichever side is cleared, and bytes still in it are lost.
// HFSLINEwriteDataHeader therefore has to run before either side is cleared.
void HFSLINEclearPrivate(void* private_, int readFlag) {
    FreeStaging();
    if (private_) {
        if (readFlag) {
            auto* state = static_cast<HFSreadState*>(private_);
            CloseRead(state);
            // This must come before the free below, since the saved names and the separation paths
            // are both inside the state.
            RestoreNames(state);
        } else {
            auto* state = static_cast<HFSwriteState*>(private_);
            for (int i = 0; i < kMaxOutputs; ++i) {
                CleanHandle(&state->handles[i]);
                state->types[i] = 0;
                state->paths[i][0] = '\0';
            }
        }
        std::free(private_);
    }
    IDGEndOutput();
}

// Opens the input in one of two ways. If the named file exists, each of its planes, up to four,
// gets its own handle on that file. If it does not exist, the name is taken as a base and four
// separation files are opened: "page" leads to "page.Y", "page.M", "page.C" and "page.K". Returns
// 0 or an error code; on failure the handles are closed and the caller's file names are back in
// place.
int32_t HFSOpenFile(LRSimage* image, HFSreadState* state) {
    const char* path = image->fileNames[0];
    state->handles[0] = NewHandle();
    if (!state->handles[0]) {
        Log("HFSOpenFile: ERROR - KxImageCreate Failed");
        return kHFSNoMemory;
    }
    int32_t result = KxImageOpen(state->handles[0], path, 1, 0, 0);
    // Only a missing file leads to the separation files. Any other open error is reported as it
    // is.
    if (result == kHFSNoSuchFile) {
        CloseRead(state);
        // All four names are saved before the loop below replaces the first one, so RestoreNames
        // can undo a loop that stops halfway.
        state->namedImage = image;
        for (int i = 0; i < 4; ++i)
            state->callerNames[i] = image->fileNames[i];
        for (int i = 0; i < 4; ++i) {
            const int length =
                std::snprintf(state->paths[i], kPathSize, "%s%s", path, kSepSuffixes[i]);
            image->fileNames[i] = state->paths[i];
            image->sepSpec[i] = kSepSuffixes[i][1];
            // Mends a wrong file read: a separation file name too long for
            // the path is a failed open, never cut to another file's name.
            if (length < 0 || static_cast<std::size_t>(length) >= kPathSize) {
                state->paths[i][0] = '\0';
                Log("HFSOpenFile: ERROR - Open Failed");
                CloseRead(state);
                RestoreNames(state);
                return kHFSNoSuchFile;
            }
            result = OpenPlane(state, i, state->paths[i], i);
            if (result != 0) {
                CloseRead(state);
                RestoreNames(state);
                return result;
            }
        }
        image->sepSpec[4] = '\0';
    } else if (result != 0) {
        Log("HFSOpenFile: ERROR - Failed to open image - %ld\r\n", static_cast<long>(result));
        CloseRead(state);
        return result;
    } else {
        const uint32_t planes = KxImageGetPlaneCount(state->handles[0]);
        // The read state has four handle slots, so more planes could not be held.
        if (planes > 4) {
            Log("HFSOpenFile: ERROR - File contains too many planes");
            CloseRead(state);
            return kHFSTooManyPlanes;
        }
        std::snprintf(state->paths[0], kPathSize, "%s", path);
        // Slot 0 already stands on the first plane, so the loop starts at 1. A file of one plane
        // leaves slots 1 to 3 null.
        for (uint32_t p = 1; p < planes; ++p) {
            result = OpenPlane(state, static_cast<int>(p), path, static_cast<int32_t>(p));
            if (result != 0) {
                CloseRead(state);
                return result;
            }
        }
    }
    int32_t unit = 0;
    KxImageGetRes(state->handles[0], &state->xResolution, &state->xDenominator, &state->yResolution,
                  &state->yDenominator, &unit);
    // HFSLINEstartWrite converts unit 3 from centimetres and takes the other accepted unit, 2, as
    // dots per inch. Without a known unit the output size could not be worked out.
    if (unit != 2 && unit != 3) {
        Log("HFSOpenFile: ERROR - Unsupported res units\r\n");
        CloseRead(state);
        RestoreNames(state);
        return kHFSBadResolutionUnit;
    }
    state->resolutionUnit = unit;
    for (int32_t& counter : state->lineCounters)
        counter = 0;
    return 0;
}

// Opens the input and fills in its size, depth, layout, separations and inversion map. Returns 0
// on success and -1 on failure. An image with no files also gives 0, with nothing opened.
// HFSLINEinitPrivate must have supplied imagePrivate beforehand.
int HFSLINEreadDataHeader(LRSimage* input) {
    if (input->fileCount < 1) {
        dbPrintf("HFSLINEreadDataHeader: no files to process!\n");
        return 0;
    }
    auto* state = static_cast<HFSreadState*>(input->imagePrivate);
    if (!state) return -1;
    const int32_t opened = HFSOpenFile(input, state);
    if (opened != 0) {
        Log("ERROR: HFSOpen failed %s\r\n", KxErrToStr(static_cast<KxErrors::KxErrorT>(opened)));
        HFSLINEclearPrivate(state, 1);
        // The state has just been freed. A pointer left here would be freed a second time when the
        // caller cleans up; the two failure exits further down do the same.
        input->imagePrivate = nullptr;
        return -1;
    }
    KxImageT h = state->handles[0];
    input->width = static_cast<int32_t>(KxImageGetWidth(h));
    input->height = static_cast<int32_t>(KxImageGetDepth(h));
    const uint32_t samples = KxImageGetSamplesPerPixel(h);
    const uint32_t bitsPerPixel = KxImageGetBitsPerPixel(h);
    // Depth per sample, so 24 bits per pixel with 3 samples gives 8. A sample count of 0 gives
    // depth 0 instead of a division by zero.
    input->bits = samples ? static_cast<int32_t>(bitsPerPixel / samples) : 0;
    input->sepPad = 0;
    input->linePad = 0;
    state->samplesPerPixel = static_cast<int32_t>(samples);
    const bool furtherHandles = state->handles[1] != nullptr;
    const uint32_t planes = KxImageGetPlaneCount(h);
    // The first rule that applies; a file of several planes takes its
    // colours from its photometric value below.
    if (planes > 1) {
        input->interleave = kInterleavePlanes;
    } else if (input->bits == 1) {
        input->interleave = kInterleaveNone;
        std::snprintf(input->sepSpec, sizeof input->sepSpec, "L");
    } else if (samples == 1) {
        input->interleave = kInterleaveNone;
        std::snprintf(input->sepSpec, sizeof input->sepSpec, "K");
    } else {
        input->interleave = furtherHandles ? kInterleaveFiles : kInterleavePixel;
    }
    const int32_t photometric = KxImageGetPhotoMetric(h);
    // Photometric 1 fills the caller's first map with the inverse, so 0 becomes 255 and 200
    // becomes 55. With other values the maps pointer is set to null, which leaves the image
    // without a map.
    if (photometric == 1) {
        if (input->maps && input->maps[0])
            for (int i = 0; i < 256; ++i)
                input->maps[0][i] = static_cast<uint8_t>(255 - i);
        dbPrintf("Image needs to be inverted");
    } else {
        input->maps = nullptr;
    }
    // These two values replace whatever sepSpec was set above. With 0 or 1 the earlier setting
    // stands.
    if (photometric == 2) {
        std::snprintf(input->sepSpec, sizeof input->sepSpec, "RGB");
    } else if (photometric == 5) {
        std::snprintf(input->sepSpec, sizeof input->sepSpec, "CMYK");
    } else if (photometric != 0 && photometric != 1) {
        Log("unsupported photometric - %d", photometric);
        HFSLINEclearPrivate(state, 1);
        input->imagePrivate = nullptr;
        return -1;
    }
    // Only 1-bit input starts the ink-duct output. It is given the size of the whole image, not of
    // a crop, which is why HFSLINEreadBandData also passes on the lines it skips.
    if (input->bits == 1 && IDGStartOutput(input->fileNames[0], input->width, input->height,
                                           static_cast<int32_t>(KxImageGetFillOrder(h))) != 0) {
        HFSLINEclearPrivate(state, 1);
        input->imagePrivate = nullptr;
        return -1;
    }
    return 0;
}

// Only traces the image record. The files stay open until HFSLINEclearPrivate.
int HFSLINEstopRead(LRSimage* input) {
    if (input) HFSLINEprintImg(input);
    return 0;
}

// Works out the output size and layout, opens one temporary file per configured type and allocates
// the staging buffer. It needs the resolution and sample count stored when the input was opened.
// Returns 1 when at least one output is open, otherwise -1.
int HFSLINEstartWrite(LRSimage* input, LRSimage* output) {
    auto* in = static_cast<HFSreadState*>(input->imagePrivate);
    auto* out = static_cast<HFSwriteState*>(output->imagePrivate);
    if (!in || !out) return -1;
    // The size formula wants dots per inch: a centimetre resolution is
    // converted first. Mends unsafe input: a resolution of 0 would divide
    // by zero, and a size past what a row count holds would overflow it.
    const double unitScale = in->resolutionUnit == 3 ? 2.54 : 1.0;
    // A zero denominator yields 0, which the check below refuses. As an example, 100 dots per
    // centimetre become 254 dots per inch.
    const double xDpi = in->xDenominator ? unitScale * in->xResolution / in->xDenominator : 0;
    const double yDpi = in->yDenominator ? unitScale * in->yResolution / in->yDenominator : 0;
    // Written as a negated comparison so that a NaN is refused too, which a plain `<= 0` would let
    // through.
    if (!(xDpi > 0) || !(yDpi > 0)) {
        Log("HFSLINEstartWrite: ERROR - bad input resolution");
        return -1;
    }
    // Scales by the ratio of resolutions and rounds to the nearest pixel: 2540 pixels at 300 dpi
    // make 609.6 at 72 dpi, so the output is 610 wide.
    const double w = std::floor(input->width * static_cast<double>(conf_low_dpi) / xDpi + 0.5);
    const double h = std::floor(input->height * static_cast<double>(conf_low_dpi) / yDpi + 0.5);
    // Mends a division by zero: an output of no columns would divide by its
    // width when the column factors are made. No rows is refused later as a
    // scaling error.
    if (!(w >= 1) || !(h >= 0) || w > INT32_MAX || h > INT32_MAX) {
        Log("HFSLINEstartWrite: ERROR - output size %.0f x %.0f", w, h);
        return -1;
    }
    output->width = static_cast<int32_t>(w);
    output->height = static_cast<int32_t>(h);
    output->maps = nullptr;
    int32_t samples = 1;
    // Input of one sample stays one channel. 1-bit input takes the configured output depth, while
    // other depths go out as 8-bit.
    if (in->samplesPerPixel < 2) {
        if (input->bits == 1) {
            std::snprintf(output->sepSpec, sizeof output->sepSpec, "L");
            output->bits = bits_per_sample;
        } else {
            std::snprintf(output->sepSpec, sizeof output->sepSpec, "K");
            output->bits = 8;
        }
        output->interleave = kInterleaveNone;
    } else {
        output->bits = input->bits;
        // Class 1 asks for CMYK output and other classes give RGB, whatever the input's own
        // separations are.
        samples = conf_low_class == 1 ? 4 : 3;
        std::snprintf(output->sepSpec, sizeof output->sepSpec, "%s", samples == 4 ? "CMYK" : "RGB");
        output->interleave = kInterleavePixel;
        output->sepPad = 0;
    }
    out->samplesPerPixel = samples;
    out->outputs = 0;
    struct Kind {
        int32_t bit, type;
        const char* extension;
    };
    const Kind kinds[] = {{kLowTypeTIFF, kTypeTIFF, ".tmptif"},
                          {kLowTypeJPEG, kTypeJPEG, ".tmpjpg"}};
    if ((conf_low_types & (kLowTypeTIFF | kLowTypeJPEG)) == 0) return -1;
    for (const Kind& kind : kinds) {
        if ((conf_low_types & kind.bit) == 0) continue;
        // The slot is claimed only by the increment at the end of the loop. After a failure the
        // next type reuses the same slot, so the list has no gaps.
        const int i = out->outputs;
        KxImageT handle = NewHandle();
        if (!handle) {
            conf_low_types &= ~kind.bit;
            continue;
        }
        const int length = std::snprintf(out->paths[i], sizeof out->paths[i], "%s%s",
                                         output->fileNames[0], kind.extension);
        // Handle and type are stored before the open, because DropOutput needs both to close the
        // handle and to clear the right type bit if the open fails.
        out->handles[i] = handle;
        out->types[i] = kind.type;
        // Mends a stray file under a cut name: a name too long for the path
        // (longer than any genlow makes) is a failed open, never cut, so no
        // copy is written that nothing moves or removes.
        const bool fits = length >= 0 && static_cast<std::size_t>(length) < sizeof out->paths[i];
        if (!fits) out->paths[i][0] = '\0';
        if (!fits || KxImageOpen(handle, out->paths[i], 2, kind.type, 0) != 0) {
            Log("HFSLINEstartWrite: ERROR - KxImageOpen() failed");
            DropOutput(out, i);
            continue;
        }
        KxImageSetWidthPixels(handle, static_cast<uint32_t>(output->width));
        KxImageSetHeightPixels(handle, static_cast<uint32_t>(output->height));
        KxImageSetBitsPerSample(handle, static_cast<uint32_t>(bits_per_sample));
        KxImageSetSamplesPerPixel(handle, static_cast<uint32_t>(samples));
        KxImageSetResolutionDPI(handle, conf_low_dpi, conf_low_dpi);
        KxImageSetMultiplane(handle, 0);
        // One sample gives 0, three give 2 and four give 5, the same values HFSLINEreadDataHeader
        // reads as RGB and CMYK. The JPEG branch below sets 0 for any sample count.
        int32_t photometric = samples == 1 ? 0 : samples == 3 ? 2 : 5;
        if (kind.type == kTypeJPEG) {
            if (KxImageSetJPEGQuality(handle, conf_low_quality) != 0) {
                Log("HFSLINEstartWrite: ERROR - Could not set JPEG quality");
                DropOutput(out, i);
                continue;
            }
            photometric = 0;
        }
        if (KxImageSetPhotoMetric(handle, photometric) != 0) {
            Log("HFSLINEstartWrite: ERROR - Could not set photometric flag");
            DropOutput(out, i);
            continue;
        }
        ++out->outputs;
    }
    if (out->outputs == 0) {
        Log("HFSLINEstartWrite: No work to do");
        return -1;
    }
    // Releases a buffer left from an earlier image, which would leak when the pointer is replaced.
    FreeStaging();
    OpBuffStartAddr = static_cast<uint8_t*>(plat::resident_alloc(kStagingBytes));
    if (!OpBuffStartAddr) {
        DropAllOutputs(out);
        Log("HFSLINEstartWrite: ERROR - Cannot Alloc output buffer");
        return -1;
    }
    OpBuffPtr = OpBuffStartAddr;
    return 1;
}

// Reads the lines of one band into the list's buffers, one buffer per plane. Returns 1 for a full
// band, 0 when the image ended or no rows were asked for, and -1 on an error. Reading only goes
// forward, so bands must be asked for in rising order without overlap; a line already passed
// cannot be had again.
int HFSLINEreadBandData(LRSbufferList* list, void* readState, int32_t firstRow, int32_t rows,
                        int32_t* rowsRead) {
    int result = rows > 0 ? 1 : 0;
    if (rowsRead) *rowsRead = 0;
    auto* state = static_cast<HFSreadState*>(readState);
    if (!list || !state || rows <= 0) return result;
    const int32_t bytes = list->bytesPerLine;
    for (int32_t p = 0; p < list->bufferCount && p < 4; ++p) {
        // A plane without a handle of its own uses the nearest open one below it. Slot 0 may still
        // be null, hence the check after the search.
        int32_t slot = p;
        while (slot > 0 && !state->handles[slot])
            --slot;
        KxImageT handle = state->handles[slot];
        if (!handle) return -1;
        const uint32_t lineBytes = KxImageGetBytesPerLine(handle);
        // Mends a copy past the line: the library hands out lines of its own
        // bytes per line, and a longer band line would be copied beyond it.
        if (bytes <= 0 || static_cast<uint32_t>(bytes) > lineBytes) return -1;
        // The number of lines already taken for this plane, kept between calls. This is how the
        // next band goes on where the last one stopped.
        int32_t& counter = state->lineCounters[p];
        int32_t kept = 0;
        // Starting from null makes the first call use this handle's own line buffer. The pointer
        // is reset for each plane, so one handle's buffer is not passed to another.
        uint8_t* line = nullptr;
        // The loop also passes over lines above the band. With the counter at 0, firstRow 10 and 8
        // rows, it reads 18 lines, skips the first 10 and stores the other 8.
        while (counter < firstRow + rows) {
            const int32_t read = KxImageGetNextLine(handle, &line);
            if (read == kHFSEndOfImage) {
                // The end of the image is not an error: the lines stored so far still count in
                // rowsRead, and the result 0 tells the caller that no more follow.
                result = 0;
                break;
            }
            if (read != 0) return -1;
            if (IDGAddLine(line, bytes) != 0) return -1;
            if (counter >= firstRow) {
                // Stored rows are packed by `kept`, not by their line number in the image, so a
                // band always starts at the top of its buffer.
                std::memcpy(list->buffers[p] + static_cast<std::size_t>(kept) * bytes, line,
                            static_cast<std::size_t>(bytes));
                ++kept;
            }
            ++counter;
        }
        // Overwritten for each plane, so the caller gets the count of the last plane read.
        if (rowsRead) *rowsRead = kept;
    }
    return result;
}

// Copies the band into the staging buffer and writes to the files only when that is full. Lines
// are taken from buffer 0 alone. An output that fails is dropped without changing the result of 1;
// HFSLINEwriteDataHeader finds out later from conf_low_types whether one is left.
int HFSLINEwriteBandData(LRSbufferList* list, void*, void* writeState, int32_t, int32_t rows) {
    auto* state = static_cast<HFSwriteState*>(writeState);
    if (rows <= 0) return 0;
    if (!list || !state || !OpBuffStartAddr || list->bytesPerLine <= 0) return -1;
    const uint8_t* data = list->buffers[0];
    std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(list->bytesPerLine);
    // Any band size: fill the buffer, write it whole, go on with the rest.
    while (n > 0) {
        // Never 0 at this point: a full buffer is written and emptied in the same pass, so every
        // round of the loop makes progress.
        const std::size_t room =
            kStagingBytes - static_cast<std::size_t>(OpBuffPtr - OpBuffStartAddr);
        const std::size_t take = n < room ? n : room;
        std::memcpy(OpBuffPtr, data, take);
        OpBuffPtr += take;
        data += take;
        n -= take;
        if (static_cast<std::size_t>(OpBuffPtr - OpBuffStartAddr) == kStagingBytes) {
            WriteToOutputs(state, OpBuffStartAddr, kStagingBytes, kStagingBytes, false);
            OpBuffPtr = OpBuffStartAddr;
        }
    }
    return 1;
}

// Must follow the last band, since it writes the bytes still staged. Returns 1 if at least one
// output survived, otherwise -1.
int HFSLINEwriteDataHeader(LRSimage*, LRSimage* output) {
    // Other bits are masked off so that the test against 0 asks only whether a TIFF or JPEG output
    // is left.
    conf_low_types &= (kLowTypeTIFF | kLowTypeJPEG);
    if (conf_low_types == 0) return -1;
    auto* state = output ? static_cast<HFSwriteState*>(output->imagePrivate) : nullptr;
    if (!state || !OpBuffStartAddr) return -1;
    const std::size_t staged = static_cast<std::size_t>(OpBuffPtr - OpBuffStartAddr);
    if (staged > 0) {
        // Rounds up to a whole block: if the block were 512 bytes, 700 staged bytes would become
        // 1024 and 1024 would stay 1024. The padding fits only while kStagingBytes is a multiple
        // of kLastWriteBlock, so keep that when changing either.
        const std::size_t padded =
            (staged + kLastWriteBlock - 1) / kLastWriteBlock * kLastWriteBlock;
        // The buffer is reused between flushes, so without the zeros the padding would carry old
        // image bytes into the file.
        std::memset(OpBuffPtr, 0, padded - staged);
        WriteToOutputs(state, OpBuffStartAddr, static_cast<uint32_t>(padded),
                       static_cast<uint32_t>(staged), true);
        OpBuffPtr = OpBuffStartAddr;
    }
    // Mends a failure reported as success: when the last write dropped
    // every output, no copy is left to be kept.
    conf_low_types &= (kLowTypeTIFF | kLowTypeJPEG);
    return conf_low_types == 0 ? -1 : 1;
}

namespace {

// A handle as the record shows it: 0 unused, -1 closed, else its file.
int ImgRef(KxImageT handle) {
    // kClosedImage is not a real address, so both special values have to be sorted out before the
    // handle is passed to the library.
    if (!handle) return 0;
    if (handle == kClosedImage) return -1;
    return static_cast<int>(KxImageGetFileHandle(handle));
}

} // namespace

// Traces an image record. readFlag must match the kind of state in imagePrivate, because it alone
// decides which structure the pointer is read as.
void HFSLINEprintImg(LRSimage* image, int readFlag) {
    if (!image) return;
    dbPrintf("NFiles: %d", image->fileCount);
    if (image->imagePrivate && readFlag) {
        const auto* state = static_cast<const HFSreadState*>(image->imagePrivate);
        for (int i = 0; i < 4; ++i)
            dbPrintf("ImgRefs[%d]: %d", i, ImgRef(state->handles[i]));
    } else if (image->imagePrivate) {
        const auto* state = static_cast<const HFSwriteState*>(image->imagePrivate);
        for (int i = 0; i < state->outputs && i < kMaxOutputs; ++i) {
            dbPrintf("ImgRefs[%d]: %d", i, ImgRef(state->handles[i]));
            if (state->types[i] == kTypeTIFF) dbPrintf("TIFF_IMG_TYPE");
            if (state->types[i] == kTypeJPEG) dbPrintf("JPEG_IMG_TYPE");
        }
    }
    dbPrintf("PixW: %d", image->width);
    dbPrintf("h: %d", image->height);
    // Stops at the end of a shorter spec, so "RGB" prints three lines.
    for (int i = 0; i < 4 && image->sepSpec[i]; ++i)
        dbPrintf("Seps[%d]: %c", i, image->sepSpec[i]);
    dbPrintf("Interleave: %d", image->interleave);
    dbPrintf("SepPad: %d", image->sepPad);
    dbPrintf("RowPad: %d", image->linePad);
}

} // namespace LowResNS
