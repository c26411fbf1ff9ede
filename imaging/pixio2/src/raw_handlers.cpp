// The two uncompressed formats read and written without the line cache: the
// raw bitmap (headerless 1-bit lines, 256 pixels wide until the caller says
// otherwise) and the Lumetra raw proof image (22-byte header, 8-bit grey, RGB
// or CMYK pixels).
#include <algorithm>
#include <cstring>
#include <new>

#include "image.h"
#include "tiff.h"

namespace pixio2 {
namespace {

constexpr uint32_t kLumetraHeader = 22;
constexpr uint32_t kLumetraLargest = 1000000;

struct RawState : HandlerState {
    PixIO2Image* image = nullptr;
    plat::File file;
    uint64_t fileSize = 0;
    uint8_t* line = nullptr; // the writer's one-line buffer
    uint32_t lineSize = 0;
    uint32_t fill = 0;

    explicit RawState(PixIO2Image* owner) : image(owner) {}
    ~RawState() override { ImageFree(image, line, lineSize); }
};

RawState* Raw(PixIO2Image* image) {
    return static_cast<RawState*>(image->state);
}

uint32_t Read32(const uint8_t* p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

bool ReadAt(RawState* state, uint8_t* out, uint32_t size, uint64_t offset) {
    uint32_t got = 0;
    return state->file.read_at(out, size, offset, &got) && got == size;
}

int32_t NewState(PixIO2Image* image, bool forWrite) {
    auto* state = new (std::nothrow) RawState(image);
    if (!state) return PIXIO2_E_NO_MEMORY;
    image->state = state;
    const bool opened =
        forWrite ? OpenForWrite(image, state->file) : OpenForRead(image, state->file);
    if (!opened) {
        delete state;
        image->state = nullptr;
        return PIXIO2_E_OPEN_FAILED;
    }
    return PIXIO2_OK;
}

int32_t Fail(PixIO2Image* image, int32_t code) {
    delete image->state;
    image->state = nullptr;
    return code;
}

uint64_t LeftInPlane(const PixIO2Image* image) {
    return image->totalBytesPerPlane - image->reader.position[image->reader.plane];
}

void Finish(PixIO2Image* image, uint32_t count, uint32_t* done) {
    ImageLock hold(image->lock);
    AdvanceReader(image, count);
    *done = count;
    ReportProgress(image, count);
}

int32_t CloseRead_Raw(PixIO2Image* image) {
    delete image->state;
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t OpenRead_BMRaw(PixIO2Image* image) {
    const int32_t opened = NewState(image, false);
    if (opened != PIXIO2_OK) return opened;
    RawState* state = Raw(image);
    if (!state->file.size(state->fileSize)) return Fail(image, PIXIO2_E_OPEN_FAILED);
    image->width = 256;
    // Mend: a height past 32 bits is capped; converted, it would wrap and
    // hide most of the file.
    image->height = static_cast<uint32_t>(std::min<uint64_t>(state->fileSize / 32, UINT32_MAX));
    image->xResolution = image->yResolution = 90.0;
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->compression = 1;
    image->photometric = 1;
    SetFormat(image, 1, 1, false);
    image->stripCount = 1;
    image->fillOrder = 1;
    image->cacheStripBytes = image->bytesPerLine;
    return PIXIO2_OK;
}

int32_t Read_BMRaw(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    RawState* state = Raw(image);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, LeftInPlane(image)));
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t start = image->reader.position[image->reader.plane];
    const uint32_t padded = image->bytesPerLine;
    const uint32_t unpadded = image->unpaddedBytesPerLine;
    if (padded == unpadded) {
        if (take && !ReadAt(state, out, take, start)) return PIXIO2_E_READ_FAILED;
    } else {
        // The caller's lines are padded; the file's are not.
        uint32_t served = 0;
        while (served < take) {
            const uint64_t position = start + served;
            const uint64_t line = position / padded;
            const uint32_t offset = static_cast<uint32_t>(position % padded);
            if (offset < unpadded) {
                const uint32_t n = std::min(take - served, unpadded - offset);
                if (!ReadAt(state, out + served, n, line * unpadded + offset))
                    return PIXIO2_E_READ_FAILED;
                served += n;
            } else {
                const uint32_t n = std::min(take - served, padded - offset);
                std::memset(out + served, 0, n);
                served += n;
            }
        }
    }
    Finish(image, take, done);
    return PIXIO2_OK;
}

int32_t OpenRead_LmRaw(PixIO2Image* image) {
    const int32_t opened = NewState(image, false);
    if (opened != PIXIO2_OK) return opened;
    RawState* state = Raw(image);
    uint8_t header[kLumetraHeader];
    if (!ReadAt(state, header, kLumetraHeader, 0)) return Fail(image, PIXIO2_E_READ_FAILED);
    if (header[0] != 1 || header[1] > 1) return Fail(image, PIXIO2_E_FILE_FORMAT);
    const bool swap = header[1] == 1;
    const uint32_t width = Read32(header + 2, swap);
    const uint32_t height = Read32(header + 6, swap);
    const uint32_t kind = Read32(header + 10, swap);
    const uint32_t numerator = Read32(header + 14, swap);
    const uint32_t denominator = Read32(header + 18, swap);
    if (width < 1 || width > kLumetraLargest || height < 1 || height > kLumetraLargest ||
        (kind != 1 && kind != 3 && kind != 4) || numerator == 0 || denominator == 0)
        return Fail(image, PIXIO2_E_FILE_FORMAT);
    image->width = width;
    image->height = height;
    image->xResolution = image->yResolution = static_cast<double>(numerator) / denominator;
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->compression = 1;
    image->photometric = kind == 1 ? 1 : kind == 3 ? 2 : 5;
    image->byteOrder = header[1];
    SetFormat(image, 8, kind, false);
    image->stripCount = 1;
    image->cacheStripBytes = image->bytesPerLine;
    image->fillOrder = 1;
    return PIXIO2_OK;
}

int32_t Read_LmRaw(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    RawState* state = Raw(image);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, LeftInPlane(image)));
    // Mend: file offsets are 64-bit; a 32-bit offset wraps past 2 GB (a
    // large proof reaches that) and would read another part of the file.
    const uint64_t start = image->reader.position[image->reader.plane];
    if (take && !ReadAt(state, static_cast<uint8_t*>(buffer), take, start + kLumetraHeader))
        return PIXIO2_E_READ_FAILED;
    Finish(image, take, done);
    return PIXIO2_OK;
}

