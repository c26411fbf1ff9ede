// Raw proof images (".bin"): a 22-byte header and then the lines, 8 bits per
// sample, chunky, read in chunks of about 1 MiB.
//
// Header: version (1 byte), byte-swap flag (1 byte; non-zero: the five 32-bit
// fields are most significant byte first), width, length, colour kind
// (1 grey, 3 RGB, 4 CMYK: the samples per pixel), resolution numerator and
// denominator.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "image_layer.h"

namespace showpic {
namespace {

constexpr uint32_t kHeaderBytes = 22;
constexpr uint32_t kChunkTarget = 1048576;

uint32_t Field(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

int32_t Fail(_KxImageT* image) {
    delete image->raw.file;
    image->raw.file = nullptr;
    return kUnknownError;
}

int32_t OpenRaw(_KxImageT* image, const char* name) {
    RawKindState& s = image->raw;
    s = RawKindState{};
    s.chunkInBuffer = -1;
    s.file = new plat::File;
    if (!s.file->open(name, plat::FileAccess::read, plat::FileCreate::open_existing))
        return Fail(image);
    // A proof is read by offset from a regular file; a pipe, a device or a
    // directory is refused.
    struct stat st {};
    if (::fstat(s.file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(image);
    uint8_t header[kHeaderBytes];
    uint32_t got = 0;
    if (!s.file->size(s.fileSize) || !s.file->read_at(header, kHeaderBytes, 0, &got) ||
        got != kHeaderBytes)
        return Fail(image);
    const bool bigEndian = header[1] != 0;
    const uint32_t width = Field(header + 2, bigEndian);
    const uint32_t length = Field(header + 6, bigEndian);
    const uint32_t kind = Field(header + 10, bigEndian);
    if (kind != 1 && kind != 3 && kind != 4) return Fail(image);
    // Mend: a width of 0 divides by zero in the chunk size; a width beyond
    // the file (or beyond 31 bits) would make a chunk buffer too large or
    // wrap its 32-bit size; a length beyond 31 bits would wrap the image's
    // signed line numbers.
    const uint64_t lineBytes = uint64_t{width} * kind;
    if (width == 0 || width > INT32_MAX || length > INT32_MAX ||
        lineBytes > s.fileSize - kHeaderBytes)
        return Fail(image);
    s.linesPerChunk = std::max<uint32_t>(1, static_cast<uint32_t>(kChunkTarget / lineBytes));
    s.chunkSize = static_cast<uint32_t>(lineBytes * s.linesPerChunk);
    s.chunk = static_cast<uint8_t*>(Allocate(image, s.chunkSize));
    if (!s.chunk) return Fail(image);
    s.xNumerator = s.yNumerator = int32_t(Field(header + 14, bigEndian));
    s.xDenominator = s.yDenominator = int32_t(Field(header + 18, bigEndian));
    image->width = width;
    image->length = length;
    image->fillOrder = 1;
    image->compression = 9;
    SetGeometry(image, 8, kind, false);
    return kOk;
}

int32_t CloseRaw(_KxImageT* image) {
    delete image->raw.file;
    image->raw.file = nullptr;
    Release(image, image->raw.chunk, image->raw.chunkSize);
    image->raw.chunk = nullptr;
    return kOk;
}

// Loads chunk n; the bytes of the last chunk past the image's last line
// read as zero.
int32_t LoadChunk(_KxImageT* image, uint64_t n) {
    RawKindState& s = image->raw;
    uint32_t got = 0;
    // The buffer is overwritten by the read: until it succeeds it holds no
    // whole chunk.
    s.chunkInBuffer = -1;
    if (!s.file->read_at(s.chunk, s.chunkSize, kHeaderBytes + n * s.chunkSize, &got))
        return kUnknownError;
    // Mend: a file that ends before the lines its header counts fails with
    // 2042; its missing lines read as zeros were shown as the picture.
    const uint64_t imageBytes = uint64_t{image->length} * image->bytesPerLine;
    const uint64_t start = n * s.chunkSize;
    const uint64_t wanted =
        start < imageBytes ? std::min<uint64_t>(s.chunkSize, imageBytes - start) : 0;
    if (got < wanted) return kPrematureEnd;
    std::memset(s.chunk + got, 0, s.chunkSize - got);
    s.chunkInBuffer = int64_t(n);
    return kOk;
}

// Reads the next chunk (the first when none was read).
int32_t ReadRaw(_KxImageT* image, void*, uint32_t, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    const int64_t held = image->raw.chunkInBuffer;
    const uint64_t n = held < 0 ? 0 : uint64_t(held) + 1;
    return LoadChunk(image, n);
}

int32_t NextLineRaw(_KxImageT* image, uint8_t** line) {
    if (line) *line = nullptr;
    RawKindState& s = image->raw;
    // Mend: past the last line the fetch ends with 2007; the line would be
    // read past the end of the chunk buffer.
    if (s.position / image->bytesPerLine >= image->length) return kEndOfFile;
    const uint64_t n = s.position / s.chunkSize;
    if (int64_t(n) != s.chunkInBuffer)
        if (const int32_t rc = LoadChunk(image, n); rc != kOk) return rc;
    if (line) *line = s.chunk + s.position % s.chunkSize;
    s.position += image->bytesPerLine;
    return kOk;
}

// The lines are chunky: there is only plane 0. Mend: any other plane index is
// refused, as its lines would lie past the chunk buffer.
int32_t SeekRaw(_KxImageT* image, int64_t offset, int32_t whence) {
    RawKindState& s = image->raw;
    return SeekBytes(s.position, s.plane, 1, int64_t(image->length) * image->bytesPerLine, offset,
                     whence);
}

int32_t GetResRaw(_KxImageT* image, int32_t* xn, int32_t* xd, int32_t* yn, int32_t* yd,
                  int32_t* unit) {
    *xn = image->raw.xNumerator;
    *xd = image->raw.xDenominator;
    *yn = image->raw.yNumerator;
    *yd = image->raw.yDenominator;
    *unit = 2;
    return kOk;
}

} // namespace

const KindOps kRawOps = {OpenRaw,     nullptr, CloseRaw, ReadRaw, nullptr,  SeekRaw,
                         NextLineRaw, nullptr, nullptr,  nullptr, GetResRaw};

} // namespace showpic
