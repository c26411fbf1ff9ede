// The TIFF reader: header and first directory, the tags it interprets, the
// strip plan, and decoding strips (or, for one compressed strip covering the
// image, single lines) into the line cache.
//
// Every offset, count and size read from the file is bounded by the file's
// size and by what the strip buffers hold before it is used.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "tiff.h"

namespace pixio2 {
namespace {

uint8_t NativeByteOrder() {
    const uint16_t probe = 0x0100;
    return *reinterpret_cast<const uint8_t*>(&probe);
}

uint16_t Get16(const uint8_t* p, uint8_t order) {
    return order == 0 ? static_cast<uint16_t>(p[0] | p[1] << 8)
                      : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p, uint8_t order) {
    if (order == 0)
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const uint8_t* BitReversal() {
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
            t[i] = r;
        }
        return t;
    }();
    return table.data();
}

bool ReadExact(plat::File& file, void* buffer, uint64_t size, uint64_t offset) {
    if (size > UINT32_MAX) return false;
    uint32_t got = 0;
    return file.read_at(buffer, static_cast<uint32_t>(size), offset, &got) && got == size;
}

// Reads the directory at `offset` into the tag list, sorted by tag. Every
// value is bounded by the file: 0, or 2015 for a directory that cannot be
// read, a directory or a value past the end of the file among them.
int32_t TIFF_ReadTags(TiffState* state, uint64_t offset) {
    const uint8_t order = state->image->byteOrder;
    uint8_t countBytes[2];
    if (offset + 2 > state->fileSize) return PIXIO2_E_FILE_FORMAT;
    if (!ReadExact(state->file, countBytes, 2, offset)) return PIXIO2_E_FILE_FORMAT;
    const uint32_t count = Get16(countBytes, order);
    const uint64_t entryBytes = uint64_t{count} * 12;
    if (offset + 2 + entryBytes > state->fileSize) return PIXIO2_E_FILE_FORMAT;
    std::vector<uint8_t> entries(entryBytes);
    if (count && !ReadExact(state->file, entries.data(), entryBytes, offset + 2))
        return PIXIO2_E_FILE_FORMAT;

    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * 12;
        PixIO2TagEntry entry{Get16(e, order), Get16(e + 2, order), Get32(e + 4, order), nullptr};
        const uint64_t size = TIFF_TagDataSize(entry.type, entry.count);
        if (entry.count > 0 && size == 0) return PIXIO2_E_FILE_FORMAT;
        // A value larger than the whole file is a damaged count, not a cut.
        if (size > state->fileSize) return PIXIO2_E_FILE_FORMAT;
        if (size > 0) {
            entry.value = ImageAlloc(state->image, size);
            if (!entry.value) return PIXIO2_E_FILE_FORMAT;
            state->tags.push_back(entry); // owned from here on, freed on failure
            if (size <= 4) {
                std::memcpy(entry.value, e + 8, size);
            } else {
                const uint64_t at = Get32(e + 8, order);
                if (at + size > state->fileSize) return PIXIO2_E_FILE_FORMAT;
                if (!ReadExact(state->file, entry.value, size, at)) return PIXIO2_E_FILE_FORMAT;
            }
            if (order != NativeByteOrder())
                TIFF_SwapValue(entry.type, entry.count, static_cast<uint8_t*>(entry.value));
        } else {
            state->tags.push_back(entry);
        }
    }
    std::stable_sort(
        state->tags.begin(), state->tags.end(),
        [](const PixIO2TagEntry& a, const PixIO2TagEntry& b) { return a.tag < b.tag; });
    state->SyncTagList();
    return PIXIO2_OK;
}

// Accessors for tag values of the accepted forms.
bool Short1(const PixIO2TagEntry& e, uint16_t* value) {
    if (e.type != kTypeShort || e.count != 1) return false;
    std::memcpy(value, e.value, 2);
    return true;
}

bool ShortOrLong1(const PixIO2TagEntry& e, uint32_t* value) {
    if (e.count != 1) return false;
    if (e.type == kTypeShort) {
        uint16_t v;
        std::memcpy(&v, e.value, 2);
        *value = v;
        return true;
    }
    if (e.type != kTypeLong) return false;
    std::memcpy(value, e.value, 4);
    return true;
}

