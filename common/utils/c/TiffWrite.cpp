// Writers of the fixed 1024-byte big-endian TIFF header: a 512-byte block
// with the header and the only directory, then a 512-byte value block for
// everything that does not fit into an entry. Every text, table and
// rational is checked against the room left in the value block before it
// is placed.
#include <cstring>
#include <string>

#include "KxDBWIN.h"
#include "KxTiff.h"

namespace kxsup {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2, kRational = 5;
// With 512-byte blocks the limit is 508, so entries starting at 10 leave room for 41 of 12 bytes
// each; the four bytes kept free hold the link to a next directory, which stays zero because there
// is only one.
constexpr int32_t kDirectoryLimit = kTiffBlockSize - 4; // the next-directory word follows
constexpr const char* kMaker = "Corvane";

// Joins tag and type in the order they have in an entry, so TiffPutEntry can split them again: tag
// 256 with type 4 gives 0x01000004.
uint32_t Packed(uint16_t tag, uint16_t type) {
    return uint32_t{tag} << 16 | type;
}

// Also used for rationals and tables, where value is a file offset rather than the value itself.
// Returns the 12 bytes added, or -1 when TiffPutEntry refuses the entry.
int32_t PutLongEntry(uint8_t* block, int32_t* pos, uint16_t tag, uint16_t type, uint32_t count,
                     uint32_t value) {
    uint8_t v[4];
    TiffPutLong(v, value, 1);
    return TiffPutEntry(block, pos, Packed(tag, type), count, v) == 0 ? 12 : -1;
}

// A big-endian short sits at the left of the four-byte value field, so the value goes into v[0]
// and v[1] and the two bytes behind it stay zero.
int32_t PutShortEntry(uint8_t* block, int32_t* pos, uint16_t tag, uint32_t count, uint16_t value) {
    uint8_t v[4] = {0, 0, 0, 0};
    TiffPutShort(v, value, 1);
    return TiffPutEntry(block, pos, Packed(tag, kShort), count, v) == 0 ? 12 : -1;
}

// The count of a TIFF text includes its closing zero, so a null or empty text counts as 1.
uint32_t TextCount(const char* text) {
    return static_cast<uint32_t>(std::strlen(text ? text : "") + 1);
}

// A text entry points at the text's slot in the value block.
//
// Mend: a text of at most three characters (four bytes with its zero) lies
// in the entry itself, where every TIFF reader looks for values of four
// bytes or fewer; pointing at the value block there made readers take the
// offset's bytes for the text. Its slot in the value block is still taken,
// so the rest of the block keeps its place.
int32_t PutTextEntry(uint8_t* block, int32_t* pos, uint16_t tag, const char* text,
                     uint32_t offset) {
    const uint32_t count = TextCount(text);
    uint8_t v[4] = {0, 0, 0, 0};
    // Only the characters are copied; the zeroed rest of v supplies the terminator. "abc" has
    // count 4 and becomes a, b, c, 0, while "abcd" has count 5 and is reached through its offset.
    if (count <= 4)
        std::memcpy(v, text ? text : "", count - 1);
    else
        TiffPutLong(v, offset, 1);
    return TiffPutEntry(block, pos, Packed(tag, kAscii), count, v) == 0 ? 12 : -1;
}

// Everything one header needs, gathered from the arguments or the record.
struct HeaderSpec {
    // WriteHeader also compares this with "save_tiff3" to choose the wording and line ends of its
    // log, so a new caller's name gets the save_tiff wording.
    const char* who; // "save_tiff" or "save_tiff3", for the messages
    KxFileHandle handle;
    int32_t width, length, code;
    uint32_t compression;
    uint16_t photometric; // for codes 1 and 8
    int32_t planar;
    uint16_t predictor;
    int32_t xres, xdiv, yres, ydiv;
    const char* doc;
    const char* make;
    const char* model;
    // Read only when contiguousPlanes is false. An absent plane keeps its place in the table with
    // offset 0 and gets a byte count of 0.
    uint32_t planeOffsets[4]; // code 99 by planes; 0 = plane absent
    bool contiguousPlanes;    // planes follow each other from 1024
    bool givenByteCount;      // compressed: the record's byte count
    uint32_t byteCount;
    bool writePredictor;
};

// Hands the code back so that a caller can log and return in one statement; code -2 is logged with
// a different first argument from the rest.
int32_t Fail(const HeaderSpec& s, int32_t code, const char* what) {
    KxDBprintf(code == -2 ? 0 : 2, 1, "*** %s: %s ***%s", s.who, what, kCrLf);
    return code;
}

// Places a text with its NUL at *v of the value block; false when it does
// not fit. Mend: a text longer than the room left is refused, where it was
// written past the 512-byte value block.
bool PlaceText(uint8_t* values, int32_t* v, const char* text) {
    const std::size_t len = std::strlen(text ? text : "");
    // The closing zero is part of the check, and a refusal leaves both the block and *v untouched.
    // After a success *v is rounded up to even, since TIFF values start on word boundaries: a
    // four-letter text placed at 6 ends at 11 and moves *v to 12.
    if (static_cast<std::size_t>(*v) + len + 1 > kTiffBlockSize) return false;
    std::memcpy(values + *v, text ? text : "", len);
    values[*v + static_cast<int32_t>(len)] = 0;
    *v += static_cast<int32_t>(len + 1);
    *v += *v & 1;
    return true;
}

// Row bytes of one plane: the width counts in whole bytes for bilevel data.
uint64_t RowBytes(int32_t width, int32_t code) {
    // The arithmetic is done in 64 bits because width times bits can exceed 32. A bilevel width of
    // 10 is taken as 16 and gives 2 bytes; a 4-bit row of 5 pixels has 20 bits and gives 3. For
    // RGB and CMYK the result covers one sample per pixel, and WriteHeader multiplies it where
    // samples are interleaved.
    uint64_t w = static_cast<uint64_t>(width);
    if (code == kTiffCodeBilevel) w = (w + 7) & ~uint64_t{7};
    const uint64_t b =
        (code == kTiffCodeRgb || code == kTiffCodeCmyk) ? 8 : static_cast<uint64_t>(code);
    return (w * b + 7) / 8;
}

// Writes at the handle's current position, directory block first, because the offsets in the
// entries count the value block from byte 512. If the second write fails, the first block has
// already been written. Success returns the header size, which is where the image data begins.
int32_t WriteBlocks(const HeaderSpec& s, const uint8_t* dir, const uint8_t* values) {
    if (TiffWriteData(s.handle, kTiffBlockSize, dir) != 0) {
        TiffReportFileError(-1);
        return Fail(s, -17, "Invalid write");
    }
    if (TiffWriteData(s.handle, kTiffBlockSize, values) != 0) {
        TiffReportFileError(-1);
        return Fail(s, -17, "Write failed");
    }
    return static_cast<int32_t>(kTiffHeaderSize);
}

// The big-endian file header with the directory right behind it; returns
// the position of the first entry.
int32_t StartHeader(uint8_t* dir) {
    // "MM" announces big-endian order, which is why the Put calls for header fields pass 1. The
    // number 42 marks a TIFF, and the long at 4 says the directory starts at 8. The two bytes at 8
    // stay zero until the number of entries is known.
    dir[0] = 'M';
    dir[1] = 'M';
    TiffPutShort(dir + 2, 42, 1);
    TiffPutLong(dir + 4, 8, 1);
    return 10;
}

// Builds both blocks in memory and writes them only at the end, so a refused argument leaves the
// file untouched. The calls must keep their order, because TIFF wants entries sorted by ascending
// tag, here 254 to 317. The value block fills in step: sample depths, the three texts, the plane
// tables if there are any, then the two rationals.
int32_t WriteHeader(const HeaderSpec& s) {
    uint8_t dir[kTiffBlockSize] = {};
    uint8_t values[kTiffBlockSize] = {};
    int32_t pos = StartHeader(dir);
    int32_t v = 0;
    const bool byPlanes = s.code == kTiffCodeCmyk && s.planar == 2;

    // Mend: a negative width or length is refused (-11) before anything is
    // written; taken as unsigned it gave a header of a huge image.
    if (s.width < 0 || s.length < 0) return Fail(s, -11, "Invalid strip byte count");
    if (TiffWriteSizeEntries(dir, &pos, static_cast<uint32_t>(s.width),
                             static_cast<uint32_t>(s.length)) != 0)
        return Fail(s, -2, "Unknown newsubfile type");
    // A count of 0 means a single-sample image: its depth fits into the entry, no depths are
    // placed in the value block, and the samples-per-pixel entry is left out, for which TIFF
    // assumes 1.
    const int samples = s.code == kTiffCodeCmyk ? 4 : s.code == kTiffCodeRgb ? 3 : 0;
    for (int i = 0; i < samples; ++i)
        TiffPutShort(values + 2 * i, 8, 1);
    // The depths must lie at the very start of the value block, because the next call gives
    // kTiffBlockSize as their file offset. The texts therefore begin at 6 for RGB and at 8 for
    // CMYK.
    v = 2 * samples;
    if (TiffWriteBitsPerSample(dir, &pos, s.code, kTiffBlockSize, s.planar) < 0)
        return Fail(s, -3, "Unknown bits per sample");
    if (TiffWriteCompression(dir, &pos, s.compression) < 0)
        return Fail(s, -4, "Invalid compression");
    if (TiffWritePhotometric(dir, &pos, s.code, s.photometric, s.planar) < 0)
        return Fail(s, -5, "Invalid photometric interpretation");

    // The start is saved because PlaceText moves v past the text. The entry needs the file offset,
    // so the block size is added: a document name placed at 6 is found at 518.
    int32_t at = v;
    if (!PlaceText(values, &v, s.doc) ||
        TiffWriteDocumentName(dir, &pos, s.doc ? s.doc : "", kTiffBlockSize + at) < 0)
        return Fail(s, -6, "Invalid tiff_doc");
    at = v;
    if (!PlaceText(values, &v, s.make) ||
        TiffWriteMake(dir, &pos, s.make ? s.make : "", kTiffBlockSize + at) < 0)
        return Fail(s, -6, "Invalid tiff_make");
    at = v;
    if (!PlaceText(values, &v, s.model) ||
        TiffWriteModel(dir, &pos, s.model ? s.model : "", kTiffBlockSize + at) < 0)
        return Fail(s, -7, "Invalid tiff_model");

    // Mend: the plane tables and the rationals are checked against the room
    // left in the value block rather than written past it.
    const int32_t r = v;
    // Separate planes take four offsets at r and four byte counts at r + 32, and the rationals
    // follow at r + 64. With CMYK and three empty texts v goes 8, 10, 12, 14, so the counts lie at
    // 46 and the rationals at 78.
    const int32_t rationalsAt = byPlanes ? r + 64 : r;
    if (byPlanes && r + 48 > kTiffBlockSize) return Fail(s, -8, "Invalid strip offsets");
    // The rationals are two pairs of longs, 16 bytes. For planes this is the tighter of the two
    // checks: r may be at most 432 here, but 464 in the check before it.
    if (rationalsAt + 16 > kTiffBlockSize) return Fail(s, -12, "Invalid x res");

    // Both factors are known to be non-negative here, since negative sizes were refused above; the
    // product stays in 64 bits until it has been compared with the 32-bit limit.
    const uint64_t planeBytes = uint64_t(s.length) * RowBytes(s.width, s.code);
    uint32_t planeOffsets[4];
    // For 100 by 50 pixels a plane has 5000 bytes, so contiguous planes start at 1024, 6024, 11024
    // and 16024. The cast may cut a large offset, but the table is written only for separate
    // planes, after the check below has refused such sizes.
    for (int i = 0; i < 4; ++i)
        planeOffsets[i] = s.contiguousPlanes
                              ? static_cast<uint32_t>(kTiffHeaderSize + i * planeBytes)
                              : s.planeOffsets[i];
    if (byPlanes) {
        // Mend: planes that end past 4 GB are refused (-8); their 32-bit
        // offsets would wrap and point at other data.
        if (s.contiguousPlanes && kTiffHeaderSize + 4 * planeBytes > 0xFFFFFFFFu)
            return Fail(s, -8, "Invalid strip offsets");
        for (int i = 0; i < 4; ++i)
            TiffPutLong(values + r + 4 * i, planeOffsets[i], 1);
    }
    // Repeats the test behind byPlanes inside the callee; the two must agree, or the entry would
    // point at a table that was not filled. In the other case the single strip starts right after
    // the header.
    if (TiffWriteStripOffsets(dir, &pos, kTiffBlockSize + r, s.code, s.planar, kTiffHeaderSize) < 0)
        return Fail(s, -8, "Invalid strip offsets");
    if (samples && TiffWriteSamplesPerPixel(dir, &pos, s.code) < 0)
        return Fail(s, -9, "Invalid samples per pixel");
    if (TiffWriteRowsPerStrip(dir, &pos, static_cast<uint32_t>(s.length)) < 0)
        return Fail(s, -10, "Invalid rows per strip");

    // Starts from one plane, or from the record's count for compressed data, and is multiplied
    // where samples share one strip: 100 by 50 pixels in RGB give 5000 times 3, or 15000. For
    // separate CMYK planes it stays the size of one plane.
    uint64_t byteCount = s.givenByteCount ? s.byteCount : planeBytes;
    if (s.code == kTiffCodeRgb) byteCount *= 3;
    if (s.code == kTiffCodeCmyk && s.planar == 1) byteCount *= 4;
    // Mend: a plane or image of more than 4 GB is refused (-11); its 32-bit
    // byte count would wrap and describe less data than the image holds.
    if (planeBytes > 0xFFFFFFFFu || byteCount > 0xFFFFFFFFu)
        return Fail(s, -11, "Invalid strip byte count");
    if (byPlanes) {
        // The table of counts runs parallel to the table of offsets, so a plane with offset 0 is
        // described as holding no bytes.
        for (int i = 0; i < 4; ++i)
            TiffPutLong(values + r + 32 + 4 * i,
                        planeOffsets[i] ? static_cast<uint32_t>(planeBytes) : 0, 1);
        // With a count of 4 the entry takes the table's offset, and the byteCount argument is not
        // used.
        if (TiffWriteStripByteCounts(dir, &pos, kTiffBlockSize + r + 32,
                                     static_cast<uint32_t>(byteCount), 4) < 0)
            return Fail(s, -11, "Invalid strip byte count");
    } else if (TiffWriteStripByteCounts(dir, &pos, 0, static_cast<uint32_t>(byteCount), 1) < 0) {
        return Fail(s, -11, "Invalid strip byte count");
    }

    // Each rational is a numerator followed by its denominator, 8 bytes together. The horizontal
    // one starts at rationalsAt and the vertical one 8 bytes later, which the offsets passed below
    // must match.
    TiffPutLong(values + rationalsAt, static_cast<uint32_t>(s.xres), 1);
    TiffPutLong(values + rationalsAt + 4, static_cast<uint32_t>(s.xdiv), 1);
    TiffPutLong(values + rationalsAt + 8, static_cast<uint32_t>(s.yres), 1);
    TiffPutLong(values + rationalsAt + 12, static_cast<uint32_t>(s.ydiv), 1);
    const bool three = std::strcmp(s.who, "save_tiff3") == 0;
    const char* x = three ? "header_info->xres" : "x_res_dpi";
    const char* xd = three ? "header_info->xres_div" : "x_bot";
    const char* y = three ? "header_info->yres" : "y_res_dpi";
    const char* yd = three ? "header_info->yres_div" : "y_bot";
    KxDBprintf(2, 1, "%s: %d%s", x, s.xres, kCrLf);
    KxDBprintf(2, 1, "%s: %d%s", xd, s.xdiv, kCrLf);
    // The logged index is relative to the value block; the entry itself holds this number plus
    // 512.
    KxDBprintf(2, 1, "data_index: %ld%s", static_cast<long>(rationalsAt), kCrLf);
    if (TiffWriteXResolution(dir, &pos, kTiffBlockSize + rationalsAt) < 0)
        return Fail(s, -12, "Invalid x res");
    KxDBprintf(2, 1, "Actual %s: %ld%s", y, static_cast<long>(s.yres), kCrLf);
    KxDBprintf(2, 1, "%s: %d%s", y, s.yres, kCrLf);
    KxDBprintf(2, 1, "Actual %s: %ld%s", yd, static_cast<long>(s.ydiv), kCrLf);
    KxDBprintf(2, 1, "%s: %ld%s", yd, static_cast<long>(s.ydiv), kCrLf);
    // save_tiff3's last index line and its address line carry no line end.
    const char* lineEnd = three ? "" : kCrLf;
    KxDBprintf(2, 1, "data_index: %ld%s", static_cast<long>(rationalsAt + 8), lineEnd);
    if (TiffWriteYResolution(dir, &pos, kTiffBlockSize + rationalsAt + 8) < 0)
        return Fail(s, -14, "Invalid y res");
    if (TiffWritePlanarConfig(dir, &pos, s.planar) < 0)
        return Fail(s, -15, "Invalid planar configuration");
    if (TiffWriteResolutionUnit(dir, &pos) < 0) return Fail(s, -16, "Invalid res unit");
    // A result of 0 means that no predictor entry was needed and is not an error. A failure here
    // returns -1 without a message.
    if (s.writePredictor && TiffWritePredictor(dir, &pos, s.predictor, s.compression) < 0)
        return -1;
    // The count can be filled in only now, because some entries are optional. A grey image from
    // save_tiff has 16 entries, so pos is 202 and (202 - 10) / 12 gives 16 again.
    TiffPutShort(dir + 8, static_cast<uint16_t>((pos - 10) / 12), 1);
    KxDBprintf(3, 1, "%s - addr %x%s", s.who, static_cast<unsigned>(pos), lineEnd);
    return WriteBlocks(s, dir, values);
}

} // namespace

