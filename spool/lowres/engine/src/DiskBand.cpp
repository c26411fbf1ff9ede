// Band records and the disk-band functions: sizing a band, reading an input
// band through the image layer (expanding 1-bit lines to contone), writing an
// output band (packing to 1 bit when the output is lineart), progress, and
// freeing a band's memory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace LowResNS {

namespace {

constexpr int32_t kMaxSeps = 4;

bool OwnsPlanes(const LRSband* band) {
    return !band->externalBuffers || band->bits == 1;
}

// Moves the pixels [origin, origin + width) of a packed line to the start of
// `out`.
void ShiftLine(const uint8_t* line, int32_t lineBytes, int32_t origin, int32_t width,
               uint8_t* out) {
    const int32_t outBytes = (width + 7) / 8;
    const int shift = origin % 8;
    for (int32_t j = 0; j < outBytes; ++j) {
        const int32_t k = origin / 8 + j;
        uint8_t byte = k < lineBytes ? static_cast<uint8_t>(line[k] << shift) : 0;
        if (shift && k + 1 < lineBytes) byte |= static_cast<uint8_t>(line[k + 1] >> (8 - shift));
        out[j] = byte;
    }
}

// Samples LineartToContone makes from a packed line of `packedBytes` bytes.
int64_t ExpandedSamples(int32_t packedBytes, int32_t factor, int32_t lastByteBits) {
    if (packedBytes <= 0) return 0;
    if (lastByteBits < 1 || lastByteBits > 8) lastByteBits = 8;
    const int64_t whole = packedBytes - 1;
    switch (factor) {
    case 8:
        return packedBytes;
    case 4:
        return whole * 2 + (lastByteBits > 4 ? 2 : 1);
    case 2:
        return whole * 4 + (lastByteBits + 1) / 2;
    default:
        return whole * 8 + lastByteBits;
    }
}

// Expands the packed lines that the image layer put into buffer 0 (stepping
// its bytes per line) in place, into rows stepping the line stride. The rows
// go from the last to the first, and each packed line is taken aside before
// its row is written: a row's samples are longer than its packed line and
// would otherwise overwrite packed bytes not yet expanded.
int ExpandInPlace(LRSband* band, int32_t rows) {
    const int32_t packedStride = band->bufferList->bytesPerLine;
    const int32_t lineBytes = packedStride - band->linePad;
    const int32_t shiftedBytes = (band->width + 7) / 8;
    std::vector<uint8_t> line(
        static_cast<std::size_t>(std::max(band->packedBytes, shiftedBytes)) + 4, 0);
    for (int32_t row = rows - 1; row >= 0; --row) {
        const uint8_t* packed = band->buffers[0] + static_cast<std::size_t>(row) * packedStride;
        ShiftLine(packed, lineBytes, band->lineartOrigin, band->width, line.data());
        uint8_t* out = band->buffers[0] + static_cast<std::size_t>(row) * band->lineStride;
        if (LineartToContone(line.data(), out, band->packedBytes, band->lineartFactor,
                             band->lastByteBits) != 1)
            return -1;
    }
    return 1;
}

} // namespace

BandFuncs* UseDiskBand(BandFuncs* table, LRSprogressFn progress) {
    table->read = DiskBandRead;
    table->write = DiskBandWrite;
    table->status = DiskBandStatus;
    table->error = DiskBandError;
    table->progress = progress;
    table->newBand = NewBand;
    table->initBand = InitBand;
    table->freeBandInfo = FreeBandInfo;
    return table;
}

LRSband* NewBand() {
    auto* band = static_cast<LRSband*>(MemAlloc(sizeof(LRSband)));
    if (!band) return nullptr;
    std::memset(band, 0, sizeof(LRSband));
    band->model = kModelUnknown;
    return band;
}