bool Rational1(const PixIO2TagEntry& e, uint32_t* numerator, uint32_t* denominator) {
    if (e.type != kTypeRational || e.count != 1) return false;
    std::memcpy(numerator, e.value, 4);
    std::memcpy(denominator, static_cast<const uint8_t*>(e.value) + 4, 4);
    return true;
}

bool ShortOrLongArray(const PixIO2TagEntry& e, std::vector<uint32_t>& out) {
    if (e.type != kTypeShort && e.type != kTypeLong) return false;
    out.resize(e.count);
    for (uint32_t i = 0; i < e.count; ++i) {
        if (e.type == kTypeShort) {
            uint16_t v;
            std::memcpy(&v, static_cast<const uint8_t*>(e.value) + 2 * i, 2);
            out[i] = v;
        } else {
            std::memcpy(&out[i], static_cast<const uint8_t*>(e.value) + 4 * i, 4);
        }
    }
    return true;
}

// Mend: a denominator of 0 would give an infinite resolution; it is taken
// as 0.
double Ratio(uint32_t numerator, uint32_t denominator) {
    return denominator ? static_cast<double>(numerator) / denominator : 0.0;
}

uint32_t PixelPosition(uint32_t numerator, uint32_t denominator, double resolution) {
    const double pixels = Ratio(numerator, denominator) * resolution + 0.5;
    // Mend: a position below 0, undefined or past 32 bits would be converted
    // out of range; it is clamped.
    if (!(pixels >= 0.0)) return 0;
    return pixels >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(pixels);
}

struct ParsedTags {
    uint32_t width = 0, height = 0, bits = 1, samples = 1, compression = 1, fillOrder = 1;
    uint32_t rowsPerStrip = UINT32_MAX, planar = 1, resolutionUnit = 2;
    int32_t photometric = -1;
    uint16_t predictor = 1;
    uint32_t xNum = 0, xDen = 0, yNum = 0, yDen = 0;
    uint32_t xPosNum = 0, xPosDen = 0, yPosNum = 0, yPosDen = 0;
    bool haveXPos = false, haveYPos = false;
    std::vector<uint32_t> offsets, counts;
};

// A per-sample SHORT tag whose values are all the same: that value.
bool UniformShorts(const PixIO2TagEntry& e, uint32_t* value) {
    std::vector<uint32_t> values;
    if (e.type != kTypeShort || e.count == 0 || !ShortOrLongArray(e, values)) return false;
    if (std::any_of(values.begin(), values.end(), [&](uint32_t v) { return v != values[0]; }))
        return false;
    *value = values[0];
    return true;
}

// Interprets one tag into the parsed values or the descriptor; false for a
// value the reader does not accept. `slot` receives the index of the
// required tag it is, else stays -1.
bool InterpretTag(TiffState* state, const PixIO2TagEntry& e, ParsedTags& p, int& slot) {
    uint16_t s = 0;
    switch (e.tag) {
    case kTagImageWidth:
        if (!ShortOrLong1(e, &p.width)) return false;
        slot = 0;
        break;
    case kTagImageLength:
        if (!ShortOrLong1(e, &p.height)) return false;
        slot = 1;
        break;
    case kTagBitsPerSample: {
        uint32_t bits = 0;
        if (!UniformShorts(e, &bits)) return false;
        if (!(bits == 8 || (bits == 1 && e.count == 1))) return false;
        p.bits = bits;
        break;
    }
    case kTagCompression:
        if (!Short1(e, &s)) return false;
        p.compression = s;
        break;
    case kTagPhotometric:
        if (!Short1(e, &s)) return false;
        p.photometric = s;
        slot = 2;
        break;
    case kTagThreshholding:
        if (!Short1(e, &state->descriptor.threshholding)) return false;
        break;
    case kTagFillOrder:
        if (!Short1(e, &s)) return false;
        p.fillOrder = s;
        break;
    case kTagStripOffsets:
        if (!ShortOrLongArray(e, p.offsets)) return false;
        slot = 3;
        break;
    case kTagOrientation:
        if (!Short1(e, &state->descriptor.orientation)) return false;
        break;
    case kTagSamplesPerPixel:
        if (!Short1(e, &s)) return false;
        p.samples = s;
        break;
    case kTagRowsPerStrip:
        if (!ShortOrLong1(e, &p.rowsPerStrip)) return false;
        break;
    case kTagStripByteCounts:
        if (!ShortOrLongArray(e, p.counts)) return false;
        slot = 4;
        break;
    case kTagXResolution:
        if (!Rational1(e, &p.xNum, &p.xDen)) return false;
        slot = 5;
        break;
    case kTagYResolution:
        if (!Rational1(e, &p.yNum, &p.yDen)) return false;
        slot = 6;
        break;
    case kTagPlanarConfiguration:
        if (!Short1(e, &s)) return false;
        p.planar = s;
        break;
    case kTagXPosition:
        if (!Rational1(e, &p.xPosNum, &p.xPosDen)) return false;
        p.haveXPos = true;
        break;
    case kTagYPosition:
        if (!Rational1(e, &p.yPosNum, &p.yPosDen)) return false;
        p.haveYPos = true;
        break;
    case kTagResolutionUnit:
        if (!Short1(e, &s)) return false;
        p.resolutionUnit = s;
        break;
    case kTagSoftware:
        if (e.type != kTypeAscii || e.count > 260) return false;
        // Mend: a Software tag of no characters has no value to copy from
        // (a null source, undefined even for no bytes); it leaves an empty
        // text.
        if (e.count) std::memcpy(state->descriptor.software, e.value, e.count);
        state->descriptor.software[e.count] = 0;
        break;
    case kTagPredictor:
        if (!Short1(e, &p.predictor)) return false;
        break;
    case kTagInkSet:
        if (!Short1(e, &state->descriptor.inkSet)) return false;
        break;
    case kTagSampleFormat: {
        // Mend: files from other writers carry one SampleFormat value per
        // sample; taken only with a count of 1, such valid pages would be
        // refused. One value, or one equal value per sample, is taken.
        uint32_t format = 0;
        if (!UniformShorts(e, &format)) return false;
        state->descriptor.sampleFormat = static_cast<uint16_t>(format);
        break;
    }
    default:
        break;
    }
    return true;
}

