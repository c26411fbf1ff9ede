// The band pipeline's driver: LRSstart builds the three bands, the factors,
// divisors and accumulators and picks the reducers and the converter;
// LRSprocessBand makes, converts and writes one output band; LRSstop flushes
// and finishes the output and releases everything. MakeLowRes runs the three
// for one image.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"
#include "lowres/LrgLog.h"

namespace LowResNS {

int ErrorCode = 0;
char ErrorString[256] = "";

namespace {

constexpr std::size_t kErrorTextLimit = 240;
LRSlogFn g_logger = nullptr;

void LogStartFailure(bool bandLine, bool initLine) {
    if (bandLine) LRSlog("LRSstart() - aok = ( (LRSband *)NULL != bandP)=FALSE");
    if (initLine) LRSlog("LRSstart() - aok = (*(BandFuncP->InitBand))( bandP)=FALSE");
}

// Frees what the image layer made for both images.
void ClearStates(LRSimage* input, LRSimage* output, ImageLineFuncs* layer) {
    if (input->imagePrivate) layer->clearPrivate(input->imagePrivate, 1);
    if (output->imagePrivate) layer->clearPrivate(output->imagePrivate, 0);
    input->imagePrivate = nullptr;
    output->imagePrivate = nullptr;
}

// Creates a band and copies an image's description into it.
LRSband* BandFromImage(BandFuncs* funcs, const LRSimage* image, int isInput) {
    LRSband* band = funcs->newBand();
    if (!band) return nullptr;
    band->isInput = isInput;
    band->rows = image->height;
    band->width = image->width;
    band->bits = image->bits;
    std::memcpy(band->sepSpec, image->sepSpec, sizeof band->sepSpec);
    band->sepSpec[sizeof band->sepSpec - 1] = '\0';
    band->interleave = image->interleave;
    band->sepPad = image->sepPad;
    band->linePad = image->linePad;
    band->reserved = image->reserved2;
    band->externalBuffers = image->externalBuffers;
    band->bandRows = image->bandRows;
    return band;
}

int LineartFactor(int32_t inputWidth, int32_t outputWidth) {
    const int32_t ratio = outputWidth > 0 ? inputWidth / outputWidth : 1;
    if (ratio < 2) return 1;
    if (ratio < 4) return 2;
    if (ratio < 8) return 4;
    return 8;
}

} // namespace

LRSlogFn LRSsetLogger(LRSlogFn logger) {
    LRSlogFn previous = g_logger;
    g_logger = logger;
    return previous;
}

void LRSlog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Mends lost failure causes: without a logger installed the lines went
    // to the debug print, so a failed copy left the program's log without
    // its reason. By default they are time-stamped lines of the log.
    if (g_logger)
        g_logger(text);
    else
        logmess(text);
}

void LRSsetError(int code, const char* format, ...) {
    char text[sizeof ErrorString];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[kErrorTextLimit] = '\0';
    std::memcpy(ErrorString, text, sizeof ErrorString);
    ErrorCode = code;
}

void LRSerror(LRSerrorRec* record) {
    if (!record || ErrorCode == 0) return;
    record->code = ErrorCode;
    record->text = ErrorString;
}

// ---- driver --------------------------------------------------------------------------

int MakeLowRes(LRSimage* input, LRSimage* output, int32_t inputBandRows, int32_t outputBandRows,
               int averageRows, int averageColumns, LRSbandHook hook,
               LRScolourCorrection correction, LRSprogressFn progressFn,
               ImageLayerInstaller installer, LRSerrorRec* error) {
    LRSsetError(kLRSNoError, "%s", "");
    input->bandRows = inputBandRows;
    output->bandRows = outputBandRows;

    BandFuncs bandFuncs{};
    UseDiskBand(&bandFuncs, progressFn);
    ImageLineFuncs imageFuncs{};
    if (installer) installer(&imageFuncs);

    LRSparams* params = nullptr;
    int result = -1;
    if (LRSstart(&params, input, output, &bandFuncs, &imageFuncs, inputBandRows, outputBandRows,
                 averageRows, averageColumns, hook, correction, error) != 1) {
        LRSlog("LRSstart failed");
        result = -1;
    } else {
        do {
            result = LRSprocessBand(params);
        } while (result == 1);
    }

    const int stopped = LRSstop(params);
    if (stopped != 0) {
        LRSlog("LRSstop failed");
        // Mends a failure reported as success: a run whose output could not
        // be finished left nothing usable.
        if (result >= 0) {
            result = stopped == -2 ? -2 : -1;
            if (ErrorCode == 0) {
                std::snprintf(ErrorString, sizeof ErrorString, "%s", "LRSstop failed");
            }
        }
    }

    if (result < 0 && error && error->code == 0) {
        LRSerror(error);
        error->code = kLRSRunFailed;
        error->text = ErrorString;
    }
    return result;
}

