// The exported functions over the image record: opening and closing, reads,
// writes and seeks, the format setters and getters, the name tables and the
// cache budget.
#include <algorithm>
#include <cmath>

#include "image.h"
#include "line_cache.h"

using namespace pixio2;

namespace {

bool IsOpen(const PixIO2Image* image) {
    return image && image->mode != 0;
}

// Common refusal of the format setters.
int32_t SetterGate(PixIO2Image* image) {
    if (!IsWriteImage(image)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    if (image->writingStarted) return PIXIO2_E_ALREADY_WRITING;
    return PIXIO2_OK;
}

// Mend: memory running out in SetFormat gives 2001 (and leaves the format as
// it was); the exception would otherwise leave the library and end the
// caller's program.
int32_t ApplyFormat(PixIO2Image* image, uint32_t bits, uint32_t samples, bool multiplane) {
    try {
        return SetFormat(image, bits, samples, multiplane) ? PIXIO2_OK : PIXIO2_E_BAD_ARGUMENT;
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
}

// Pixels for a length in a unit, under the rules of the width and height
// setters; 0 when refused.
uint32_t LengthToPixels(const PixIO2Image* image, int32_t unit, double length, double resolution) {
    double pixels;
    if (unit == PIXIO2_UNIT_PIXELS) {
        pixels = length + 0.5;
    } else {
        pixels = ConvertSize(length, unit, image->resolutionUnit) * resolution + 0.5;
    }
    // Mend: a size of 2^32 pixels or more is refused; cast to 32 bits it
    // would be stored as a wrapped size.
    if (!(pixels >= 0.0) || pixels >= 4294967296.0) return 0;
    return static_cast<uint32_t>(pixels);
}

bool LengthUnitRefused(const PixIO2Image* image, int32_t unit, double length) {
    if (!IsUnit(unit, 1) || std::isnan(length) || length < 0.0) return true;
    if (unit == PIXIO2_UNIT_NONE) return true;
    return (unit == PIXIO2_UNIT_INCH || unit == PIXIO2_UNIT_CM) &&
           image->resolutionUnit == PIXIO2_UNIT_NONE;
}

double PixelsToLength(const PixIO2Image* image, int32_t unit, uint32_t pixels, double resolution) {
    if (!IsOpen(image) || !IsUnit(unit, 1)) return 0.0;
    if (unit == PIXIO2_UNIT_PIXELS) return pixels;
    if (unit == PIXIO2_UNIT_NONE || image->resolutionUnit == PIXIO2_UNIT_NONE) return 0.0;
    // Mend: a resolution of 0 (or below) gives 0.0; the division would give
    // an infinite (or negative) length.
    if (resolution <= 0.0) return 0.0;
    return ConvertSize(pixels / resolution, image->resolutionUnit, unit);
}

// The first write: the handler's set-up, the data pool, the started flag.
int32_t StartWriting(PixIO2Image* image) {
    if (!image->writingStarted) {
        const int32_t result = image->ops->initWrite(image);
        if (result != PIXIO2_OK) return result;
        // Mend: the flag is set once the handler's set-up has run, before
        // the data pool is made. Left clear when the pool could not be made,
        // the next write ran the set-up a second time (leaking the line
        // table of the first) and the setters could still change a format
        // the handler had already laid out.
        image->writingStarted = true;
    }
    // Made here until it exists (a failed attempt is tried again at the next
    // write).
    return CreateDataPool(image);
}

struct NameRow {
    int64_t code;
    const char* name;
    const wchar_t* nameW;
};

const NameRow kCompressionNames[] = {
    {1, "None", L"None"},
    {2, "CCITT modified Huffman RLE", L"CCITT modified Huffman RLE"},
    {3, "CCITT Group 3 fax", L"CCITT Group 3 fax"},
    {4, "CCITT Group 4 fax", L"CCITT Group 4 fax"},
    {5, "Lempel-Ziv & Welch", L"Lempel-Ziv & Welch"},
    {7, "JPEG DCT", L"JPEG DCT"},
    {8, "Harlequin PageBuffer", L"Harlequin PageBuffer"},
    {9, "Compose Raster", L"Compose Raster"},
    {32766, "NeXT 2-bit RLE", L"NeXT 2-bit RLE"},
    {32771, "#1 w/ word alignment", L"#1 w/ word alignment"},
    {32773, "Macintosh RLE", L"Macintosh RLE"},
    {32809, "ThunderScan RLE", L"ThunderScan RLE"},
    {32908, "Pixar companded 10bit LZW", L"Pixar companded 10bit LZW"},
    {32909, "Pixar companded 11bit ZIP", L"Pixar companded 11bit ZIP"},
    {32946, "Deflate", L"Deflate"},
    {32947, "Kodak DCS", L"Kodak DCS"},
    {34661, "ISO JBIG", L"ISO JBIG"},
};

const NameRow kPhotometricNames[] = {
    {-1, "None", L"None"},
    {0, "Min is white", L"Min is white"},
    {1, "Min is black", L"Min is black"},
    {2, "RGB", L"RGB"},
    {3, "RGB palette", L"RGB palette"},
    {4, "Transparency mask", L"Transparency mask"},
    {5, "CMYK", L"CMYK"},
    {6, "CCIR 601", L"CCIR 601"},
    {7, "N-Colour", L"N-Colour"},
    {8, "1976 CIE L*a*b*", L"1976 CIE L*a*b*"},
};

const NameRow kUnknownName = {0, "Unknown", L"Unknown"};
const NameRow kOldJpegName = {6, "6.0 JPEG", L"6.0 JPEG"};

template <std::size_t N> const NameRow& FindName(const NameRow (&rows)[N], int64_t code) {
    for (const NameRow& row : rows)
        if (row.code == code) return row;
    return kUnknownName;
}

// The compression's name; the low-res daemon's table names 6 and not 9.
const NameRow& CompressionName(int64_t code) {
    if (LowResMode()) {
        if (code == 6) return kOldJpegName;
        if (code == 9) return kUnknownName;
    }
    return FindName(kCompressionNames, code);
}

} // namespace

extern "C" {

PixIO2Error PixIO2OpenW(PixIO2Image* image, const wchar_t* fileName, uint32_t mode, int32_t type) {
    return OpenImage(image, fileName, mode, type);
}

PixIO2Error PixIO2OpenA(PixIO2Image* image, const char* fileName, uint32_t mode, int32_t type) {
    if (!image) return PIXIO2_E_BAD_ARGUMENT;
    if (!fileName) return OpenImage(image, nullptr, mode, type);
    // Mend: the narrow forms convert the whole name. Cut at 260 characters,
    // a longer name named another file, which a read opened in its place
    // and a write created or replaced.
    std::wstring name;
    const int32_t converted = WideName(fileName, &name);
    if (converted != PIXIO2_OK) return converted;
    return OpenImage(image, name.c_str(), mode, type);
}

PixIO2Error PixIO2Open(PixIO2Image* image, const char* fileName, uint32_t mode, int32_t type) {
    return PixIO2OpenA(image, fileName, mode, type);
}

PixIO2Error PixIO2OpenExW(PixIO2Image* image, const wchar_t* fileName, uint32_t mode, int32_t type,
                          PixIO2Image* templateImage) {
    if (type == PIXIO2_TYPE_UNKNOWN && templateImage) type = templateImage->type;
    const int32_t result = OpenImage(image, fileName, mode, type);
    if (result != PIXIO2_OK || !IsOpen(templateImage)) return result;
    (void)PixIO2SetWidthPixels(image, templateImage->width);
    (void)PixIO2SetHeightPixels(image, templateImage->height);
    (void)PixIO2SetBitsPerSample(image, templateImage->bitsPerSample);
    (void)PixIO2SetSamplesPerPixel(image, templateImage->samplesPerPixel);
    (void)PixIO2SetMultiplane(image, templateImage->multiplane);
    (void)PixIO2SetCompression(image, templateImage->compression);
    (void)PixIO2SetPhotometric(image, templateImage->photometric);
    (void)PixIO2SetResolution(image, templateImage->resolutionUnit, templateImage->xResolution,
                              templateImage->yResolution);
    return PIXIO2_OK;
}

PixIO2Error PixIO2OpenExA(PixIO2Image* image, const char* fileName, uint32_t mode, int32_t type,
                          PixIO2Image* templateImage) {
    if (!fileName) return PixIO2OpenExW(image, nullptr, mode, type, templateImage);
    // Mend: the whole name, converted exactly, as in PixIO2OpenA.
    std::wstring name;
    const int32_t converted = WideName(fileName, &name);
    if (converted != PIXIO2_OK) return converted;
    return PixIO2OpenExW(image, name.c_str(), mode, type, templateImage);
}

PixIO2Error PixIO2OpenEx(PixIO2Image* image, const char* fileName, uint32_t mode, int32_t type,
                         PixIO2Image* templateImage) {
    return PixIO2OpenExA(image, fileName, mode, type, templateImage);
}

PixIO2Error PixIO2Close(PixIO2Image* image) {
    if (!IsOpen(image)) return PIXIO2_OK;
    StopReaderThread(image);
    int32_t result = PIXIO2_OK;
    if (IsReadImage(image))
        (void)image->ops->closeRead(image);
    else
        result = image->ops->closeWrite(image);
    ResetImageRecord(image);
    return result;
}

int32_t PixIO2IsOpen(PixIO2Image* image) {
    return IsOpen(image) ? 1 : 0;
}
uint32_t PixIO2GetMode(PixIO2Image* image) {
    return image ? image->mode : 0;
}
int32_t PixIO2GetType(PixIO2Image* image) {
    return image ? image->type : 0;
}

PixIO2Error PixIO2Reset(PixIO2Image* image) {
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    CancelAsync(image);
    const int32_t result = image->ops->reset(image);
    ImageLock hold(image->lock);
    image->reader.line = 0;
    image->reader.plane = 0;
    std::fill(image->reader.position.begin(), image->reader.position.end(), 0);
    return result;
}

int32_t PixIO2GetFileHandle(PixIO2Image* image) {
    if (!IsOpen(image)) return -1;
    return image->ops->getFileHandle(image);
}

const wchar_t* PixIO2GetFileNameW(PixIO2Image* image) {
    if (!IsOpen(image)) return nullptr;
    return image->nameW.c_str();
}

const char* PixIO2GetFileNameA(PixIO2Image* image) {
    if (!IsOpen(image) || EnsureAnsiFileName(image) != PIXIO2_OK) return nullptr;
    return image->nameA.c_str();
}

const char* PixIO2GetFileName(PixIO2Image* image) {
    return PixIO2GetFileNameA(image);
}

PixIO2Error PixIO2Read(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* bytesRead) {
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    if (!buffer) return PIXIO2_E_BAD_ARGUMENT;
    WaitUntilIdle(image);
    uint32_t done = 0;
    const int32_t result = image->ops->read(image, buffer, count, &done);
    if (bytesRead) *bytesRead = done;
    return result;
}

PixIO2Error PixIO2ReadLine(PixIO2Image* image, void* buffer) {
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    if (!buffer) return PIXIO2_E_BAD_ARGUMENT;
    WaitUntilIdle(image);
    {
        ImageLock hold(image->lock);
        PositionSet& set = image->reader;
        set.position[set.plane] = uint64_t{set.line} * image->bytesPerLine;
        if (set.line >= image->height) return PIXIO2_E_END_OF_FILE;
    }
    uint32_t done = 0;
    const int32_t result = image->ops->read(image, buffer, image->bytesPerLine, &done);
    if (result != PIXIO2_OK) return result;
    return done < image->bytesPerLine ? PIXIO2_E_PREMATURE_END : PIXIO2_OK;
}

PixIO2Error PixIO2Seek64(PixIO2Image* image, int64_t offset, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    ImageLock hold(image->lock);
    return SeekBytes(image, ActivePositions(image), offset, origin);
}

PixIO2Error PixIO2Seek(PixIO2Image* image, int32_t offset, int32_t origin) {
    return PixIO2Seek64(image, offset, origin);
}

PixIO2Error PixIO2SeekLine(PixIO2Image* image, int32_t line, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    ImageLock hold(image->lock);
    return SeekLines(image, ActivePositions(image), line, origin);
}

PixIO2Error PixIO2SeekPlane(PixIO2Image* image, int32_t plane, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    if (!IsOpen(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    ImageLock hold(image->lock);
    return SeekPlanes(image, ActivePositions(image), plane, origin);
}

uint64_t PixIO2Tell64(PixIO2Image* image) {
    if (!IsOpen(image)) return 0;
    ImageLock hold(image->lock);
    const PositionSet& set = ActivePositions(image);
    return set.position.empty() ? 0 : set.position[set.plane];
}

uint32_t PixIO2Tell(PixIO2Image* image) {
    return static_cast<uint32_t>(PixIO2Tell64(image));
}

uint32_t PixIO2TellPlane(PixIO2Image* image) {
    if (!IsOpen(image)) return 0;
    ImageLock hold(image->lock);
    return ActivePositions(image).plane;
}

PixIO2Error PixIO2Write(PixIO2Image* image, const void* buffer, uint32_t count,
                        uint32_t* bytesWritten) {
    if (!IsWriteImage(image)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    if (!buffer) return PIXIO2_E_BAD_ARGUMENT;
    int32_t result = StartWriting(image);
    if (result != PIXIO2_OK) return result;
    uint32_t done = 0;
    result = image->ops->write(image, buffer, count, &done);
    if (bytesWritten) *bytesWritten = done;
    return result;
}

PixIO2Error PixIO2WriteLine(PixIO2Image* image, const void* buffer) {
    if (!IsWriteImage(image)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    if (!buffer) return PIXIO2_E_BAD_ARGUMENT;
    {
        ImageLock hold(image->lock);
        PositionSet& set = image->reader;
        // Mend: before any format is set the image has no positions; the
        // line is refused as a write would be, not stored through nothing.
        if (set.position.empty()) return PIXIO2_E_FILE_FORMAT;
        set.position[set.plane] = uint64_t{set.line} * image->bytesPerLine;
    }
    int32_t result = StartWriting(image);
    if (result != PIXIO2_OK) return result;
    uint32_t done = 0;
    result = image->ops->write(image, buffer, image->bytesPerLine, &done);
    if (result != PIXIO2_OK) return result;
    return done < image->bytesPerLine ? PIXIO2_E_WRITE_FAILED : PIXIO2_OK;
}

PixIO2Error PixIO2SetWidthPixels(PixIO2Image* image, uint32_t width) {
    const bool rawRead = IsReadImage(image) && image->type == PIXIO2_TYPE_RAW_BITMAP;
    if (!IsOpen(image) || (IsReadImage(image) && !rawRead)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    if (image->writingStarted) return PIXIO2_E_ALREADY_WRITING;
    if (width == 0) return PIXIO2_E_BAD_ARGUMENT;
    // Mend: a format whose line size passes 31 bits is refused; the size
    // would wrap and the line buffers be made too small for the lines.
    if (!FormatFits(image, width, image->bitsPerSample, image->samplesPerPixel, image->multiplane))
        return PIXIO2_E_BAD_ARGUMENT;
    CancelAsync(image);
    const uint32_t oldWidth = image->width;
    const uint32_t oldHeight = image->height;
    const uint32_t oldLine = image->reader.line;
    image->width = width;
    if (rawRead) RawBitmapWidthChanged(image);
    const int32_t result =
        ApplyFormat(image, image->bitsPerSample, image->samplesPerPixel, image->multiplane);
    if (result != PIXIO2_OK) {
        // A refused width leaves the image as it was.
        image->width = oldWidth;
        image->height = oldHeight;
        image->reader.line = oldLine;
    }
    return result;
}

PixIO2Error PixIO2SetWidth(PixIO2Image* image, int32_t unit, double length) {
    const bool rawRead = IsReadImage(image) && image->type == PIXIO2_TYPE_RAW_BITMAP;
    if (!IsOpen(image) || (IsReadImage(image) && !rawRead)) return PIXIO2_E_NOT_OPEN_FOR_WRITE;
    if (image->writingStarted) return PIXIO2_E_ALREADY_WRITING;
    if (LengthUnitRefused(image, unit, length)) return PIXIO2_E_BAD_ARGUMENT;
    const uint32_t pixels = LengthToPixels(image, unit, length, image->xResolution);
    if (pixels == 0) return PIXIO2_E_BAD_ARGUMENT;
    return PixIO2SetWidthPixels(image, pixels);
}

PixIO2Error PixIO2SetHeightPixels(PixIO2Image* image, uint32_t height) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    const uint32_t oldHeight = image->height;
    image->height = height;
    const int32_t result =
        ApplyFormat(image, image->bitsPerSample, image->samplesPerPixel, image->multiplane);
    if (result != PIXIO2_OK) image->height = oldHeight; // a refused height changes nothing
    return result;
}

PixIO2Error PixIO2SetHeight(PixIO2Image* image, int32_t unit, double length) {
    if (!IsUnit(unit, 1) || length < 0.0) return PIXIO2_E_BAD_ARGUMENT;
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    // Mend: a length that is no number would give no height at all.
    if (std::isnan(length)) return PIXIO2_E_BAD_ARGUMENT;
    if (LengthUnitRefused(image, unit, length)) return PIXIO2_E_BAD_ARGUMENT;
    const double pixels =
        unit == PIXIO2_UNIT_PIXELS
            ? length + 0.5
            : ConvertSize(length, unit, image->resolutionUnit) * image->yResolution + 0.5;
    // Mend: a height of 2^32 pixels or more is refused; cast to 32 bits it
    // would be stored as a wrapped height.
    if (!(pixels >= 0.0) || pixels >= 4294967296.0) return PIXIO2_E_BAD_ARGUMENT;
    return PixIO2SetHeightPixels(image, static_cast<uint32_t>(pixels));
}

PixIO2Error PixIO2SetBitsPerSample(PixIO2Image* image, uint32_t bits) {
    if (bits != 1 && bits != 8) return PIXIO2_E_BAD_ARGUMENT;
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    // Mend: a format whose line size passes 31 bits is refused; the size
    // would wrap and the line buffers be made too small for the lines.
    if (!FormatFits(image, image->width, bits, image->samplesPerPixel, image->multiplane))
        return PIXIO2_E_BAD_ARGUMENT;
    return ApplyFormat(image, bits, image->samplesPerPixel, image->multiplane);
}

PixIO2Error PixIO2SetSamplesPerPixel(PixIO2Image* image, uint32_t samples) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    if (samples == 0) return PIXIO2_E_BAD_ARGUMENT;
    // Mend: a TIFF refuses more than 65535 samples; its SamplesPerPixel is a
    // SHORT and the file would state another count than its lines hold.
    if (image->type == PIXIO2_TYPE_TIFF && samples > 65535) return PIXIO2_E_BAD_ARGUMENT;
    // Mend: a format whose line size passes 31 bits is refused; the size
    // would wrap and the line buffers be made too small for the lines.
    if (!FormatFits(image, image->width, image->bitsPerSample, samples, image->multiplane))
        return PIXIO2_E_BAD_ARGUMENT;
    return ApplyFormat(image, image->bitsPerSample, samples, image->multiplane);
}

PixIO2Error PixIO2SetMultiplane(PixIO2Image* image, int32_t multiplane) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    // Mend: a format whose line size passes 31 bits is refused; the size
    // would wrap and the line buffers be made too small for the lines.
    if (!FormatFits(image, image->width, image->bitsPerSample, image->samplesPerPixel,
                    multiplane != 0))
        return PIXIO2_E_BAD_ARGUMENT;
    return ApplyFormat(image, image->bitsPerSample, image->samplesPerPixel, multiplane != 0);
}

PixIO2Error PixIO2SetCompression(PixIO2Image* image, uint32_t compression) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    if (!image->ops->isCompression(image, compression)) return PIXIO2_E_UNSUPPORTED_COMPRESSION;
    image->compression = compression;
    return PIXIO2_OK;
}

PixIO2Error PixIO2SetPhotometric(PixIO2Image* image, int32_t photometric) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    if (!image->ops->isPhotometric(image, photometric)) return PIXIO2_E_BAD_ARGUMENT;
    image->photometric = photometric;
    image->invert = false;
    return PIXIO2_OK;
}

PixIO2Error PixIO2SetResolution(PixIO2Image* image, int32_t unit, double x, double y) {
    const int32_t gate = SetterGate(image);
    if (gate != PIXIO2_OK) return gate;
    // Mend: an infinite resolution is refused as well; it has no rational
    // form, and the file would state 4294967295 per unit in its place.
    if (!IsUnit(unit, 2) || !(x > 0.0) || !(y > 0.0) || !std::isfinite(x) || !std::isfinite(y))
        return PIXIO2_E_BAD_ARGUMENT;
    image->resolutionUnit = unit;
    image->xResolution = x;
    image->yResolution = y;
    return PIXIO2_OK;
}

PixIO2Error PixIO2SetResolutionDPI(PixIO2Image* image, double x, double y) {
    return PixIO2SetResolution(image, PIXIO2_UNIT_INCH, x, y);
}

uint32_t PixIO2GetWidthPixels(PixIO2Image* image) {
    return image ? image->width : 0;
}
uint32_t PixIO2GetHeightPixels(PixIO2Image* image) {
    return image ? image->height : 0;
}

double PixIO2GetWidth(PixIO2Image* image, int32_t unit) {
    return image ? PixelsToLength(image, unit, image->width, image->xResolution) : 0.0;
}

double PixIO2GetHeight(PixIO2Image* image, int32_t unit) {
    return image ? PixelsToLength(image, unit, image->height, image->yResolution) : 0.0;
}

uint32_t PixIO2GetBitsPerSample(PixIO2Image* image) {
    return image ? image->bitsPerSample : 0;
}
uint32_t PixIO2GetSamplesPerPixel(PixIO2Image* image) {
    return image ? image->samplesPerPixel : 0;
}
int32_t PixIO2GetMultiplane(PixIO2Image* image) {
    return image && image->multiplane ? 1 : 0;
}
uint32_t PixIO2GetPlanesPerPixel(PixIO2Image* image) {
    return image ? image->planes : 0;
}
uint32_t PixIO2GetBitsPerPixel(PixIO2Image* image) {
    return image ? image->bitsPerSample * image->samplesPerPixel : 0;
}
uint32_t PixIO2GetBitsPerPlane(PixIO2Image* image) {
    if (!image) return 0;
    return image->bitsPerSample * (image->multiplane ? 1 : image->samplesPerPixel);
}
uint32_t PixIO2GetBytesPerLine(PixIO2Image* image) {
    return image ? image->bytesPerLine : 0;
}
uint64_t PixIO2GetTotalBytes(PixIO2Image* image) {
    return image ? uint64_t{image->planes} * image->totalBytesPerPlane : 0;
}
uint32_t PixIO2GetStripCount(PixIO2Image* image) {
    return image ? image->stripCount : 0;
}
uint32_t PixIO2GetCompression(PixIO2Image* image) {
    return IsOpen(image) ? image->compression : 1;
}
int32_t PixIO2GetPhotometric(PixIO2Image* image) {
    return image ? image->photometric : -1;
}
uint32_t PixIO2GetFillOrder(PixIO2Image* image) {
    return image ? image->fillOrder : 0;
}
int32_t PixIO2Get32BitAligned(PixIO2Image* image) {
    return image && image->aligned ? 1 : 0;
}

PixIO2Error PixIO2Set32BitAligned(PixIO2Image* image, int32_t aligned) {
    if (!IsReadImage(image)) return PIXIO2_E_NOT_OPEN_FOR_READ;
    // Mend: the cache holds lines of the old size. A reader thread still
    // serving a request would copy lines of the wrong size to its caller,
    // and later reads would run past the ends of the old lines: the pending
    // requests are cancelled and the cache is rebuilt for the new size.
    CancelAsync(image);
    const uint32_t before = image->bytesPerLine;
    const bool wasAligned = image->aligned;
    image->aligned = aligned != 0;
    const int32_t result =
        ApplyFormat(image, image->bitsPerSample, image->samplesPerPixel, image->multiplane);
    if (result != PIXIO2_OK) {
        image->aligned = wasAligned;
        return result;
    }
    if (image->bytesPerLine != before && image->lineTable) return RebuildLineCache(image);
    return PIXIO2_OK;
}

PixIO2Error PixIO2GetResolution(PixIO2Image* image, int32_t* unit, double* x, double* y) {
    if (!IsOpen(image)) return PIXIO2_E_NOT_OPEN;
    if (unit) *unit = image->resolutionUnit;
    if (x) *x = image->xResolution;
    if (y) *y = image->yResolution;
    return PIXIO2_OK;
}

PixIO2Error PixIO2GetResolutionDPI(PixIO2Image* image, double* x, double* y) {
    if (!IsOpen(image)) return PIXIO2_E_NOT_OPEN;
    if (image->resolutionUnit == PIXIO2_UNIT_NONE) return PIXIO2_E_UNSUPPORTED_RES_UNITS;
    if (x) *x = ConvertResolution(image->xResolution, image->resolutionUnit, PIXIO2_UNIT_INCH);
    if (y) *y = ConvertResolution(image->yResolution, image->resolutionUnit, PIXIO2_UNIT_INCH);
    return PIXIO2_OK;
}

const char* PixIO2GetCompressionStringA(PixIO2Image* image) {
    return IsOpen(image) ? CompressionName(image->compression).name : nullptr;
}
const wchar_t* PixIO2GetCompressionStringW(PixIO2Image* image) {
    return IsOpen(image) ? CompressionName(image->compression).nameW : nullptr;
}
const char* PixIO2GetCompressionString(PixIO2Image* image) {
    return PixIO2GetCompressionStringA(image);
}
const char* PixIO2GetPhotometricStringA(PixIO2Image* image) {
    return IsOpen(image) ? FindName(kPhotometricNames, image->photometric).name : nullptr;
}
const wchar_t* PixIO2GetPhotometricStringW(PixIO2Image* image) {
    return IsOpen(image) ? FindName(kPhotometricNames, image->photometric).nameW : nullptr;
}
const char* PixIO2GetPhotometricString(PixIO2Image* image) {
    return PixIO2GetPhotometricStringA(image);
}

PixIO2Error PixIO2SetCacheMemory(PixIO2Image* image, uint64_t budget) {
    if (!image) return PIXIO2_E_NOT_OPEN;
    if (!IsReadImage(image) || image->rowsPerStrip == 0) return PIXIO2_OK;
    ImageLock hold(image->lock);
    image->cacheBudget = budget;
    const uint64_t strip =
        std::max<uint64_t>(1, uint64_t{image->bytesPerLine} * image->rowsPerStrip);
    image->cacheCapacity = uint64_t{image->rowsPerStrip} * std::max<uint64_t>(1, budget / strip);
    if (BlockPoolHasSpareChunk(image->dataPool)) BlockPoolCompact(image->dataPool);
    return EvictLines(image, image->cacheCapacity, false, nullptr);
}

uint64_t PixIO2GetCacheMemory(PixIO2Image* image) {
    return image ? image->cacheBudget : 0;
}

uint64_t PixIO2GetCacheMemoryUsed(PixIO2Image* image) {
    return image ? CacheMemoryUsed(image) : 0;
}

} // extern "C"