// Appends one 12-byte entry: tag, type, count, then the four value bytes copied as they stand, so
// the caller must already have put them in big-endian order. On success *position moves to the
// next free slot; on refusal (-1) the block and *position are unchanged. Sorting by tag is left to
// the order of the calls.
int32_t TiffPutEntry(uint8_t* block, int32_t* position, uint32_t tagAndType, uint32_t count,
                     const uint8_t value[4]) {
    if (!block || !position || *position < 10 || *position + 12 > kDirectoryLimit) return -1;
    uint8_t* e = block + *position;
    TiffPutShort(e, static_cast<uint16_t>(tagAndType >> 16), 1);
    TiffPutShort(e + 2, static_cast<uint16_t>(tagAndType & 0xFFFF), 1);
    TiffPutLong(e + 4, count, 1);
    std::memcpy(e + 8, value, 4);
    *position += 12;
    return 0;
}

// Shifting makes the result independent of the machine's own byte order: 0x01020304 is stored as
// 1, 2, 3, 4 when bigEndian is nonzero and as 4, 3, 2, 1 otherwise. The buffer needs four bytes
// but no alignment.
void TiffPutLong(uint8_t* b, uint32_t value, int32_t bigEndian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        b[i] = static_cast<uint8_t>(value >> shift);
    }
}