namespace {

// Mends a crash: beyond the band's read, write, status and error functions,
// the start and the bands call every other function of both tables without
// a test, so a table that lacks one is refused here like a missing band
// function (error 2) instead of being called through a null pointer.
bool HasEveryFunction(const BandFuncs* bf, const ImageLineFuncs* layer) {
    return bf && bf->read && bf->write && bf->status && bf->error && bf->newBand && bf->initBand &&
           bf->freeBandInfo && layer && layer->readDataHeader && layer->stopRead &&
           layer->startWrite && layer->writeDataHeader && layer->readBandData &&
           layer->writeBandData && layer->initPrivate && layer->clearPrivate;
}

// The image layer's states: the input's header read, the output started.
// 1, or -1 with the states cleared again.
int StartImageLayer(LRSimage* input, LRSimage* output, ImageLineFuncs* layer, LRSerrorRec* error) {
    input->imagePrivate = layer->initPrivate(1, error, input->imagePrivate);
    if (!input->imagePrivate) return -1;
    // Mends a plainly wrong result: with no input file the header reader
    // succeeds without reading anything, and the output would be sized from
    // an unread resolution (a division by zero). The start fails instead.
    if (input->fileCount < 1 || layer->readDataHeader(input) < 0) {
        // The layer has freed its read state.
        if (input->fileCount < 1) layer->clearPrivate(input->imagePrivate, 1);
        input->imagePrivate = nullptr;
        return -1;
    }
    output->imagePrivate = layer->initPrivate(0, error, output->imagePrivate);
    if (!output->imagePrivate || layer->startWrite(input, output) == -1) {
        layer->stopRead(input);
        ClearStates(input, output, layer);
        return -1;
    }
    return 1;
}

// The input band over the input image (its crop and lineart factor).
LRSband* StartInputBand(BandFuncs* bf, LRSimage* input, const LRSimage* output,
                        ImageLineFuncs* layer, int32_t bandRows) {
    LRSband* band = BandFromImage(bf, input, 1);
    if (!band) return nullptr;
    band->cropX = input->cropX;
    band->cropY = input->cropY;
    band->cropWidth = input->cropWidth;
    band->cropHeight = input->cropHeight;
    band->imageLayer = layer;
    band->image = input;
    band->imagePrivate = input->imagePrivate;
    band->bandRows = bandRows;
    band->lineartFactor = LineartFactor(input->width, output->width);
    return band;
}

// The middle band (output size, input colour model, 8 bits) and the output
// band; 1 or -1.
int StartMiddleAndOutputBands(LRSparams* p, BandFuncs* bf, const LRSimage* input, LRSimage* output,
                              ImageLineFuncs* layer, int32_t bandRows) {
    p->middle->isInput = 0;
    p->middle->rows = output->height;
    p->middle->width = output->width;
    p->middle->bits = 8;
    std::memcpy(p->middle->sepSpec, p->input->sepSpec, sizeof p->middle->sepSpec);
    p->middle->interleave = output->interleave;
    p->middle->maps = input->maps;
    p->middle->bandRows = bandRows;
    if (bf->initBand(p->middle) != 1) return -1;

    p->output = BandFromImage(bf, output, 0);
    if (!p->output) return -1;
    p->output->maps = output->maps;
    p->output->imageLayer = layer;
    p->output->image = output;
    p->output->imagePrivate = output->imagePrivate;
    p->output->bandRows = bandRows;
    if (bf->initBand(p->output) != 1) return -1;
    return 1;
}

// Rows in and out and the row accumulator; decimation starts in the middle
// of the first cell of rows. 1, or -1 for a scale that cannot be taken.
int StartScaling(LRSparams* p, int averageRows) {
    p->inputRows = p->input->rows;
    p->outputRows = p->output->rows;
    bool scaled = true;
    if (p->inputRows == 0 || p->outputRows == 0 || p->inputRows < p->outputRows) {
        LRSsetError(kLRSScaling, "LRSstart() - Scaling Factor Error %u/%u",
                    static_cast<unsigned>(p->outputRows), static_cast<unsigned>(p->inputRows));
        scaled = false;
    } else {
        p->rowsUsed = (p->inputRows / p->outputRows) * p->outputRows;
        p->rowAccumulator = ((p->inputRows - p->rowsUsed) + 1) / 2;
    }
    // Decimation samples the middle of each cell of rows. Mends a division
    // by zero: an output of no rows has no cells (it is refused above).
    if (!averageRows && p->outputRows > 0)
        p->input->nextRow += static_cast<int32_t>(p->inputRows / (2 * int64_t{p->outputRows}));
    return scaled ? 1 : -1;
}

// One accumulator row for pixel-interleaved output, one a separation
// otherwise; 1 or -1.
int AllocateAccumulators(LRSparams* p) {
    const int32_t inSeps = p->input->seps;
    if (p->output->interleave == kInterleavePixel) {
        p->accumulators[0] = static_cast<uint32_t*>(
            MemAlloc(sizeof(uint32_t) * static_cast<std::size_t>(inSeps) * p->output->width + 16));
        return p->accumulators[0] ? 1 : -1;
    }
    for (int32_t s = 0; s < inSeps; ++s) {
        p->accumulators[s] = static_cast<uint32_t*>(
            MemAlloc(sizeof(uint32_t) * static_cast<std::size_t>(p->output->width) + 16));
        if (!p->accumulators[s]) return -1;
    }
    return 1;
}

} // namespace