int InitBand(LRSband* band) {
    if (!band) return 0;
    // Mends reads past the image: the crop must start inside the image, and
    // a crop that starts inside is cut at the image's edges. An image of no
    // rows (uncropped) passes here, input band too: it is never read, since
    // the scaling set-up refuses it with its error code and text. A band of
    // no width is refused: the crop must start at a pixel of the image, and
    // such an image has none. A band of fewer than one band row is refused:
    // it mends a band loop that would never advance.
    const bool noRows = band->rows == 0 && band->cropY == 0;
    if (band->cropX < 0 || band->cropY < 0 || band->width < 1 || (band->rows < 1 && !noRows) ||
        band->cropX >= band->width || (band->cropY >= band->rows && !noRows) || band->bandRows < 1)
        return 0;
    const int32_t imageWidth = band->width;
    const int32_t imageRows = band->rows;
    band->xOrigin = band->cropX;
    band->currentRow = band->cropY;
    if (band->cropWidth >= 1 && band->cropWidth < band->width) band->width = band->cropWidth;
    if (band->cropHeight >= 1 && band->cropHeight < band->rows) band->rows = band->cropHeight;
    if (band->width > imageWidth - band->cropX) band->width = imageWidth - band->cropX;
    if (band->rows > imageRows - band->cropY) band->rows = imageRows - band->cropY;
    band->dataWidth = band->width;

    if (band->bits == 1) {
        if (StartLineart(band, band->isInput) != 1) return 0;
        // The expanded samples start at the crop's first pixel.
        if (band->isInput) band->xOrigin = 0;
    } else if (band->bits != 8) {
        // Mends a plainly wrong result: the band functions only expand 1-bit
        // and carry 8-bit samples, so another depth fails the band.
        return 0;
    }

    band->seps = static_cast<int32_t>(strnlen(band->sepSpec, sizeof band->sepSpec));
    // Mends a write past the band's four buffer pointers: a spec of more
    // than four separations fails the band.
    if (band->seps < 1 || band->seps > kMaxSeps) return 0;
    // Mends a read past the row: an 8-bit input line is held as the file has
    // it (whole width), since the reducers take its samples from the crop's
    // x onwards and a crop finds each separation of a line-interleaved line
    // where it is.
    const int64_t stored = band->isInput && band->bits == 8 ? imageWidth : band->dataWidth;
    int64_t sepLength = 0, sepStride = 0, lineStride = 0;
    switch (band->interleave) {
    case kInterleavePixel:
        sepStride = band->seps;
        sepLength = band->seps * stored;
        lineStride = sepLength + band->linePad;
        band->bufferCount = 1;
        break;
    case kInterleaveLine:
        sepLength = stored;
        sepStride = stored + band->sepPad;
        lineStride = sepStride * band->seps + band->linePad;
        band->bufferCount = 1;
        break;
    default:
        sepLength = stored;
        sepStride = 0;
        lineStride = stored + band->linePad;
        band->bufferCount = band->seps;
        break;
    }
    // Mends buffers sized from negative paddings or a stride past 32 bits.
    if (band->sepPad < 0 || band->linePad < 0 || lineStride > INT32_MAX / 2) return 0;
    band->sepLength = static_cast<int32_t>(sepLength);
    band->sepStride = static_cast<int32_t>(sepStride);
    band->lineStride = static_cast<int32_t>(lineStride);

    band->rowsInBand = 0;
    if (band->isInput) {
        band->currentRow = -band->bandRows;
        band->nextRow = band->cropY;
    } else {
        band->nextRow = 0;
    }
    return AllocBandInfo(band) ? 1 : 0;
}

int AllocBandInfo(LRSband* band) {
    if (band->seps < 1) return 0;
    // Four spare bytes past the rows: the block copy of a row may write up
    // to 3 bytes past its end.
    const std::size_t size =
        static_cast<std::size_t>(band->lineStride) * static_cast<std::size_t>(band->bandRows) + 4;
    for (auto& buffer : band->buffers)
        buffer = nullptr;
    if (OwnsPlanes(band)) {
        for (int32_t i = 0; i < band->bufferCount; ++i) {
            band->buffers[i] = static_cast<uint8_t*>(MemAlloc(size));
            if (!band->buffers[i]) return 0;
            std::memset(band->buffers[i], 0, size);
        }
    }
    band->bufferList = static_cast<LRSbufferList*>(MemAlloc(sizeof(LRSbufferList)));
    if (!band->bufferList) return 0;
    LRSbufferList* list = band->bufferList;
    if (band->bits == 8)
        list->bytesPerLine = band->lineStride;
    else if (band->isInput)
        list->bytesPerLine = band->lineartLineBytes + band->linePad;
    else
        list->bytesPerLine = band->packedBytes + band->linePad;
    list->bandRows = band->bandRows;
    if (band->lineartBuffer) {
        list->bufferCount = 1;
        list->buffers = &band->lineartBuffer;
    } else {
        list->bufferCount = band->bufferCount;
        list->buffers = band->buffers;
    }
    return 1;
}

