// The JPEG handler over the library's own JPEG codec. Reading decodes lines
// strictly in order into the line cache (a dropped line behind the decoder
// makes it start again from the top of the file); writing codes each line as
// it is completed into a 64 KB buffer (16 KB in low-res mode) that goes to
// the file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jpeg/JpegCodec.h"
#include "line_cache.h"

namespace pixio2 {
namespace {

constexpr uint32_t kBufferSize = 65536;
// The low-res daemon's copy moves JPEG data through smaller file buffers.
constexpr uint32_t kLowResBufferSize = 16384;
// The most of a file read to find the start of its scan: marker segments
// (profiles, metadata, thumbnails) may fill more than one input buffer.
constexpr uint32_t kMostHeaderBytes = 16u << 20;

void* HeapAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void HeapFree(void* block) {
    std::free(block);
}

struct JpegState : CachedSource {
    PixIO2Image* image = nullptr;
    plat::File file;
    bool endOfFile = false;
    uint64_t fileOffset = 0; // where the next input chunk starts
    uint8_t* buffer = nullptr;
    const uint32_t bufferSize = LowResMode() ? kLowResBufferSize : kBufferSize;
    uint8_t* head = nullptr; // the top of a file whose headers outgrow the buffer
    uint32_t headSize = 0;
    uint8_t* line = nullptr;
    uint32_t lineSize = 0;
    bool firstThree = false; // low-res mode: each pixel written as its first three samples
    int32_t quality = 0;
    JpegDecodeParams decoder{};
    JpegEncodeParams encoder{};
    bool decoding = false;
    bool decoderFed = false; // the decoder has been called since its headers were read
    bool encoding = false;
    bool encoderDone = false; // the end of the image has been written
    uint32_t linesCoded = 0;

    explicit JpegState(PixIO2Image* owner) : image(owner) {}
    ~JpegState() override {
        if (decoding) TermJPEGDecomp(&decoder);
        if (encoding) TermJPEGComp(&encoder);
        ImageFree(image, buffer, bufferSize);
        FreeHead();
        ImageFree(image, line, lineSize);
    }
    void FreeHead() {
        ImageFree(image, head, headSize);
        head = nullptr;
        headSize = 0;
    }

    bool Sequential() const override { return true; }
    int32_t Produce(PixIO2Image* image, uint64_t index) override;
    int32_t Restart(PixIO2Image* image) override;