void TiffPutShort(uint8_t* b, uint16_t value, int32_t bigEndian) {
    b[bigEndian ? 0 : 1] = static_cast<uint8_t>(value >> 8);
    b[bigEndian ? 1 : 0] = static_cast<uint8_t>(value);
}

// Unlike the single-entry writers, which return 12, this returns 0 on success and -1, -2 or -3 for
// the entry that failed. Entries written before a failure stay in the block and *position stays
// advanced. Tag 254 with value 0 marks an ordinary full image.
int32_t TiffWriteSizeEntries(uint8_t* block, int32_t* position, uint32_t width, uint32_t length) {
    if (PutLongEntry(block, position, 254, kLong, 1, 0) < 0) return -1;
    if (TiffWriteWidth(block, position, width) < 0) return -2;
    if (TiffWriteLength(block, position, length) < 0) return -3;
    return 0;
}

int32_t TiffWriteWidth(uint8_t* block, int32_t* position, uint32_t width) {
    return PutLongEntry(block, position, 256, kLong, 1, width);
}

int32_t TiffWriteLength(uint8_t* block, int32_t* position, uint32_t length) {
    return PutLongEntry(block, position, 257, kLong, 1, length);
}

// Three or four shorts need 6 or 8 bytes and cannot fit into the entry, so valueOffset must name
// the place where the caller has stored them. For other codes the code itself is the number of
// bits and goes straight into the entry.
int32_t TiffWriteBitsPerSample(uint8_t* block, int32_t* position, int32_t code,
                               uint32_t valueOffset, int32_t planar) {
    (void)planar;
    if (code == kTiffCodeCmyk || code == kTiffCodeRgb) {
        uint8_t v[4];
        TiffPutLong(v, valueOffset, 1);
        return TiffPutEntry(block, position, Packed(258, kShort), code == kTiffCodeCmyk ? 4 : 3,
                            v) == 0
                   ? 12
                   : -1;
    }
    return PutShortEntry(block, position, 258, 1, static_cast<uint16_t>(code));
}

