// The image layer's handle, its dispatch through the operation rows, the
// geometry kept in the handle and the getters.
#include "image_layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace showpic {
namespace {

// Atomic because messages can come from other threads while a function is being registered. Users
// load it once into a local, so it cannot turn null between the test and the call.
std::atomic<KxDebugFnT> g_debug{nullptr};

// The type doubles as the open flag. The getters depend on it, because Close leaves numbers such
// as the width in the handle.
bool IsOpen(const _KxImageT* image) {
    return image && image->type != kTypeNone;
}

// Gives the same answer as an unopened handle, so callers cannot tell the two cases apart by the
// code.
int32_t NoOperation() {
    return kUnknownError;
}

} // namespace

namespace {

// Head of a linked list of the renamings in force, innermost first. It is kept per thread, so one
// thread's calls do not rename the messages of another.
thread_local PixioMessageNames* t_names = nullptr;

// pixio1's debug output: its messages under the names of the kind that
// called it.
void ForwardPixioMessage(int level, const char* format, ...) {
    const KxDebugFnT fn = g_debug;
    if (!fn) return;
    // Formatted first, because the prefix can be compared only in the finished text; longer
    // messages are cut to the buffer.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The innermost match wins and ends the search. With from "Ab" and to "Xy", the text "AbOpen"
    // goes out as "XyOpen"; a text without a match goes out unchanged below.
    for (const PixioMessageNames* n = t_names; n; n = n->outer) {
        const std::size_t length = std::strlen(n->from);
        if (std::strncmp(text, n->from, length) == 0) {
            fn(level, "%s%s", n->to, text + length);
            return;
        }
    }
    fn(level, "%s", text);
}

} // namespace

// Puts the object at the head of this thread's list for as long as it lives. The texts are kept as
// pointers, so they must outlive it.
PixioMessageNames::PixioMessageNames(const char* fromText, const char* toText)
    : from(fromText), to(toText), outer(t_names) {
    t_names = this;
}

// Restores the head saved at construction. Objects must therefore be destroyed in reverse order on
// the thread that made them, as local variables are.
PixioMessageNames::~PixioMessageNames() {
    t_names = outer;
}

void SetDebugFn(KxDebugFnT debugFn) {
    g_debug = debugFn;
    // The TIFF kinds' messages come from pixio1, renamed for the kind.
    KxImageRegisterDebugFn(debugFn ? ForwardPixioMessage : nullptr, nullptr);
}

// Adds the line end after formatting, so it survives even when a long message is cut to the
// buffer.
void Debug(int level, const char* format, ...) {
    const KxDebugFnT fn = g_debug;
    if (!fn) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fn(level, "%s\r\n", text);
}

// A size of 0 is raised to 1 byte, so a null result means failure and not an empty request. Larger
// sizes than the 32-bit allocator argument can hold are refused.
void* Allocate(const _KxImageT* image, uint64_t size) {
    if (size > 0xFFFFFFFFu) return nullptr;
    const auto n = static_cast<uint32_t>(size ? size : 1);
    return image->allocFn ? image->allocFn(n) : std::malloc(n);
}

// The size must be the one given to Allocate. Zero is raised to 1 here too, so the release
// function sees the same number as the allocator did.
void Release(const _KxImageT* image, void* block, uint64_t size) {
    if (!block) return;
    if (image->freeFn)
        image->freeFn(block, static_cast<uint32_t>(size ? size : 1));
    else
        std::free(block);
}

