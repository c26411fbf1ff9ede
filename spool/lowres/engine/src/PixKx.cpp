// The KxImage calls over PixIO2: check the handle, forward, and turn the
// resolution into fractions or pixels per metre where the caller wants them.
#include "lowres/PixKx.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <cstdlib>

namespace PixKxNS {

namespace {

// Turns dots per inch into dots per metre: 300 becomes about 11811.
constexpr double kInchesPerMetre = 39.37007874015748;
// Continued-fraction levels DoubleToRational follows; a resolution read from
// a file never needs more, and a value that would only ends there.
constexpr int kMaxFractionDepth = 12;

// Splits off the whole part and expands the reciprocal of the rest: if 1/rest is n/d, the value is
// (whole * n + d) / n. For 2.5 the rest 0.5 gives 2/1, so the result is 5/2. A rest below 0.001 is
// dropped, which makes 72.0005 come out as 72/1 and ends the recursion on rounding noise.
void ToRational(double value, int depth, int64_t* numerator, int64_t* denominator) {
    const double whole = std::trunc(value);
    const double rest = value - whole;
    // A value beyond what the fraction can hold is given as the nearest
    // whole number that fits; an expansion that would overflow stops there.
    const bool fits = std::fabs(whole) < 9.0e18;
    if (fits && rest >= 0.001 && depth < kMaxFractionDepth) {
        int64_t n = 1, d = 1;
        ToRational(1.0 / rest, depth + 1, &n, &d);
        int64_t product = 0, sum = 0;
        if (!__builtin_mul_overflow(static_cast<int64_t>(whole), n, &product) &&
            !__builtin_add_overflow(product, d, &sum)) {
            *numerator = sum;
            *denominator = n;
            return;
        }
    }
    *numerator = fits ? static_cast<int64_t>(whole)
                      : (whole < 0 ? std::numeric_limits<int64_t>::min()
                                   : std::numeric_limits<int64_t>::max());
    *denominator = 1;
}

// Must be turned on before KxImageRegisterDebugFn has any effect.
std::atomic<bool> g_handDebugOn{false};
std::atomic<KxImageDebugFn> g_debugFn{nullptr};

// The library hands its arguments on as a list; the registered function
// takes them one by one.
void PrintThroughDebugFn(int level, const char* format, va_list arguments) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // registration in between.
    const KxImageDebugFn fn = g_debugFn;
    if (!fn || !format) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    // The finished text is passed as an argument, so a percent sign in it is not read as a format.
    fn(level, "%s", text);
}

} // namespace

void DoubleToRational(double value, int32_t* numerator, int32_t* denominator) {
    int64_t n = 0, d = 1;
    // Mends an undefined conversion: NaN and values whose whole part a
    // 32-bit number cannot hold give 0/1. A negative value keeps its whole
    // part over 1, as its remainder is never a positive fraction.
    if (std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0)
        ToRational(value, 0, &n, &d);
    // Halving both parts keeps the ratio nearly the same while making them fit. For 2000000000.5
    // the fraction 4000000001/2 becomes 2000000000/1.
    while (n > INT32_MAX || d > INT32_MAX) {
        n /= 2;
        d /= 2;
    }
    // Halving can bring the denominator down to 0, and callers must be able to divide by it, so
    // the result becomes 0/1.
    if (d == 0) {
        n = 0;
        d = 1;
    }
    // Either pointer may be null when the caller wants only the other part.
    if (numerator) *numerator = static_cast<int32_t>(n);
    if (denominator) *denominator = static_cast<int32_t>(d);
}

void KxImageHandOnDebugFn(bool on) {
    g_handDebugOn = on;
}