// A compression of 0 counts as not given and is written as 1, the TIFF value for uncompressed
// data.
int32_t TiffWriteCompression(uint8_t* block, int32_t* position, uint32_t compression) {
    return PutShortEntry(block, position, 259, 1,
                         static_cast<uint16_t>(compression ? compression : 1));
}

int32_t TiffWritePhotometric(uint8_t* block, int32_t* position, int32_t code, uint32_t photometric,
                             int32_t planar) {
    (void)planar;
    // RGB (2) and CMYK (5) follow from the code and override the argument. For the rest the caller
    // decides, where TIFF reads 0 as white is zero and 1 as black is zero.
    const uint16_t value = code == kTiffCodeRgb    ? 2
                           : code == kTiffCodeCmyk ? 5
                                                   : static_cast<uint16_t>(photometric);
    return PutShortEntry(block, position, 262, 1, value);
}

// The offset counts from the start of the file, and the caller must have put the same text there;
// it goes unused for a text short enough to lie in the entry.
int32_t TiffWriteDocumentName(uint8_t* block, int32_t* position, const char* text,
                              uint32_t offset) {
    return PutTextEntry(block, position, 269, text, offset);
}

int32_t TiffWriteMake(uint8_t* block, int32_t* position, const char* text, uint32_t offset) {
    return PutTextEntry(block, position, 271, text, offset);
}

