// The image record's life: opening with a handler (or finding one), closing,
// the line sizes derived from the sample format, the position model and the
// unit rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "image.h"
#include "line_cache.h"

namespace pixio2 {
namespace {

// Largest line the library hands out. Mend: a line past 31 bits is refused;
// its size would wrap the signed line offsets and make the line buffers too
// small for the lines.
constexpr uint64_t kMaxBytesPerLine = 0x7FFFFFFF;

bool LineSizes(uint32_t width, uint32_t bits, uint32_t samples, bool multiplane, bool aligned,
               uint32_t* unpadded, uint32_t* bytesPerLine) {
    const uint64_t perPixel = uint64_t{multiplane ? 1u : samples} * bits;
    const uint64_t raw = (uint64_t{width} * perPixel + 7) / 8;
    uint64_t padded = raw;
    if (aligned && uint64_t{samples} * bits == 1) padded = (raw + 3) / 4 * 4;
    if (padded > kMaxBytesPerLine) return false;
    *unpadded = static_cast<uint32_t>(raw);
    *bytesPerLine = static_cast<uint32_t>(padded);
    return true;
}

// The new table of a position set: one cleared entry per sample. Mend: at
// least one, so that plane 0 always has a position; a format of no samples
// left none, and a write or seek through the table went past its end.
std::vector<uint64_t> ClearedPositions(uint32_t samples) {
    return std::vector<uint64_t>(std::max<uint32_t>(1, samples), 0);
}

// Takes the new table; the current line stays (a raw bitmap's reader keeps
// the line it stands at when its width changes). Mend: a plane the new
// format does not have becomes plane 0; kept, it indexed past the smaller
// table (a write image seeked to a plane, then given fewer samples).
void TakePositions(PositionSet& set, std::vector<uint64_t>&& table, uint32_t planes) {
    set.position = std::move(table);
    if (set.plane >= std::max<uint32_t>(1, planes)) set.plane = 0;
}

const ImageOps* OpsForType(int32_t type) {
    switch (type) {
    case PIXIO2_TYPE_TIFF:
        return &kTiffOps;
    case PIXIO2_TYPE_PAGEBUFFER:
        return &kPageBufferOps;
    case PIXIO2_TYPE_LUMETRA_RAW:
        return &kLumetraRawOps;
    case PIXIO2_TYPE_RAW_BITMAP:
        return &kRawBitmapOps;
    case PIXIO2_TYPE_JPEG:
        return &kJpegOps;
    case PIXIO2_TYPE_RASTER:
        return &kRasterOps;
    default:
        return &kNullOps;
    }
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return i == a.size() && !b[i];
}

// The type an extension names, 0 for none.
int32_t TypeOfExtension(const std::wstring& extension) {
    struct Row {
        const wchar_t* extension;
        int32_t type;
    };
    static const Row kRows[] = {
        {L".tif", PIXIO2_TYPE_TIFF},       {L".tiff", PIXIO2_TYPE_TIFF},
        {L".jpg", PIXIO2_TYPE_JPEG},       {L".jpeg", PIXIO2_TYPE_JPEG},
        {L".pgb", PIXIO2_TYPE_PAGEBUFFER}, {L".bin", PIXIO2_TYPE_LUMETRA_RAW},
        {L".ras", PIXIO2_TYPE_RASTER},     {L".mem", PIXIO2_TYPE_RAW_BITMAP},
    };
    for (const Row& row : kRows)
        if (EqualsNoCase(extension, row.extension)) return row.type;
    return PIXIO2_TYPE_UNKNOWN;
}

int32_t TryHandler(PixIO2Image* image, int32_t type) {
    // Mend: every candidate starts from the closed defaults. A handler that
    // failed after setting fields (the PageBuffer's invert flag, its rows per
    // strip and cache unit count) left them to the next one, which opened
    // with them as if they were its own.
    ClearFormatFields(image);
    image->type = type;
    image->ops = OpsForType(type);
    return image->ops->openRead(image);
}

// The low-res daemon's search: TIFF, JPEG, PageBuffer and Lumetra raw, the
// type the extension names first when it is one of them; the first handler
// that opens the file wins, else the last one's code is returned.
int32_t OpenReadLowRes(PixIO2Image* image) {
    std::vector<int32_t> candidates = {PIXIO2_TYPE_TIFF, PIXIO2_TYPE_JPEG, PIXIO2_TYPE_PAGEBUFFER,
                                       PIXIO2_TYPE_LUMETRA_RAW};
    const int32_t named = TypeOfExtension(FindExtension(image->nameW));
    const auto at = std::find(candidates.begin(), candidates.end(), named);
    if (at != candidates.end()) std::rotate(candidates.begin(), at, at + 1);
    int32_t result = PIXIO2_E_OPEN_FAILED;
    for (int32_t type : candidates) {
        result = TryHandler(image, type);
        if (result == PIXIO2_OK) return PIXIO2_OK;
        image->ops = &kNullOps;
    }
    return result;
}

// Opens with the handler of the type, or finds one.
//
// Mend: a file whose extension names a format is only tried with the formats
// that can recognise their own data. The raw bitmap, which takes any file,
// stays the last resort for files that name no format. Tried last for every
// file, it turned each refusal into a success with a wrong picture: a .tif
// refused for a missing cache folder (2076) or for data cut short opened as
// 256 bytes a line of its raw bytes, the refusal lost, and the preview
// programs, which open with type 0, made and kept a preview of those bytes.
int32_t OpenRead(PixIO2Image* image) {
    struct stat info {};
    const std::string path = NarrowName(image);
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return PIXIO2_E_OPEN_FAILED;
    if (image->type != PIXIO2_TYPE_UNKNOWN) {
        if (LowResMode() && image->type == PIXIO2_TYPE_RASTER) return PIXIO2_E_UNKNOWN;
        return TryHandler(image, image->type);
    }
    if (LowResMode()) return OpenReadLowRes(image);

    std::vector<int32_t> candidates = {PIXIO2_TYPE_TIFF,       PIXIO2_TYPE_JPEG,
                                       PIXIO2_TYPE_PAGEBUFFER, PIXIO2_TYPE_LUMETRA_RAW,
                                       PIXIO2_TYPE_RASTER,     PIXIO2_TYPE_RAW_BITMAP};
    const int32_t named = TypeOfExtension(FindExtension(image->nameW));
    if (named != PIXIO2_TYPE_UNKNOWN) {
        candidates.erase(std::find(candidates.begin(), candidates.end(), named));
        candidates.insert(candidates.begin(), named);
        if (named != PIXIO2_TYPE_RAW_BITMAP) candidates.pop_back();
    }
    int32_t result = PIXIO2_E_OPEN_FAILED;
    for (int32_t type : candidates) {
        result = TryHandler(image, type);
        if (result == PIXIO2_OK) return PIXIO2_OK;
        image->ops = &kNullOps;
    }
    return result; // the last candidate's error
}

int32_t OpenWrite(PixIO2Image* image) {
    if (LowResMode() &&
        (image->type == PIXIO2_TYPE_PAGEBUFFER || image->type == PIXIO2_TYPE_RASTER ||
         !IsType(image->type) || image->type == PIXIO2_TYPE_UNKNOWN))
        return PIXIO2_E_UNKNOWN;
    switch (image->type) {
    case PIXIO2_TYPE_TIFF:
    case PIXIO2_TYPE_PAGEBUFFER:
    case PIXIO2_TYPE_LUMETRA_RAW:
    case PIXIO2_TYPE_RAW_BITMAP:
    case PIXIO2_TYPE_JPEG:
    case PIXIO2_TYPE_RASTER:
        image->ops = OpsForType(image->type);
        return image->ops->openWrite(image);
    default:
        return PIXIO2_E_UNKNOWN_TYPE;
    }
}

} // namespace

bool IsType(int32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
        return true;
    default:
        return false;
    }
}