// Derives the line and pixel sizes, and needs image->width to be set before. For width 100 with 3
// samples of 8 bits, planar data gives 3 planes of 100 bytes per line, chunky data one plane of
// 300. A single sample counts as one plane even if marked planar.
void SetGeometry(_KxImageT* image, uint32_t bitsPerSample, uint32_t samples, bool planar) {
    image->bitsPerSample = bitsPerSample;
    image->samplesPerPixel = samples;
    image->planes = (planar && samples > 1) ? samples : 1;
    image->bitsPerPixel = bitsPerSample * samples;
    image->bitsPerPixelPlane = image->bitsPerPixel / image->planes;
    // Computed in 64 bits and limited afterwards, since the product can exceed 32 bits. Bytes are
    // rounded up: 10 pixels of 1 bit take 2 bytes.
    const uint64_t bits = uint64_t{image->width} * image->bitsPerPixelPlane;
    image->geometryBitsPerLine = static_cast<uint32_t>(std::min<uint64_t>(bits, 0xFFFFFFFFu));
    image->geometryBytesPerLine =
        static_cast<uint32_t>(std::min<uint64_t>((bits + 7) / 8, 0xFFFFFFFFu));
    image->bitsPerLine = image->geometryBitsPerLine;
    image->bytesPerLine = image->geometryBytesPerLine;
}

// Moves a byte position or selects a plane for kinds that keep these themselves. Both are changed
// only on success, and selecting a plane leaves the position alone.
int32_t SeekBytes(uint64_t& position, uint32_t& plane, uint32_t planes, int64_t total,
                  int64_t offset, int32_t whence) {
    int64_t moved = int64_t(position);
    switch (whence) {
    case kSeekSet:
        moved = offset;
        break;
    case kSeekRelative:
        moved += offset;
        break;
    case kSeekFromEnd:
        // The offset counts back from the end: a total of 1000 and an offset of 100 give 900. A
        // negative offset leads past the end and is accepted.
        moved = total - offset;
        break;
    case kSeekPlane:
        // Mend: a plane index outside the image's planes is refused; its
        // lines would be read past the band or chunk buffer.
        if (offset < 0 || offset >= int64_t(planes)) return kUnknownError;
        plane = uint32_t(offset);
        return kOk;
    default:
        return kUnknownError;
    }
    // Mend: a position before the start is refused; kept as an unsigned
    // offset it would wrap past the end, where a chunk or band read hands
    // out zeros as data.
    if (moved < 0) return kUnknownError;
    position = uint64_t(moved);
    return kOk;
}

// Returns an unopened handle, or null without memory. It has to be given back through CloseHandle,
// which releases it with the functions stored here.
_KxImageT* Create(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn) {
    void* block = allocFn ? allocFn(sizeof(_KxImageT)) : std::malloc(sizeof(_KxImageT));
    if (!block) return nullptr;
    // Must come before the list header and the functions are set, as it would wipe them.
    std::memset(block, 0, sizeof(_KxImageT));
    auto* image = static_cast<_KxImageT*>(block);
    kxsup::KxInitListHdr(&image->header);
    image->allocFn = allocFn;
    image->freeFn = freeFn;
    return image;
}

namespace {

// Installs the row, keeps the mode and a copy of the name, runs the kind's
// open; an open that fails leaves the handle unopened.
template <class OpenFn>
int32_t Start(_KxImageT* image, const char* name, uint32_t mode, uint32_t type, const KindOps& ops,
              OpenFn open) {
    // Mend: a handle still open is closed first; opened over, its file and
    // buffers were lost.
    if (IsOpen(image)) Close(image);
    // Replaced only after the old image is closed, because Close works through the old row.
    image->ops = ops;
    image->mode = mode;
    const std::size_t length = std::strlen(name) + 1;
    image->name = static_cast<char*>(Allocate(image, length));
    if (!image->name) return kNoMemory;
    std::memcpy(image->name, name, length);
    // Set before the kind's open runs, so layer functions it calls on this handle already see it
    // as open.
    image->type = type;
    const int32_t rc = open();
    if (rc != kOk) {
        // Close is not run for a failed open, so the kind's open has to release whatever it
        // acquired itself; only the name is undone here.
        Release(image, image->name, length);
        image->name = nullptr;
        image->type = kTypeNone;
    }
    return rc;
}

const KindOps* RowOf(uint32_t type) {
    switch (type) {
    case kTypeTiff:
        return &kTiffOps;
    case kTypeDummy:
        return &kDummyOps;
    case kTypeBlank:
        return &kBlankOps;
    case kTypePageBuffer:
        return &kPageBufferOps;
    case kTypeRaw:
        return &kRawOps;
    default:
        return nullptr;
    }
}

} // namespace