// The result is null on both paths, so it tells neither the earlier function nor whether this one
// was taken. A null function unregisters when the switch is on.
KxImageDebugFn KxImageRegisterDebugFn(KxImageDebugFn fn) {
    // The daemon does not register the library's debug output.
    if (!g_handDebugOn) return nullptr;
    // Stored before the library is told, so its first message already finds the function.
    g_debugFn = fn;
    PixIO2RegisterDebugFn(fn ? PrintThroughDebugFn : nullptr, nullptr);
    return nullptr;
}

// The caller owns the record and gives it back through KxImageCloseHandle. Null means that either
// the record or the inner image could not be made.
KxImageT KxImageCreate(PixIO2AllocFn allocFn, PixIO2FreeFn freeFn) {
    // Zeroed memory matters here: KxImageGetNextLine takes a null line as not yet allocated, and
    // closing frees whatever line holds.
    auto* record = static_cast<KxImageRec*>(std::calloc(1, sizeof(KxImageRec)));
    if (!record) return nullptr;
    record->image = PixIO2Create(allocFn, freeFn);
    if (!record->image) {
        std::free(record);
        return nullptr;
    }
    return record;
}

int32_t KxImageCloseHandle(KxImageT image) {
    // A handle already closed (the closed value -1) is not closed again.
    if (!image || image == kClosedImage) return 0;
    // The result is kept because the record is freed next. The handle is gone even when this
    // reports an error, so it must not be closed or used again.
    const int32_t result = PixIO2Destroy(image->image);
    std::free(image->line);
    std::free(image);
    return result;
}

int32_t KxImageOpen(KxImageT image, const char* path, uint32_t mode, int32_t type,
                    int32_t deleteOnClose) {
    if (!image) return kKxBadArgument;
    // Only the two low mode bits are accepted; delete-on-close has its own argument and is added
    // after this check.
    if ((mode & ~3u) != 0 || type < 0 || type > 8) return kKxBadArgument;
    if (deleteOnClose) mode += PIXIO2_MODE_DELETE_ON_CLOSE;
    return PixIO2Open(image->image, path, mode, type);
}

// The unnamed fourth argument is ignored.
int32_t KxImageReadEx(KxImageT image, void* buffer, uint32_t count, uint32_t,
                      plat::Completion* overlapped) {
    if (!image) return kKxBadArgument;
    return PixIO2ReadEx(image->image, buffer, count, overlapped);
}

int32_t KxImageGetOverlappedResult(KxImageT image, plat::Completion* overlapped, uint32_t* bytes,
                                   int32_t wait) {
    if (!image) return kKxBadArgument;
    return PixIO2GetOverlappedResult(image->image, overlapped, bytes, wait);
}

int32_t KxImageGetResolutionDPI(KxImageT image, double* x, double* y) {
    if (!image) return kKxBadArgument;
    return PixIO2GetResolutionDPI(image->image, x, y);
}

// If the resolution cannot be read, the error is returned and x and y are left untouched. Either
// pointer may be null.
int32_t KxImageGetResPPMetre(KxImageT image, int32_t* x, int32_t* y) {
    if (!image) return kKxBadArgument;
    double dx = 0, dy = 0;
    const int32_t result = PixIO2GetResolutionDPI(image->image, &dx, &dy);
    if (result != 0) return result;
    auto toMetre = [](double dpi) -> int32_t {
        // Adding 0.5 before the cast rounds to nearest: 300 dpi gives 11811.52, which is cut to
        // 11811.
        const double v = dpi * kInchesPerMetre + 0.5;
        // Mends an undefined conversion: a resolution whose pixels per metre
        // do not fit 32 bits (or is not a number) gives 0.
        if (!(v >= 0.0) || v >= 2147483647.0) return 0;
        return static_cast<int32_t>(v);
    };
    if (x) *x = toMetre(dx);
    if (y) *y = toMetre(dy);
    return 0;
}