void FreeBandInfo(LRSband* band) {
    if (!band) return;
    if (OwnsPlanes(band))
        for (auto& buffer : band->buffers) {
            if (buffer) MemFree(buffer);
            buffer = nullptr;
        }
    if (band->lineartBuffer) MemFree(band->lineartBuffer);
    if (band->lineartScratch) MemFree(band->lineartScratch);
    if (band->bufferList) MemFree(band->bufferList);
    band->lineartBuffer = nullptr;
    band->lineartScratch = nullptr;
    band->bufferList = nullptr;
}

int DiskBandRead(LRSband* band) {
    ImageLineFuncs* layer = band->imageLayer;
    // Mends a null dereference (a crash): a band that was never set up has
    // no image layer or buffer list to read through.
    if (!layer || !layer->readBandData || !band->bufferList) return -1;
    const bool inPlace = band->bits == 1 && !band->lineartBuffer;
    // A 1-bit band without a lineart buffer is expanded in buffer 0 itself.
    // That needs the packed lines (read stepping the list's bytes per line)
    // and the expanded rows (stepping the line stride) both to fit the line
    // stride; a band whose buffer cannot hold them is refused before the
    // read, since either the image layer or the expansion would write past
    // the buffer.
    if (inPlace && (!band->buffers[0] || band->bufferList->bytesPerLine > band->lineStride ||
                    ExpandedSamples(band->packedBytes, band->lineartFactor, band->lastByteBits) >
                        band->lineStride))
        return -1;
    int32_t rowsRead = 0;
    const int result = layer->readBandData(band->bufferList, band->imagePrivate, band->currentRow,
                                           band->bandRows, &rowsRead);
    if (result < 0) return -1;
    // Mends a row count the band cannot hold: what the image layer says it
    // read is kept within the band's rows.
    if (rowsRead < 0) rowsRead = 0;
    if (rowsRead > band->bandRows) rowsRead = band->bandRows;
    band->rowsInBand = rowsRead;
    if (band->bits != 1) return result;
    if (inPlace) return ExpandInPlace(band, rowsRead) == 1 ? result : -1;

    const int32_t packedStride = band->lineartLineBytes + band->linePad;
    for (int32_t row = 0; row < rowsRead; ++row) {
        const uint8_t* line = band->lineartBuffer + static_cast<std::size_t>(row) * packedStride;
        if (band->lineartScratch) {
            ShiftLine(line, band->lineartLineBytes, band->lineartOrigin, band->width,
                      band->lineartScratch);
            line = band->lineartScratch;
        }
        // Rows of buffer 0 step the line stride, not the data width: the
        // two agree while the line padding is 0, and with padding a step of
        // the data width would misplace every row after the first against
        // the reducers, which read the band by the line stride.
        uint8_t* out = band->buffers[0] + static_cast<std::size_t>(row) * band->lineStride;
        if (LineartToContone(line, out, band->packedBytes, band->lineartFactor,
                             band->lastByteBits) != 1)
            return -1;
    }
    return result;
}

int BandToLineart(LRSband* band) {
    const int32_t packedStride = band->packedBytes + band->linePad;
    for (int32_t row = 0; row < band->rowsInBand; ++row) {
        const uint8_t* samples =
            band->buffers[0] + static_cast<std::size_t>(row) * band->lineStride;
        uint8_t* packed = band->buffers[0] + static_cast<std::size_t>(row) * packedStride;
        const int result = ContoneToLineart(samples, packed, band->dataWidth);
        if (result != 1) return result;
    }
    return 1;
}

int DiskBandWrite(LRSband* input, LRSband* output) {
    ImageLineFuncs* layer = output->imageLayer;
    // Mends a null dereference (a crash): a band that was never set up has
    // no image layer or buffer list to write through.
    if (!layer || !layer->writeBandData || !output->bufferList) return -1;
    if (output->bits == 1) {
        const int packed = BandToLineart(output);
        if (packed != 1) return packed;
    }
    return layer->writeBandData(output->bufferList, input ? input->imagePrivate : nullptr,
                                output->imagePrivate, output->currentRow, output->rowsInBand);
}

int DiskBandStatus(LRSband* input, LRSband* output, LRSprogressFn progress) {
    if (!progress) return 1;
    const int result = progress(input->nextRow, input->rows, output->nextRow, output->rows);
    if (result == -1) {
        LRSsetError(kLRSUserAbort, "User Abort");
        return -1;
    }
    return result;
}

int DiskBandError() {
    return 0;
}

} // namespace LowResNS