int LRSstart(LRSparams** out, LRSimage* input, LRSimage* output, BandFuncs* bf,
             ImageLineFuncs* layer, int32_t inputBandRows, int32_t outputBandRows, int averageRows,
             int averageColumns, LRSbandHook hook, LRScolourCorrection correction,
             LRSerrorRec* error) {
    *out = nullptr;
    if (!HasEveryFunction(bf, layer)) {
        LRSlog("LRSstart() - NULL Band Function");
        LRSsetError(kLRSNullBandFunction, "LRSstart() - NULL Band Function");
        LogStartFailure(true, true);
        return -1;
    }
    auto* p = static_cast<LRSparams*>(MemAlloc(sizeof(LRSparams)));
    if (!p) {
        LogStartFailure(true, true);
        return -1;
    }
    std::memset(p, 0, sizeof(LRSparams));
    *out = p;
    p->inputRows = 1;
    p->outputRows = 1;
    p->bandFuncs = bf;
    p->bandHook = hook;
    p->colourCorrection = correction;
    p->inputImage = input;
    p->outputImage = output;

    if (StartImageLayer(input, output, layer, error) != 1) {
        LogStartFailure(true, true);
        return -1;
    }
    p->input = StartInputBand(bf, input, output, layer, inputBandRows);
    if (!p->input) {
        // Mends a leak and a file left open: without an input band LRSstop
        // cannot reach the image layer's states, so they are released here.
        layer->stopRead(input);
        ClearStates(input, output, layer);
        LogStartFailure(false, true);
        return -1;
    }
    if (bf->initBand(p->input) != 1) {
        LogStartFailure(false, true);
        return -1;
    }
    p->middle = bf->newBand();
    if (!p->middle) {
        LogStartFailure(true, false);
        return -1;
    }
    if (StartMiddleAndOutputBands(p, bf, input, output, layer, outputBandRows) != 1) return -1;
    p->columnFactors = MakeFactor(p->output->width, p->input->dataWidth);
    if (!p->columnFactors) return -1;
    if (StartScaling(p, averageRows) != 1) return -1;
    if (AllocateAccumulators(p) != 1) return -1;
    if (SetupRowProcessing(p, averageRows) != 1) return -1;
    if (SetupColProcessing(p, averageColumns, averageRows) != 0) return -1;
    if (StartColour(p->middle, p->output, correction) != 1) return -1;
    return 1;
}