int32_t KxImageGetRes(KxImageT image, int32_t* xNumerator, int32_t* xDenominator,
                      int32_t* yNumerator, int32_t* yDenominator, int32_t* unit) {
    if (!image) return kKxBadArgument;
    // The results are handed out before the caller can see the error code, so these start at zero:
    // if the call fails without setting them, the unit is 0 and the fractions are 0/1.
    int32_t u = 0;
    double x = 0, y = 0;
    const int32_t result = PixIO2GetResolution(image->image, &u, &x, &y);
    if (unit) *unit = u;
    // A fraction is written only when both of its pointers are given, as half of one would be
    // meaningless.
    if (xNumerator && xDenominator) DoubleToRational(x, xNumerator, xDenominator);
    if (yNumerator && yDenominator) DoubleToRational(y, yNumerator, yDenominator);
    return result;
}

const char* KxImageGetName(KxImageT image) {
    return image ? PixIO2GetFileName(image->image) : nullptr;
}
const char* KxImageShowType(KxImageT image) {
    return image ? PixIO2GetTypeString(image->image) : nullptr;
}
const char* KxImageShowCompression(KxImageT image) {
    return image ? PixIO2GetCompressionString(image->image) : nullptr;
}

// A null handle gives the error code cast to unsigned, not 0, so callers must compare with that
// value. At 24 bits per pixel, 100 pixels give 2400; the product is returned in 32 bits.
uint32_t KxImagePixelsToBits(KxImageT image, uint32_t pixels) {
    return image ? PixIO2GetBitsPerPixel(image->image) * pixels
                 : static_cast<uint32_t>(kKxBadArgument);
}

uint32_t KxImageGetPlaneCount(KxImageT image) {
    return image ? PixIO2GetPlanesPerPixel(image->image) : 0;
}

int32_t KxImageKillImageIO(KxImageT image) {
    if (!image) return kKxBadArgument;
    return PixIO2CancelAsync(image->image);
}
// Takes no handle, unlike KxImageKillImageIO, and cancels across all images.
int32_t KxImageKillAllImageIO() {
    return PixIO2CancelAllAsync();
}
int32_t KxImageSetThreadPriorities(int32_t priority) {
    return PixIO2SetAsyncPriority(priority);
}

int32_t KxImageResetImage(KxImageT image) {
    if (!image) return kKxBadArgument;
    return PixIO2Reset(image->image);
}
// As in KxImagePixelsToBits, a null handle yields the error code cast to unsigned; test for it
// before looking at mode bits.
uint32_t KxImageGetMode(KxImageT image) {
    return image ? PixIO2GetMode(image->image) : static_cast<uint32_t>(kKxBadArgument);
}

int32_t KxImageSeek(KxImageT image, int32_t position, int32_t mode) {
    if (!image) return kKxBadArgument;
    // The standard seek modes pass straight through. Mode 4 moves by plane instead, with position
    // counted from the first plane, and any other mode is refused.
    if (mode >= PIXIO2_SEEK_SET && mode <= PIXIO2_SEEK_END)
        return PixIO2Seek(image->image, position, mode);
    if (mode == 4) return PixIO2SeekPlane(image->image, position, PIXIO2_SEEK_SET);
    return kKxBadArgument;
}

int32_t KxImageRead(KxImageT image, void* buffer, uint32_t count, uint32_t* bytesRead) {
    if (!image) return kKxBadArgument;
    return PixIO2Read(image->image, buffer, count, bytesRead);
}
int32_t KxImageWrite(KxImageT image, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
    if (!image) return kKxBadArgument;
    return PixIO2Write(image->image, buffer, count, bytesWritten);
}

int32_t KxImageGetImageType(KxImageT image) {
    return image ? PixIO2GetType(image->image) : static_cast<int32_t>(kKxBadArgument);
}
const PixIO2TagList* KxImageGetHeader(KxImageT image) {
    return image ? PixIO2GetTIFFHeader(image->image) : nullptr;
}