int32_t TiffWriteModel(uint8_t* block, int32_t* position, const char* text, uint32_t offset) {
    return PutTextEntry(block, position, 272, text, offset);
}

// Four offsets take 16 bytes and need a table, while a single one fits into the entry. So
// tableOffset matters only for separate CMYK planes, and firstStrip only for the other layouts.
int32_t TiffWriteStripOffsets(uint8_t* block, int32_t* position, uint32_t tableOffset, int32_t code,
                              int32_t planar, uint32_t firstStrip) {
    if (code == kTiffCodeCmyk && planar == 2)
        return PutLongEntry(block, position, 273, kLong, 4, tableOffset);
    return PutLongEntry(block, position, 273, kLong, 1, firstStrip);
}

// Any code other than RGB yields 4, so this must be called only for RGB or CMYK; WriteHeader
// guards the call with its sample count.
int32_t TiffWriteSamplesPerPixel(uint8_t* block, int32_t* position, int32_t code) {
    return PutShortEntry(block, position, 277, 1, code == kTiffCodeRgb ? 3 : 4);
}

// Both header writers pass the full image length, which makes the image, or each separate plane, a
// single strip.
int32_t TiffWriteRowsPerStrip(uint8_t* block, int32_t* position, uint32_t rows) {
    return PutLongEntry(block, position, 278, kLong, 1, rows);
}