    int32_t FillInput();
    int32_t StartDecoder();
    int32_t StartDecoderOnHead();
};

JpegState* Jpeg(PixIO2Image* image) {
    if (!image || image->type != PIXIO2_TYPE_JPEG) return nullptr;
    return dynamic_cast<JpegState*>(image->state);
}

// Reads the next chunk of the file into the input buffer.
int32_t JpegState::FillInput() {
    FreeHead(); // the decoder has taken all of it
    uint32_t got = 0;
    if (!file.read_at(buffer, bufferSize, fileOffset, &got)) return PIXIO2_E_READ_FAILED;
    fileOffset += got;
    endOfFile = got < bufferSize;
    decoder.input = buffer;
    decoder.inputCount = got;
    return PIXIO2_OK;
}

// The library's code for a file the decoder refuses at its headers. The
// file itself was opened and read, so the answer is never "Failed to Open
// File": a coding the decoder does not take (another frame type, sampling or
// table layout) is an unsupported compression, anything else a format error.
int32_t RefusalCode(int32_t codec) {
    switch (codec) {
    case JPEG_E_ALLOCATION:
        return PIXIO2_E_NO_MEMORY;
    case JPEG_E_EXTENDED:
    case JPEG_E_PROGRESSIVE:
    case JPEG_E_LOSSLESS:
    case JPEG_E_SOF5:
    case JPEG_E_SOF6:
    case JPEG_E_SOF7:
    case JPEG_E_ARITHMETIC:
    case JPEG_E_SAMPLING:
    case JPEG_E_HUFFMAN_TABLE:
    case JPEG_E_AC_TABLE_SIZE:
    case JPEG_E_THIRD_DQT:
        return PIXIO2_E_UNSUPPORTED_COMPRESSION;
    default:
        return PIXIO2_E_FILE_FORMAT;
    }
}

// Reads the headers from the top of the file; the resolution falls back to
// 72 per inch when the file has none.
int32_t JpegState::StartDecoder() {
    fileOffset = 0;
    const int32_t read = FillInput();
    if (read != PIXIO2_OK) return read;
    decoder = JpegDecodeParams{};
    decoder.input = buffer;
    decoder.inputCount = static_cast<uint32_t>(std::min<uint64_t>(fileOffset, bufferSize));
    decoder.allocFn = HeapAlloc;
    decoder.freeFn = HeapFree;
    decoderFed = false;
    int32_t result = InitJPEGDecomp(&decoder);
    // Only a file that starts as a JPEG does (a start-of-image marker) is
    // read further: other files are tried here while their type is found.
    const bool startsAsJpeg = fileOffset >= 2 && buffer[0] == 0xFF && buffer[1] == 0xD8;
    if (result == JPEG_E_END_BEFORE_SCAN && !endOfFile && startsAsJpeg)
        result = StartDecoderOnHead();
    if (result > 0) return result; // the file could not be read
    if (result == JPEG_E_NO_RESOLUTION) {
        decoder.xResNumerator = decoder.yResNumerator = 72;
        decoder.xResDenominator = decoder.yResDenominator = 1;
    } else if (result != JPEG_OK) {
        // A failed start keeps no decoder: there is nothing to end.
        return RefusalCode(result);
    }
    decoding = true;
    return PIXIO2_OK;
}

// The headers did not end within the first buffer of the file: a larger
// top of the file is read (doubling, up to kMostHeaderBytes) until they do.
// The decoder then starts on that copy, which stays until it has been taken
// in; the reads go on behind it. Refusing such a file would turn away an
// ordinary image for the size of its metadata.
int32_t JpegState::StartDecoderOnHead() {
    int32_t result = JPEG_E_END_BEFORE_SCAN;
    for (uint32_t size = 2 * bufferSize; result == JPEG_E_END_BEFORE_SCAN && !endOfFile;
         size *= 2) {
        if (size > kMostHeaderBytes) break;
        FreeHead();
        head = static_cast<uint8_t*>(ImageAlloc(image, size));
        if (!head) return JPEG_E_ALLOCATION;
        headSize = size;
        uint32_t got = 0;
        if (!file.read_at(head, size, 0, &got)) return PIXIO2_E_READ_FAILED;
        endOfFile = got < size;
        fileOffset = got;
        decoder = JpegDecodeParams{};
        decoder.input = head;
        decoder.inputCount = got;
        decoder.allocFn = HeapAlloc;
        decoder.freeFn = HeapFree;
        result = InitJPEGDecomp(&decoder);
    }
    if (result != JPEG_OK && result != JPEG_E_NO_RESOLUTION) FreeHead();
    return result;
}

// Samples and photometric by the decoder's colour kind; false for a kind the
// rows cannot be presented as. Mend: kinds 0 and 1 are taken only with the
// three or four components they name. The decoder's rows carry one sample
// per component; read as three or four samples a pixel, every line would be
// made of parts of several decoded rows, a scrambled image.
bool ColourLayout(const JpegDecodeParams& d, uint32_t* samples, int32_t* photometric) {
    switch (d.colourKind) {
    case 0:
        *samples = 3, *photometric = 2;
        return d.components == 3;
    case 1:
        *samples = 4, *photometric = 5;
        return d.components == 4;
    case 4:
        *samples = d.components;
        *photometric = d.components == 1 ? 0 : d.components == 3 ? 2 : d.components == 4 ? 5 : 7;
        return true;
    default:
        return false;
    }
}

int32_t OpenJpeg(PixIO2Image* image, JpegState* state) {
    if (!OpenForRead(image, state->file)) return PIXIO2_E_OPEN_FAILED;
    state->buffer = static_cast<uint8_t*>(ImageAlloc(image, state->bufferSize));
    if (!state->buffer) return PIXIO2_E_NO_MEMORY;
    const int32_t started = state->StartDecoder();
    if (started != PIXIO2_OK) return started;
    const JpegDecodeParams& d = state->decoder;
    uint32_t samples = 0;
    int32_t photometric = -1;
    if (d.components == 0 || !ColourLayout(d, &samples, &photometric)) return PIXIO2_E_OPEN_FAILED;
    image->compression = 7;
    image->fillOrder = 1;
    image->rowsPerStrip = 1;
    image->stripCount = 1;
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->width = d.width;
    image->height = d.height;
    // Mend: a zero denominator would give an infinite resolution; it is
    // taken as no resolution (0.0).
    image->xResolution =
        d.xResDenominator ? static_cast<double>(d.xResNumerator) / d.xResDenominator : 0.0;
    image->yResolution =
        d.yResDenominator ? static_cast<double>(d.yResNumerator) / d.yResDenominator : 0.0;
    image->photometric = photometric;
    if (image->width < 1 || image->height < 1 || !SetFormat(image, 8, samples, false))
        return PIXIO2_E_FILE_FORMAT;
    image->bytesPerStrip = image->cacheStripBytes = image->bytesPerLine;
    image->cacheUnitCount = 1;
    state->lineSize = image->bytesPerLine;
    state->line = static_cast<uint8_t*>(ImageAlloc(image, state->lineSize));
    if (!state->line) return PIXIO2_E_NO_MEMORY;
    state->nextIndex = 0;
    return CreateLinesArray(image);
}

int32_t OpenRead_JPEG(PixIO2Image* image) {
    return OpenWithState<JpegState>(image, OpenJpeg); // ends the decoder, frees the buffers
}

int32_t CloseJpeg(PixIO2Image* image) {
    DestroyLinesArray(image);
    delete image->state;
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t CloseWrite_JPEG(PixIO2Image* image) {
    const JpegState* state = Jpeg(image);
    // Mend: an image closed before its last line was coded has no last band
    // and no end marker in its file; reporting 0 called a cut file whole.
    const bool complete = state && state->encoderDone;
    CloseJpeg(image);
    return complete ? PIXIO2_OK : PIXIO2_E_INSUFFICIENT_DATA;
}

int32_t Read_JPEG(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    return CachedRead(image, buffer, count, done);
}

int32_t OpenWrite_JPEG(PixIO2Image* image) {
    auto* state = new (std::nothrow) JpegState(image);
    if (!state) return PIXIO2_E_NO_MEMORY;
    image->state = state;
    auto fail = [&](int32_t code) {
        delete state;
        image->state = nullptr;
        return code;
    };
    if (!OpenForWrite(image, state->file)) return fail(PIXIO2_E_OPEN_FAILED);
    state->buffer = static_cast<uint8_t*>(ImageAlloc(image, state->bufferSize));
    if (!state->buffer) return fail(PIXIO2_E_NO_MEMORY);
    state->quality = 1;
    return PIXIO2_OK;
}

// The low-res daemon's copy of the library answers every refusal of a JPEG
// write, and a failed compression or write, with 20.
int32_t WriteRefusal(int32_t code) {
    return LowResMode() ? PIXIO2_E_UNKNOWN : code;
}

int32_t InitWrite_JPEG_Checked(PixIO2Image* image);
int32_t JPEG_WriteStripChecked(JpegState* state, const uint8_t* data, uint32_t size);

int32_t InitWrite_JPEG(PixIO2Image* image) {
    const int32_t result = InitWrite_JPEG_Checked(image);
    return result == PIXIO2_OK || result == PIXIO2_E_NO_MEMORY ? result : WriteRefusal(result);
}

int32_t InitWrite_JPEG_Checked(PixIO2Image* image) {
    JpegState* state = Jpeg(image);
    if (image->width < 1 || image->height < 1) return PIXIO2_E_FILE_FORMAT;
    const uint32_t samples = image->samplesPerPixel;
    const uint32_t bits = image->bitsPerSample;
    // Mend: planes written one after the other are refused (1001). The
    // encoder reads one line of interleaved samples from the line buffer,
    // which then holds only one plane's line, and would read past its end.
    if (image->multiplane) return PIXIO2_E_OPEN_FAILED;
    if (image->photometric == -1) {
        if (samples == 1) {
            if (bits != 1 && bits != 8) return PIXIO2_E_FILE_FORMAT;
            image->photometric = bits == 1 ? 0 : 1;
        } else if (samples == 3 || samples == 4) {
            if (bits != 8) return PIXIO2_E_OPEN_FAILED;
            image->photometric = samples == 3 ? 2 : 5;
        } else if (LowResMode()) {
            // The low-res daemon's copy writes other counts as three samples:
            // the first three of each pixel. Mend: fewer than three cannot
            // give them; the encoder would read past the end of the line.
            if (samples < 3 || bits != 8) return PIXIO2_E_FILE_FORMAT;
            image->photometric = 2;
            state->firstThree = true;
        } else {
            image->photometric = 2; // the encoder takes or refuses the count
        }
    }
    // Mend: every photometric needs 8 bits per sample (1001), where only
    // grey with 1 bit was refused. The encoder reads a byte per sample, so a
    // line of fewer bits would be read past its end.
    switch (image->photometric) {
    case 0:
    case 1:
        if (bits != 8) return PIXIO2_E_OPEN_FAILED;
        image->invert = image->photometric == 1; // grey is written min-is-white
        break;
    case 2:
    case 5:
        if (bits != 8) return PIXIO2_E_OPEN_FAILED;
        break;
    default:
        return PIXIO2_E_OPEN_FAILED;
    }
    image->rowsPerStrip = 1;
    image->stripCount = 1;
    image->bytesPerStrip = image->cacheStripBytes = image->bytesPerLine;
    image->cacheUnitCount = 1;
    state->lineSize = image->bytesPerLine;
    state->line = static_cast<uint8_t*>(ImageAlloc(image, state->lineSize));
    if (!state->line) return PIXIO2_E_NO_MEMORY;

    JpegEncodeParams& e = state->encoder;
    e = JpegEncodeParams{};
    e.width = image->width;
    e.height = image->height;
    e.components = state->firstThree ? 3 : samples;
    e.qualityLevel = state->quality;
    e.colourTransform = 1;
    e.colourKind = 4;
    e.jfifFlag = 1;
    e.adobeFlag = 1;
    e.ownSegmentFlag = 1;
    // Mend: a resolution that is negative, undefined or past 32 bits would
    // be converted out of range; it is written as 0 (none).
    const auto whole = [](double v) {
        return v >= 1.0 && v < 4294967295.0 ? static_cast<uint32_t>(v) : 0u;
    };
    e.xResNumerator = whole(image->xResolution);
    e.yResNumerator = whole(image->yResolution);
    e.xResDenominator = e.yResDenominator = 1;
    e.allocFn = HeapAlloc;
    e.freeFn = HeapFree;
    e.output = state->buffer;
    e.outputRoom = state->bufferSize;
    const int32_t result = InitJPEGComp(&e);
    if (result != JPEG_OK) {
        ImageFree(image, state->line, state->lineSize);
        state->line = nullptr;
        return result;
    }
    state->encoding = true;
    const int32_t created = CreateLinesArray(image);
    if (created != PIXIO2_OK) {
        TermJPEGComp(&e);
        state->encoding = false;
    }
    return created;
}

// Codes one line (or, with none, finishes the image) and writes what the
// encoder produced.
int32_t JPEG_WriteStrip(JpegState* state, const uint8_t* data, uint32_t size) {
    const int32_t result = JPEG_WriteStripChecked(state, data, size);
    return result == PIXIO2_OK ? result : WriteRefusal(result);
}

int32_t JPEG_WriteStripChecked(JpegState* state, const uint8_t* data, uint32_t size) {
    JpegEncodeParams& e = state->encoder;
    if (state->encoderDone) return PIXIO2_OK;
    uint32_t taken = 0;
    for (;;) {
        e.input = data + taken;
        e.inputCount = size - taken;
        e.output = state->buffer;
        e.outputRoom = state->bufferSize;
        const int32_t result = DoJPEGComp(&e);
        if (result < 0) return result;
        if (e.produced > 0) {
            uint32_t written = 0;
            const uint64_t at = state->fileOffset;
            if (!state->file.write_at(state->buffer, e.produced, at, &written) ||
                written != e.produced)
                return PIXIO2_E_WRITE_FAILED;
            state->fileOffset += written;
        }
        taken += std::min(e.consumed, size - taken);
        if (result == JPEG_DONE) {
            state->encoderDone = true;
            return PIXIO2_OK;
        }
        // Mend: the encoder is called again while the line is not all taken
        // or the buffer came back full; with one call per line the codes of
        // a band past the buffer, and the last band with its end marker, would
        // stay in the encoder and be lost from the file.
        const bool more = taken < size || e.produced == state->bufferSize;
        if (!more) return PIXIO2_OK;
        if (e.consumed == 0 && e.produced == 0) return PIXIO2_E_WRITE_FAILED;
    }
}

int32_t Write_JPEG(PixIO2Image* image, const void* buffer, uint32_t count, uint32_t* done) {
    JpegState* state = Jpeg(image);
    PositionSet& set = image->reader;
    const uint64_t left = image->totalBytesPerPlane - set.position[set.plane];
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t written = 0;
    *done = 0;
    while (written < take) {
        const uint64_t index = set.line;
        if (!HasLineRecord(image, index)) {
            const int32_t result = CreateLine(image, index);
            if (result != PIXIO2_OK) return result;
        }
        const uint32_t offset =
            static_cast<uint32_t>(set.position[set.plane] % image->bytesPerLine);
        const uint32_t n = std::min(take - written, image->bytesPerLine - offset);
        {
            ImageLock hold(image->lock);
            std::memcpy(LineData(image, index) + offset, in + written, n);
            AdvanceReader(image, n);
            if (offset + n == image->bytesPerLine)
                std::memcpy(state->line, LineData(image, index), image->bytesPerLine);
        }
        written += n;
        *done = written;
        if (offset + n < image->bytesPerLine) continue;
        DeleteLine(image, index);
        if (image->invert)
            for (uint32_t i = 0; i < image->bytesPerLine; ++i)
                state->line[i] = static_cast<uint8_t>(~state->line[i]);
        uint32_t lineBytes = image->bytesPerLine;
        if (state->firstThree) {
            // Each pixel's first three samples, packed to the line's front.
            const uint32_t samples = image->samplesPerPixel;
            for (uint32_t x = 0; x < image->width; ++x)
                std::memmove(state->line + 3 * x, state->line + samples * x, 3);
            lineBytes = 3 * image->width;
        }
        int32_t result = JPEG_WriteStrip(state, state->line, lineBytes);
        if (result != PIXIO2_OK) return result;
        if (++state->linesCoded == image->height) {
            // Mend: one more call with no input writes the last band and the
            // end marker, which would otherwise never reach the file.
            result = JPEG_WriteStrip(state, nullptr, 0);
            if (result != PIXIO2_OK) return result;
        }
    }
    return PIXIO2_OK;
}

bool JpegCompression(PixIO2Image*, uint32_t c) {
    return c == 7;
}
bool JpegPhotometric(PixIO2Image*, int32_t p) {
    return p >= 0 && p <= 2;
}

int32_t JpegFileHandle(PixIO2Image* image) {
    JpegState* state = Jpeg(image);
    return state ? state->file.fd() : -1;
}

} // namespace

int32_t JpegState::Produce(PixIO2Image* image, uint64_t index) {
    if (!decoding) return PIXIO2_E_COMPRESSED_READ;
    const uint32_t want = image->unpaddedBytesPerLine;
    uint32_t produced = 0;
    int stalls = 0;
    while (produced < want) {
        // Mend: the input is refilled only once the decoder has been called
        // on the data its headers came from. It steps over the header bytes
        // at its first call; headers that end exactly at the end of the
        // first read would otherwise be stepped over in the next chunk, and
        // the decoder would read that far past the input buffer.
        if (decoder.inputCount == 0 && !endOfFile && decoderFed) {
            const int32_t read = FillInput();
            if (read != PIXIO2_OK) return read;
        }
        decoder.output = line + produced;
        decoder.outputRoom = want - produced;
        const int32_t result = DoJPEGDecomp(&decoder);
        decoderFed = true;
        produced += decoder.produced;
        if (result == JPEG_DONE) break;
        // No input before the end of the file: the first call only stepped
        // over the headers, and the line goes on with the next chunk.
        if (result == JPEG_E_NO_INPUT) {
            if (endOfFile) break;
            continue;
        }
        if (result < 0) return result;
        // Mend: calls that neither consume nor produce end the line after
        // a few tries; a decoder that makes no progress would otherwise be
        // called for ever and the read never return.
        if (decoder.produced == 0 && decoder.consumed == 0) {
            if ((endOfFile && decoder.inputCount == 0) || ++stalls > 2) break;
        } else {
            stalls = 0;
        }
    }
    // Mend: a file that ends early fails at its first missing line (9008)
    // instead of ending the line without error: a short line would
    // otherwise be cached and served as a whole one, its missing bytes left
    // as whatever the line buffer held.
    if (produced < want) return PIXIO2_E_COMPRESSED_READ;
    const int32_t result = StoreLine(image, index, line);
    if (result != PIXIO2_OK) return result;
    ++nextIndex;
    return PIXIO2_OK;
}

// Mend: a dropped line behind the decoder is made again by decoding from the
// top of the file; the next decoded line would otherwise be stored as the
// dropped one, a wrong line handed out as right.
int32_t JpegState::Restart(PixIO2Image*) {
    if (decoding) TermJPEGDecomp(&decoder);
    decoding = false;
    nextIndex = 0;
    const int32_t result = StartDecoder();
    return result == PIXIO2_OK ? PIXIO2_OK : PIXIO2_E_COMPRESSED_READ;
}

const ImageOps kJpegOps = {
    CloseJpeg,  CloseWrite_JPEG, OpenRead_JPEG,   OpenWrite_JPEG,
    NoOp,       JpegCompression, JpegPhotometric, Read_JPEG,
    Write_JPEG, JpegFileHandle,  InitWrite_JPEG,
};

} // namespace pixio2

using namespace pixio2;

extern "C" {

PixIO2Error PixIO2SetJPEGQuality(PixIO2Image* image, int32_t quality) {
    if (!IsWriteImage(image)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    JpegState* state = Jpeg(image);
    if (!state) return PIXIO2_E_UNSUITABLE_TYPE;
    if (image->writingStarted) return PIXIO2_E_ALREADY_WRITING;
    if (quality < 1 || quality > 10) return PIXIO2_E_BAD_ARGUMENT;
    state->quality = quality;
    return PIXIO2_OK;
}

int32_t PixIO2GetJPEGQuality(PixIO2Image* image) {
    JpegState* state = Jpeg(image);
    return state ? state->quality : 0;
}

} // extern "C"