// This and the size and format getters that follow give 0 for a null handle, so a 0 does not tell
// a missing handle from a value that really is 0.
uint32_t KxImageGetWidth(KxImageT image) {
    return image ? PixIO2GetWidthPixels(image->image) : 0;
}
uint32_t KxImageGetDepth(KxImageT image) {
    return image ? PixIO2GetHeightPixels(image->image) : 0;
}
uint32_t KxImageGetBytesPerLine(KxImageT image) {
    return image ? PixIO2GetBytesPerLine(image->image) : 0;
}
uint32_t KxImageGetBitsPerPixel(KxImageT image) {
    return image ? PixIO2GetBitsPerPixel(image->image) : 0;
}
uint32_t KxImageGetSamplesPerPixel(KxImageT image) {
    return image ? PixIO2GetSamplesPerPixel(image->image) : 0;
}
uint32_t KxImageGetCompression(KxImageT image) {
    return image ? PixIO2GetCompression(image->image) : 0;
}
int32_t KxImageGetPhotoMetric(KxImageT image) {
    return image ? PixIO2GetPhotometric(image->image) : 0;
}
uint32_t KxImageGetFillOrder(KxImageT image) {
    return image ? PixIO2GetFillOrder(image->image) : 0;
}
uint64_t KxImageGetTotalBytes(KxImageT image) {
    return image ? PixIO2GetTotalBytes(image->image) : 0;
}
// Counts one sample per pixel: an image 100 pixels wide with 8-bit samples gives 800 even when
// each pixel has three samples.
uint32_t KxImageGetBitsPerLine(KxImageT image) {
    return image ? PixIO2GetWidthPixels(image->image) * PixIO2GetBitsPerSample(image->image) : 0;
}
// Returns -1 rather than 0 for a null handle, since 0 can be a valid file descriptor.
int32_t KxImageGetFileHandle(KxImageT image) {
    return image ? PixIO2GetFileHandle(image->image) : -1;
}

// If *line is null, it is pointed at a buffer owned by the handle, which later calls overwrite and
// KxImageCloseHandle frees; the caller must not free it. If *line is set, the row goes there, and
// the memory must hold KxImageGetBytesPerLine bytes.
int32_t KxImageGetNextLine(KxImageT image, uint8_t** line) {
    if (!image || !line) return kKxBadArgument;
    if ((PixIO2GetMode(image->image) & PIXIO2_MODE_READ) == 0) return kKxNotReadable;
    if (!*line) {
        // Allocated once per handle at the line size of that moment and reused afterwards.
        if (!image->line) {
            const uint32_t bytes = PixIO2GetBytesPerLine(image->image);
            // malloc(0) may return null, which would look like a lack of memory, so at least one
            // byte is requested.
            image->line = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
            if (!image->line) return kKxNoMemory;
        }
        *line = image->line;
    }
    return PixIO2ReadLine(image->image, *line);
}

// The setters from here on return the library's own result, or kKxBadArgument for a null handle;
// values are passed on unchecked.
int32_t KxImageSetWidthPixels(KxImageT image, uint32_t value) {
    return image ? PixIO2SetWidthPixels(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetHeightPixels(KxImageT image, uint32_t value) {
    return image ? PixIO2SetHeightPixels(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetBitsPerSample(KxImageT image, uint32_t value) {
    return image ? PixIO2SetBitsPerSample(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetSamplesPerPixel(KxImageT image, uint32_t value) {
    return image ? PixIO2SetSamplesPerPixel(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetMultiplane(KxImageT image, int32_t value) {
    return image ? PixIO2SetMultiplane(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetJPEGQuality(KxImageT image, int32_t value) {
    return image ? PixIO2SetJPEGQuality(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetPhotoMetric(KxImageT image, int32_t value) {
    return image ? PixIO2SetPhotometric(image->image, value) : kKxBadArgument;
}
int32_t KxImageSetResolutionDPI(KxImageT image, double x, double y) {
    return image ? PixIO2SetResolutionDPI(image->image, x, y) : kKxBadArgument;
}

} // namespace PixKxNS
