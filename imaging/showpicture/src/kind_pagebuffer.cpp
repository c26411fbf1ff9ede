// PageBuffer images, read band by band through the page-buffer library,
// which is loaded by name when an image is opened and freed when it closes.
// A band holds the lines of every plane, one plane after the other (the
// last band of a page only as many lines as are left); 1-bit
// bands are stored as 32-bit words with the first pixel in the word's top
// bit, which become bytes of most significant bit first by reversing each
// group of four bytes.
#include <cstring>

#include "image_layer.h"

namespace showpic {
namespace {

constexpr const char* kLibraryName = "pagebufio.dll";
struct Layout {
    uint32_t bitsPerSample, samples;
    bool planar;
};

// Geometry by ColorType, and for ColorType 0 by RasterFormat.
bool LayoutOf(const PageHeader& page, Layout& layout) {
    static const Layout kLayouts[] = {
        {1, 1, false}, {8, 1, false}, {8, 3, false}, {8, 4, false}, {8, 3, true}, {8, 4, true},
    };
    int32_t index = page.ColorType >= 1 && page.ColorType <= 6 ? page.ColorType - 1 : -1;
    if (page.ColorType == 0 && page.RasterFormat >= 0 && page.RasterFormat <= 5)
        index = page.RasterFormat;
    if (index < 0) return false;
    layout = kLayouts[index];
    return true;
}

void FreeState(_KxImageT* image) {
    PageBufferKindState& s = image->pgb;
    if (s.bandLayout) Release(image, s.band, uint64_t(std::max(s.bandLayout->BytesInBand, 0)));
    Release(image, s.pageHeader, sizeof(PageHeader));
    Release(image, s.bandLayout, sizeof(BandLayout));
    s.band = nullptr;
    s.pageHeader = nullptr;
    s.bandLayout = nullptr;
    delete s.library;
    s.library = nullptr;
}

int32_t Fail(_KxImageT* image, bool fileOpen) {
    if (fileOpen) image->pgb.pd.close(image->pgb.file);
    FreeState(image);
    return kUnknownError;
}

int32_t OpenPageBuffer(_KxImageT* image, const char* name) {
    PageBufferKindState& s = image->pgb;
    s = PageBufferKindState{};
    s.bandInBuffer = -1;
    s.library = new plat::Module;
    if (!s.library->load(kLibraryName)) return Fail(image, false);
    s.pd = PageBufferLib{s.library->function<PD_initialise_fn>("PD_initialise"),
                         s.library->function<PD_file_open_fn>("PD_file_open"),
                         s.library->function<PD_file_seek_fn>("PD_file_seek"),
                         s.library->function<PD_file_read_fn>("PD_file_read"),
                         s.library->function<PD_file_close_fn>("PD_file_close"),
                         s.library->function<PD_shutdown_fn>("PD_shutdown")};
    if (!s.pd.initialise || !s.pd.open || !s.pd.seek || !s.pd.read || !s.pd.close || !s.pd.shutdown)
        return Fail(image, false);
    const int32_t init = s.pd.initialise();
    if (init != PD_OK && init != PD_ALREADY_INITIALISED) return Fail(image, false);

    s.pageHeader = static_cast<PageHeader*>(Allocate(image, sizeof(PageHeader)));
    s.bandLayout = static_cast<BandLayout*>(Allocate(image, sizeof(BandLayout)));
    if (!s.pageHeader || !s.bandLayout) return Fail(image, false);
    std::memset(static_cast<void*>(s.pageHeader), 0, sizeof(PageHeader));
    std::memset(static_cast<void*>(s.bandLayout), 0, sizeof(BandLayout));
    PgbHeaderDescriptor descriptor{};
    descriptor.pageHeader = s.pageHeader;
    descriptor.bandLayout = s.bandLayout;
    if (s.pd.open(name, PD_MODE_READ, &descriptor, &s.file) != PD_OK) return Fail(image, false);

    Layout layout;
    if (!LayoutOf(*s.pageHeader, layout)) return Fail(image, true);
    const PageHeader& page = *s.pageHeader;
    const BandLayout& band = *s.bandLayout;
    // Mend: a zero or negative width, or a negative height, would give a
    // line of no bytes or a size of billions, read through a band that
    // cannot hold it. An image of no lines opens.
    if (page.ImageWidth <= 0 || page.ImageHeight < 0) return Fail(image, true);
    image->width = uint32_t(page.ImageWidth);
    image->length = uint32_t(page.ImageHeight);
    image->fillOrder = 1;
    image->compression = 10;
    SetGeometry(image, layout.bitsPerSample, layout.samples, layout.planar);

    // Mend: every line must lie inside a plane's part of a band; an empty
    // band, a line longer than the band's line, or a plane part that is no
    // whole number of lines would each read past the end of the band buffer.
    // (A line in a band past the last is refused by the band seek.)
    const int64_t planeBytes = band.BytesInBand > 0 ? band.BytesInBand / int64_t(image->planes) : 0;
    if (band.BytesInBand <= 0 || band.BytesInLine <= 0 ||
        band.BytesInLine < int64_t(image->bytesPerLine) || planeBytes < band.BytesInLine ||
        planeBytes % band.BytesInLine != 0)
        return Fail(image, true);
    s.planeBandBytes = static_cast<uint32_t>(planeBytes);
    s.band = static_cast<uint8_t*>(Allocate(image, uint64_t(band.BytesInBand)));
    if (!s.band) return Fail(image, true);
    return kOk;
}

int32_t ClosePageBuffer(_KxImageT* image) {
    const int32_t rc = image->pgb.pd.close(image->pgb.file);
    FreeState(image);
    return rc == PD_OK ? kOk : kUnknownError;
}

// Reads the current band of the file into the buffer.
int32_t ReadBand(_KxImageT* image) {
    PageBufferKindState& s = image->pgb;
    int32_t size = s.bandLayout->BytesInBand;
    const int32_t rc = s.pd.read(s.file, s.band, &size);
    if (rc != PD_OK) return rc;
    size = std::clamp(size, 0, s.bandLayout->BytesInBand);
    std::memset(s.band + size, 0, std::size_t(s.bandLayout->BytesInBand - size));
    if (image->bitsPerPixel == 1)
        for (int32_t i = 0; i + 3 < s.bandLayout->BytesInBand; i += 4) {
            std::swap(s.band[i], s.band[i + 3]);
            std::swap(s.band[i + 1], s.band[i + 2]);
        }
    return kOk;
}

int32_t ReadPageBuffer(_KxImageT* image, void*, uint32_t, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    image->pgb.bandInBuffer = -1;
    const int32_t rc = ReadBand(image);
    if (rc != kOk) return kUnknownError;
    // Mend: the band read here is not known to the line fetch; marked as
    // holding none, the buffer is not served as the band the fetch loaded
    // last (a wrong band's lines).
    image->pgb.bandInBuffer = -1;
    return kOk;
}

int32_t NextLinePageBuffer(_KxImageT* image, uint8_t** line) {
    if (line) *line = nullptr;
    PageBufferKindState& s = image->pgb;
    const uint64_t lineBytes = uint64_t(s.bandLayout->BytesInLine);
    // Mend: past the last line the fetch ends with 2007; the line would be
    // read past the last band.
    if (s.position / lineBytes >= image->length) return kEndOfFile;
    const int64_t band = int64_t(s.position / s.planeBandBytes);
    if (band != s.bandInBuffer) {
        s.bandInBuffer = -1;
        if (band > INT32_MAX) return kEndOfFile;
        int32_t rc = s.pd.seek(s.file, int32_t(band));
        if (rc == PD_OK) rc = ReadBand(image);
        if (rc != PD_OK && rc != kOk) return rc; // the library's own (negative) code
        s.bandInBuffer = band;
    }
    // The planes of a band follow one another. Mend: the last band of a page
    // may hold fewer lines and its planes are then packed that much closer;
    // a plane taken at a whole plane band's distance read another plane's
    // lines or the zeros past the band.
    const uint64_t linesPerBand = s.planeBandBytes / lineBytes;
    const uint64_t linesInBand =
        std::min<uint64_t>(linesPerBand, image->length - uint64_t(band) * linesPerBand);
    if (line) *line = s.band + s.position % s.planeBandBytes + linesInBand * lineBytes * s.plane;
    s.position += lineBytes;
    return kOk;
}

int32_t SeekPageBuffer(_KxImageT* image, int64_t offset, int32_t whence) {
    PageBufferKindState& s = image->pgb;
    // Mend: positions count BytesInLine per line, as the line fetch moves
    // them, so the end lies at length x BytesInLine; with the caller's bytes
    // per line a page whose lines are padded in the bands would be entered
    // between two lines and give wrong lines.
    return SeekBytes(s.position, s.plane, image->planes,
                     int64_t(image->length) * s.bandLayout->BytesInLine, offset, whence);
}

int32_t GetResPageBuffer(_KxImageT* image, int32_t* xn, int32_t* xd, int32_t* yn, int32_t* yd,
                         int32_t* unit) {
    *xn = image->pgb.pageHeader->XResolution;
    *xd = 1;
    *yn = image->pgb.pageHeader->YResolution;
    *yd = 1;
    *unit = 2;
    return kOk;
}

} // namespace

const KindOps kPageBufferOps = {OpenPageBuffer, nullptr,        ClosePageBuffer,    ReadPageBuffer,
                                nullptr,        SeekPageBuffer, NextLinePageBuffer, nullptr,
                                nullptr,        nullptr,        GetResPageBuffer};

} // namespace showpic