int32_t Open(_KxImageT* image, const char* name, uint32_t mode, uint32_t type) {
    if (!image || !name) return kUnknownError;
    if (type == kTypeNone) type = kTypeTiff;
    const KindOps* ops = RowOf(type);
    if (!ops) return kUnknownError;
    return Start(image, name, mode, type, *ops, [&] { return image->ops.Open(image, name); });
}

// Opens with a second, already open image as template. Kinds whose row has no OpenEx are refused
// before the handle is touched, so an image open in it stays open.
int32_t OpenEx(_KxImageT* image, const char* name, uint32_t mode, uint32_t type,
               uint32_t compression, _KxImageT* templ) {
    if (type == kTypeNone) type = kTypeTiff;
    const KindOps* ops = RowOf(type);
    if (!image || !name || !templ || !IsOpen(templ) || !ops || !ops->OpenEx) return kUnknownError;
    return Start(image, name, mode, type, *ops,
                 [&] { return image->ops.OpenEx(image, name, compression, templ); });
}

// Leaves the handle itself usable for another open. An error from the kind is returned, but the
// name and the state are cleared all the same.
int32_t Close(_KxImageT* image) {
    if (!IsOpen(image)) return kUnknownError;
    const int32_t rc = image->ops.Close(image);
    // Start allocated the length with the terminator, so the same size is given back.
    Release(image, image->name, std::strlen(image->name) + 1);
    image->name = nullptr;
    image->tiff = TiffKindState{};
    image->pgb = PageBufferKindState{};
    image->raw = RawKindState{};
    image->type = kTypeNone;
    return rc;
}

// Ends the handle in any state; the pointer is invalid afterwards even when an error is returned.
// A handle that was not open gives kOk.
int32_t CloseHandle(_KxImageT* image) {
    if (!image) return kUnknownError;
    const int32_t rc = IsOpen(image) ? Close(image) : kOk;
    Release(image, image, sizeof(_KxImageT));
    return rc;
}

// Slots a kind does not have answer 20.
#define SHOWPIC_DISPATCH(slot, ...)                                                                \
    if (!IsOpen(image)) return kUnknownError;                                                      \
    return image->ops.slot ? image->ops.slot(image, __VA_ARGS__) : NoOperation()

int32_t Read(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    SHOWPIC_DISPATCH(Read, buffer, length, bytesRead);
}
int32_t Write(_KxImageT* image, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
    SHOWPIC_DISPATCH(Write, buffer, length, bytesWritten);
}
int32_t Seek(_KxImageT* image, int64_t offset, int32_t whence) {
    SHOWPIC_DISPATCH(Seek, offset, whence);
}
int32_t GetNextLine(_KxImageT* image, uint8_t** line) {
    SHOWPIC_DISPATCH(GetNextLine, line);
}
int32_t SetWidth(_KxImageT* image, uint32_t width) {
    SHOWPIC_DISPATCH(SetWidth, width);
}
int32_t SetDepth(_KxImageT* image, uint32_t depth) {
    SHOWPIC_DISPATCH(SetDepth, depth);
}
int32_t GetRes(_KxImageT* image, int32_t* xNumerator, int32_t* xDenominator, int32_t* yNumerator,
               int32_t* yDenominator, int32_t* unit) {
    SHOWPIC_DISPATCH(GetRes, xNumerator, xDenominator, yNumerator, yDenominator, unit);
}
// Written out because the macro puts a comma after image and so needs at least one further
// argument.
int32_t Reset(_KxImageT* image) {
    if (!IsOpen(image)) return kUnknownError;
    return image->ops.Reset ? image->ops.Reset(image) : NoOperation();
}

#undef SHOWPIC_DISPATCH