int GetLoresRow(LRSparams* p) {
    return p->rowReducer(p);
}

int GetLoresBand(LRSparams* p) {
    LRSband* out = p->output;
    int last = 0;
    if (out->currentRow + out->bandRows >= out->rows) {
        out->bandRows = out->rows - out->currentRow;
        last = 1;
    }
    if (out->bandRows < 1) return 0;
    for (int32_t row = 0; row < out->bandRows; ++row) {
        if (p->bandFuncs->status(p->input, out, p->bandFuncs->progress) < 0) return -1;
        const int result = GetLoresRow(p);
        if (result < 0) {
            LRSlog("GetLoresRow() FAILED");
            return result;
        }
        out->nextRow++;
    }
    return last ? 0 : 1;
}

int LRSprocessBand(LRSparams* p) {
    if (GetLoresBand(p) == -1) {
        LRSlog("GetLoresBand() - failed");
        return -1;
    }
    int converted = ConvertBandColour(p->middle, p->output);
    if (converted == -1) return -1;
    if (p->bandHook) {
        converted = p->bandHook(p->output);
        if (converted == -1) return -1;
    }
    const int written = p->bandFuncs->write(p->input, p->output);
    p->output->currentRow += p->output->rowsInBand;
    p->output->rowsInBand = 0;
    if (written == -1) return -1;
    if (converted == 0 || written == 0 || p->output->nextRow >= p->output->rows) return 0;
    // Mends a plainly wrong result: the input band's next row counts from
    // the top of the image and its row count from the crop's first row, so
    // with a crop below the top the run would end after its first band and
    // report a preview of one row as complete; the end is the crop's last
    // row.
    return p->input->nextRow < p->input->cropY + p->input->rows ? 1 : 0;
}

int LRSstop(LRSparams* p) {
    if (!p) return 0;
    int header = 0;
    LRSband* in = p->input;
    if (in) {
        LRSimage* inputImage = in->image;
        ImageLineFuncs* layer = in->imageLayer;
        if (inputImage) layer->stopRead(inputImage);
        if (LRSband* out = p->output) {
            // A band of no rows only flushes a full staging buffer.
            out->rowsInBand = 0;
            p->bandFuncs->write(in, out);
            out->currentRow += out->rowsInBand;
            out->rowsInBand = 0;
            header = layer->writeDataHeader(inputImage, out->image);
        }
        if (inputImage && inputImage->imagePrivate) {
            layer->clearPrivate(inputImage->imagePrivate, 1);
            inputImage->imagePrivate = nullptr;
        }
        LRSimage* outputImage = p->outputImage;
        if (outputImage && outputImage->imagePrivate) {
            layer->clearPrivate(outputImage->imagePrivate, 0);
            outputImage->imagePrivate = nullptr;
        }
    }
    FreeParams(p);
    if (header == -2) return -2;
    if (header == -1) return -1;
    return 0;
}

void FreeParams(LRSparams* p) {
    if (!p) return;
    for (auto& r : p->reserved)
        if (r) MemFree(r);
    if (p->columnFactors) MemFree(p->columnFactors);
    for (auto* acc : p->accumulators)
        if (acc) MemFree(acc);
    if (p->divisors) MemFree(p->divisors);
    if (p->divisorsPlusOne) MemFree(p->divisorsPlusOne);
    for (LRSband* band : {p->input, p->middle, p->output}) {
        if (!band) continue;
        if (p->bandFuncs && p->bandFuncs->freeBandInfo)
            p->bandFuncs->freeBandInfo(band);
        else
            FreeBandInfo(band);
        MemFree(band);
    }
    MemFree(p);
}

} // namespace LowResNS