// Interprets the tags in list order; false for a value the reader does not
// accept, a required tag that is missing or repeated, or a repeated
// resolution. A file without XResolution and YResolution (many writers
// leave them out) states no resolution: its unit is 1, none. One without
// the other is refused as any missing tag is.
bool InterpretTags(TiffState* state, ParsedTags& p) {
    int seen[7] = {};
    for (const PixIO2TagEntry& e : state->tags) {
        int slot = -1;
        if (!InterpretTag(state, e, p, slot)) return false;
        if (slot >= 0) ++seen[slot];
    }
    if (!std::all_of(seen, seen + 5, [](int n) { return n == 1; })) return false;
    if (seen[5] > 1 || seen[6] > 1 || seen[5] != seen[6]) return false;
    if (seen[5] == 0) {
        p.resolutionUnit = 1;
        p.xNum = p.xDen = p.yNum = p.yDen = 0;
    }
    return true;
}

void FillDescriptor(PixIO2Image* image, TiffState* state, const ParsedTags& p) {
    PixIO2TiffDescriptor& d = state->descriptor;
    d.fileHandle = state->file.fd();
    d.width = p.width;
    d.height = p.height;
    d.bitsPerSample = p.bits;
    d.compression = p.compression;
    d.photometric = p.photometric;
    d.stripCount = static_cast<uint32_t>(p.offsets.size());
    d.firstStripOffset = p.offsets.empty() ? 0 : p.offsets[0];
    d.samplesPerPixel = p.samples;
    d.rowsPerStrip = p.rowsPerStrip;
    d.stripCount2 = d.stripCount;
    d.firstStripByteCount = p.counts.empty() ? 0 : p.counts[0];
    d.xResolutionNumerator = p.xNum;
    d.xResolutionDenominator = p.xDen;
    d.yResolutionNumerator = p.yNum;
    d.yResolutionDenominator = p.yDen;
    d.planarConfiguration = p.planar;
    if (p.haveXPos) d.xPosition = PixelPosition(p.xPosNum, p.xPosDen, image->xResolution);
    if (p.haveYPos) d.yPosition = PixelPosition(p.yPosNum, p.yPosDen, image->yResolution);
    d.resolutionUnit = static_cast<uint16_t>(p.resolutionUnit);
    d.predictor = p.predictor;
    d.tagCount = static_cast<uint16_t>(std::min<std::size_t>(state->tags.size(), 0xFFFF));
}

