// The raster handler: Compose Raster files decoded line by line, strictly in
// order, by the outside decoder "rasdecode" and served through the line
// cache. A line behind the decoder that the cache dropped makes the handler
// open a new decoder object and decode from the top again.
#include <algorithm>
#include <cstring>
#include <new>

#include "format_libs.h"
#include "line_cache.h"
#include "page_text.h"

namespace pixio2 {
namespace {

// Offsets in the decoder's records (little-endian).
enum : std::size_t {
    kInfoXResolution = 24,
    kInfoYResolution = 28,
    kInfoInvert = 32,
    kInfoWidth = 60,
    kInfoHeight = 64,
    kInfoFirstValue = 76,
    kInfoSecondValue = 80,
    kInfoDescription = 84,
    kInfoColourType = 340,
    kInfoByteSwap = 412,
    kColourBits = 0,
    kColourPlanes = 2,
    kColourCmyk = 28,
    kColourSpace = 44,
    kSeparationSize = 72,
    kSeparationChannel = 64,
    kSeparationColour = 68,
};

template <class T> T Field(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

struct RasState : CachedSource {
    PixIO2Image* image = nullptr;
    ras::Api api{};
    bool bound = false;
    void* decoder = nullptr;
    void* records[3] = {};
    uint8_t* line = nullptr;
    uint32_t lineSize = 0; // bytes per line rounded up to 4
    uint32_t byteSwap = 0;
    PageText text;

    explicit RasState(PixIO2Image* owner) : image(owner) {}
    ~RasState() override {
        if (decoder) api.close(decoder);
        ImageFree(image, line, lineSize);
        if (bound) RAS_RemoveDLLUser();
    }

    bool Sequential() const override { return true; }
    int32_t Produce(PixIO2Image* image, uint64_t index) override;
    int32_t Restart(PixIO2Image* image) override;
};

RasState* Ras(PixIO2Image* image) {
    if (!image || image->type != PIXIO2_TYPE_RASTER || !IsReadImage(image)) return nullptr;
    return dynamic_cast<RasState*>(image->state);
}

void SetSeparation(SeparationInfoW& s, const wchar_t* name, float black) {
    s = SeparationInfoW{};
    std::wcsncpy(s.ColorantName, name, 63);
    s.CMYKEquivalent[3] = black;
}

int32_t DescribePage(PixIO2Image* image, RasState* state) {
    const void* info = state->records[0];
    const void* colour = state->records[1];
    const uint8_t* separations = static_cast<const uint8_t*>(state->records[2]);
    if (!info) return PIXIO2_E_FILE_FORMAT;
    WidenInto(state->text.wide.Text, 256, static_cast<const char*>(info) + kInfoDescription, 256);
    state->text.wide.First = Field<uint32_t>(info, kInfoFirstValue);
    state->text.wide.Second = Field<uint32_t>(info, kInfoSecondValue);
    image->width = Field<uint32_t>(info, kInfoWidth);
    image->height = Field<uint32_t>(info, kInfoHeight);
    // Mend: a page of no width or no lines is a damaged header; opened, it
    // would size the line buffer and the line table from 0 and be reported
    // as a readable image with nothing in it.
    if (image->width < 1 || image->height < 1) return PIXIO2_E_FILE_FORMAT;

    uint32_t bits = 8, samples = 1;
    bool multiplane = false;
    std::vector<SeparationInfoW>& list = state->text.separations;
    switch (Field<uint32_t>(info, kInfoColourType)) {
    case 0:
        samples = 4;
        image->photometric = 5;
        list.resize(1);
        SetSeparation(list[0], L"CMYK", 0.0f);
        break;
    case 2:
    case 3:
        bits = Field<uint32_t>(info, kInfoColourType) == 2 ? 8 : 1;
        image->photometric = 0;
        list.resize(1);
        SetSeparation(list[0], L"Black", 1.0f);
        break;
    case 4:
        samples = 3;
        image->photometric = 2;
        list.resize(1);
        SetSeparation(list[0], L"RGB", 0.0f);
        break;
    case 6: {
        if (!colour || !separations) return PIXIO2_E_FILE_FORMAT;
        bits = Field<uint16_t>(colour, kColourBits);
        samples = Field<uint16_t>(colour, kColourPlanes);
        if ((bits != 1 && bits != 8) || samples < 1) return PIXIO2_E_FILE_FORMAT;
        if (std::strncmp(static_cast<const char*>(colour) + kColourSpace, "DeviceCMYK", 11) != 0)
            return PIXIO2_E_FILE_FORMAT;
        multiplane = true;
        image->photometric = 7;
        list.assign(samples, SeparationInfoW{});
        for (uint32_t p = 0; p < samples; ++p) {
            const uint8_t* record = separations + uint64_t{p} * kSeparationSize;
            SeparationInfoW& s = list[p];
            s.Channel = Field<uint32_t>(record, kSeparationChannel);
            WidenInto(s.ColorantName, 64, reinterpret_cast<const char*>(record), 64);
            const uint32_t rgb = Field<uint32_t>(record, kSeparationColour);
            s.sRGBOriginal[0] = ((rgb >> 16) & 0xFF) / 255.0f;
            s.sRGBOriginal[1] = ((rgb >> 8) & 0xFF) / 255.0f;
            s.sRGBOriginal[2] = (rgb & 0xFF) / 255.0f;
            for (int k = 0; k < 4; ++k)
                s.CMYKEquivalent[k] = Field<int32_t>(colour, kColourCmyk + 4 * k) / 65535.0f;
        }
        break;
    }
    default:
        return PIXIO2_E_FILE_FORMAT;
    }
    state->text.Publish();
    if (!SetFormat(image, bits, samples, multiplane)) return PIXIO2_E_FILE_FORMAT;
    // Mend: a line table past 4 GB is refused; its size would wrap and the
    // table be made too small for the lines written into it.
    if (uint64_t{image->height} * image->planes * sizeof(void*) > UINT32_MAX)
        return PIXIO2_E_FILE_FORMAT;
    image->stripCount = 1;
    image->cacheUnitCount = 1;
    image->rowsPerStrip = 1;
    image->compression = 9;
    image->fillOrder = 1;
    image->bytesPerStrip = image->cacheStripBytes = image->bytesPerLine;
    image->invert = Field<uint32_t>(info, kInfoInvert) != 0;
    image->xResolution = Field<int32_t>(info, kInfoXResolution);
    image->yResolution = Field<int32_t>(info, kInfoYResolution);
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->byteOrder = 0;
    state->byteSwap = Field<uint32_t>(info, kInfoByteSwap);
    return PIXIO2_OK;
}

int32_t CreateDecoder(PixIO2Image* image, RasState* state) {
    if (EnsureAnsiFileName(image) != PIXIO2_OK) return PIXIO2_E_NAME_NOT_ASCII;
    state->decoder = state->api.create(image->nameA.c_str(), state->records);
    return state->decoder ? PIXIO2_OK : PIXIO2_E_FILE_FORMAT;
}

int32_t OpenRaster(PixIO2Image* image, RasState* state) {
    const int32_t bound = RAS_AddDLLUser(&state->api);
    if (bound != PIXIO2_OK) return bound;
    state->bound = true;
    int32_t result = CreateDecoder(image, state);
    if (result == PIXIO2_OK) result = DescribePage(image, state);
    if (result != PIXIO2_OK) return result;
    // The line buffer, rounded to whole 32-bit words for the decoder.
    state->lineSize = (image->bytesPerLine + 3u) & ~3u;
    state->line = static_cast<uint8_t*>(ImageAlloc(image, state->lineSize));
    if (!state->line) return PIXIO2_E_NO_MEMORY;
    state->nextIndex = 0;
    return CreateLinesArray(image);
}

int32_t OpenRead_RAS(PixIO2Image* image) {
    return OpenWithState<RasState>(image, OpenRaster); // ends the decoder, releases rasdecode
}

int32_t CloseRead_RAS(PixIO2Image* image) {
    DestroyLinesArray(image);
    delete image->state; // ends the decoder object and releases rasdecode
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t Read_RAS(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    return CachedRead(image, buffer, count, done);
}

bool RasCompression(PixIO2Image*, uint32_t c) {
    return c == 9;
}

} // namespace

int32_t RasState::Produce(PixIO2Image* image, uint64_t index) {
    if (!decoder) return PIXIO2_E_COMPRESSED_READ;
    const int32_t delivered = api.output(decoder, line, static_cast<int32_t>(lineSize));
    if (delivered < static_cast<int32_t>(lineSize)) return PIXIO2_E_READ_FAILED;
    // Mend: the swap and the complement work on the decoder's whole words
    // before the line is cached. Swapped within the cached line, a line
    // whose length is not a whole number of words would lose the bytes of
    // its last word, which the swap brings in from beyond the line's end.
    if (byteSwap == 1) {
        for (uint32_t i = 0; i + 2 <= lineSize; i += 2)
            std::swap(line[i], line[i + 1]);
    } else if (byteSwap == 2) {
        for (uint32_t i = 0; i + 4 <= lineSize; i += 4) {
            std::swap(line[i], line[i + 3]);
            std::swap(line[i + 1], line[i + 2]);
        }
    }
    if (image->invert)
        for (uint32_t i = 0; i < lineSize; ++i)
            line[i] = static_cast<uint8_t>(~line[i]);
    const int32_t result = StoreLine(image, index, line);
    if (result != PIXIO2_OK) return result;
    // The complement covers the whole line: its pad bytes too.
    if (image->invert && image->bytesPerLine > image->unpaddedBytesPerLine) {
        ImageLock hold(image->lock);
        LineRecord* record = index < image->lineTableEntries ? image->lineTable[index] : nullptr;
        if (record && record->data)
            std::memset(record->data + image->unpaddedBytesPerLine, 0xFF,
                        image->bytesPerLine - image->unpaddedBytesPerLine);
    }
    ++nextIndex;
    return PIXIO2_OK;
}

int32_t RasState::Restart(PixIO2Image* image) {
    if (decoder) api.close(decoder);
    decoder = nullptr;
    nextIndex = 0;
    void* fresh[3] = {};
    if (EnsureAnsiFileName(image) != PIXIO2_OK) return PIXIO2_E_NAME_NOT_ASCII;
    decoder = api.create(image->nameA.c_str(), fresh);
    if (!decoder) return PIXIO2_E_COMPRESSED_READ;
    std::memcpy(records, fresh, sizeof records);
    return PIXIO2_OK;
}

const ImageOps kRasterOps = {
    CloseRead_RAS,   NoOp,     OpenRead_RAS, Unsuitable,   NoOp,          RasCompression,
    PagePhotometric, Read_RAS, NoWrite,      NoFileHandle, NotForWriting,
};

} // namespace pixio2

using namespace pixio2;

extern "C" {

const HeaderTextW* PixIO2GetRASHeaderW(PixIO2Image* image) {
    RasState* state = Ras(image);
    return state ? &state->text.wide : nullptr;
}

const HeaderTextA* PixIO2GetRASHeaderA(PixIO2Image* image) {
    RasState* state = Ras(image);
    return state ? state->text.Narrow() : nullptr;
}

const HeaderTextA* PixIO2GetRASHeader(PixIO2Image* image) {
    return PixIO2GetRASHeaderA(image);
}

} // extern "C"