bool IsWhence(int32_t origin) {
    return origin >= PIXIO2_SEEK_SET && origin <= PIXIO2_SEEK_END;
}

bool IsUnit(int32_t unit, int kind) {
    switch (unit) {
    case PIXIO2_UNIT_PIXELS:
        return kind == 1 || kind == 2;
    case PIXIO2_UNIT_NONE:
        return kind == 1;
    case PIXIO2_UNIT_INCH:
    case PIXIO2_UNIT_CM:
        return kind == 1 || kind == 2;
    default:
        return false;
    }
}

double ConvertSize(double value, int32_t from, int32_t to) {
    if (from == to) return value;
    if (from == PIXIO2_UNIT_INCH && to == PIXIO2_UNIT_CM) return value * 2.54;
    if (from == PIXIO2_UNIT_CM && to == PIXIO2_UNIT_INCH) return value * 0.39370078740157477;
    return 0.0;
}

double ConvertResolution(double value, int32_t from, int32_t to) {
    if (from == to) return value;
    if (from == PIXIO2_UNIT_INCH && to == PIXIO2_UNIT_CM) return value * 0.39370078740157477;
    if (from == PIXIO2_UNIT_CM && to == PIXIO2_UNIT_INCH) return value * 2.54;
    return 0.0;
}