// From two counts on, the entry points at a table of longs that the caller fills; a single count
// is stored in the entry and tableOffset is ignored.
int32_t TiffWriteStripByteCounts(uint8_t* block, int32_t* position, uint32_t tableOffset,
                                 uint32_t byteCount, uint32_t count) {
    if (count >= 2) return PutLongEntry(block, position, 279, kLong, count, tableOffset);
    return PutLongEntry(block, position, 279, kLong, 1, byteCount);
}

// A rational has 8 bytes and cannot lie in the entry, so the entry carries the file offset of its
// numerator and denominator.
int32_t TiffWriteXResolution(uint8_t* block, int32_t* position, uint32_t offset) {
    return PutLongEntry(block, position, 282, kRational, 1, offset);
}

int32_t TiffWriteYResolution(uint8_t* block, int32_t* position, uint32_t offset) {
    return PutLongEntry(block, position, 283, kRational, 1, offset);
}

int32_t TiffWritePlanarConfig(uint8_t* block, int32_t* position, int32_t planar) {
    return PutShortEntry(block, position, 284, 1, static_cast<uint16_t>(planar));
}

// The value 2 stands for inches, so both resolutions are read as dots per inch.
int32_t TiffWriteResolutionUnit(uint8_t* block, int32_t* position) {
    return PutShortEntry(block, position, 296, 1, 2);
}

