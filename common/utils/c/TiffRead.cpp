// Reader of a TIFF file's first image directory.
//
// Every count, offset and length taken from the file is checked against the
// file's size before anything is allocated or read: a directory, table,
// rational, text or strip that lies outside the file refuses the file with
// a message. Arrays of SHORT or LONG values are read as TIFF 6.0 stores
// them, inline in the entry when they fit into its four bytes.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KxDBWIN.h"
#include "KxTiff.h"
#include "platform/error.h"

namespace kxsup {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kOrderII = 0x4949;
constexpr uint16_t kOrderMM = 0x4D4D;
constexpr uint32_t kEntrySize = 12;
constexpr long kStatusOutside = 38; // reported for data that lies past the end

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];
};

// Reads bounded by the file's size.
class File {
public:
    File(KxFileHandle h, bool big) : h_(h), big_(big) {
        struct stat st {};
        size_ = ::fstat(h, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    uint64_t size() const { return size_; }
    bool big() const { return big_; }
    void set_big(bool big) { big_ = big; }
    bool fits(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // Reads exactly n bytes at offset; false when they are not all in the file.
    bool read_at(uint64_t offset, void* buffer, uint64_t n) const {
        if (!fits(offset, n)) return false;
        if (n == 0) return true;
        return ::pread(h_, buffer, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    }
    uint16_t u16(const uint8_t* p) const {
        return big_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t* p) const {
        return big_ ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                    : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    // The entry's value: 16 bits for SHORT, else 32.
    uint32_t value(const Entry& e) const {
        return e.type == kTypeShort ? u16(e.value) : u32(e.value);
    }
    // Reads an array of SHORT or LONG values, inline or at its offset.
    // True when the table of the entry lies in the entry or in the file.
    bool table_fits(const Entry& e) const {
        const uint64_t bytes = uint64_t{e.count} * (e.type == kTypeShort ? 2 : 4);
        return bytes <= 4 || fits(u32(e.value), bytes);
    }
    // Element i of the entry's table.
    bool read_element(const Entry& e, uint32_t i, uint32_t& out) const {
        const uint32_t elem = e.type == kTypeShort ? 2 : 4;
        if (i >= e.count) return false;
        uint8_t b[4];
        const uint8_t* src = e.value + uint64_t{i} * elem;
        if (uint64_t{e.count} * elem > 4) {
            if (!read_at(uint64_t{u32(e.value)} + uint64_t{i} * elem, b, elem)) return false;
            src = b;
        }
        out = elem == 2 ? u16(src) : u32(src);
        return true;
    }
    // Mend: a table of SHORT values is read as 16-bit elements, and one that
    // fits into the entry's four bytes from the entry itself; read as 32-bit
    // values at the value field's offset, such a table gave wrong strip
    // offsets and byte counts, and the image was read from wrong places.
    bool read_array(const Entry& e, uint32_t* out, uint32_t n) const {
        const uint32_t elem = e.type == kTypeShort ? 2 : 4;
        if (n > e.count) return false;
        const uint64_t bytes = uint64_t{e.count} * elem;
        std::vector<uint8_t> raw;
        const uint8_t* src = e.value;
        if (bytes > 4) {
            const uint64_t want = uint64_t{n} * elem;
            if (!fits(u32(e.value), want)) return false;
            raw.resize(want);
            if (!read_at(u32(e.value), raw.data(), want)) return false;
            src = raw.data();
        }
        for (uint32_t i = 0; i < n; ++i)
            out[i] = elem == 2 ? u16(src + 2 * i) : u32(src + 4 * i);
        return true;
    }

private:
    KxFileHandle h_;
    bool big_;
    uint64_t size_ = 0;
};

void ParseEntry(const File& f, const uint8_t* raw, Entry& e) {
    e.tag = f.u16(raw);
    e.type = f.u16(raw + 2);
    e.count = f.u32(raw + 4);
    std::memcpy(e.value, raw + 8, 4);
}

// Centimetre resolution to dots per inch over 10000; left as read when the
// value cannot be converted.
void ToInch(int32_t& num, int32_t& den) {
    if (den == 0) return;
    const double v = std::floor(static_cast<double>(static_cast<uint32_t>(num)) * 2.54 /
                                    static_cast<double>(static_cast<uint32_t>(den)) * 10000.0 +
                                0.5);
    if (!(v >= 0.0 && v <= static_cast<double>(std::numeric_limits<int32_t>::max()))) return;
    num = static_cast<int32_t>(v);
    den = 10000;
}

// Numerator and denominator of a RATIONAL at `at`.
bool ReadRational(const File& f, uint32_t at, int32_t& num, int32_t& den) {
    uint8_t b[8];
    if (!f.read_at(at, b, 8)) return false;
    num = static_cast<int32_t>(f.u32(b));
    den = static_cast<int32_t>(f.u32(b + 4));
    return true;
}

uint32_t* NewTable(uint32_t count) {
    return count ? static_cast<uint32_t*>(std::calloc(count, sizeof(uint32_t))) : nullptr;
}

// The directory of the file, read into `entries`; 0 or a TiffReadInfo code.
int32_t ReadEntries(KxFileHandle handle, File& f, std::vector<Entry>& entries) {
    uint8_t header[8];
    if (TiffSeek(handle, 0, 0) == 0xFFFFFFFFu || !f.read_at(0, header, 8)) {
        TiffReportFileError(static_cast<long>(plat::last_error()));
        return -3;
    }
    if (header[0] == 'M' && header[1] == 'M') {
        f.set_big(true);
    } else if (header[0] == 'I' && header[1] == 'I') {
        f.set_big(false);
    } else {
        KxDBprintf(0, 1, "*** Unexpected tag byte ordering ***\r\n");
        return -4;
    }
    const uint32_t ifd = f.u32(header + 4);
    uint8_t countBytes[2];
    if (!f.read_at(ifd, countBytes, 2)) {
        TiffReportFileError(kStatusOutside);
        return -3;
    }
    const uint16_t count = f.u16(countBytes);
    std::vector<uint8_t> raw;
    try {
        raw.resize(std::size_t{count} * kEntrySize);
        entries.resize(count);
    } catch (...) {
        KxDBprintf(0, 1, "Malloc failed\r\n");
        return -1;
    }
    if (!f.read_at(uint64_t{ifd} + 2, raw.data(), raw.size())) {
        TiffReportFileError(kStatusOutside);
        return -2;
    }
    for (uint16_t i = 0; i < count; ++i)
        ParseEntry(f, raw.data() + std::size_t{i} * kEntrySize, entries[i]);
    return 0;
}

const char* InfoTagName(uint16_t tag) {
    switch (tag) {
    case 254:
        return "NEWSUBFILE";
    case 255:
        return "SUBFILE";
    case 256:
        return "IMAGEWIDTH";
    case 257:
        return "IMAGELENGTH";
    case 258:
        return "BITSPERSAMPLE";
    case 259:
        return "COMPRESSION";
    case 262:
        return "PHOTOMETRICINTERP";
    case 263:
        return "THRESHOLDING";
    case 264:
        return "CELLWIDTH";
    case 265:
        return "CELLLENGTH";
    case 266:
        return "FILLORDER";
    case 273:
        return "STRIPOFFSETS";
    case 277:
        return "SAMPLESPERPIXEL";
    case 278:
        return "ROWSPERSTRIP";
    case 279:
        return "STRIPBYTECOUNTS";
    case 280:
        return "MINSAMPLEVALUE";
    case 281:
        return "MAXSAMPLEVALUE";
    case 282:
        return "XRESOLUTION";
    case 283:
        return "YRESOLUTION";
    case 284:
        return "PLANARCONFIGURATION";
    case 290:
        return "GREYRESPONSEUNIT";
    case 291:
        return "GREYRESPONSECURVE";
    case 292:
        return "GROUP3OPTIONS";
    case 293:
        return "GROUP4OPTIONS";
    case 300:
    case 301:
        return "COLOURRESPONSEUNIT";
    default:
        return nullptr;
    }
}

bool InfoTagNotRequired(uint16_t tag) {
    return (tag >= 269 && tag <= 272) || (tag >= 285 && tag <= 289) || tag == 297 || tag == 305 ||
           tag == 306 || tag == 315 || tag == 316 || (tag >= 318 && tag <= 320);
}

// Tags the directory reader knows and does not need.
bool KnownIgnoredTag(uint16_t t) {
    return t == 254 || t == 255 || (t >= 263 && t <= 265) || (t >= 269 && t <= 272) || t == 274 ||
           t == 280 || t == 281 || (t >= 285 && t <= 293) || t == 297 || t == 300 || t == 301 ||
           t == 306 || t == 315 || t == 316 || t == 318 || t == 319 || (t >= 321 && t <= 328) ||
           t == 330 || t == 332 || t == 333 || (t >= 336 && t <= 341) || t == 347;
}

} // namespace

void TiffSwapShort(void* twoBytes) {
    auto* b = static_cast<uint8_t*>(twoBytes);
    std::swap(b[0], b[1]);
}

void TiffSwapLong(void* fourBytes) {
    auto* b = static_cast<uint8_t*>(fourBytes);
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
}

uint16_t TiffMakeShort(int32_t bigEndian, uint8_t first, uint8_t second) {
    return bigEndian ? uint16_t(first << 8 | second) : uint16_t(second << 8 | first);
}

uint32_t TiffMakeLong(int32_t bigEndian, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return bigEndian ? (uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3)
                     : (uint32_t(b3) << 24 | uint32_t(b2) << 16 | uint32_t(b1) << 8 | b0);
}

uint32_t TiffSeek(KxFileHandle handle, uint32_t offset, int32_t unused) {
    (void)unused;
    const off_t r = ::lseek(handle, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) {
        plat::set_last_error_from_errno();
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(r);
}

int32_t TiffReadData(KxFileHandle handle, uint32_t count, void* buffer) {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const int32_t n = KxreadFile(handle, p + done, count - done);
        if (n < 0) {
            KxDBprintf(1, 1, "Error %ld reading TIFF data\r\n",
                       static_cast<long>(plat::last_error()));
            return -1;
        }
        if (n == 0) break; // a short read at the end of the file
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

int32_t TiffWriteData(KxFileHandle handle, uint32_t count, const void* buffer) {
    if (KxwriteFile(handle, buffer, count) != static_cast<int32_t>(count)) {
        KxDBprintf(1, 1, "Error %ld writing TIFF data\r\n", static_cast<long>(plat::last_error()));
        return -1;
    }
    return 0;
}

void TiffReportFileError(long status) {
    KxDBprintf(0, 1, "File system fail %ld\r\n", status);
}

void TiffFreeTables(tiff* record) {
    if (!record) return;
    std::free(record->strip_offsets);
    std::free(record->strip_byte_counts);
    std::free(record->colour_map);
    std::free(record->args);
    record->strip_offsets = nullptr;
    record->strip_byte_counts = nullptr;
    record->colour_map = nullptr;
    record->args = nullptr;
    record->arg_length = 0;
}

uint32_t TiffBytesPerRow(const tiff* r) {
    const uint32_t n = r->planar == 1 ? r->samples_per_pixel : 1;
    return (static_cast<uint32_t>(r->bits_per_sample) * static_cast<uint32_t>(r->width) * n + 7) /
           8;
}

namespace {

// The body of TiffReadDirectory; the caller releases the tables on failure.
// The header and the raw directory entries. False (reported) when the file is
// no TIFF or too short for them.
bool ReadHeaderAndEntries(tiff* r, File& f, std::vector<uint8_t>& raw) {
    uint8_t head[8];
    const off_t start = ::lseek(r->handle, 0, SEEK_CUR);
    if (start < 0 || !f.read_at(static_cast<uint64_t>(start), head, 8)) {
        TiffReportFileError(start < 0 ? static_cast<long>(plat::set_last_error_from_errno())
                                      : kStatusOutside);
        return false;
    }
    std::memcpy(&r->byte_order, head, 2);
    if (r->byte_order == kOrderMM) {
        r->byte_order = kOrderII;
        r->flags |= kTiffBigEndian;
        f.set_big(true);
    } else if (r->byte_order != kOrderII) {
        const int16_t word = static_cast<int16_t>(r->byte_order);
        KxDBprintf(1, 1, "Not a TIFF file, bad magic number %d (0x%x)\r\n", word,
                   static_cast<unsigned>(word));
        return false;
    }
    r->version = f.u16(head + 2);
    r->ifd_offset = f.u32(head + 4);
    uint8_t countBytes[2];
    if (!f.read_at(r->ifd_offset, countBytes, 2)) {
        TiffReportFileError(kStatusOutside);
        return false;
    }
    r->entry_count = f.u16(countBytes);
    try {
        raw.assign(std::size_t{r->entry_count} * kEntrySize, 0);
    } catch (const std::bad_alloc&) {
        KxDBprintf(0, 1, "pide Malloc Failed %d$%s",
                   static_cast<int>(plat::set_last_error_from_errno(ENOMEM)), kCrLf);
        return false;
    }
    if (!f.read_at(uint64_t{r->ifd_offset} + 2, raw.data(), raw.size())) {
        TiffReportFileError(kStatusOutside);
        return false;
    }
    return true;
}

// What the entries leave to read from elsewhere in the file.
struct Deferred {
    Entry stripOffsets{}, stripCounts{}, software{};
    bool haveSoftware = false, centimetre = false, haveColourMap = false;
    bool haveXRes = false, haveYRes = false, bitsAtOffset = false;
    uint32_t xresAt = 0, yresAt = 0, bitsAt = 0, colourMapAt = 0;
};

// Takes each entry's value into the record, or notes where it lies.
void ScanEntries(tiff* r, File& f, const std::vector<uint8_t>& raw, Deferred& d) {
    for (uint16_t i = 0; i < r->entry_count; ++i) {
        Entry e;
        ParseEntry(f, raw.data() + std::size_t{i} * kEntrySize, e);
        switch (e.tag) {
        case 256:
            r->width = static_cast<int32_t>(f.value(e));
            break;
        case 257:
            r->length = static_cast<int32_t>(f.value(e));
            break;
        case 258:
            if ((e.type == kTypeShort && e.count <= 2) || (e.type == kTypeLong && e.count == 1)) {
                r->stored_bits_per_sample = static_cast<int32_t>(f.value(e));
                r->bits_per_sample = r->stored_bits_per_sample == 1 ? 1 : 8;
            } else {
                d.bitsAtOffset = true;
                d.bitsAt = f.u32(e.value);
            }
            break;
        case 259:
            r->compression = f.u16(e.value);
            break;
        case 262:
            r->photometric = f.u16(e.value);
            break;
        case 266:
            r->fill_order = f.u16(e.value);
            break;
        case 273:
            d.stripOffsets = e;
            r->strip_count = e.count;
            r->strip_offset = e.count == 1 ? f.value(e) : f.u32(e.value);
            break;
        case 277:
            r->samples_per_pixel = f.u16(e.value);
            break;
        case 278:
            r->rows_per_strip = f.value(e);
            break;
        case 279:
            d.stripCounts = e;
            r->byte_count_count = e.count;
            r->byte_count = e.count == 1 ? f.value(e) : f.u32(e.value);
            break;
        case 282:
            d.haveXRes = true;
            d.xresAt = f.u32(e.value);
            break;
        case 283:
            d.haveYRes = true;
            d.yresAt = f.u32(e.value);
            break;
        case 284:
            r->planar = f.u16(e.value);
            break;
        case 296:
            d.centimetre = f.u16(e.value) == 3;
            break;
        case 305:
            d.haveSoftware = true;
            d.software = e;
            break;
        case 317:
            r->predictor = f.u16(e.value);
            break;
        case 320:
            d.haveColourMap = true;
            r->colour_map_entries = e.count / 3;
            d.colourMapAt = f.u32(e.value);
            break;
        default:
            if (!KnownIgnoredTag(e.tag)) KxDBprintf(2, 1, "unknown tag : %d%s", e.tag, kCrLf);
            break;
        }
    }
}

// The resolutions, a bits-per-sample list and the software text, read from
// where their entries point.
bool ReadDeferredValues(tiff* r, File& f, const Deferred& d) {
    if ((d.haveXRes && !ReadRational(f, d.xresAt, r->xres, r->xres_div)) ||
        (d.haveYRes && !ReadRational(f, d.yresAt, r->yres, r->yres_div))) {
        TiffReportFileError(kStatusOutside);
        return false;
    }
    if (d.centimetre) {
        if (d.haveXRes) ToInch(r->xres, r->xres_div);
        if (d.haveYRes) ToInch(r->yres, r->yres_div);
    }
    if (d.bitsAtOffset) {
        uint8_t b[2];
        if (!f.read_at(d.bitsAt, b, 2)) {
            TiffReportFileError(kStatusOutside);
            return false;
        }
        r->stored_bits_per_sample = f.u16(b);
        r->bits_per_sample = r->stored_bits_per_sample == 1 ? 1 : 8;
    }
    if (d.haveSoftware) {
        const uint32_t n =
            d.software.count < kTiffSoftwareMax ? d.software.count : kTiffSoftwareMax;
        // Mend: a text of 4 bytes or fewer is held in the entry's value
        // field itself; taken for an offset, it would read the text from
        // wherever its bytes point.
        if (d.software.count <= 4) {
            std::memcpy(r->software, d.software.value, n);
        } else if (!f.read_at(f.u32(d.software.value), r->software, n)) {
            TiffReportFileError(kStatusOutside);
            return false;
        }
        r->software[kTiffSoftwareMax] = '\0';
    }
    return true;
}

// The strip offset and byte count tables, each strip checked to lie in the
// file. Mend: the tables are read as their entries' types store them
// (read_array), not always as 32-bit values at an offset.
bool ReadStripTables(tiff* r, File& f, const Deferred& d) {
    if (r->byte_count_count != r->strip_count) {
        KxDBprintf(0, 1, "Strip Byte count does not match strip offsets count%s", kCrLf);
        return false;
    }
    if (r->strip_count > 0) {
        // Mend: tables that cannot lie in the file fail as unreadable before
        // room is made for them; a damaged count asked for gigabytes.
        if (r->strip_count > f.size()) {
            KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
            return false;
        }
        if (r->strip_count > 1 && (!f.table_fits(d.stripOffsets) || !f.table_fits(d.stripCounts))) {
            KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
            return false;
        }
        r->strip_offsets = NewTable(r->strip_count);
        r->strip_byte_counts = NewTable(r->strip_count);
        if (!r->strip_offsets || !r->strip_byte_counts) {
            KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
            return false;
        }
    }
    uint64_t total = 0;
    if (r->strip_count > 1) {
        if (!f.read_array(d.stripOffsets, r->strip_offsets, r->strip_count) ||
            !f.read_array(d.stripCounts, r->strip_byte_counts, r->strip_count)) {
            KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
            return false;
        }
        // Mend: a strip that does not lie in the file, or strips of more
        // than 4 GB in all (their 32-bit total would wrap), fail as
        // unreadable; read through the record, the image came out short or
        // from wrong places.
        for (uint32_t i = 0; i < r->strip_count; ++i) {
            if (!f.fits(r->strip_offsets[i], r->strip_byte_counts[i])) {
                KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
                return false;
            }
            total += r->strip_byte_counts[i];
        }
        if (total > 0xFFFFFFFFu) {
            KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
            return false;
        }
        r->byte_count = static_cast<uint32_t>(total);
    } else if (r->strip_count == 1 && !f.fits(r->strip_offset, r->byte_count)) {
        // Mend: the single strip must lie in the file too (see above).
        KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
        return false;
    }
    return true;
}

bool ReadColourMap(tiff* r, File& f, const Deferred& d) {
    if (!d.haveColourMap || r->colour_map_entries == 0) return true;
    const uint64_t bytes = uint64_t{r->colour_map_entries} * 3;
    if (!f.fits(d.colourMapAt, bytes) ||
        !(r->colour_map = static_cast<uint8_t*>(std::calloc(bytes, 1))) ||
        !f.read_at(d.colourMapAt, r->colour_map, bytes)) {
        KxDBprintf(0, 1, "Failed to read file%s", kCrLf);
        return false;
    }
    return true;
}

// The value block: from the end of the entries up to the image data when the
// directory follows the header, else to the end of the file.
bool ReadValueBlock(tiff* r, File& f) {
    const uint64_t entriesEnd = uint64_t{r->ifd_offset} + 2 + uint64_t{r->entry_count} * kEntrySize;
    int64_t length;
    if (r->ifd_offset == 8)
        length = int64_t{r->strip_offset} - int64_t{r->entry_count} * kEntrySize - 10;
    else
        length = static_cast<int64_t>(f.size()) - static_cast<int64_t>(entriesEnd);
    // Mend: a block that does not lie in the file (image data that starts
    // inside the entries gives a negative length) fails as its read would,
    // before room is made for it; the length wrapped and asked for gigabytes.
    if (length < 0 || !f.fits(entriesEnd, static_cast<uint64_t>(length))) {
        TiffReportFileError(kStatusOutside);
        return false;
    }
    r->args = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(length) + 12, 1));
    if (!r->args) {
        KxDBprintf(0, 1, "Failed to malloc arguments storage%s", kCrLf);
        return false;
    }
    r->arg_length = static_cast<uint32_t>(length);
    if (!f.read_at(entriesEnd, r->args, r->arg_length)) {
        TiffReportFileError(kStatusOutside);
        return false;
    }
    return true;
}

int32_t ReadDirectory(tiff* r) {
    File f(r->handle, false);
    std::vector<uint8_t> raw;
    if (!ReadHeaderAndEntries(r, f, raw)) return 0;
    Deferred deferred;
    ScanEntries(r, f, raw, deferred);
    return ReadDeferredValues(r, f, deferred) && ReadStripTables(r, f, deferred) &&
                   ReadColourMap(r, f, deferred) && ReadValueBlock(r, f)
               ? 1
               : 0;
}

} // namespace

int32_t TiffReadDirectory(tiff* record) {
    if (!record) return 0;
    char name[kTiffNameSize];
    std::memcpy(name, record->filename, sizeof name);
    const KxFileHandle handle = record->handle;
    std::memset(record, 0, sizeof *record);
    std::memcpy(record->filename, name, sizeof name);
    record->handle = handle;
    record->bits_per_sample = 1;
    record->stored_bits_per_sample = 1;
    record->compression = 1;
    record->spare1 = 1;
    record->fill_order = 1;
    record->spare2 = 1;
    record->samples_per_pixel = 1;
    record->xres_div = 1;
    record->yres_div = 1;
    record->planar = 1;
    record->res_unit = 2;
    record->spare5 = 1;
    record->spare6 = 4;
    if (ReadDirectory(record) == 1) return 1;
    TiffFreeTables(record);
    return 0;
}

int32_t TiffReadDirectoryOrClose(tiff* record) {
    const int32_t r = TiffReadDirectory(record);
    if (r <= 0 && record) KxCloseFile(record->handle);
    return r;
}

int32_t TiffReadInfo(KxFileHandle handle, int32_t* width, int32_t* length, int32_t* bitsPerSample,
                     int32_t* xres, int32_t* yres, int32_t* xresDiv, int32_t* yresDiv,
                     int32_t plane, int32_t* planar, int32_t* samplesPerPixel, int32_t* photometric,
                     int32_t* compression) {
    int32_t dummy[12];
    int32_t* out[] = {width,   length, bitsPerSample,   xres,        yres,       xresDiv,
                      yresDiv, planar, samplesPerPixel, photometric, compression};
    for (int i = 0; i < 11; ++i)
        if (!out[i]) out[i] = &dummy[i];
    *out[0] = *out[1] = *out[9] = 0;
    *out[2] = *out[8] = *out[7] = *out[10] = 1;
    *out[3] = *out[4] = 0;
    *out[5] = *out[6] = 1;

    File f(handle, false);
    std::vector<Entry> entries;
    if (const int32_t rc = ReadEntries(handle, f, entries); rc != 0) return rc;

    Entry strips{};
    bool haveStrips = false, centimetre = false, haveX = false, haveY = false, haveRows = false;
    uint32_t xAt = 0, yAt = 0, rowsPerStrip = 0;
    for (const Entry& e : entries) {
        const uint32_t v = f.value(e);
        if (const char* name = InfoTagName(e.tag)) {
            if (e.tag == 254)
                KxDBprintf(2, 1, "NEWSUBFILE value = %d\r\n", static_cast<int>(v));
            else
                KxDBprintf(2, 1, "%s value = %d%s", name, static_cast<int>(v), kCrLf);
        } else if (InfoTagNotRequired(e.tag)) {
            KxDBprintf(2, 1, "TAG %d not required%s", e.tag, kCrLf);
        } else if (e.tag != 296) {
            KxDBprintf(2, 1, "unknown tag : %d%s", e.tag, kCrLf);
        }
        switch (e.tag) {
        case 256:
            *out[0] = static_cast<int32_t>(v);
            break;
        case 257:
            *out[1] = static_cast<int32_t>(v);
            break;
        case 258:
            *out[2] = v == 1 ? 1 : 8;
            break;
        case 259:
            *out[10] = static_cast<int32_t>(v);
            break;
        case 262:
            *out[9] = static_cast<int32_t>(v);
            break;
        case 277:
            *out[8] = static_cast<int32_t>(v);
            break;
        case 284:
            *out[7] = static_cast<int32_t>(v);
            break;
        case 273:
            haveStrips = true;
            strips = e;
            break;
        case 278:
            haveRows = true;
            rowsPerStrip = v;
            break;
        case 282:
            haveX = true;
            xAt = f.u32(e.value);
            break;
        case 283:
            haveY = true;
            yAt = f.u32(e.value);
            break;
        case 296:
            centimetre = v == 3;
            break;
        default:
            break;
        }
    }
    // The strip count: the rows in strips of RowsPerStrip rows, one strip
    // without the tag. Mend: a RowsPerStrip of 0 would divide by zero; it is
    // taken as one strip.
    const uint32_t rows = static_cast<uint32_t>(*out[1] > 0 ? *out[1] : 0);
    const uint32_t stripCount =
        haveRows && rowsPerStrip != 0 ? rows / rowsPerStrip + (rows % rowsPerStrip != 0) : 1;
    // The resolutions: Y is read after X, only when X was seen. Mend: an
    // XResolution without a YResolution leaves Y as it was, where the read
    // would take a rational from the header at offset 0.
    if (haveX) {
        if (!ReadRational(f, xAt, *out[3], *out[5]) ||
            (haveY && !ReadRational(f, yAt, *out[4], *out[6]))) {
            TiffReportFileError(kStatusOutside);
            return -3;
        }
        if (centimetre) {
            ToInch(*out[3], *out[5]);
            if (haveY) ToInch(*out[4], *out[6]);
        }
    }
    // Mend: a file without StripOffsets (or with none in the entry) is
    // refused (-3); its data offset would be 0, and the header would be read
    // as image data.
    if (!haveStrips || strips.count == 0) {
        TiffReportFileError(kStatusOutside);
        return -3;
    }
    uint32_t dataAt = 0;
    if (*out[9] == 5 && *out[7] == 2) {
        // Mend: a plane outside the StripOffsets table would take the bytes
        // behind the table as its data offset; it is refused (-3).
        if (plane < 0 || !f.read_element(strips, static_cast<uint32_t>(plane), dataAt)) {
            TiffReportFileError(kStatusOutside);
            return -3;
        }
    } else {
        // Mend: StripOffsets with more than one entry hold the offset of
        // their array, also for a single strip (no RowsPerStrip); the data
        // starts at the array's first offset, not at the array. A table that
        // fits in the entry (one LONG or up to two SHORTs) is read from the
        // entry itself, whatever the strip count.
        const bool array = stripCount > 1 || strips.count > 1;
        dataAt = array ? f.u32(strips.value) : f.value(strips);
        KxDBprintf(2, 1, "Seeking to start of TIFF data @ 0x%lx%s",
                   static_cast<unsigned long>(dataAt), kCrLf);
        if (array && !f.read_element(strips, 0, dataAt)) {
            TiffReportFileError(kStatusOutside);
            return -3;
        }
    }
    // Mend: a data offset past the end of the file, or above 0x7FFFFFFF, is
    // refused (-3); the first points past the data, the second would come
    // back negative, as an error code.
    if (dataAt > f.size() || dataAt > 0x7FFFFFFFu || TiffSeek(handle, dataAt, 0) == 0xFFFFFFFFu) {
        TiffReportFileError(kStatusOutside);
        return -3;
    }
    KxDBprintf(2, 1, "Read tiff: exit%s", kCrLf);
    return static_cast<int32_t>(dataAt);
}

int32_t TiffReadPlaneOffsets(KxFileHandle handle, uint32_t* c, uint32_t* m, uint32_t* y,
                             uint32_t* k) {
    File f(handle, false);
    std::vector<Entry> entries;
    if (const int32_t rc = ReadEntries(handle, f, entries); rc != 0) return rc;
    const Entry* strips = nullptr;
    for (const Entry& e : entries)
        if (e.tag == 273) strips = &e;
    if (strips) {
        const uint32_t value = f.value(*strips);
        KxDBprintf(2, 1, "STRIPOFFSETS value = %d%s", static_cast<int>(value), kCrLf);
        uint32_t planes[4] = {0, 0, 0, 0};
        const uint32_t n = strips->count < 4 ? strips->count : 4;
        // Planes the table does not hold (or that cannot be read) get 0.
        if (value != 0 && n > 1) f.read_array(*strips, planes, n);
        // Mend: a single offset is held in the entry's value field itself;
        // taken for the array's offset, the plane offsets would be read from
        // the image data it points to.
        if (value != 0 && n == 1) planes[0] = value;
        if (value != 0) {
            uint32_t* outs[] = {c, m, y, k};
            static const char kPlanes[] = "CMYK";
            for (int i = 0; i < 4; ++i) {
                if (outs[i]) *outs[i] = planes[i];
                KxDBprintf(0, 1, "STRIP_%c offset is %ld%s", kPlanes[i],
                           static_cast<long>(planes[i]), kCrLf);
            }
        }
    }
    const uint32_t pos = TiffSeek(handle, 0, 0);
    return static_cast<int32_t>(pos);
}

} // namespace kxsup