bool SetFormat(PixIO2Image* image, uint32_t bits, uint32_t samples, bool multiplane) {
    uint32_t unpadded = 0;
    uint32_t bytesPerLine = 0;
    if (!LineSizes(image->width, bits, samples, multiplane, image->aligned, &unpadded,
                   &bytesPerLine))
        return false;
    // Both tables are made before anything changes: when memory runs out
    // std::bad_alloc leaves the record as it was.
    std::vector<uint64_t> reader = ClearedPositions(samples);
    std::vector<uint64_t> queue = ClearedPositions(samples);
    ImageLock hold(image->lock);
    image->bitsPerSample = bits;
    image->samplesPerPixel = samples;
    image->multiplane = multiplane;
    image->planes = multiplane ? samples : 1;
    TakePositions(image->reader, std::move(reader), image->planes);
    TakePositions(image->queue, std::move(queue), image->planes);
    image->unpaddedBytesPerLine = unpadded;
    image->bytesPerLine = bytesPerLine;
    image->totalBytesPerPlane = uint64_t{image->height} * bytesPerLine;
    return true;
}

bool FormatFits(const PixIO2Image* image, uint32_t width, uint32_t bits, uint32_t samples,
                bool multiplane) {
    uint32_t unpadded = 0;
    uint32_t bytesPerLine = 0;
    return LineSizes(width, bits, samples, multiplane, image->aligned, &unpadded, &bytesPerLine);
}

void ResetImageRecord(PixIO2Image* image) {
    delete image->state;
    image->state = nullptr;
    BlockPoolDestroy(image->recordPool);
    BlockPoolDestroy(image->dataPool);
    image->recordPool = image->dataPool = nullptr;
    image->nameW.clear();
    image->nameA.clear();
    image->hasNameA = false;
    image->mode = 0;
    image->type = 0;
    ClearFormatFields(image);
    image->ops = &kNullOps;
}

void ClearFormatFields(PixIO2Image* image) {
    const uint16_t probe = 0x0100;
    image->byteOrder = *reinterpret_cast<const uint8_t*>(&probe);
    image->width = image->height = 0;
    image->bitsPerSample = image->samplesPerPixel = 0;
    image->multiplane = false;
    image->planes = 0;
    image->compression = 1;
    image->photometric = -1;
    image->aligned = false;
    image->xResolution = image->yResolution = 0.0;
    image->resolutionUnit = PIXIO2_UNIT_NONE;
    image->fillOrder = 0;
    image->reader = PositionSet{};
    image->queue = PositionSet{};
    image->totalBytesPerPlane = 0;
    image->stripCount = image->rowsPerStrip = 0;
    image->cacheUnitCount = 1;
    image->bytesPerStrip = image->cacheStripBytes = 0;
    image->invert = false;
    image->writingStarted = false;
    image->bytesPerLine = image->unpaddedBytesPerLine = 0;
}