// Returns 1 when an entry was added, 0 when none is needed and -1 when it did not fit. Only LZW
// data (compression 5) gets the entry; predictors 0 and 1 mean no prediction, which readers assume
// when the tag is missing.
int32_t TiffWritePredictor(uint8_t* block, int32_t* position, uint16_t predictor,
                           uint32_t compression) {
    if (compression != 5 || predictor == 0 || predictor == 1) return 0;
    return PutShortEntry(block, position, 317, 1, 2) < 0 ? -1 : 1;
}

// Reduces the record's depth and sample count to the one code the entry writers branch on.
// Combinations it does not know are logged and yield the plain depth, so 4 bits gives code 4. The
// record must not be null; save_tiff3 checks that first.
int32_t TiffSampleCode(const tiff* r) {
    if (r->bits_per_sample == 1) return kTiffCodeBilevel;
    if (r->bits_per_sample == 8) {
        if (r->samples_per_pixel == 1) return kTiffCodeGrey;
        if (r->samples_per_pixel == 3) return kTiffCodeRgb;
        if (r->samples_per_pixel == 4) return kTiffCodeCmyk;
    }
    KxDBprintf(2, 1, "Unknown tiff header.%s", kCrLf);
    return r->bits_per_sample;
}

int32_t save_tiff(KxFileHandle handle, int32_t width, int32_t length, int32_t code,
                  int32_t x_res_dpi, int32_t y_res_dpi, int32_t x_bot, int32_t y_bot,
                  const char* tiff_make, const char* tiff_model, int32_t planar, int32_t unused,
                  uint32_t c_offset, uint32_t m_offset, uint32_t y_offset, uint32_t k_offset,
                  const char* tiff_doc) {
    (void)unused;
    // Zero initialisation leaves contiguousPlanes, givenByteCount and writePredictor false, so the
    // plane offsets come from the arguments, the byte count is computed from the size and no
    // predictor entry is written.
    HeaderSpec s{};
    s.who = "save_tiff";
    s.handle = handle;
    s.width = width;
    s.length = length;
    s.code = code;
    s.compression = 1;
    s.photometric = 0;
    s.planar = planar;
    s.xres = x_res_dpi;
    s.xdiv = x_bot;
    s.yres = y_res_dpi;
    s.ydiv = y_bot;
    s.doc = tiff_doc;
    s.make = tiff_make;
    s.model = tiff_model;
    s.planeOffsets[0] = c_offset;
    s.planeOffsets[1] = m_offset;
    s.planeOffsets[2] = y_offset;
    s.planeOffsets[3] = k_offset;
    return WriteHeader(s);
}

