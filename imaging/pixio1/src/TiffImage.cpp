// The operations of a TIFF image: raw and decompressing reads, reversed
// reading, the double-buffered (and optionally compressing) writer, seeks,
// and the codec library that decompression and compression go through.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "KxImageInternal.h"
#include "KxLegacy.h"
#include "platform/error.h"
#include "platform/module.h"

namespace pixio1 {
namespace {

constexpr const char* kCodecName = "squeeze2";

std::mutex g_codecLock;
CodecEntries g_codec{};

bool IsOutput(const _KxImageT* image) {
    return (image->imageHeader.flags & kTiffWrite) != 0;
}

// Reads forward through the strips until length bytes are read or the
// layer reports something; 2007 after some bytes counts as success.
int32_t ReadForward(KxImageHeaderT* h, uint8_t* buffer, uint32_t length, uint32_t* bytesRead) {
    uint32_t total = 0;
    int32_t rc = kOk;
    while (total < length) {
        uint32_t n = length - total;
        rc = TiffCacheRead(h, buffer + total, &n, nullptr);
        total += n;
        if (rc != kOk) break;
    }
    if (rc == kEndOfFile && total > 0) rc = kOk;
    *bytesRead = total;
    return rc;
}

// Reversed reading: whole lines, each one line before the last delivered.
int32_t ReadReversed(_KxImageT* image, uint8_t* buffer, uint32_t length, uint32_t* bytesRead) {
    KxImageHeaderT* h = &image->imageHeader;
    const uint32_t bpl = image->bytesPerLine;
    uint32_t total = 0;
    while (bpl && length - total >= bpl && !image->reverseDone) {
        uint32_t got = 0;
        const int32_t rc = ReadForward(h, buffer + total, bpl, &got);
        if (rc != kOk) {
            *bytesRead = total;
            return rc;
        }
        if (got < bpl) {
            *bytesRead = total;
            return kPrematureEnd;
        }
        total += bpl;
        if (h->position < h->stripStart + 2ull * bpl)
            image->reverseDone = 1; // the first line of the image has gone out
        else if (!TiffSeek(h, -2ll * bpl, SeekMode::relative))
            return kUnknownError;
    }
    *bytesRead = total;
    return total ? kOk : kEndOfFile;
}

// Waits for the write of one output half; 0, the wait's own error, or 2009
// for a write that stored less than the half.
int32_t WaitHalf(_KxImageT* image, KxOutputHalfT* half) {
    if (!half->pending) return kOk;
    uint32_t bytes = 0;
    const int32_t status = KxImageGetOverlappedResult(image, &half->overlapped, &bytes, 1);
    half->pending = 0;
    if (status != kOk) return status;
    // Mend: a write that stored less than the half is a failure too; taken
    // as done, the image would lack those bytes without an error.
    if (bytes != image->outputHalfSize) return kDiskWriteFailure;
    return kOk;
}

// Sends a full half to the file and makes it empty again.
int32_t WriteHalf(_KxImageT* image, uint32_t index) {
    KxOutputHalfT* half = &image->outputHalves[index];
    half->cursor = half->base;
    half->left = image->outputHalfSize;
    if (const int32_t rc = WaitHalf(image, &image->outputHalves[index ^ 1]); rc != kOk) return rc;
    half->overlapped = plat::Completion{};
    half->overlapped.offset = image->writePosition;
    half->overlapped.status = plat::kErrIoPending;
    half->overlapped.event = image->writeEvent;
    image->writeEvent->reset();
    image->writePosition += image->outputHalfSize;
    if (!image->imageHeader.file->write(half->base, image->outputHalfSize, half->overlapped))
        return kDiskWriteFailure;
    half->pending = 1;
    return kOk;
}

int32_t CreateOutputBuffer(_KxImageT* image) {
    const uint32_t sector = image->imageHeader.sectorSize;
    const uint64_t h = uint64_t{sector} * ((2ull * sector + 131071) / (2ull * sector));
    uint8_t* base = AllocateAligned(image->allocFn, static_cast<uint32_t>(2 * h), sector,
                                    &image->outputBuffer, &image->outputBufferSize);
    if (!base) return kNoMemory;
    image->writeEvent = new plat::Event(true, false);
    image->outputHalfSize = static_cast<uint32_t>(h);
    for (uint32_t i = 0; i < 2; ++i) {
        KxOutputHalfT& half = image->outputHalves[i];
        half = KxOutputHalfT{};
        half.base = half.cursor = base + i * h;
        half.left = static_cast<uint32_t>(h);
    }
    image->writeHalf = 0;
    image->writePosition = image->imageHeader.filePointer;
    return kOk;
}

// Hands the encoder's remaining output to the halves once all input is in.
// Mend: the codec keeps output back until it is asked with no input left;
// the file was closed without it, and the last rows of a compressed output
// were lost.
int32_t DrainEncoder(_KxImageT* image) {
    for (int round = 0; round < 1 << 20; ++round) {
        KxOutputHalfT* half = &image->outputHalves[image->writeHalf];
        if (const int32_t rc = WaitHalf(image, half); rc != kOk) return rc;
        const uint8_t* input = nullptr;
        uint32_t inputLeft = 0;
        const uint32_t offered = half->left;
        uint32_t room = offered;
        const int32_t rc = Codec().code(image->encoder, &input, &inputLeft, half->cursor, &room);
        if (rc != kOk) return rc;
        half->cursor += room;
        half->left -= room;
        if (half->left == 0) {
            if (const int32_t wr = WriteHalf(image, image->writeHalf); wr != kOk) return wr;
            image->writeHalf ^= 1;
        }
        if (room < offered) return kOk;
    }
    return kUnknownError;
}

} // namespace

const CodecEntries& Codec() {
    return g_codec;
}

int32_t KxImageLoadDecompLib() {
    std::lock_guard<std::mutex> lock(g_codecLock);
    if (g_codec.init && g_codec.code && g_codec.close) return kOk;
    // Kept for the life of the process once loaded.
    static plat::Module module;
    // Bare names get the library suffix, as the system's loader adds it.
    if (!module.loaded() && !module.load(std::string(kCodecName) + ".dll")) {
        Debug(0, "KxImageLoadDecompLib ERROR:LoadLibrary %s failed for %s, %s\r\n", kCodecName,
              kCodecName, module.error().c_str());
        return kCannotOpenLibrary;
    }
    const struct {
        const char* name;
        void** slot;
    } entries[] = {{"squeeze2_init", reinterpret_cast<void**>(&g_codec.init)},
                   {"squeeze2", reinterpret_cast<void**>(&g_codec.code)},
                   {"squeeze2_close", reinterpret_cast<void**>(&g_codec.close)}};
    CodecEntries found{};
    void** slots[] = {reinterpret_cast<void**>(&found.init), reinterpret_cast<void**>(&found.code),
                      reinterpret_cast<void**>(&found.close)};
    for (int i = 0; i < 3; ++i) {
        void* symbol = module.symbol(entries[i].name);
        if (!symbol) {
            Debug(0, "KxImageLoadDecompLib ERROR:LoadLibrary %s failed for %s, %s\r\n", kCodecName,
                  entries[i].name, LastErrorText());
            return kCannotFindFunction;
        }
        *slots[i] = symbol;
    }
    g_codec = found;
    return kOk;
}

int32_t CreateDecodeState(Squeeze2Params* p, const kxsup::tiff* t, KxImageAllocFn allocFn,
                          KxImageFreeFn freeFn, uint32_t magic) {
    *p = Squeeze2Params{};
    p->magic = magic;
    p->compression = t->compression;
    p->fillOrder = t->fill_order;
    p->inputSize = t->byte_count;
    p->bitsPerRow = uint32_t(t->width) * uint32_t(t->bits_per_sample) *
                    (t->planar == 1 ? t->samples_per_pixel : 1);
    p->bytesPerRow = (p->bitsPerRow + 7) / 8;
    p->outputSize = p->bytesPerRow * uint32_t(t->length);
    p->stripCount = t->byte_count_count;
    p->stripByteCounts = t->strip_byte_counts;
    // Mend: RowsPerStrip 0 (not given) or larger than the image (one strip
    // per plane, commonly 2^32 - 1) is taken as the image's length. Passed as
    // it stands, the codec would refuse the strips of a planar image (0), or
    // take its planes for one strip and decode the later planes wrongly.
    p->rowsPerStrip = (t->rows_per_strip == 0 || t->rows_per_strip > uint32_t(t->length))
                          ? uint32_t(t->length)
                          : t->rows_per_strip;
    p->planarConfig = uint32_t(t->planar);
    p->samplesPerPixel = t->samples_per_pixel;
    p->bitsPerSample = uint32_t(t->bits_per_sample);
    p->allocFn = allocFn;
    p->freeFn = freeFn;
    return kOk;
}

int32_t EndDecoder(_KxImageT* image) {
    int32_t rc = kOk;
    if (image->decoder && Codec().close) rc = Codec().close(image->decoder);
    image->decoder = nullptr;
    return rc;
}

int32_t EndEncoder(_KxImageT* image) {
    int32_t rc = kOk;
    if (image->encoder && Codec().close) rc = Codec().close(image->encoder);
    image->encoder = nullptr;
    return rc;
}

int32_t StartDecoder(_KxImageT* image, uint32_t firstStrip) {
    const kxsup::tiff& t = image->imageHeader.tif;
    CreateDecodeState(&image->decodeParams, &t, image->allocFn, image->freeFn, SQUEEZE2_MAGIC);
    if (firstStrip > 0) {
        // Mend: a strip at or past the end of the table would be decoded
        // from past the table's end.
        if (firstStrip >= t.byte_count_count) return kUnknownError;
        image->decodeParams.stripCount -= firstStrip;
        image->decodeParams.stripByteCounts += firstStrip;
    }
    const uint32_t flags = (t.compression == 5 && t.predictor == 2) ? SQUEEZE2_PREDICTOR : 0;
    int32_t result = kUnknownError;
    image->decoder = Codec().init(&image->decodeParams, &result, flags);
    image->decodedTotal = 0;
    image->rawLeft = 0;
    if (result != kOk) return result;
    // A codec that reports success without a state leaves nothing to read with.
    return image->decoder ? kOk : kUnknownError;
}

int32_t KxImageInitCompress(_KxImageT* image, uint32_t compression) {
    kxsup::tiff& t = image->imageHeader.tif;
    EndEncoder(image);
    if (compression > 1) {
        t.compression = compression;
        image->uncompressed = 0;
        if (t.width == 0 || t.length == 0) return kOk;
        if (const int32_t rc = KxImageLoadDecompLib(); rc != kOk) return rc;
        CreateDecodeState(&image->encodeParams, &t, image->allocFn, image->freeFn, SQUEEZE2_MAGIC);
        // Mend: the output is always one strip; a template's smaller rows per
        // strip would put several coded strips into a file tagged as one.
        image->encodeParams.stripCount = 1;
        image->encodeParams.stripByteCounts = nullptr;
        image->encodeParams.inputSize = uint32_t(t.length) * image->encodeParams.bytesPerRow;
        image->encodeParams.rowsPerStrip = uint32_t(t.length);
        int32_t result = kUnknownError;
        image->encoder = Codec().init(&image->encodeParams, &result, SQUEEZE2_ENCODE);
        if (result != kOk || !image->encoder) {
            Debug(0, "KxImageInitCompress ERROR: pStartInit failed for %s\r\n", t.filename);
            return result != kOk ? result : kUnknownError;
        }
        return kOk;
    }
    t.compression = 1;
    image->uncompressed = 1;
    return kOk;
}

int32_t PositionReversed(_KxImageT* image) {
    KxImageHeaderT* h = &image->imageHeader;
    const uint64_t last = uint64_t{image->bytesPerLine} * (uint32_t(h->tif.length) - 1);
    image->reverseDone = 0;
    return TiffSeek(h, static_cast<int64_t>(last), SeekMode::absolute) ? kOk : kUnknownError;
}

int32_t KxImageReadTiff(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    uint32_t dummy = 0;
    if (!bytesRead) bytesRead = &dummy;
    *bytesRead = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const int32_t rc = (image->mode & KX_IMAGE_REVERSED) && image->uncompressed
                           ? ReadReversed(image, out, length, bytesRead)
                           : ReadForward(&image->imageHeader, out, length, bytesRead);
    // Mend: uncompressed data stored least significant bit first are given
    // out in the usual order, as the decompressing reads give theirs; handed
    // out as stored, every byte's pixels came out mirrored (the raw reads of
    // a compressed image stay as stored: the codec takes them so).
    if (image->uncompressed && image->imageHeader.tif.fill_order == 2)
        for (uint32_t i = 0; i < *bytesRead; ++i)
            out[i] = kxlegacy::kBitReverse[out[i]];
    return rc;
}

// Decompresses into the caller's buffer. Mend: once the file has no
// compressed bytes left the codec is called on with no input, as it may
// still hold rows (bits read ahead, a part of a Group 4 row, an LZW string, a
// PackBits repeat) that ending the read at once would lose. When such a call
// gives nothing while rows are still owed (the data end early) the read ends
// with 2007 and the bytes produced so far.
int32_t KxImageReadDecompTiff(_KxImageT* image, void* buffer, uint32_t length,
                              uint32_t* bytesRead) {
    uint32_t dummy = 0;
    if (!bytesRead) bytesRead = &dummy;
    *bytesRead = 0;
    if (!image->decoder || !image->rawAlloc) return kUnknownError;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t imageBytes = image->decodeParams.outputSize;
    // Mend: the codec takes PackBits packets as they stand; stored least
    // significant bit first they are turned round here. Handed over as
    // stored, their counts were misread and the lines decoded wrongly.
    const bool reverseInput = image->decodeParams.fillOrder == 2 &&
                              image->decodeParams.compression == SQUEEZE2_COMPRESSION_PACKBITS;
    uint32_t produced = 0;
    int32_t rc = kOk;
    while (produced < length && image->decodedTotal < imageBytes) {
        bool inputEnded = false;
        if (image->rawLeft == 0) {
            uint32_t got = 0;
            rc = KxImageReadTiff(image, image->rawAlloc, image->rawSize, &got);
            if (rc != kOk && rc != kEndOfFile) break;
            rc = kOk;
            image->rawCursor = image->rawAlloc;
            image->rawLeft = got;
            inputEnded = got == 0;
            if (reverseInput)
                for (uint32_t i = 0; i < got; ++i)
                    image->rawAlloc[i] = kxlegacy::kBitReverse[image->rawAlloc[i]];
        }
        uint32_t inputLeft = image->rawLeft;
        // Mend: never more than the image holds. A read asking for more
        // than was left got whatever the strips held after the last row
        // (a PackBits run past it, padding rows) as further image bytes.
        uint32_t room = static_cast<uint32_t>(
            std::min<uint64_t>(length - produced, imageBytes - image->decodedTotal));
        rc = Codec().code(image->decoder, &image->rawCursor, &inputLeft, out + produced, &room);
        image->rawLeft = inputLeft;
        produced += room;
        image->decodedTotal += room;
        if (rc != kOk) break;
        if (inputEnded && room == 0) {
            // Nothing more will come: the compressed data end before the image.
            rc = kEndOfFile;
            break;
        }
        if (room == 0 && image->rawLeft > 0) {
            Debug(0, "KxImageReadDecompTiff WARNING: Got zero bytes decompressed with no EOF, and "
                     "data in input buffer\r\n");
            break;
        }
    }
    *bytesRead = produced;
    if (rc == kOk && produced == 0) return kEndOfFile;
    return rc;
}

int32_t KxImageWriteTiffUnbuffered(_KxImageT* image, const void* buffer, uint32_t length,
                                   uint32_t* bytesWritten) {
    uint32_t dummy = 0;
    if (!bytesWritten) bytesWritten = &dummy;
    *bytesWritten = 0;
    // Mend: an input image (or one with no file) refuses the write. Taken
    // into the output buffer, the data went nowhere while the write reported
    // success.
    if (!IsOutput(image) || !image->imageHeader.file) return kUnknownError;
    // Mend: a compressed output whose size was never set has no encoder;
    // the codec was called with no state (through a null entry point when
    // the codec library was not yet loaded).
    if (!image->uncompressed && !image->encoder) return kUnknownError;
    if (!image->outputBuffer)
        if (const int32_t rc = CreateOutputBuffer(image); rc != kOk) return rc;
    const auto* input = static_cast<const uint8_t*>(buffer);
    uint32_t left = length;
    int stalls = 0;
    while (left > 0) {
        KxOutputHalfT* half = &image->outputHalves[image->writeHalf];
        if (const int32_t rc = WaitHalf(image, half); rc != kOk) return rc;
        if (image->uncompressed) {
            const uint32_t n = std::min(half->left, left);
            std::memcpy(half->cursor, input, n);
            half->cursor += n;
            half->left -= n;
            input += n;
            left -= n;
            *bytesWritten += n;
        } else {
            uint32_t inputLeft = left;
            uint32_t room = half->left;
            const uint8_t* cursor = input;
            const int32_t rc =
                Codec().code(image->encoder, &cursor, &inputLeft, half->cursor, &room);
            if (rc != kOk) return rc;
            const uint32_t taken = left - inputLeft;
            half->cursor += room;
            half->left -= room;
            input += taken;
            left = inputLeft;
            *bytesWritten += taken;
            if (room == 0 && left > 0)
                Debug(0, "KxImageWriteTiffUnbuffered WARNING: Got zero bytes compressed with no "
                         "EOF, and data in input buffer\r\n");
            // Mend: a codec that keeps taking and producing nothing would be
            // called for ever; after a few such rounds the write fails.
            if (room == 0 && taken == 0) {
                if (++stalls > 3) return kUnknownError;
                continue;
            }
            stalls = 0;
        }
        if (half->left == 0) {
            if (const int32_t rc = WriteHalf(image, image->writeHalf); rc != kOk) return rc;
            image->writeHalf ^= 1;
        }
    }
    return kOk;
}

int32_t FlushAndCloseOpCache(_KxImageT* image) {
    KxImageHeaderT* h = &image->imageHeader;
    kxsup::tiff& t = h->tif;
    int32_t result = kOk;
    if (!image->outputBuffer) {
        // Mend: an output that wrote nothing holds no data, so its strip is
        // what lies between the strip offset and the file pointer (0 unless
        // a seek moved it). Left at the byte count an inherited record gave
        // (bytes per line x length), the strip would reach over the tag block
        // written at the file pointer, and the close would report a file
        // with a strip of tags as a success.
        t.byte_count = static_cast<uint32_t>(h->filePointer - t.strip_offset);
        return kOk;
    }
    if (image->encoder) result = DrainEncoder(image);
    KxOutputHalfT* current = &image->outputHalves[image->writeHalf];
    KxOutputHalfT* other = &image->outputHalves[image->writeHalf ^ 1];
    if (current->pending) {
        Debug(1, "FlushAndCloseOpCache INFO: (a) Cache %ld is pending\r\n",
              static_cast<long>(image->writeHalf));
        if (const int32_t rc = WaitHalf(image, current); rc != kOk && result == kOk) result = rc;
    }
    if (other->pending) {
        Debug(1, "FlushAndCloseOpCache INFO: (b) Cache %ld is pending\r\n",
              static_cast<long>(image->writeHalf ^ 1));
        if (const int32_t rc = WaitHalf(image, other); rc != kOk && result == kOk) result = rc;
    }
    uint64_t dataEnd = image->writePosition;
    const uint32_t held = static_cast<uint32_t>(current->cursor - current->base);
    if (held > 0 && result == kOk) {
        // The last sector is padded with zeros, never with old buffer bytes.
        const uint32_t rounded = static_cast<uint32_t>(RoundUp(held, h->sectorSize));
        std::memset(current->cursor, 0, rounded - held);
        plat::Completion c;
        c.offset = image->writePosition;
        c.status = plat::kErrIoPending;
        if (!h->file->write(current->base, rounded, c) || c.bytes_done != rounded)
            result = kDiskWriteFailure;
        dataEnd = image->writePosition + held;
        image->writePosition += rounded;
    }
    h->filePointer = image->writePosition;
    const uint64_t bytes = dataEnd - t.strip_offset;
    t.byte_count = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    Release(image->freeFn, image->outputBuffer, image->outputBufferSize);
    image->outputBuffer = nullptr;
    image->outputBufferSize = 0;
    delete image->writeEvent;
    image->writeEvent = nullptr;
    if (result != kOk) Debug(0, "FlushAndCloseOpCache ERROR: closing cash %s\r\n", t.filename);
    return result;
}

int32_t KxImageSeekTiff(_KxImageT* image, int64_t offset, int32_t whence) {
    KxImageHeaderT* h = &image->imageHeader;
    const kxsup::tiff& t = h->tif;
    if (whence == KX_SEEK_PLANE) {
        // Mend: a RowsPerStrip of 0 is taken as the image length; as the
        // divisor it ended the seek in a division by zero.
        const uint32_t rows = t.rows_per_strip ? t.rows_per_strip : uint32_t(t.length);
        const uint64_t perPlane =
            t.strip_count == 1 ? 1 : (uint64_t(uint32_t(t.length)) + rows - 1) / rows;
        const int64_t target = offset * static_cast<int64_t>(perPlane);
        image->rawLeft = 0;
        if (!image->uncompressed) {
            if (const int32_t rc = EndDecoder(image); rc != kOk) return rc;
            if (const int32_t rc = StartDecoder(image, static_cast<uint32_t>(target)); rc != kOk) {
                Debug(0, "KxImageSeekTiffERROR: pStartInit failed for %s\r\n", t.filename);
                return rc;
            }
        }
        if (!TiffSeek(h, target, SeekMode::strip)) return kUnknownError;
        // Mend: a reversed image starts the plane again from its last line;
        // left on the plane's first line it would hand out its lines forward.
        if (image->mode & KX_IMAGE_REVERSED) return PositionReversed(image);
        return kOk;
    }
    if (image->uncompressed || whence == KX_SEEK_RELATIVE) {
        if (IsOutput(image)) {
            const int64_t moved = static_cast<int64_t>(h->filePointer) + offset;
            if (moved < 0) return kUnknownError;
            h->filePointer = static_cast<uint64_t>(moved);
            return kOk;
        }
        if (!TiffSeek(h, offset, SeekMode::relative)) return kUnknownError;
    }
    if (offset == 0) {
        if (IsOutput(image)) {
            // Mend: back to the start of the image data, not of the file;
            // lines written from the file's start would overwrite the header
            // area.
            h->filePointer = t.strip_offset;
        } else {
            if (!TiffSeek(h, 0, SeekMode::absolute)) return kUnknownError;
        }
    }
    return kOk;
}

} // namespace pixio1