int32_t EnsureAnsiFileName(PixIO2Image* image) {
    if (image->hasNameA) return PIXIO2_OK;
    try {
        std::string narrow = plat::to_utf8(image->nameW.c_str());
        // Mend: a wide name with no exact narrow form (a lone surrogate, a
        // code beyond U+10FFFF) gives 2035. Converted with replacement
        // characters, it named another file, which an open then opened or
        // created in its place.
        if (plat::from_utf8(narrow) != image->nameW) {
            image->nameA.clear();
            return PIXIO2_E_NAME_NOT_ASCII;
        }
        image->nameA = std::move(narrow);
    } catch (const std::bad_alloc&) {
        image->nameA.clear();
        return PIXIO2_E_NO_MEMORY;
    }
    image->hasNameA = true;
    return PIXIO2_OK;
}

int32_t WideName(const char* narrow, std::wstring* wide) {
    try {
        std::wstring converted = plat::from_utf8(narrow);
        // Mend: a narrow name that is not exact UTF-8 gives 2035. Converted
        // with replacement characters (or cut at an overlong NUL), it named
        // another file, which an open then opened or created in its place.
        if (plat::to_utf8(converted.c_str()) != narrow) return PIXIO2_E_NAME_NOT_ASCII;
        *wide = std::move(converted);
    } catch (const std::bad_alloc&) {
        return PIXIO2_E_NO_MEMORY;
    }
    return PIXIO2_OK;
}

std::string NarrowName(const PixIO2Image* image) {
    return plat::to_utf8(image->nameW.c_str());
}

std::wstring FindExtension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return {};
    if (name.find_first_of(L"\\/", dot) != std::wstring::npos) return {};
    return name.substr(dot);
}

bool IsReadImage(const PixIO2Image* image) {
    return image && (image->mode & 3) == PIXIO2_MODE_READ;
}

bool IsWriteImage(const PixIO2Image* image) {
    return image && (image->mode & 3) == PIXIO2_MODE_WRITE;
}

void* ImageAlloc(const PixIO2Image* image, uint64_t size) {
    if (size > UINT32_MAX) return nullptr;
    return image->allocFn(static_cast<uint32_t>(size));
}

void ImageFree(const PixIO2Image* image, void* block, uint64_t size) {
    if (block) image->freeFn(block, static_cast<uint32_t>(size));
}

PositionSet& ActivePositions(PixIO2Image* image) {
    if (!image->requests.empty() && !OnReaderThread(image)) return image->queue;
    return image->reader;
}

bool AllowsBackwardSeek(const PixIO2Image* image) {
    return (image->mode & (PIXIO2_MODE_CACHE_BUDGET | PIXIO2_MODE_SPILL_FILE)) != 0;
}

int32_t SeekBytes(PixIO2Image* image, PositionSet& set, int64_t offset, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    const uint64_t current = set.position[set.plane];
    const uint64_t total = image->totalBytesPerPlane;
    __int128 target = offset;
    if (origin == PIXIO2_SEEK_CUR) target += current;
    if (origin == PIXIO2_SEEK_END) target += total;
    uint64_t position;
    if (target < 0) {
        position = 0;
    } else if (target > static_cast<__int128>(total)) {
        position = total;
    } else {
        position = static_cast<uint64_t>(target);
        if (position < current && !AllowsBackwardSeek(image)) return PIXIO2_E_SEEK_FAILED;
    }
    set.position[set.plane] = position;
    set.line = image->bytesPerLine ? static_cast<uint32_t>(position / image->bytesPerLine) : 0;
    return PIXIO2_OK;
}

int32_t SeekLines(PixIO2Image* image, PositionSet& set, int64_t line, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    int64_t target = line;
    if (origin == PIXIO2_SEEK_CUR) target += set.line;
    if (origin == PIXIO2_SEEK_END) target += image->height;
    uint32_t newLine;
    if (target < 0) {
        newLine = 0;
    } else if (target > image->height) {
        newLine = image->height;
    } else {
        newLine = static_cast<uint32_t>(target);
        if (newLine < set.line && !AllowsBackwardSeek(image)) return PIXIO2_E_SEEK_FAILED;
    }
    set.line = newLine;
    set.position[set.plane] = uint64_t{newLine} * image->bytesPerLine;
    return PIXIO2_OK;
}

