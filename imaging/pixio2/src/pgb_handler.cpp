// The PageBuffer handler: pages read band by band through the page-buffer
// library "pagebufio" and served through the line cache.
//
// The header the library hands back is checked against itself before a band
// is read: every line copied out of a band lies inside the band buffer.
#include <algorithm>
#include <cstring>
#include <new>

#include "format_libs.h"
#include "line_cache.h"
#include "page_text.h"

namespace pixio2 {
namespace {

struct PgbState : CachedSource {
    PixIO2Image* image = nullptr;
    pgb::Api api{};
    bool bound = false;
    pgb::PageHeader header{};
    pgb::BandLayout layout{};
    pgb::HeaderDescriptor descriptor{};
    int32_t handle = 0;
    bool fileOpen = false;
    uint8_t* band = nullptr;
    uint32_t bandSize = 0;
    uint32_t bandsPerPlane = 0;
    std::vector<uint32_t> channels; // band position of each plane's lines
    PageText text;

    explicit PgbState(PixIO2Image* owner) : image(owner) {}
    ~PgbState() override {
        if (fileOpen) api.fileClose(handle);
        ImageFree(image, band, bandSize);
        if (bound) PGB_RemoveDLLUser();
    }

    int32_t Produce(PixIO2Image* image, uint64_t index) override;
};

PgbState* Pgb(PixIO2Image* image) {
    if (!image || image->type != PIXIO2_TYPE_PAGEBUFFER || !IsReadImage(image)) return nullptr;
    return dynamic_cast<PgbState*>(image->state);
}

int32_t Style(const PgbState* state) {
    return state->header.InterleavingStyle;
}

// Sample format and photometric by colour type; false for a page the
// library cannot present.
bool SampleFormat(const PgbState* state, uint32_t separations, uint32_t* bits, uint32_t* samples,
                  bool* multiplane, int32_t* photometric) {
    const pgb::PageHeader& h = state->header;
    const uint32_t depth = static_cast<uint32_t>(h.RasterDepth);
    switch (h.ColorType) {
    case 0: {
        *bits = depth;
        *samples = separations;
        *multiplane = h.InterleavingStyle == 3 || h.InterleavingStyle == 4;
        const std::string family(h.ColorantFamily,
                                 strnlen(h.ColorantFamily, sizeof h.ColorantFamily));
        if (separations == 3 && family == "DeviceRGB")
            *photometric = 2;
        else if (separations == 4 && family == "DeviceCMYK")
            *photometric = 5;
        else
            *photometric = h.NumChannels < 2 ? 0 : 7;
        break;
    }
    case 1:
        *bits = 1, *samples = 1, *multiplane = false, *photometric = 0;
        break;
    case 2:
        *bits = 8, *samples = 1, *multiplane = false, *photometric = 0;
        break;
    case 3:
        *bits = depth, *samples = 3, *multiplane = false, *photometric = 2;
        break;
    case 4:
        *bits = depth, *samples = 4, *multiplane = false, *photometric = 5;
        break;
    case 5:
    case 7:
        *bits = depth, *samples = 3, *multiplane = true, *photometric = 2;
        break;
    case 6:
    case 8:
        *bits = depth, *samples = 4, *multiplane = true, *photometric = 5;
        break;
    default:
        return false; // no sample format to present
    }
    // Mend: a depth from the file outside 1 to 32 gives lines of no bytes
    // or sizes past 32 bits, and reads past the band.
    return *bits >= 1 && *bits <= 32 && *samples >= 1;
}

void FillSeparation(SeparationInfoW& to, const pgb::ColorantRecord& from) {
    to.Channel = from.Channel;
    WidenInto(to.ColorantName, 64, from.ColorantName, sizeof from.ColorantName);
    std::memcpy(to.sRGBOriginal, from.sRGBOriginal, sizeof to.sRGBOriginal);
    std::memcpy(to.sRGBEquivalent, from.sRGBEquivalent, sizeof to.sRGBEquivalent);
    to.SpecialHandling = from.SpecialHandling;
    std::memcpy(to.CMYKEquivalent, from.CMYKEquivalent, sizeof to.CMYKEquivalent);
    to.NeutralDensity = from.NeutralDensity;
}

// Mend: the band layout comes from the file; a band shorter than the lines
// it must hold, a line shorter than the image's, or fewer bands than the
// image needs would make the band copies read past the band buffer.
bool LayoutFits(PixIO2Image* image, PgbState* state) {
    const pgb::BandLayout& l = state->layout;
    if (l.BandHeight < 1 || l.BytesInLine < 1 || l.BytesInBand < 1 || l.MaxBand < 1) return false;
    if (static_cast<uint32_t>(l.BytesInLine) < image->unpaddedBytesPerLine) return false;
    const uint64_t bandsPerPlane = (uint64_t{image->height} + l.BandHeight - 1) / l.BandHeight;
    const bool separate = Style(state) == 4;
    const uint64_t linesInBand =
        static_cast<uint64_t>(l.BandHeight) * (separate ? 1 : image->planes);
    if (uint64_t{static_cast<uint32_t>(l.BytesInBand)} < linesInBand * l.BytesInLine) return false;
    if (static_cast<uint64_t>(l.MaxBand) < bandsPerPlane * (separate ? image->planes : 1))
        return false;
    state->bandsPerPlane = separate ? static_cast<uint32_t>(l.MaxBand / image->planes)
                                    : static_cast<uint32_t>(bandsPerPlane);
    if (separate && state->bandsPerPlane < bandsPerPlane) return false;
    return true;
}

int32_t OpenPage(PixIO2Image* image, PgbState* state) {
    const int32_t bound = PGB_AddDLLUser(&state->api);
    if (bound != PIXIO2_OK) return bound;
    state->bound = true;
    state->descriptor.pageHeader = &state->header;
    state->descriptor.bandLayout = &state->layout;
    if (EnsureAnsiFileName(image) != PIXIO2_OK) return PIXIO2_E_NAME_NOT_ASCII;
    // The library wants the name at an address that is a multiple of 4.
    std::vector<char> name(image->nameA.begin(), image->nameA.end());
    name.push_back(0);
    if (state->api.fileOpen(name.data(), 0, &state->descriptor, &state->handle) != pgb::kOk)
        return PIXIO2_E_FILE_FORMAT;
    state->fileOpen = true;

    const pgb::PageHeader& h = state->header;
    // Mend: a width or height below 1 would be taken as a size of billions
    // (the fields are signed), sizing lines and the cache from it.
    if (h.ImageWidth < 1 || h.ImageHeight < 1) return PIXIO2_E_FILE_FORMAT;
    std::vector<const pgb::ColorantRecord*> colorants;
    for (const pgb::ColorantRecord* c = h.PageHeaderColorants; c; c = c->next)
        colorants.push_back(c);
    uint32_t bits = 0, samples = 0;
    bool multiplane = false;
    int32_t photometric = -1;
    if (!SampleFormat(state, static_cast<uint32_t>(colorants.size()), &bits, &samples, &multiplane,
                      &photometric))
        return PIXIO2_E_FILE_FORMAT;
    image->width = static_cast<uint32_t>(h.ImageWidth);
    image->height = static_cast<uint32_t>(h.ImageHeight);
    image->photometric = photometric;
    if (!SetFormat(image, bits, samples, multiplane)) return PIXIO2_E_FILE_FORMAT;
    if (!LayoutFits(image, state)) return PIXIO2_E_FILE_FORMAT;

    const pgb::BandLayout& l = state->layout;
    image->stripCount = static_cast<uint32_t>(l.MaxBand);
    image->cacheUnitCount = image->planes;
    image->compression = 8;
    image->rowsPerStrip = static_cast<uint32_t>(l.BandHeight);
    image->bytesPerStrip = uint64_t{image->bytesPerLine} * l.BandHeight;
    image->cacheStripBytes = static_cast<uint32_t>(l.BytesInBand);
    image->invert = h.ImageNegate != 0;
    image->xResolution = h.XResolution + static_cast<double>(h.XResFrac);
    image->yResolution = h.YResolution + static_cast<double>(h.YResFrac);
    image->resolutionUnit = PIXIO2_UNIT_INCH;
    image->byteOrder = 0;
    image->fillOrder = 1;

    state->bandSize = static_cast<uint32_t>(l.BytesInBand);
    state->band = static_cast<uint8_t*>(ImageAlloc(image, state->bandSize));
    if (!state->band) return PIXIO2_E_NO_MEMORY;
    state->text.separations.assign(colorants.size(), SeparationInfoW{});
    if (!colorants.empty()) {
        if (Style(state) == 1 || Style(state) == 2) {
            FillSeparation(state->text.separations[0], *colorants[0]);
            for (int k = 0; k < 4; ++k)
                state->text.separations[0].CMYKEquivalent[k] = h.ColorValues[k] / 65535.0f;
        } else {
            for (std::size_t i = 0; i < colorants.size(); ++i)
                FillSeparation(state->text.separations[i], *colorants[i]);
        }
    }
    // Where each plane's lines lie in a band that holds every plane.
    state->channels.assign(image->planes, 0);
    for (uint32_t p = 0; p < image->planes; ++p) {
        const uint32_t channel = p < colorants.size() ? colorants[p]->Channel : p;
        // Mend: a Channel from the file beyond the planes would index a plane
        // that does not exist; such a plane keeps its own place.
        state->channels[p] = channel < image->planes ? channel : p;
    }
    WidenInto(state->text.wide.Text, 256, h.JobName, sizeof h.JobName);
    state->text.wide.First = static_cast<uint32_t>(h.JobNumber);
    state->text.wide.Second = static_cast<uint32_t>(h.PageNumber);
    state->text.Publish();
    return CreateLinesArray(image);
}

int32_t OpenRead_PGB(PixIO2Image* image) {
    return OpenWithState<PgbState>(image, OpenPage); // closes the file, releases pagebufio
}

int32_t CloseRead_PGB(PixIO2Image* image) {
    DestroyLinesArray(image);
    delete image->state; // closes the file and releases pagebufio
    image->state = nullptr;
    return PIXIO2_OK;
}

int32_t Read_PGB(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    return CachedRead(image, buffer, count, done);
}

} // namespace

int32_t PgbState::Produce(PixIO2Image* image, uint64_t index) {
    const pgb::BandLayout& l = layout;
    const uint32_t plane = static_cast<uint32_t>(index / image->height);
    const uint32_t line = static_cast<uint32_t>(index % image->height);
    const uint32_t bandInPlane = line / l.BandHeight;
    const bool separate = Style(this) == 4;
    // Mend: a page of separate planes stores each plane's bands after the
    // previous plane's. Read by its line alone, every plane after the first
    // would be served the first plane's band.
    const uint32_t bandNumber = separate ? plane * bandsPerPlane + bandInPlane : bandInPlane;
    if (api.fileSeek(handle, static_cast<int32_t>(bandNumber)) != pgb::kOk)
        return PIXIO2_E_SEEK_FAILED;
    int32_t size = l.BytesInBand;
    if (api.fileRead(handle, band, &size) != pgb::kOk) return PIXIO2_E_READ_FAILED;

    const uint32_t rows =
        std::min<uint32_t>(l.BandHeight, image->height - bandInPlane * l.BandHeight);
    // Every plane's lines of the band are stored; a page separated by bands
    // holds one plane per band.
    const uint32_t planesInBand = separate ? 1 : image->planes;
    const uint64_t lines = uint64_t{planesInBand} * rows;
    const uint32_t lineBytes = static_cast<uint32_t>(l.BytesInLine);
    if (image->bitsPerSample == 1) {
        for (uint64_t i = 0; i < lines; ++i) {
            uint8_t* at = band + i * lineBytes;
            for (uint32_t w = 0; w + 4 <= lineBytes; w += 4) {
                std::swap(at[w], at[w + 3]);
                std::swap(at[w + 1], at[w + 2]);
            }
        }
    }
    if (image->invert) {
        for (uint64_t i = 0; i < lines; ++i) {
            uint8_t* at = band + i * lineBytes;
            for (uint32_t b = 0; b < image->unpaddedBytesPerLine; ++b)
                at[b] = static_cast<uint8_t>(~at[b]);
        }
    }
    const uint32_t firstPlane = planesInBand == 1 ? (separate ? plane : 0) : 0;
    for (uint32_t p = 0; p < planesInBand; ++p) {
        const uint32_t target = firstPlane + p;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint64_t slot = planesInBand == 1 ? r : uint64_t{channels[p]} * rows + r;
            const uint64_t at =
                uint64_t{target} * image->height + uint64_t{bandInPlane} * l.BandHeight + r;
            const int32_t result = StoreLine(image, at, band + slot * lineBytes);
            if (result != PIXIO2_OK) return result;
        }
    }
    return PIXIO2_OK;
}

bool PgbCompression(PixIO2Image*, uint32_t c) {
    return c == 8;
}

const ImageOps kPageBufferOps = {
    CloseRead_PGB,   NoOp,     OpenRead_PGB, Unsuitable,   NoOp,          PgbCompression,
    PagePhotometric, Read_PGB, NoWrite,      NoFileHandle, NotForWriting,
};

} // namespace pixio2

using namespace pixio2;

extern "C" {

const HeaderTextW* PixIO2GetPGBHeaderW(PixIO2Image* image) {
    PgbState* state = Pgb(image);
    return state ? &state->text.wide : nullptr;
}

const HeaderTextA* PixIO2GetPGBHeaderA(PixIO2Image* image) {
    PgbState* state = Pgb(image);
    return state ? state->text.Narrow() : nullptr;
}

const HeaderTextA* PixIO2GetPGBHeader(PixIO2Image* image) {
    return PixIO2GetPGBHeaderA(image);
}

} // extern "C"