// Returns the header size or a negative code, with -1 for a null record or unsupported compressed
// data. Plane offsets in the header are computed, so the caller must store the planes one after
// another, directly behind the header.
int32_t save_tiff3(tiff* r) {
    if (!r) return -1;
    HeaderSpec s{};
    s.who = "save_tiff3";
    s.handle = r->handle;
    s.width = r->width;
    s.length = r->length;
    s.code = TiffSampleCode(r);
    s.compression = r->compression ? r->compression : 1;
    // Anything but 1 becomes 0, so an unusual value in the record does not reach the header.
    s.photometric = r->photometric == 1 ? 1 : 0;
    s.planar = r->planar;
    s.predictor = r->predictor;
    s.xres = r->xres;
    s.xdiv = r->xres_div;
    s.yres = r->yres;
    s.ydiv = r->yres_div;
    // The record's name, cut to its buffer in case it is not terminated.
    char name[kTiffNameSize];
    std::memcpy(name, r->filename, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    s.doc = name;
    s.make = kMaker;
    s.model = kMaker;
    s.contiguousPlanes = true;
    s.writePredictor = true;
    if (s.compression != 1) {
        // The size of compressed data cannot be worked out from width and length, so it is taken
        // from the record. The header describes it as one strip at 1024, hence the demand for
        // exactly one byte count and one sample per pixel.
        if (r->byte_count_count != 1 || r->samples_per_pixel != 1) return -1;
        s.givenByteCount = true;
        s.byteCount = r->byte_count;
    }
    return WriteHeader(s);
}

// Writes a header for uncompressed RGB in one strip, without a document name. It differs from the
// other two writers in that it moves to the start of the file itself and returns 2 on success, not
// the header size.
int32_t save_tiff_rgb(KxFileHandle handle, int32_t width, int32_t length, int32_t code,
                      int32_t x_res_dpi, int32_t y_res_dpi, int32_t x_bot, int32_t y_bot,
                      const char* tiff_make, const char* tiff_model, int32_t planar) {
    if (code != kTiffCodeRgb) return -3;
    if (width < 0 || length < 0) return -11;
    // The 64-bit product cannot wrap for non-negative 32-bit sides. An image of 40000 by 40000
    // needs 4,800,000,000 bytes, more than a 32-bit count can hold, and is refused.
    const uint64_t byteCount = uint64_t(width) * uint64_t(length) * 3;
    if (byteCount > 0xFFFFFFFFu) return -11;
    uint8_t dir[kTiffBlockSize] = {};
    uint8_t values[kTiffBlockSize] = {};
    int32_t pos = StartHeader(dir);
    for (int i = 0; i < 3; ++i)
        TiffPutShort(values + 2 * i, 8, 1);
    int32_t v = 6;
    // The results of the entry writers are not tested here: this function adds a fixed 16 entries
    // that end at 202, far below the limit in TiffPutEntry.
    TiffWriteSizeEntries(dir, &pos, static_cast<uint32_t>(width), static_cast<uint32_t>(length));
    TiffWriteBitsPerSample(dir, &pos, code, kTiffBlockSize, planar);
    TiffWriteCompression(dir, &pos, 1);
    TiffWritePhotometric(dir, &pos, code, 0, planar);
    int32_t at = v;
    if (!PlaceText(values, &v, tiff_make)) return -6;
    TiffWriteMake(dir, &pos, tiff_make ? tiff_make : "", kTiffBlockSize + at);
    at = v;
    if (!PlaceText(values, &v, tiff_model)) return -7;
    TiffWriteModel(dir, &pos, tiff_model ? tiff_model : "", kTiffBlockSize + at);
    // Both rationals need 16 bytes behind the texts; checking before the longs are stored keeps
    // them inside the block.
    if (v + 16 > kTiffBlockSize) return -12;
    TiffWriteStripOffsets(dir, &pos, 0, code, planar, kTiffHeaderSize);
    TiffWriteSamplesPerPixel(dir, &pos, code);
    TiffWriteRowsPerStrip(dir, &pos, static_cast<uint32_t>(length));
    TiffWriteStripByteCounts(dir, &pos, 0, static_cast<uint32_t>(byteCount), 1);
    TiffPutLong(values + v, static_cast<uint32_t>(x_res_dpi), 1);
    TiffPutLong(values + v + 4, static_cast<uint32_t>(x_bot), 1);
    TiffPutLong(values + v + 8, static_cast<uint32_t>(y_res_dpi), 1);
    TiffPutLong(values + v + 12, static_cast<uint32_t>(y_bot), 1);
    TiffWriteXResolution(dir, &pos, kTiffBlockSize + v);
    TiffWriteYResolution(dir, &pos, kTiffBlockSize + v + 8);
    TiffWritePlanarConfig(dir, &pos, planar);
    TiffWriteResolutionUnit(dir, &pos);
    TiffPutShort(dir + 8, static_cast<uint16_t>((pos - 10) / 12), 1);
    // The order matters: the seek puts the directory block at offset 0 and the value block at 512,
    // where the entries expect it. The first failing step skips those after it, and all share the
    // code -17.
    if (TiffSeek(handle, 0, 0) == 0xFFFFFFFFu || TiffWriteData(handle, kTiffBlockSize, dir) != 0 ||
        TiffWriteData(handle, kTiffBlockSize, values) != 0) {
        TiffReportFileError(-1);
        return -17;
    }
    return 2;
}

} // namespace kxsup