// Undoes horizontal differencing on `rows` rows, byte by byte (1-bit lines
// too). The sums run in registers, one per sample of a pixel, rather than
// through memory.
void UndoPredictor(const PixIO2Image* image, uint8_t* data, uint32_t rows) {
    const uint32_t stride = image->multiplane ? 1 : image->samplesPerPixel;
    const uint32_t length = image->unpaddedBytesPerLine;
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* row = data + uint64_t{r} * length;
        if (stride == 1) {
            uint8_t sum = row[0];
            for (uint32_t i = 1; i < length; ++i)
                row[i] = sum = static_cast<uint8_t>(sum + row[i]);
        } else if ((stride == 3 || stride == 4) && length >= stride) {
            // The sums start from the row's first pixel, so this needs a row
            // of at least one whole pixel; a shorter row (1-bit pixels of 3
            // or 4 samples, one or two wide) has nothing to undo and goes to
            // the loop below, which reads nothing past the row.
            uint8_t sums[4] = {row[0], row[1], row[2], stride == 4 ? row[3] : uint8_t{0}};
            uint32_t i = stride;
            for (; i + stride <= length; i += stride)
                for (uint32_t k = 0; k < stride; ++k)
                    row[i + k] = sums[k] = static_cast<uint8_t>(sums[k] + row[i + k]);
            for (uint32_t k = 0; i < length; ++i, ++k)
                row[i] = static_cast<uint8_t>(sums[k] + row[i]);
        } else {
            for (uint32_t i = stride; i < length; ++i)
                row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
        }
    }
}

bool UsesPredictor(const PixIO2Image* image, const TiffState* state) {
    return image->compression == 5 && state->predictor == 2;
}

} // namespace

void FillCodecRecord(PixIO2Image* image, TiffState* state) {
    Squeeze2Params& p = state->params;
    p = Squeeze2Params{};
    p.magic = kSqueeze2Magic;
    p.compression = image->compression;
    p.fillOrder = static_cast<uint16_t>(image->fillOrder);
    p.stripCount = 1;
    // Mend: a row's bits are all its samples' bits; with the image width
    // alone only the first width / 8 bytes of a row of several bits a pixel
    // would be coded, and the rest of every row would be lost.
    p.bitsPerRow =
        image->width * image->bitsPerSample * (image->multiplane ? 1 : image->samplesPerPixel);
    p.bytesPerRow = image->unpaddedBytesPerLine;
    p.planarConfig = image->multiplane ? 2 : 1;
    p.samplesPerPixel = image->samplesPerPixel;
    p.bitsPerSample = image->bitsPerSample;
    p.allocFn = image->allocFn;
    p.freeFn = image->freeFn;
}

uint32_t RowsInStrip(const PixIO2Image* image, const TiffState* state, uint32_t strip) {
    const uint32_t within = strip % state->stripsPerPlane;
    const uint64_t first = uint64_t{within} * image->rowsPerStrip;
    return static_cast<uint32_t>(std::min<uint64_t>(image->rowsPerStrip, image->height - first));
}

