// Line fetching of TIFF images: the double-chunk line cache fed by queued
// reads, the one-line fetch of reversed reading, mirroring of 1-bit lines
// and the inverting lookup table.
//
// Line cache: two halves of n lines (about 64 KiB together per half). Both
// are queued at the first call; when the caller has taken the last line of
// a half, that half is queued again for the chunk after the other one and
// the other half is used. A half is waited for once, at its first line.
#include <cstring>
#include <exception>

#include "KxImageInternal.h"
#include "KxLegacy.h"

namespace pixio1 {
namespace {

int32_t QueueHalf(_KxImageT* image, uint32_t half) {
    return KxImageReadEx(image, image->lineData + uint64_t{half} * image->halfSize, image->halfSize,
                         0, &image->lineOverlapped[half]);
}

int32_t StartLineCache(_KxImageT* image) {
    const uint32_t bpl = image->bytesPerLine;
    // Mend: a line of no bytes is refused; the line count below would divide
    // by zero.
    if (bpl == 0) return kUnknownError;
    const uint64_t n = (2ull * bpl + 131071) / (2ull * bpl);
    const uint64_t half = n * bpl;
    // Mend: a double buffer past 32 bits is refused; its size would wrap and
    // the buffer be made too small for the lines read into it.
    if (2 * half > 0xFFFFFFFFu) return kNoMemory;
    image->lineData =
        static_cast<uint8_t*>(Allocate(image->allocFn, static_cast<uint32_t>(2 * half)));
    if (!image->lineData) {
        Debug(0, "KxImageGetNextLineTiffCache Error failed to allocate m_pLineData\r\n");
        return kNoMemory;
    }
    image->lineDataSize = static_cast<uint32_t>(2 * half);
    image->linesPerHalf = static_cast<uint32_t>(n);
    image->halfSize = static_cast<uint32_t>(half);
    image->linesDelivered = 0;
    image->currentHalf = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        try {
            image->lineEvent[i] = new plat::Event(false, false);
        } catch (const std::exception& e) {
            Debug(0, "KxImageGetNextLineTiffCache ERROR: Creating cache event, %s\r\n", e.what());
            return kUnknownError;
        }
        image->lineOverlapped[i] = plat::Completion{};
        image->lineOverlapped[i].offset = i * half;
        image->lineOverlapped[i].event = image->lineEvent[i];
        image->lineBytes[i] = 0;
    }
    image->runningOffset = half;
    for (uint32_t i = 0; i < 2; ++i)
        if (const int32_t rc = QueueHalf(image, i); rc != kOk) return rc;
    return kOk;
}

uint32_t TotalLines(const _KxImageT* image) {
    return uint32_t(image->imageHeader.tif.length) * PlaneCount(image);
}

int32_t FinishLine(_KxImageT* image, uint8_t* line) {
    if (image->mode & KX_IMAGE_REVERSED)
        if (const int32_t rc = KxImageReverseLineData(image, line); rc != kOk) return rc;
    ApplyLookupTable(image, line);
    return kOk;
}

} // namespace

void FreeLineCache(_KxImageT* image) {
    Release(image->freeFn, image->lineData, image->lineDataSize);
    image->lineData = nullptr;
    image->lineDataSize = 0;
    for (auto*& event : image->lineEvent) {
        delete event;
        event = nullptr;
    }
    image->linesDelivered = 0;
    image->currentHalf = 0;
}

void ApplyLookupTable(const _KxImageT* image, uint8_t* line) {
    if (!image->pLUT || !line) return;
    for (uint32_t i = 0; i < image->bytesPerLine; ++i)
        line[i] = image->pLUT[line[i]];
}

