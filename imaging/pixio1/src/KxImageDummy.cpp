// The synthetic kinds: the timing dummy (reads leave the buffer as it is,
// writes are counted and dropped) and the blank image (reads give zeros).
#include <cstring>

#include "KxImageInternal.h"

namespace pixio1 {

int32_t KxImageDummyRead(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    uint32_t dummy = 0;
    if (!bytesRead) bytesRead = &dummy;
    if (image->dummyPosition >= image->dummyTotal) {
        *bytesRead = 0;
        return kEndOfFile;
    }
    const uint64_t remaining = image->dummyTotal - image->dummyPosition;
    if (length > remaining) length = static_cast<uint32_t>(remaining);
    image->dummyPosition += length;
    if (image->type == KX_IMAGE_BLANK && buffer) std::memset(buffer, 0, length);
    *bytesRead = length;
    return kOk;
}

int32_t KxImageDummyWrite(_KxImageT*, const void*, uint32_t length, uint32_t* written) {
    if (written) *written = length;
    return kOk;
}

int32_t KxImageDummySeek(_KxImageT* image, int64_t offset, int32_t whence) {
    int64_t target;
    switch (whence) {
    case KX_SEEK_SET:
        target = offset;
        break;
    case KX_SEEK_RELATIVE:
        target = static_cast<int64_t>(image->dummyPosition) + offset;
        break;
    case KX_SEEK_FROM_END:
        target = static_cast<int64_t>(image->dummyTotal) - offset;
        break;
    default:
        return kUnknownError;
    }
    // A position before the start is taken as it is; reads from there find
    // nothing (no data lies before the start) and a later seek may come back.
    image->dummyPosition = static_cast<uint64_t>(target);
    return kOk;
}

int32_t KxImageDummyGetNextLine(_KxImageT* image, uint8_t** line) {
    uint8_t* target = nullptr;
    if (image->type == KX_IMAGE_DUMMY_TIMING) {
        if (!image->dummyLine) {
            if (image->bytesPerLine == 0) {
                Debug(0, "KxImageDummyGetNextLine ERROR: pIm->m_BytesPerLine == 0\r\n");
                return kNoMemory;
            }
            image->dummyLine = static_cast<uint8_t*>(Allocate(image->allocFn, image->bytesPerLine));
            if (!image->dummyLine) {
                Debug(0, "KxImageDummyGetNextLine ERROR: failed to allocate m_pLineData\r\n");
                return kNoMemory;
            }
            std::memset(image->dummyLine, 0, image->bytesPerLine);
            image->dummyLineSize = image->bytesPerLine;
        }
        target = image->dummyLine;
    }
    if (line) *line = target; // a blank image's line is null: all pixels 0
    uint32_t got = 0;
    return KxImageDummyRead(image, target, image->bytesPerLine, &got);
}

} // namespace pixio1