int32_t SeekPlanes(PixIO2Image* image, PositionSet& set, int64_t plane, int32_t origin) {
    if (!IsWhence(origin)) return PIXIO2_E_BAD_ARGUMENT;
    int64_t target = plane;
    if (origin == PIXIO2_SEEK_CUR) target += set.plane;
    if (origin == PIXIO2_SEEK_END) target += image->planes;
    if (target < 0 || target >= static_cast<int64_t>(image->planes)) return PIXIO2_E_SEEK_FAILED;
    set.plane = static_cast<uint32_t>(target);
    set.line = image->bytesPerLine
                   ? static_cast<uint32_t>(set.position[set.plane] / image->bytesPerLine)
                   : 0;
    return PIXIO2_OK;
}

void AdvanceReader(PixIO2Image* image, uint64_t count) {
    PositionSet& set = image->reader;
    set.position[set.plane] += count;
    set.line = image->bytesPerLine
                   ? static_cast<uint32_t>(set.position[set.plane] / image->bytesPerLine)
                   : 0;
}

bool OpenForRead(PixIO2Image* image, plat::File& file) {
    const std::string path = NarrowName(image);
    if (!file.open(path, plat::FileAccess::read, plat::FileCreate::open_existing)) return false;
    if (image->mode & PIXIO2_MODE_DELETE_ON_CLOSE) ::unlink(path.c_str());
    return true;
}

bool OpenForWrite(PixIO2Image* image, plat::File& file) {
    const std::string path = NarrowName(image);
    if (!file.open(path, plat::FileAccess::read_write, plat::FileCreate::create_always))
        return false;
    if (image->mode & PIXIO2_MODE_DELETE_ON_CLOSE) ::unlink(path.c_str());
    return true;
}

int32_t OpenImage(PixIO2Image* image, const wchar_t* fileName, uint32_t mode, int32_t type) {
    if (!image) return PIXIO2_E_BAD_ARGUMENT;
    const int32_t closed = PixIO2Close(image);
    if (closed != PIXIO2_OK) return closed;
    if (!fileName || !*fileName || !IsType(type)) return PIXIO2_E_BAD_ARGUMENT;
    try {
        image->nameW = fileName;
    } catch (...) {
        return PIXIO2_E_NO_MEMORY;
    }
    image->type = type;
    image->mode = mode;
    int32_t result;
    try {
        // The files are opened under the narrow name, made here on its first
        // use: a name that has none opens nothing (2035).
        switch (mode & 3) {
        case PIXIO2_MODE_READ:
            result = EnsureAnsiFileName(image);
            if (result == PIXIO2_OK) result = OpenRead(image);
            break;
        case PIXIO2_MODE_WRITE:
            result = EnsureAnsiFileName(image);
            if (result == PIXIO2_OK) result = OpenWrite(image);
            break;
        default:
            result = PIXIO2_E_BAD_ARGUMENT;
            break;
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out outside a handler's open (the handlers' own
        // failures come back as codes): 2001, and the record is reset below.
        result = PIXIO2_E_NO_MEMORY;
    }
    if (result == PIXIO2_OK) {
        image->recordPool =
            BlockPoolCreate(sizeof(LineRecord), image->allocFn, image->freeFn, false);
        if (!image->recordPool || (image->bytesPerLine > 0 && CreateDataPool(image) != PIXIO2_OK)) {
            // Mend: the handler that opened is closed again before the record
            // is reset; resetting alone freed its state but leaked its line
            // table (and kept its spill file open).
            if (IsReadImage(image))
                image->ops->closeRead(image);
            else
                image->ops->closeWrite(image);
            result = PIXIO2_E_NO_MEMORY;
        }
    }
    if (result != PIXIO2_OK) ResetImageRecord(image);
    return result;
}

} // namespace pixio2
