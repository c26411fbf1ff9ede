// The output-line builder, the write of an output from its last line, and
// the library's options.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "KxImageInternal.h"

using namespace pixio1;

namespace {

std::atomic<uint32_t> g_options{0};
std::atomic<uint32_t> g_lineMinimum{0};

bool IsOpenImage(const _KxImageT* image) {
    return image && image->type >= KX_IMAGE_TIFF && image->type <= KX_IMAGE_BLANK;
}

uint64_t ImageBytes(const _KxImageT* image) {
    return uint64_t{image->bytesPerLine} * uint32_t(image->imageHeader.tif.length) *
           PlaneCount(image);
}

} // namespace

namespace pixio1 {

uint32_t LibraryOptions() {
    return g_options.load();
}

void FreeBuildBuffer(_KxImageT* image) {
    Release(image->freeFn, image->buildBuffer, image->buildBufferSize);
    image->buildBuffer = nullptr;
    image->buildBufferSize = 0;
    image->buildFill = image->buildUsed = image->buildLineHave = 0;
    image->buildLeft = 0;
    image->buildFull = 0;
}

int32_t KxImageWriteTiffFromEnd(_KxImageT* image, const void* buffer, uint32_t length,
                                uint32_t* bytesWritten) {
    uint32_t dummy = 0;
    if (!bytesWritten) bytesWritten = &dummy;
    *bytesWritten = 0;
    KxImageHeaderT* h = &image->imageHeader;
    if (!(h->flags & kTiffWrite) || !h->file) return kUnknownError;
    // Mend: compressed lines have no size known in advance, so no place
    // counted back from the image's end; written there, they would overlap
    // the header or leave a gap in the strip. Such an output is refused.
    if (!image->uncompressed) {
        Debug(0, "KxImageWrite ERROR: %s cannot be written from its last line compressed\r\n",
              h->tif.filename);
        return kBadArguments;
    }
    const uint64_t total = ImageBytes(image);
    if (!image->fromEndStarted) {
        // Mend: an image with no size has no end to write back from; its
        // data would go over the header and the tags.
        if (total == 0) {
            Debug(0, "KxImageWrite ERROR: %s has no size to write from its end\r\n",
                  h->tif.filename);
            return kBadArguments;
        }
        image->fromEndPosition = h->tif.strip_offset + total;
        h->filePointer = image->fromEndPosition; // the data's end, for the tags
        image->fromEndStarted = 1;
    }
    // Mend: more bytes than the image has left are refused; written, they
    // would run back over the header and the tags before the strip.
    if (length > image->fromEndPosition - h->tif.strip_offset) {
        Debug(0, "KxImageWrite ERROR: %lu bytes more than the image %s holds\r\n",
              static_cast<unsigned long>(length), h->tif.filename);
        return kBadArguments;
    }
    const uint64_t at = image->fromEndPosition - length;
    uint32_t done = 0;
    // Mend: a write that stores fewer bytes than asked fails too, as a short
    // write of an output half does; taken as done, the image would lack them.
    if (length && (!h->file->write_at(buffer, length, at, &done) || done != length))
        return kDiskWriteFailure;
    image->fromEndPosition = at;
    *bytesWritten = length;
    return kOk;
}

} // namespace pixio1

extern "C" {

uint32_t KxImageSetOptions(uint32_t options) {
    return g_options.exchange(options);
}

uint32_t KxImageSetOutputLineMinimum(uint32_t bytes) {
    return g_lineMinimum.exchange(bytes);
}

int32_t KxImageBuildOutputLine(KxImageT image, const void* data, uint32_t bytes,
                               uint32_t* bytesUsed) {
    uint32_t dummy = 0;
    if (!bytesUsed) bytesUsed = &dummy;
    *bytesUsed = 0;
    // Mend: a null handle, or one that is not open, is refused (2006): the
    // first has no record to read, the second no image whose lines to take.
    if (!IsOpenImage(image)) return kBadArguments;
    const uint32_t bpl = image->bytesPerLine;
    const uint64_t total = ImageBytes(image);
    // Mend: an image with no size is refused (2006); its line size would
    // divide by zero below.
    if (bpl == 0 || total == 0) {
        Debug(0, "KxImageBuildOutputLine ERROR: %s has no size\r\n",
              image->imageHeader.tif.filename);
        return kBadArguments;
    }
    // Mend: bytes without data are refused (2006) instead of being read from
    // a null address.
    if (!data && bytes) return kBadArguments;
    if (!image->buildBuffer) {
        // The fewest whole lines holding the minimum, at most the image.
        const uint64_t lines =
            std::max<uint64_t>(1, (g_lineMinimum.load() + uint64_t{bpl} - 1) / bpl);
        const uint64_t size = std::min(total, lines * bpl);
        if (size > 0xFFFFFFFFu) return kNoMemory;
        image->buildBuffer =
            static_cast<uint8_t*>(Allocate(image->allocFn, static_cast<uint32_t>(size)));
        if (!image->buildBuffer) return kNoMemory;
        image->buildBufferSize = static_cast<uint32_t>(size);
        image->buildLeft = total;
        const uint64_t remainder = total % size;
        image->buildFill = static_cast<uint32_t>(remainder ? remainder : size);
        image->buildUsed = image->buildLineHave = 0;
        image->buildFull = 0;
    }
    if (image->buildFull) {
        // The caller has written the full buffer: the next one starts.
        image->buildFull = 0;
        image->buildUsed = 0;
        image->buildFill =
            static_cast<uint32_t>(std::min<uint64_t>(image->buildBufferSize, image->buildLeft));
    }
    if (image->buildFill == 0) {
        image->buildFull = 1; // nothing left to collect or to write
        return kEndOfFile;
    }
    const bool fromEnd = image->fromEnd != 0;
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t taken = 0;
    while (taken < bytes && image->buildUsed < image->buildFill) {
        const uint32_t line = image->buildUsed / bpl;
        uint8_t* slot = fromEnd ? image->buildBuffer + image->buildFill - (line + 1) * bpl
                                : image->buildBuffer + line * bpl;
        const uint32_t n = std::min(bytes - taken, bpl - image->buildLineHave);
        std::memcpy(slot + image->buildLineHave, in + taken, n);
        taken += n;
        image->buildLineHave += n;
        if (image->buildLineHave == bpl) {
            image->buildLineHave = 0;
            image->buildUsed += bpl;
            image->buildLeft -= bpl;
        }
    }
    *bytesUsed = taken;
    if (image->buildUsed == image->buildFill) {
        image->buildFull = 1;
        return kEndOfFile;
    }
    return kOk;
}

int32_t KxImageGetOutputLines(KxImageT image, const uint8_t** data, uint32_t* bytes) {
    if (data) *data = nullptr;
    if (bytes) *bytes = 0;
    if (!data || !bytes) return kBadArguments;
    if (!image || !image->buildBuffer) return kOk;
    const bool fromEnd = image->fromEnd != 0;
    // A buffer marked full with no fill is the end: nothing to write.
    *data = fromEnd ? image->buildBuffer + image->buildFill - image->buildUsed : image->buildBuffer;
    *bytes = image->buildUsed;
    return kOk;
}

} // extern "C"