namespace {

// The strip codec reads the bits of Group 4 and LZW data in the file's fill
// order itself; PackBits works on whole bytes, so data stored least
// significant bit first are turned round before it sees them. Mend: handed
// to the codec as they stand, such PackBits strips decode to lines whose
// pixels are mirrored within every byte.
void ReverseForCodec(const PixIO2Image* image, uint8_t* data, uint64_t size) {
    if (image->fillOrder != 2 || image->compression != 32773) return;
    const uint8_t* reverse = BitReversal();
    for (uint64_t i = 0; i < size; ++i)
        data[i] = reverse[data[i]];
}

// Reads and decodes one strip of the strip tables into the strip buffer.
int32_t TIFF_ReadStrip(PixIO2Image* image, TiffState* state, uint32_t strip) {
    const uint32_t rows = RowsInStrip(image, state, strip);
    const uint64_t need = uint64_t{rows} * image->unpaddedBytesPerLine;
    const uint32_t count = state->stripByteCounts[strip];
    const uint32_t offset = state->stripOffsets[strip];
    if (image->compression == 1) {
        // Never more than the strip buffer holds, whatever the count says.
        const uint64_t take = std::min<uint64_t>(count, state->stripSize);
        // Mend: a strip whose byte count is shorter than its rows is refused;
        // read as it stands, the rest of its lines would be served with the
        // stale bytes of the strip read before it.
        if (take < need) return PIXIO2_E_READ_FAILED;
        if (!ReadExact(state->file, state->strip, take, offset)) return PIXIO2_E_READ_FAILED;
        if (image->fillOrder == 2) {
            const uint8_t* reverse = BitReversal();
            for (uint64_t i = 0; i < take; ++i)
                state->strip[i] = reverse[state->strip[i]];
        }
        return PIXIO2_OK;
    }
    if (count > state->compressedSize) return PIXIO2_E_READ_FAILED;
    if (!ReadExact(state->file, state->compressed, count, offset)) return PIXIO2_E_READ_FAILED;
    ReverseForCodec(image, state->compressed, count);
    FillCodecRecord(image, state);
    state->params.inputSize = count;
    // Mend: the codec's output is sized in unpadded rows of this strip only.
    // Sized in padded lines, it fails the codec's check that it is a multiple
    // of a row; sized as a whole strip, a short last strip would be asked for
    // rows it does not hold.
    state->params.outputSize = static_cast<uint32_t>(need);
    state->params.stripByteCounts = &state->stripByteCounts[strip];
    int32_t result = 0;
    Squeeze2State* codec = state->codec.init(&state->params, &result, 0);
    if (!codec) return result ? result : PIXIO2_E_COMPRESSED_READ;
    const uint8_t* input = state->compressed;
    uint32_t inputCount = count;
    uint32_t produced = static_cast<uint32_t>(need);
    result = state->codec.code(codec, &input, &inputCount, state->strip, &produced);
    state->codec.close(codec);
    if (result != 0) return result;
    // A strip whose data end before its rows would leave stale bytes behind.
    if (produced < need) return PIXIO2_E_COMPRESSED_READ;
    if (UsesPredictor(image, state)) UndoPredictor(image, state->strip, rows);
    return PIXIO2_OK;
}

// Decodes the next `rows` lines of a single compressed strip into the strip
// buffer; *decoded tells how many lines came whole, also on a failure.
int32_t DecodeLines(PixIO2Image* image, TiffState* state, uint32_t rows, uint32_t* produced);

int32_t DecodeNextLines(PixIO2Image* image, TiffState* state, uint32_t rows, uint32_t* decoded) {
    uint32_t produced = 0;
    const int32_t result = DecodeLines(image, state, rows, &produced);
    *decoded = produced / std::max(1u, image->unpaddedBytesPerLine);
    if (UsesPredictor(image, state)) UndoPredictor(image, state->strip, *decoded);
    return result;
}

int32_t DecodeLines(PixIO2Image* image, TiffState* state, uint32_t rows, uint32_t* producedOut) {
    if (!state->codecState) {
        FillCodecRecord(image, state);
        state->params.inputSize = state->stripByteCounts[0];
        // Mend: the codec's output is sized in unpadded rows of this strip
        // (the whole image); padded lines fail its check that the size is a
        // multiple of a row.
        state->params.outputSize = static_cast<uint32_t>(state->singleStripBytes);
        state->params.stripByteCounts = state->stripByteCounts.data();
        state->params.rowsPerStrip = image->height;
        int32_t result = 0;
        state->codecState = state->codec.init(&state->params, &result, 0);
        if (!state->codecState) return result ? result : PIXIO2_E_COMPRESSED_READ;
        state->carried = 0;
        state->stripFetched = 0;
    }
    const uint32_t line = image->unpaddedBytesPerLine * rows;
    uint32_t& produced = *producedOut;
    produced = 0;
    while (produced < line) {
        const uint8_t* input = state->compressed;
        uint32_t inputCount = state->carried;
        uint32_t room = line - produced;
        const int32_t result = state->codec.code(state->codecState, &input, &inputCount,
                                                 state->strip + produced, &room);
        if (result != 0) {
            state->CloseCodec();
            return result;
        }
        const uint32_t consumed = state->carried - inputCount;
        produced += room;
        // A call that takes nothing and gives nothing while input remains
        // has stalled.
        if (room == 0 && consumed == 0 && inputCount > 0) {
            state->CloseCodec();
            return PIXIO2_E_COMPRESSED_READ;
        }
        if (inputCount && consumed) std::memmove(state->compressed, input, inputCount);
        state->carried = inputCount;
        if (produced == line) break;
        // More compressed data from the file after what was read, whatever
        // the strip's byte count says; only the end of the file bounds it.
        const uint64_t position = uint64_t{state->stripOffsets[0]} + state->stripFetched;
        const uint64_t available = state->fileSize > position ? state->fileSize - position : 0;
        const uint32_t take = static_cast<uint32_t>(
            std::min<uint64_t>(available, state->compressedSize - state->carried));
        // Mend: at the end of the file with nothing left to decode the loop
        // would call for ever; it fails with 9008.
        if (take == 0 && consumed == 0 && room == 0) {
            state->CloseCodec();
            return PIXIO2_E_COMPRESSED_READ;
        }
        if (take > 0) {
            if (!ReadExact(state->file, state->compressed + state->carried, take, position)) {
                state->CloseCodec();
                return PIXIO2_E_READ_FAILED;
            }
            ReverseForCodec(image, state->compressed + state->carried, take);
            state->carried += take;
            state->stripFetched += take;
        }
    }
    return PIXIO2_OK;
}

// The strip plan and the buffers; 0 or an error.
int32_t PlanStrips(PixIO2Image* image, TiffState* state, const ParsedTags& p) {
    const uint64_t stripsPerPlane =
        (uint64_t{image->height} + image->rowsPerStrip - 1) / image->rowsPerStrip;
    const uint64_t needed = stripsPerPlane * image->planes;
    // The strip count is that of StripOffsets. Mend: tables of several
    // strips with fewer entries than the rows per strip call for are
    // refused; read as they stand, the missing strips would be read from past
    // the tables' end. One strip holds the whole image whatever RowsPerStrip
    // says (one strip per line, or one compressed strip decoded line by
    // line), except with several planes, whose strips would be looked for
    // past the end of the tables. A strip that runs past the end of the file
    // fails when it is read (2056).
    const uint64_t strips = p.offsets.size();
    if (strips == 0 || ((strips > 1 || image->planes > 1) && strips < needed))
        return PIXIO2_E_FILE_FORMAT;
    // Mend: a StripByteCounts table shorter than the offsets would leave
    // strips without a size, read past the end of the table.
    if (p.counts.size() < strips) return PIXIO2_E_FILE_FORMAT;
    state->stripOffsets.assign(p.offsets.begin(), p.offsets.end());
    state->stripByteCounts.assign(p.counts.begin(), p.counts.begin() + strips);
    uint32_t largest = 0;
    for (uint64_t i = 0; i < strips; ++i)
        largest = std::max(largest, state->stripByteCounts[i]);
    image->stripCount = static_cast<uint32_t>(strips);
    state->workingStripCount = static_cast<uint32_t>(strips);
    const bool compressed = image->compression != 1;
    if (compressed && strips > 1) {
        // No strip can hold more than the file: a larger count is bounded
        // here and fails as a short read when that strip is read.
        state->compressedSize = static_cast<uint32_t>(
            std::max<uint64_t>(1, std::min<uint64_t>(largest, state->fileSize)));
    } else if (compressed) {
        // Decoded a line at a time, with a window of two lines of
        // compressed data: no whole-image buffer.
        state->singleStrip = true;
        // Mend: an image past 4 GB in one compressed strip is refused; the
        // codec's 32-bit output size would wrap and end the image early.
        if (uint64_t{image->height} * image->unpaddedBytesPerLine > UINT32_MAX)
            return PIXIO2_E_FILE_FORMAT;
        state->singleStripBytes = uint64_t{image->height} * image->unpaddedBytesPerLine;
        image->rowsPerStrip = 1;
        state->workingStripCount = image->height;
        state->compressedSize = static_cast<uint32_t>(
            std::min<uint64_t>(UINT32_MAX, uint64_t{2} * image->bytesPerLine));
    } else if (strips == 1) {
        const uint64_t line = image->unpaddedBytesPerLine;
        const uint64_t end = uint64_t{state->stripOffsets[0]} + line * image->height;
        // Mend: a strip ending past 4 GB is refused; the 32-bit offsets of its
        // lines would wrap and lines be read from the start of the file.
        if (end > uint64_t{UINT32_MAX} + 1) return PIXIO2_E_FILE_FORMAT;
        try {
            std::vector<uint32_t> offsets(image->height),
                counts(image->height, static_cast<uint32_t>(line));
            for (uint32_t i = 0; i < image->height; ++i)
                offsets[i] = static_cast<uint32_t>(state->stripOffsets[0] + i * line);
            state->stripOffsets.swap(offsets);
            state->stripByteCounts.swap(counts);
            state->workingStripCount = image->height;
            image->rowsPerStrip = 1;
        } catch (...) {
            // The single strip is kept. Mend: it holds every row, whatever
            // RowsPerStrip says; rows past it would be looked for in strips
            // past the end of the tables.
            image->rowsPerStrip = image->height;
        }
    }
    if (compressed) {
        state->compressed = static_cast<uint8_t*>(ImageAlloc(image, state->compressedSize));
        if (!state->compressed) return PIXIO2_E_NO_MEMORY;
    }
    state->stripsPerPlane = state->workingStripCount / image->planes;
    // Mend: planes are found at strips per plane apart. Tables with more
    // entries than the image has strips would put every plane after the
    // first that many strips too far: such planes keep their own count.
    if (!state->singleStrip && state->workingStripCount == strips && strips > needed)
        state->stripsPerPlane = static_cast<uint32_t>(stripsPerPlane);
    // The strip buffer holds the planned strip: one line in the one-strip
    // modes. Bytes per strip and the cache's strip size stay the file's.
    state->stripSize = uint64_t{image->bytesPerLine} * image->rowsPerStrip;
    // Mend: a strip past 4 GB is refused; the codec's 32-bit output size
    // would wrap and the strip be decoded short.
    if (state->stripSize > UINT32_MAX) return PIXIO2_E_FILE_FORMAT;
    state->strip = static_cast<uint8_t*>(ImageAlloc(image, state->stripSize));
    if (!state->strip) return PIXIO2_E_NO_MEMORY;
    state->descriptor.stripOffsets = state->stripOffsets.data();
    state->descriptor.stripByteCounts = state->stripByteCounts.data();
    return PIXIO2_OK;
}

int32_t OpenTiffFile(PixIO2Image* image, TiffState* state) {
    if (!OpenForRead(image, state->file)) return PIXIO2_E_OPEN_FAILED;
    if (!state->file.size(state->fileSize)) return PIXIO2_E_READ_FAILED;
    uint8_t header[8];
    uint32_t got = 0;
    if (!state->file.read_at(header, 8, 0, &got) || got < 8) return PIXIO2_E_READ_FAILED;
    if (header[0] == 'I' && header[1] == 'I' && header[2] == 42 && header[3] == 0) {
        image->byteOrder = 0;
    } else if (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 42) {
        image->byteOrder = 1;
    } else {
        return PIXIO2_E_FILE_FORMAT;
    }
    TIFF_InitDescriptor(image, state, header);
    const uint32_t ifd = Get32(header + 4, image->byteOrder);
    state->descriptor.firstIfdOffset = ifd;
    if (ifd < 8) return PIXIO2_E_FILE_FORMAT;
    // A directory beyond the end of the file cannot be read: 2015.
    const int32_t read = TIFF_ReadTags(state, ifd);
    if (read != PIXIO2_OK) return read;

    ParsedTags p;
    if (!InterpretTags(state, p)) return PIXIO2_E_FILE_FORMAT;
    // Mend: an image without width, height or samples, or with RowsPerStrip
    // 0, is refused: its strip count would be divided by zero rows per strip
    // and its lines would hold nothing to read.
    if (p.width == 0 || p.height == 0 || p.samples == 0 || p.rowsPerStrip == 0)
        return PIXIO2_E_FILE_FORMAT;
    image->width = p.width;
    image->height = p.height;
    image->compression = p.compression;
    image->photometric = p.photometric;
    image->fillOrder = p.fillOrder;
    image->resolutionUnit = static_cast<int32_t>(p.resolutionUnit);
    image->xResolution = Ratio(p.xNum, p.xDen);
    image->yResolution = Ratio(p.yNum, p.yDen);
    state->predictor = p.predictor;
    FillDescriptor(image, state, p);
    if (!SetFormat(image, p.bits, p.samples, p.planar == 2)) return PIXIO2_E_FILE_FORMAT;
    // Mend: a line table past 4 GB is refused; its size would wrap and the
    // table be made too small for the lines written into it.
    if (uint64_t{image->height} * image->planes * sizeof(void*) > UINT32_MAX)
        return PIXIO2_E_FILE_FORMAT;
    image->rowsPerStrip = std::min(p.rowsPerStrip, image->height);
    image->bytesPerStrip = uint64_t{image->bytesPerLine} * image->rowsPerStrip;
    image->cacheStripBytes = image->bytesPerStrip;
    image->cacheUnitCount = 1;
    const int32_t planned = PlanStrips(image, state, p);
    if (planned != PIXIO2_OK) return planned;
    return CreateLinesArray(image);
}

} // namespace