// The format (bits, samples) is the caller's to set before the first write.
int32_t OpenWrite_Raw(PixIO2Image* image) {
    const int32_t opened = NewState(image, true);
    if (opened != PIXIO2_OK) return opened;
    image->compression = 1;
    image->photometric = 1;
    image->stripCount = 1;
    image->byteOrder = 0;
    return PIXIO2_OK;
}

int32_t OpenWrite_BMRaw(PixIO2Image* image) {
    return OpenWrite_Raw(image);
}
int32_t OpenWrite_LmRaw(PixIO2Image* image) {
    const int32_t opened = OpenWrite_Raw(image);
    if (opened == PIXIO2_OK) image->fillOrder = 1;
    return opened;
}

int32_t AllocateLine(PixIO2Image* image) {
    // The low-res daemon's copy writes the data straight to the file as they
    // come, without a line buffer.
    if (LowResMode()) return PIXIO2_OK;
    RawState* state = Raw(image);
    state->line = static_cast<uint8_t*>(ImageAlloc(image, image->bytesPerLine));
    if (!state->line) return PIXIO2_E_NO_MEMORY;
    state->lineSize = image->bytesPerLine;
    state->fill = 0;
    return PIXIO2_OK;
}

int32_t InitWrite_BMRaw(PixIO2Image* image) {
    if (image->width < 1 || image->height < 1 || image->bitsPerSample != 1)
        return PIXIO2_E_FILE_FORMAT;
    if (image->photometric == -1) image->photometric = 0;
    return AllocateLine(image);
}

int32_t InitWrite_LmRaw(PixIO2Image* image) {
    // Mend: only what the reader accepts is written. Each refusal below
    // stops a write that would be reported as a good file although this
    // library's own reader refuses it, or that lays data in wrongly.
    if (image->width < 1 || image->height < 1 || image->bitsPerSample != 8)
        return PIXIO2_E_FILE_FORMAT;
    // Mend: a side above the reader's largest gives a file it refuses.
    if (image->width > kLumetraLargest || image->height > kLumetraLargest)
        return PIXIO2_E_FILE_FORMAT;
    // Mend: planar data would be laid into the interleaved format as if
    // interleaved, scrambling every pixel.
    if (image->multiplane) return PIXIO2_E_FILE_FORMAT;
    // Mend: a sample count other than 1, 3 or 4, even with a photometric set,
    // gives a file the reader refuses.
    // The low-res daemon's copy answers such a count with 20.
    const uint32_t samples = image->samplesPerPixel;
    if (samples != 1 && samples != 3 && samples != 4)
        return LowResMode() ? PIXIO2_E_UNKNOWN : PIXIO2_E_FILE_FORMAT;
    if (image->photometric == -1) image->photometric = samples == 1 ? 1 : samples == 3 ? 2 : 5;
    uint32_t resolution[2];
    ToRational(image->xResolution, resolution);
    // Mend: a resolution of 0 gives a file the reader refuses.
    if (resolution[0] == 0) return PIXIO2_E_FILE_FORMAT;
    uint8_t header[kLumetraHeader] = {1, 0};
    const uint32_t fields[5] = {image->width, image->height, samples, resolution[0], resolution[1]};
    std::memcpy(header + 2, fields, sizeof fields);
    RawState* state = Raw(image);
    uint32_t written = 0;
    if (!state->file.write_at(header, kLumetraHeader, 0, &written) || written != kLumetraHeader)
        return LowResMode() ? PIXIO2_E_DISK_WRITE : PIXIO2_E_WRITE_FAILED;
    return AllocateLine(image);
}