int32_t KxImageGetNextLineTiffCache(_KxImageT* image, uint8_t** line) {
    if (line) *line = nullptr;
    if (!image->lineData)
        if (const int32_t rc = StartLineCache(image); rc != kOk) return rc;
    if (image->linesDelivered >= TotalLines(image)) return kEndOfFile;
    const uint32_t bpl = image->bytesPerLine;
    uint32_t current = image->currentHalf;
    uint64_t index = image->linesDelivered - image->lineOverlapped[current].offset / bpl;
    if (index >= image->linesPerHalf) {
        image->runningOffset += image->halfSize;
        image->lineOverlapped[current].offset = image->runningOffset;
        if (const int32_t rc = QueueHalf(image, current); rc != kOk) return rc;
        current ^= 1;
        image->currentHalf = current;
        index = image->linesDelivered - image->lineOverlapped[current].offset / bpl;
    }
    if (index == 0) {
        uint32_t bytes = 0;
        int32_t rc = KxImageGetOverlappedResult(image, &image->lineOverlapped[current], &bytes, 1);
        if (rc == kEndOfFile && bytes > 0) rc = kOk;
        image->lineBytes[current] = bytes;
        if (rc != kOk) return rc;
    }
    uint8_t* data = image->lineData + uint64_t{current} * image->halfSize + index * bpl;
    const uint64_t before = index * bpl;
    const uint64_t got =
        image->lineBytes[current] > before ? image->lineBytes[current] - before : 0;
    if (got < bpl) {
        Debug(0,
              "KxImageGetNextLineTiffCache ERROR: Insufficient bytes read into line buffer for "
              "image %s\r\n",
              image->imageHeader.tif.filename);
        Debug(0, "KxImageGetNextLineTiffCache INFO: %ld bytesRead != %ld BytesPerLine\r\n",
              static_cast<long>(got), static_cast<long>(bpl));
        return kPrematureEnd;
    }
    ++image->linesDelivered;
    if (line) *line = data;
    return FinishLine(image, data);
}

int32_t KxImageGetNextLineTiff(_KxImageT* image, uint8_t** line) {
    if (line) *line = nullptr;
    const uint32_t bpl = image->bytesPerLine;
    if (!image->lineData) {
        image->lineData = static_cast<uint8_t*>(Allocate(image->allocFn, bpl));
        if (!image->lineData) {
            Debug(0, "KxImageGetNextLineTiff ERROR: failed to allocate m_pLineData\r\n");
            return kNoMemory;
        }
        image->lineDataSize = bpl;
    }
    if (line) *line = image->lineData;
    uint32_t got = 0;
    const int32_t rc = KxImageRead(image, image->lineData, bpl, &got);
    if (rc != kOk) return rc;
    if (got != bpl) {
        Debug(0,
              "KxImageGetNextLineTiff ERROR: Insufficient bytes read into line buffer for image "
              "%s\r\n",
              image->imageHeader.tif.filename);
        Debug(0, "KxImageGetNextLineTiff INFO: %ld bytesRead != %ld BytesPerLine\r\n",
              static_cast<long>(got), static_cast<long>(bpl));
        return kPrematureEnd;
    }
    return FinishLine(image, image->lineData);
}

int32_t KxImageReverseLineData(_KxImageT* image, uint8_t* line) {
    if (KxImageGetBitsPerPixel(image) != 1) {
        Debug(0, "KxImageReverseLineData ERROR: Cannot reverse data for this kind of image %s\r\n",
              image->imageHeader.tif.filename);
        return kUnknownError;
    }
    const uint32_t bpl = image->bytesPerLine;
    if (!image->reverseLine) {
        image->reverseLine = static_cast<uint8_t*>(Allocate(image->allocFn, bpl));
        if (!image->reverseLine) {
            Debug(0, "KxImageReverseLineData ERROR: allocating buffer\r\n");
            return kNoMemory;
        }
        // The bits before the copied run are never written: they become the
        // padding bits at the end of the mirrored line.
        std::memset(image->reverseLine, 0, bpl);
    }
    const uint32_t pixels = image->bitsPerLine;
    const uint32_t start = (8 - pixels % 8) % 8;
    kxlegacy::CopyBitsTranslated(image->reverseLine, start, line, 0, pixels, kxlegacy::kBitReverse);
    kxlegacy::ReverseBytes(line, image->reverseLine, bpl);
    return kOk;
}

} // namespace pixio1