TiffState::~TiffState() {
    CloseCodec();
    FreeBuffers();
    TIFF_FreeTags(this);
    if (codecBound) Squeeze2_RemoveDLLUser();
}

void TiffState::CloseCodec() {
    if (codecState) codec.close(codecState);
    codecState = nullptr;
    carried = 0;
    stripFetched = 0;
}

void TiffState::FreeBuffers() {
    ImageFree(image, compressed, compressedSize);
    compressed = nullptr;
    ImageFree(image, strip, stripSize);
    strip = nullptr;
}

int32_t TiffState::Prepare(PixIO2Image* image) {
    if (image->compression == 1 || codecBound) return PIXIO2_OK;
    const int32_t result = Squeeze2_AddDLLUser(&codec);
    if (result == PIXIO2_OK) codecBound = true;
    return result;
}

int32_t TiffState::Produce(PixIO2Image* image, uint64_t index) {
    if (singleStrip) {
        // Lines decoded whole before damaged data are kept; the failure
        // comes with the first line that cannot be had.
        if (pendingError != PIXIO2_OK) return pendingError;
        const uint32_t rows =
            static_cast<uint32_t>(std::min<uint64_t>(image->rowsPerStrip, image->height - index));
        uint32_t decoded = 0;
        const int32_t result = DecodeNextLines(image, this, rows, &decoded);
        for (uint32_t k = 0; k < decoded; ++k) {
            const int32_t stored =
                StoreLine(image, index + k, strip + uint64_t{k} * image->unpaddedBytesPerLine);
            if (stored != PIXIO2_OK) return stored;
        }
        nextIndex = index + decoded;
        if (result != PIXIO2_OK) {
            if (decoded == 0) return result;
            pendingError = result;
        }
        return PIXIO2_OK;
    }
    const uint32_t plane = static_cast<uint32_t>(index / image->height);
    const uint32_t line = static_cast<uint32_t>(index % image->height);
    const uint32_t within = line / image->rowsPerStrip;
    const uint32_t stripIndex = within + stripsPerPlane * plane;
    int32_t result = TIFF_ReadStrip(image, this, stripIndex);
    if (result != PIXIO2_OK) return result;
    const uint32_t rows = RowsInStrip(image, this, stripIndex);
    const uint64_t first = uint64_t{plane} * image->height + uint64_t{within} * image->rowsPerStrip;
    for (uint32_t k = 0; k < rows; ++k) {
        result = StoreLine(image, first + k, strip + uint64_t{k} * image->unpaddedBytesPerLine);
        if (result != PIXIO2_OK) return result;
    }
    nextIndex = std::max(nextIndex, index + 1);
    return PIXIO2_OK;
}

