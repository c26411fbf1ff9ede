// The TIFF writer: strips of about 1 MB gathered in the line cache, coded and
// written behind the 8-byte header as they fill; at close the directory
// (the image's tags and the caller's own) after the last strip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "format_libs.h"
#include "tiff.h"

namespace pixio2 {
namespace {

constexpr uint32_t kStripTarget = 1048576;

bool WriteAt(TiffState* state, const void* data, uint64_t size, uint64_t offset) {
    if (size > UINT32_MAX) return false;
    uint32_t written = 0;
    return state->file.write_at(data, static_cast<uint32_t>(size), offset, &written) &&
           written == size;
}

bool Append(TiffState* state, const void* data, uint64_t size) {
    if (!WriteAt(state, data, size, state->writePosition)) return false;
    state->writePosition += size;
    return true;
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool NativeIsLittleEndian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t*>(&probe) == 1;
}

// a / b approximating x by the continued fraction of its fraction part.
void DoubleToRational(double x, uint64_t* numerator, uint64_t* denominator, int depth = 0) {
    const double whole = std::trunc(x);
    const double fraction = x - whole;
    // Mend: the expansion also stops after 20 steps, rounding what is left;
    // a value whose fraction never falls below the limit would recurse
    // without end and overflow the stack.
    if (std::fabs(fraction) < 0.0001 || depth > 20) {
        *numerator = static_cast<uint64_t>(whole + (fraction >= 0.5 ? 1 : 0));
        *denominator = 1;
        return;
    }
    uint64_t a = 0, b = 0;
    DoubleToRational(1.0 / fraction, &a, &b, depth + 1);
    *numerator = static_cast<uint64_t>(whole) * a + b;
    *denominator = a;
}

} // namespace

void ToRational(double x, uint32_t out[2]) {
    // Mend: a value beyond 32 bits is written as the largest numerator;
    // converted, it would wrap.
    if (!(x > 0.0) || !std::isfinite(x) || x >= 4294967295.0) {
        out[0] = x >= 4294967295.0 ? UINT32_MAX : 0;
        out[1] = 1;
        return;
    }
    uint64_t n = 0, d = 1;
    DoubleToRational(x, &n, &d);
    if (d == 0 || n > UINT32_MAX || d > UINT32_MAX) {
        // Mend: a fraction too fine for 32 bits is written on a fixed scale
        // of 10000; stored as it came, its numerator or denominator would
        // wrap and the file state a wrong value.
        d = 10000;
        n = static_cast<uint64_t>(std::llround(x * 10000.0));
        while (n > UINT32_MAX) {
            n /= 10;
            d /= 10;
        }
        if (d == 0) d = 1;
    }
    out[0] = static_cast<uint32_t>(n);
    out[1] = static_cast<uint32_t>(d);
}

namespace {

// Codes the strip buffer and appends the result; the byte count of the strip.
int32_t EncodeStrip(PixIO2Image* image, TiffState* state, uint32_t strip, uint64_t size) {
    if (image->compression == 5 && state->predictor == 2) {
        const uint32_t stride = image->multiplane ? 1 : image->samplesPerPixel;
        const uint32_t line = image->bytesPerLine;
        const uint64_t rows = size / line;
        for (uint64_t r = 0; r < rows; ++r) {
            uint8_t* row = state->strip + r * line;
            for (uint32_t i = line; i-- > stride;)
                row[i] = static_cast<uint8_t>(row[i] - row[i - stride]);
        }
    }
    FillCodecRecord(image, state); // lines of a write image are never padded
    Squeeze2Params& p = state->params;
    p.inputSize = static_cast<uint32_t>(size);
    p.stripByteCounts = &state->stripByteCounts[strip];
    int32_t result = 0;
    state->codecState = state->codec.init(&p, &result, kSqueeze2Encode);
    if (!state->codecState) return result ? result : PIXIO2_E_WRITE_FAILED;
    const uint8_t* input = state->strip;
    uint32_t inputCount = static_cast<uint32_t>(size);
    uint64_t total = 0;
    // Mend: the coded strip can be larger than the room; called once, the
    // codes the coder still holds would be lost and the strip written short.
    // The coder keeps what does not fit and hands it out on the next call,
    // so it is called on while a call fills the whole room.
    for (;;) {
        uint32_t room = state->compressedSize;
        result =
            state->codec.code(state->codecState, &input, &inputCount, state->compressed, &room);
        if (result != 0) break;
        if (room > 0 && !Append(state, state->compressed, room)) {
            result = PIXIO2_E_WRITE_FAILED;
            break;
        }
        total += room;
        if (room < state->compressedSize && inputCount == 0) break;
        if (room == 0) {
            result = PIXIO2_E_WRITE_FAILED; // the coder makes no progress
            break;
        }
        // Mend: a coded strip over 4 GB is refused; its 32-bit byte count
        // would wrap in a file reported as written.
        if (total > UINT32_MAX) {
            result = PIXIO2_E_WRITE_FAILED;
            break;
        }
    }
    state->codec.close(state->codecState);
    state->codecState = nullptr;
    if (result != 0) return result;
    state->stripByteCounts[strip] = static_cast<uint32_t>(total);
    return PIXIO2_OK;
}

int32_t TIFF_WriteStrip(PixIO2Image* image, TiffState* state, uint32_t strip) {
    const uint64_t size = uint64_t{RowsInStrip(image, state, strip)} * image->bytesPerLine;
    // Mend: a strip starting past 4 GB is refused; its 32-bit offset would
    // wrap and point at wrong data.
    if (state->writePosition > UINT32_MAX) return PIXIO2_E_WRITE_FAILED;
    state->stripOffsets[strip] = static_cast<uint32_t>(state->writePosition);
    if (image->compression == 1) {
        if (!Append(state, state->strip, size)) return PIXIO2_E_WRITE_FAILED;
        state->stripByteCounts[strip] = static_cast<uint32_t>(size);
        return PIXIO2_OK;
    }
    return EncodeStrip(image, state, strip, size);
}

// The directory in the file's byte order, at `position`.
bool TIFF_WriteTags(TiffState* state, uint64_t position) {
    const std::vector<PixIO2TagEntry>& tags = state->tags;
    std::vector<uint8_t> out(2 + tags.size() * 12 + 4, 0);
    Put16(out.data(), static_cast<uint16_t>(tags.size()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const PixIO2TagEntry& tag = tags[i];
        uint8_t* entry = out.data() + 2 + i * 12;
        Put16(entry, tag.tag);
        Put16(entry + 2, tag.type);
        Put32(entry + 4, tag.count);
        const uint64_t size = TIFF_TagDataSize(tag.type, tag.count);
        std::vector<uint8_t> value(static_cast<const uint8_t*>(tag.value),
                                   static_cast<const uint8_t*>(tag.value) + size);
        if (!NativeIsLittleEndian()) TIFF_SwapValue(tag.type, tag.count, value.data());
        if (size <= 4) {
            std::memcpy(entry + 8, value.data(), size);
            continue;
        }
        const uint64_t at = position + out.size();
        // Mend: a value past 4 GB fails the directory; its 32-bit offset
        // would wrap.
        if (at > UINT32_MAX) return false;
        Put32(out.data() + 2 + i * 12 + 8, static_cast<uint32_t>(at));
        out.insert(out.end(), value.begin(), value.end());
    }
    return WriteAt(state, out.data(), out.size(), position);
}

int32_t TIFF_WriteInfo(PixIO2Image* image, TiffState* state) {
    std::vector<uint16_t> bits(image->samplesPerPixel, static_cast<uint16_t>(image->bitsPerSample));
    uint32_t xResolution[2], yResolution[2];
    ToRational(image->xResolution, xResolution);
    ToRational(image->yResolution, yResolution);
    const uint32_t strips = static_cast<uint32_t>(state->stripOffsets.size());
    int32_t r = TIFF_SetTagUINT32(state, kTagNewSubfileType, 0);
    if (!r) r = TIFF_SetTagUINT32(state, kTagImageWidth, image->width);
    if (!r) r = TIFF_SetTagUINT32(state, kTagImageLength, image->height);
    if (!r)
        r = TIFF_SetTag(state, kTagBitsPerSample, kTypeShort, image->samplesPerPixel, bits.data());
    if (!r)
        r = TIFF_SetTagUINT16(state, kTagCompression, static_cast<uint16_t>(image->compression));
    if (!r)
        r = TIFF_SetTagUINT16(state, kTagPhotometric, static_cast<uint16_t>(image->photometric));
    if (!r) r = TIFF_SetTag(state, kTagStripOffsets, kTypeLong, strips, state->stripOffsets.data());
    if (!r)
        r = TIFF_SetTagUINT16(state, kTagSamplesPerPixel,
                              static_cast<uint16_t>(image->samplesPerPixel));
    if (!r) r = TIFF_SetTagUINT32(state, kTagRowsPerStrip, image->rowsPerStrip);
    if (!r)
        r = TIFF_SetTag(state, kTagStripByteCounts, kTypeLong, strips,
                        state->stripByteCounts.data());
    if (!r) r = TIFF_SetTag(state, kTagXResolution, kTypeRational, 1, xResolution);
    if (!r) r = TIFF_SetTag(state, kTagYResolution, kTypeRational, 1, yResolution);
    if (!r && image->multiplane) r = TIFF_SetTagUINT16(state, kTagPlanarConfiguration, 2);
    if (!r)
        r = TIFF_SetTagUINT16(state, kTagResolutionUnit,
                              static_cast<uint16_t>(image->resolutionUnit));
    // The caller's own Predictor tag is replaced too when the data do not
    // carry it (see InitWrite_TIFF).
    if (!r && (state->predictor != 1 || TIFF_IndexOfTag(state, kTagPredictor) >= 0))
        r = TIFF_SetTagUINT16(state, kTagPredictor, state->predictor);
    if (r) return PIXIO2_E_NO_MEMORY;

    const uint64_t position = state->writePosition;
    // Mend: a directory past 4 GB is refused; its 32-bit offset would wrap.
    if (position > UINT32_MAX) return PIXIO2_E_NO_MEMORY;
    uint8_t offset[4];
    Put32(offset, static_cast<uint32_t>(position));
    if (!WriteAt(state, offset, 4, 4)) return PIXIO2_E_NO_MEMORY;
    return TIFF_WriteTags(state, position) ? PIXIO2_OK : PIXIO2_E_NO_MEMORY;
}

// The photometric a layout gets when the caller set none; -1 for none.
int32_t DefaultPhotometric(const PixIO2Image* image) {
    if (image->samplesPerPixel == 1) {
        if (image->bitsPerSample == 1) return 0;
        if (image->bitsPerSample == 8) return 1;
        return -1;
    }
    if (image->bitsPerSample != 8) return -1;
    if (image->samplesPerPixel == 3) return 2;
    if (image->samplesPerPixel == 4) return 5;
    return -1;
}

// Whether the strip codec can code this compression (it takes the layout of
// each: Group 4 codes any row as a row of bits): the check happens before
// anything is written, so a refused image leaves no half-written file.
bool CompressionFits(const PixIO2Image* image) {
    switch (image->compression) {
    case 1:
    case 4:
    case 5:
    case 32773:
        return true;
    default:
        return false;
    }
}

void ReleaseWriteBuffers(PixIO2Image* image, TiffState* state) {
    state->FreeBuffers();
    state->stripOffsets.clear();
    state->stripByteCounts.clear();
}

} // namespace

int32_t OpenWrite_TIFF(PixIO2Image* image) {
    auto* state = new (std::nothrow) TiffState(image);
    if (!state) return PIXIO2_E_NO_MEMORY;
    image->state = state;
    if (!OpenForWrite(image, state->file)) {
        delete state;
        image->state = nullptr;
        return PIXIO2_E_OPEN_FAILED;
    }
    image->compression = 1;
    image->fillOrder = 1;
    image->rowsPerStrip = UINT32_MAX;
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->byteOrder = 0;
    state->predictor = 1;
    const uint8_t header[4] = {'I', 'I', 42, 0};
    TIFF_InitDescriptor(image, state, header);
    SetFormat(image, 1, 1, false);
    return PIXIO2_OK;
}

int32_t InitWrite_TIFF(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    if (image->width < 1 || image->height < 1) return PIXIO2_E_FILE_FORMAT;
    if (image->photometric == -1) {
        const int32_t photometric = DefaultPhotometric(image);
        if (photometric < 0) return PIXIO2_E_FILE_FORMAT;
        image->photometric = photometric;
    }
    // Mend: a compression the codec cannot write is refused here, before the
    // header, with the codec's own 9009: written strip by strip it would
    // fail only after the file had been begun, and leave a partly written
    // file behind.
    if (!CompressionFits(image)) return SQUEEZE2_E_UNKNOWN_ENCODE;
    state->predictor = (image->compression == 5 && image->bitsPerSample == 8) ? 2 : 1;
    const int32_t index = TIFF_IndexOfTag(state, kTagPredictor);
    if (index >= 0) {
        const PixIO2TagEntry& tag = state->tags[index];
        if (tag.type == kTypeShort && tag.count == 1) std::memcpy(&state->predictor, tag.value, 2);
    }
    // Mend: the strips are differenced byte by byte, which is the predictor
    // of 8-bit samples only. A caller's Predictor 2 on other samples would
    // give a file whose Predictor tag means another differencing than the
    // bytewise one its strips hold (per sample for 16 bits, per bit for 1
    // bit), so readers would rebuild wrong pixels: such an image is written
    // without a predictor, and its directory says so.
    if (image->bitsPerSample != 8) state->predictor = 1;

    const uint32_t line = image->bytesPerLine;
    image->rowsPerStrip = std::clamp<uint32_t>(kStripTarget / line, 1, image->height);
    image->bytesPerStrip = uint64_t{image->rowsPerStrip} * line;
    image->cacheStripBytes = image->bytesPerStrip;
    image->cacheUnitCount = 1;
    const uint64_t perPlane =
        (uint64_t{image->height} + image->rowsPerStrip - 1) / image->rowsPerStrip;
    const uint64_t strips = perPlane * image->planes;
    // Mend: more strips than a directory's 32-bit tables can count in bytes,
    // or a strip over 2 GB, is refused before anything is written; the table
    // sizes and strip offsets would wrap and the file point at wrong data.
    if (strips > 0x3FFFFFFF || image->bytesPerStrip > 0x7FFFFFFF) return PIXIO2_E_FILE_FORMAT;
    image->stripCount = static_cast<uint32_t>(strips);
    state->stripsPerPlane = static_cast<uint32_t>(perPlane);
    state->workingStripCount = image->stripCount;

    const bool compressed = image->compression != 1;
    auto fail = [&](int32_t code) {
        ReleaseWriteBuffers(image, state);
        return code;
    };
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    state->writePosition = 0;
    if (!Append(state, header, 8)) return PIXIO2_E_WRITE_FAILED;
    state->stripSize = image->bytesPerStrip;
    state->strip = static_cast<uint8_t*>(ImageAlloc(image, state->stripSize));
    if (!state->strip) return fail(PIXIO2_E_NO_MEMORY);
    if (compressed) {
        state->compressedSize = static_cast<uint32_t>(2 * image->bytesPerStrip);
        state->compressed = static_cast<uint8_t*>(ImageAlloc(image, state->compressedSize));
        if (!state->compressed) return fail(PIXIO2_E_NO_MEMORY);
    }
    try {
        state->stripOffsets.assign(image->stripCount, 0);
        state->stripByteCounts.assign(image->stripCount, 0);
    } catch (...) {
        return fail(PIXIO2_E_NO_MEMORY);
    }
    const int32_t created = CreateLinesArray(image);
    if (created != PIXIO2_OK) return fail(created);
    if (compressed) {
        const int32_t bound = Squeeze2_AddDLLUser(&state->codec);
        if (bound != PIXIO2_OK) {
            DestroyLinesArray(image);
            return fail(bound);
        }
        state->codecBound = true;
    }
    return PIXIO2_OK;
}

int32_t Write_TIFF(PixIO2Image* image, const void* buffer, uint32_t count, uint32_t* done) {
    TiffState* state = Tiff(image);
    PositionSet& set = image->reader;
    const uint32_t plane = set.plane;
    const uint64_t left = image->totalBytesPerPlane - set.position[plane];
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t written = 0;
    *done = 0;
    while (written < take) {
        const uint32_t line = set.line;
        const uint64_t index = uint64_t{plane} * image->height + line;
        if (!HasLineRecord(image, index)) {
            const int32_t result = CreateLine(image, index);
            if (result != PIXIO2_OK) return result;
        }
        const uint32_t offset = static_cast<uint32_t>(set.position[plane] % image->bytesPerLine);
        const uint32_t n = std::min(take - written, image->bytesPerLine - offset);
        {
            ImageLock hold(image->lock);
            std::memcpy(LineData(image, index) + offset, in + written, n);
            AdvanceReader(image, n);
        }
        written += n;
        *done = written;
        if (offset + n < image->bytesPerLine) continue;
        const uint32_t current = set.line;
        if (current % image->rowsPerStrip != 0 && current != image->height) continue;
        const uint32_t strip = (current - 1) / image->rowsPerStrip + state->stripsPerPlane * plane;
        const uint32_t rows = RowsInStrip(image, state, strip);
        const uint64_t first = uint64_t{plane} * image->height +
                               uint64_t{strip % state->stripsPerPlane} * image->rowsPerStrip;
        {
            ImageLock hold(image->lock);
            for (uint32_t k = 0; k < rows; ++k) {
                const uint8_t* data = LineData(image, first + k);
                // Every line of the strip is in the cache (a write image
                // evicts none); one without data would be written as zeros.
                if (!data) return PIXIO2_E_NO_MEMORY;
                std::memcpy(state->strip + uint64_t{k} * image->bytesPerLine, data,
                            image->bytesPerLine);
            }
        }
        const int32_t result = TIFF_WriteStrip(image, state, strip);
        if (result != PIXIO2_OK) return result;
        ++state->stripsWritten;
        for (uint32_t k = 0; k < rows; ++k)
            DeleteLine(image, first + k);
    }
    return PIXIO2_OK;
}

int32_t CloseWrite_TIFF(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    int32_t result = PIXIO2_E_INSUFFICIENT_DATA;
    if (state) {
        state->CloseCodec();
        const bool complete = image->writingStarted && image->stripCount > 0 &&
                              state->stripsWritten == image->stripCount;
        if (complete) result = TIFF_WriteInfo(image, state);
        ReleaseWriteBuffers(image, state);
        // Mend: a close that fails may not have stored the last strips or the
        // directory; it fails an otherwise complete image with 2055, as a
        // failed write does, instead of handing out a damaged file as written.
        if (!state->file.close() && result == PIXIO2_OK) result = PIXIO2_E_WRITE_FAILED;
    }
    DestroyLinesArray(image);
    delete image->state; // tags, and the codec library when it was bound
    image->state = nullptr;
    return result;
}

} // namespace pixio2