// Both raw formats: whole lines go straight to the file, a partial line waits
// in the line buffer.
int32_t Write_BMRaw(PixIO2Image* image, const void* buffer, uint32_t count, uint32_t* done) {
    RawState* state = Raw(image);
    const uint32_t header = image->type == PIXIO2_TYPE_LUMETRA_RAW ? kLumetraHeader : 0;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, LeftInPlane(image)));
    const uint32_t line = image->bytesPerLine;
    const auto* in = static_cast<const uint8_t*>(buffer);
    *done = 0;
    if (!state->line) {
        // Low-res mode: no line buffer; the bytes go to the file where they
        // belong, a part of a line included.
        const uint64_t at = header + image->reader.position[image->reader.plane];
        uint32_t written = 0;
        if (take > 0 && (!state->file.write_at(in, take, at, &written) || written != take))
            return PIXIO2_E_WRITE_FAILED;
        ImageLock hold(image->lock);
        AdvanceReader(image, take);
        *done = take;
        return PIXIO2_OK;
    }
    auto writeLine = [&](const uint8_t* data, uint64_t lineIndex) {
        uint32_t written = 0;
        return state->file.write_at(data, line, header + lineIndex * line, &written) &&
               written == line;
    };
    const uint64_t startLine = image->reader.position[image->reader.plane] / line;
    uint32_t used = 0;
    uint64_t nextLine = startLine;
    if (state->fill + take < line) {
        std::memcpy(state->line + state->fill, in, take);
        state->fill += take;
        used = take;
    } else {
        if (state->fill > 0) {
            const uint32_t complete = line - state->fill;
            std::memcpy(state->line + state->fill, in, complete);
            if (!writeLine(state->line, nextLine++)) return PIXIO2_E_WRITE_FAILED;
            state->fill = 0;
            used = complete;
        }
        while (take - used >= line) {
            if (!writeLine(in + used, nextLine++)) return PIXIO2_E_WRITE_FAILED;
            used += line;
        }
        std::memcpy(state->line, in + used, take - used);
        state->fill = take - used;
        used = take;
    }
    ImageLock hold(image->lock);
    AdvanceReader(image, used);
    *done = used;
    return PIXIO2_OK;
}

int32_t CloseWrite_Raw(PixIO2Image* image) {
    // An incomplete last line waiting in the line buffer is not written; in
    // low-res mode there is none, and closing only closes the file.
    delete image->state;
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t FileHandle(PixIO2Image* image) {
    auto* state = dynamic_cast<RawState*>(image->state);
    return state ? state->file.fd() : -1;
}

int32_t NoReset(PixIO2Image*) {
    return PIXIO2_OK;
}
bool OnlyUncompressed(PixIO2Image*, uint32_t compression) {
    return compression == 1;
}
bool BitmapPhotometric(PixIO2Image*, int32_t p) {
    return p >= -1 && p <= 1;
}
bool LumetraPhotometric(PixIO2Image*, int32_t p) {
    return p == 1 || p == 2 || p == 5;
}

} // namespace

void RawBitmapWidthChanged(PixIO2Image* image) {
    auto* state = dynamic_cast<RawState*>(image->state);
    if (!state) return;
    const uint64_t line = (uint64_t{image->width} + 7) / 8;
    // Mend: a height past 32 bits is capped, as at open.
    image->height = static_cast<uint32_t>(std::min<uint64_t>(state->fileSize / line, UINT32_MAX));
    image->reader.line = static_cast<uint32_t>(image->reader.position[image->reader.plane] / line);
}

const ImageOps kRawBitmapOps = {
    CloseRead_Raw, CloseWrite_Raw,   OpenRead_BMRaw,    OpenWrite_BMRaw,
    NoReset,       OnlyUncompressed, BitmapPhotometric, Read_BMRaw,
    Write_BMRaw,   FileHandle,       InitWrite_BMRaw,
};

const ImageOps kLumetraRawOps = {
    CloseRead_Raw, CloseWrite_Raw,   OpenRead_LmRaw,     OpenWrite_LmRaw,
    NoReset,       OnlyUncompressed, LumetraPhotometric, Read_LmRaw,
    Write_BMRaw,   FileHandle,       InitWrite_LmRaw,
};

} // namespace pixio2