int32_t TiffState::Restart(PixIO2Image*) {
    CloseCodec();
    pendingError = PIXIO2_OK;
    nextIndex = 0;
    return PIXIO2_OK;
}

bool IsCompression_TIFF(PixIO2Image*, uint32_t compression) {
    switch (compression) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 32766:
    case 32771:
    case 32773:
    case 32809:
    case 32908:
    case 32909:
    case 32946:
    case 32947:
    case 34661:
        return true;
    default:
        return false;
    }
}

bool IsPhotometric_TIFF(PixIO2Image*, int32_t photometric) {
    return (photometric >= -1 && photometric <= 6) || photometric == 8;
}

namespace {

// Undoes a failed open: frees both buffers, every tag value and the list and
// both strip tables, and closes the file, all with the state. The line table
// is made last, so a failed open has none.
void TIFF_CancelOpen(PixIO2Image* image) {
    delete image->state;
    image->state = nullptr;
}

} // namespace

int32_t OpenRead_TIFF(PixIO2Image* image) {
    image->compression = 1;
    image->fillOrder = 1;
    image->multiplane = false;
    image->resolutionUnit = 2;
    auto* state = new (std::nothrow) TiffState(image);
    if (!state) return PIXIO2_E_NO_MEMORY;
    image->state = state;
    int32_t result;
    try {
        result = OpenTiffFile(image, state);
    } catch (...) {
        result = PIXIO2_E_NO_MEMORY;
    }
    if (result != PIXIO2_OK) TIFF_CancelOpen(image);
    return result;
}

int32_t CloseRead_TIFF(PixIO2Image* image) {
    DestroyLinesArray(image);
    delete image->state; // closes the codec, releases squeeze2, frees buffers and tags
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t Read_TIFF(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    return CachedRead(image, buffer, count, done);
}

} // namespace pixio2