uint32_t GetWidth(const _KxImageT* image) {
    return IsOpen(image) ? image->width : 0;
}
uint32_t GetLength(const _KxImageT* image) {
    return IsOpen(image) ? image->length : 0;
}
uint32_t GetBytesPerLine(const _KxImageT* image) {
    return IsOpen(image) ? image->bytesPerLine : 0;
}
uint32_t GetBitsPerLine(const _KxImageT* image) {
    return IsOpen(image) ? image->bitsPerLine : 0;
}
uint32_t GetBitsPerPixel(const _KxImageT* image) {
    return IsOpen(image) ? image->bitsPerPixel : 0;
}
uint32_t GetBitsPerPixelPlane(const _KxImageT* image) {
    return IsOpen(image) ? image->bitsPerPixelPlane : 0;
}
uint32_t GetSamplesPerPixel(const _KxImageT* image) {
    return IsOpen(image) ? image->samplesPerPixel : 0;
}
uint32_t GetPlaneCount(const _KxImageT* image) {
    return IsOpen(image) ? image->planes : 0;
}
int32_t GetPhotometric(const _KxImageT* image) {
    return IsOpen(image) ? image->photometric : 0;
}
uint32_t GetCompression(const _KxImageT* image) {
    return IsOpen(image) ? image->compression : 0;
}
uint32_t GetMode(const _KxImageT* image) {
    return IsOpen(image) ? image->mode : 0;
}
// The text belongs to the handle and is gone after Close; a closed handle gives an empty string,
// not null.
const char* GetName(const _KxImageT* image) {
    return IsOpen(image) && image->name ? image->name : "";
}
// An unopened handle gives 0, an open image without a file behind it -1.
int GetFileHandle(const _KxImageT* image) {
    if (!IsOpen(image)) return 0;
    if (image->tiff.pixio) return KxImageGetFileHandle(image->tiff.pixio);
    if (image->raw.file) return image->raw.file->fd();
    return -1;
}
// bytesPerLine covers one plane, hence the factor: 1000 lines of 100 bytes in 3 planes are 300000.
uint64_t GetTotalBytes(const _KxImageT* image) {
    return IsOpen(image) ? uint64_t{image->length} * image->bytesPerLine * image->planes : 0;
}

// Returns 1 or 0 and not an error code; on 0 the outputs keep their old values. Unit 3 is per
// centimetre, so 118/1 becomes 299.72 per inch.
int32_t GetResolutionDPI(_KxImageT* image, double* x, double* y) {
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    if (GetRes(image, &xn, &xd, &yn, &yd, &unit) != kOk) return 0;
    const double factor = unit == 3 ? 2.54 : 1.0;
    // Mend: a zero denominator gives no resolution; the division would give
    // an infinite one.
    if ((unit != 1 && unit != 2 && unit != 3) || xd == 0 || yd == 0) return 0;
    *x = xn * factor / xd;
    *y = yn * factor / yd;
    return 1;
}

int32_t GetResPPMetre(_KxImageT* image, int32_t* x, int32_t* y) {
    // Both outputs are 0 from the start, so a caller can use them without looking at the result.
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    *x = *y = 0;
    if (GetRes(image, &xn, &xd, &yn, &yd, &unit) != kOk) return kUnknownError;
    // Other units have no size: 0. Mend: so does a zero denominator; the
    // division by it gave an infinite value, or for 0 / 0 one that is not a
    // number, and casting that to an integer is undefined.
    if ((unit != 1 && unit != 2 && unit != 3) || xd == 0 || yd == 0) return kOk;
    // Centimetres per unit: 300/1 per inch gives 300 * 100 / 2.54, rounded to 11811, and 118/1 per
    // centimetre gives 11800.
    const double perUnit = unit == 3 ? 1.0 : 2.54;
    const auto ppm = [perUnit](int32_t n, int32_t d) {
        // Limited before the cast, since converting a value outside the int32_t range is
        // undefined; negative resolutions become 0.
        return static_cast<int32_t>(
            std::clamp(std::round(n * 100.0 / (d * perUnit)), 0.0, 2147483647.0));
    };
    *x = ppm(xn, xd);
    *y = ppm(yn, yd);
    return kOk;
}

} // namespace showpic
