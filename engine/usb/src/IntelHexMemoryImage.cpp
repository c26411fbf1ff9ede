/*
 * Holds a memory image as a heap array of Intel hex records, builds it from a stream, file, record
 * table, byte maps or EEPROM image, and writes it out as hex text, C source or a memory dump. Two
 * flat maps, one of byte values and one marking which bytes are defined, are the common working
 * form: MakeMap expands records into them, Merge combines two pairs, and Set cuts the result back
 * into records. A replacement array is built before the old one is freed, so running out of memory
 * leaves the old records in place. Constructors report failure through m_LastError, so test
 * LastError() after construction.
 */
#include "IntelHexMemoryImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaEeprom.h"
#include "GenericUsbStuff.h"
#include "LogMod.h"

using KxErrors::KxErrorT;
using RecordT = IntelHexMemoryImageC::IntelHexRecordS;

namespace {

// Both maps have this size, and the range checks on addresses are made against it.
constexpr unsigned kMem = IntelHexMemoryImageC::kMemorySize;
constexpr KxErrorT kFormat = IntelHexMemoryImageC::kFileFormatError;

std::string Line(const RecordT& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

// One map pair on the heap; empty when it could not be had.
struct MapsT {
    std::vector<unsigned char> memory;
    std::vector<unsigned char> defined;
    // Call this before using either map's data. A zero in the defined map means the byte is not
    // defined, so a fresh pair describes an empty image. Running out of memory becomes a false
    // result, which lets callers return an error code instead of throwing.
    bool Make() {
        try {
            memory.assign(kMem, 0);
            defined.assign(kMem, 0);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

// Reads one hexadecimal digit of a record, skipping white space as the
// stream's character extraction does. -1 at a non-digit or the end.
int HexDigit(std::istream& is) {
    char c;
    if (!(is >> c)) return -1;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first digit is the high one, so "3F" gives 3 * 16 + 15 = 63. The value is written only when
// both digits were read.
bool HexByte(std::istream& is, unsigned& value) {
    const int hi = HexDigit(is);
    if (hi < 0) return false;
    const int lo = HexDigit(is);
    if (lo < 0) return false;
    value = static_cast<unsigned>(hi * 16 + lo);
    return true;
}

// The records (before the first end record) copied into a new array with
// the end record; null and false when the array could not be had.
bool MakeRecords(const std::vector<RecordT>& records, RecordT*& out, unsigned& count) {
    // At least one element is requested, so an empty list still yields an array. The caller owns
    // it and must release it with delete[], as Delete() does. The nothrow form makes failure a
    // null pointer, in keeping with the error codes used here.
    out = new (std::nothrow) RecordT[records.size() ? records.size() : 1];
    if (!out) return false;
    std::copy(records.begin(), records.end(), out);
    count = static_cast<unsigned>(records.size());
    return true;
}

// Set() closes each image it builds with this record, so a rebuilt image ends with address 0. Its
// checksum follows from the sum of its bytes, which is just the type 1: 0x100 - 1 = 0xFF.
const RecordT kEndRecord = {0, 0, IntelHexMemoryImageC::IntelEndRecord, {0}, 0xFF};

} // namespace

// Adds up the record's bytes, with the address split into its high and low halves, and returns the
// value that brings the low byte of the total to zero. A sum of 0x201 gives 0x100 - 0x01 = 0xFF.
// If the low byte is already zero, the result 0x100 is cut to 0 by the cast. The record's own
// CheckSum field is not read, so this serves both to verify a record and to fill one in.
unsigned char IntelHexMemoryImageC::CheckSum(const IntelHexRecordS& record) {
    unsigned sum = record.Length + (record.Address >> 8) + (record.Address & 0xFF) + record.Type;
    for (unsigned i = 0; i < record.Length && i < 16; ++i)
        sum += record.Data[i];
    return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

IntelHexMemoryImageC::IntelHexMemoryImageC(std::istream& stream) {
    m_LastError = Read(stream);
}

// A null name and a file that cannot be opened are handled alike: both end in the same error code,
// without reading.
IntelHexMemoryImageC::IntelHexMemoryImageC(const char* fileName) {
    std::ifstream file;
    if (fileName) file.open(fileName, std::ios::in);
    if (!file.is_open()) {
        LogModNS::LogError("IntelHexMemoryImageC::IntelHexMemoryImageC(FileName)",
                           "Unable to open file", fileName ? fileName : "(null)");
        m_LastError = KxErrors::e_UnableToFindFile;
        return;
    }
    m_LastError = Read(file);
}

IntelHexMemoryImageC::IntelHexMemoryImageC(const IntelHexRecordS* table, unsigned maxRecords) {
    // A null table gives an image without records. Read() relies on this to get an empty object
    // that it can fill itself.
    if (!table) return;
    // Mend: the search for the end record is bounded by `maxRecords` (65536
    // unless the caller knows the table's size), and a table without one
    // within it is refused ("No end record in", 2015) instead of being
    // searched without end.
    unsigned n = 0;
    while (n < maxRecords && table[n].Type != IntelEndRecord)
        ++n;
    if (n == maxRecords) {
        LogModNS::LogError("IntelHexMemoryImageC::IntelHexMemoryImageC(Table)", "No end record in",
                           maxRecords);
        m_LastError = kFormat;
        return;
    }
    m_pRecords = new (std::nothrow) IntelHexRecordS[n + 1];
    if (!m_pRecords) {
        m_LastError = KxErrors::e_MemoryAllocationFailed;
        return;
    }
    // Copies n records plus the end record, so the caller's table need not outlive the image.
    // Checksums are taken as given here, unlike in Read().
    std::copy(table, table + n + 1, m_pRecords);
    m_Count = n + 1;
}

IntelHexMemoryImageC::IntelHexMemoryImageC(const unsigned char* memory,
                                           const unsigned char* defined) {
    m_LastError = Set(memory, defined);
    if (m_LastError)
        LogModNS::LogError("IntelHexMemoryImageC::IntelHexMemoryImageC(Memory,Defined)",
                           "Set(Memory, Defined)", m_LastError);
}

// The first byte of the EEPROM image selects its layout. With 0xC0, at most the first eight bytes
// are taken as they stand. With 0xC2, a chain of records starts at offset 8, each having a
// two-byte length, a two-byte address and then its data. Either way the bytes are gathered in the
// maps and Set() turns them into hex records.
IntelHexMemoryImageC::IntelHexMemoryImageC(const Fx2EepromImageC& e) {
    static const char* const where = "IntelHexMemoryImageC::IntelHexMemoryImageC(Fx2EepromImage)";
    MapsT maps;
    if (!maps.Make()) {
        m_LastError = KxErrors::e_MemoryAllocationFailed;
        return;
    }
    const unsigned char* image = e.Image();
    const unsigned used = e.UsedBytes();
    if (image[0] == 0xC0) {
        if (e.Error()) {
            LogModNS::LogError(where, "Fx2EepromImage is broken", e.Error());
            m_LastError = e.Error();
        } else {
            for (unsigned i = 0; i < 8 && i < used; ++i) {
                maps.memory[i] = image[i];
                maps.defined[i] = 1;
            }
        }
    } else if (image[0] == 0xC2) {
        unsigned pos = 8;
        unsigned redefined = 0;
        for (;;) {
            // The four header bytes must lie inside the image before they are read. The data is
            // checked separately below, once its length is known.
            if (pos + 4 > Fx2EepromImageC::kImageSize) {
                LogModNS::LogError(where, "Record overflows EEPROM");
                m_LastError = kFormat;
                break;
            }
            // Both numbers are stored high byte first, and only the low ten bits of the first are
            // the length. The bytes 00 05 01 00 mean five bytes for address 0x0100.
            const unsigned length = ((image[pos] << 8) | image[pos + 1]) & 0x3FF;
            unsigned address = (image[pos + 2] << 8) | image[pos + 3];
            // The chain ends with a single zero byte aimed at 0xE600. This has to be decided
            // before the mask below, which would turn that address into 0x2600.
            const bool last = length == 1 && address == 0xE600 &&
                              pos + 4 < Fx2EepromImageC::kImageSize && image[pos + 4] == 0;
            if (!last) address &= 0x3FFF;
            if (length > kMem - address) {
                LogModNS::LogError(where, "Record overflows memory");
                m_LastError = kFormat;
                break;
            }
            if (pos + 4 + length > Fx2EepromImageC::kImageSize) {
                LogModNS::LogError(where, "Record overflows EEPROM");
                m_LastError = kFormat;
                break;
            }
            for (unsigned i = 0; i < length; ++i) {
                const unsigned a = address + i;
                const unsigned char b = image[pos + 4 + i];
                // Only a byte that changes value counts as redefined, and only the first 16 are
                // logged. The later value wins here, whereas MakeMap() keeps the first.
                if (maps.defined[a] && maps.memory[a] != b && redefined++ < 16) {
                    std::ostringstream text;
                    text << std::hex << a;
                    LogModNS::LogWarning(where, "Memory redefined", text.str());
                }
                maps.memory[a] = b;
                maps.defined[a] = 1;
            }
            // Steps over the header and data: a five-byte record at 8 is followed by one at 17.
            // Each pass advances by at least four, so a chain without an end marker runs into the
            // bounds checks and stops. The end marker's own byte has already been stored by this
            // point.
            pos += 4 + length;
            if (last) break;
        }
    } else {
        std::ostringstream text;
        text << std::hex << unsigned(image[0]);
        LogModNS::LogError(where, "Bad first byte (not C0 or C2)", text.str());
        m_LastError = kFormat;
    }
    // The image is made of what was defined even after an error, which
    // stays the result unless making the records fails.
    if (const KxErrorT rc = Set(maps.memory.data(), maps.defined.data())) {
        LogModNS::LogError(where, "Set(Memory, Defined)", rc);
        m_LastError = rc;
    }
}

IntelHexMemoryImageC::~IntelHexMemoryImageC() {
    Delete();
}

void IntelHexMemoryImageC::Delete() {
    delete[] m_pRecords;
    m_pRecords = nullptr;
    m_Count = 0;
}

// Together with Next() this walks the records up to, but not including, the end record. An image
// without records and one that starts with its end record both give null, so loops need no
// separate empty test.
const RecordT* IntelHexMemoryImageC::First() const {
    if (!m_pRecords || m_Count == 0 || m_pRecords[0].Type == IntelEndRecord) return nullptr;
    return m_pRecords;
}

// The argument must come from First() or Next() on this same image, because the following record
// is found by stepping the pointer. Any change to the image frees the array and invalidates such
// pointers.
const RecordT* IntelHexMemoryImageC::Next(const RecordT* record) const {
    if (!record) return nullptr;
    const RecordT* next = record + 1;
    if (next >= m_pRecords + m_Count || next->Type == IntelEndRecord) return nullptr;
    return next;
}

KxErrorT IntelHexMemoryImageC::Read(std::istream& stream) {
    static const char* const where = "IntelHexMemoryImageC::Read()";
    // Records collect here and reach the image only after the whole stream has been accepted, so a
    // format error halfway leaves the existing records untouched.
    std::vector<RecordT> records;
    bool ended = false;
    for (;;) {
        // Skip up to and including the next ':', at most 65536 characters
        // in one skip; a record is then read from where the skip stopped.
        int c = 0;
        for (unsigned long skipped = 0; skipped < 65536; ++skipped) {
            c = stream.get();
            if (c == std::char_traits<char>::eof() || c == ':') break;
        }
        // The end of the stream is acceptable only after an end record. Text may follow that
        // record, but another ':' is refused below.
        if (c == std::char_traits<char>::eof()) {
            if (!ended) {
                LogModNS::LogError(where, "Unexpected EOF");
                return kFormat;
            }
            break;
        }
        if (ended) {
            LogModNS::LogError(where, "Expected EOF");
            return kFormat;
        }
        RecordT record{};
        unsigned length = 0, hi = 0, lo = 0, type = 0, checksum = 0;
        if (!HexByte(stream, length) || !HexByte(stream, hi) || !HexByte(stream, lo) ||
            !HexByte(stream, type)) {
            LogModNS::LogError(where, "Bad record", unsigned(records.size()));
            return kFormat;
        }
        // The length is checked before any data is read, because the loop below stores into a
        // record with room for 16 bytes.
        if (length > 16) {
            LogModNS::LogError(where, "Illegal record length", length);
            return kFormat;
        }
        record.Length = static_cast<unsigned char>(length);
        record.Address = static_cast<unsigned short>((hi << 8) | lo);
        record.Type = static_cast<unsigned char>(type);
        bool good = true;
        for (unsigned i = 0; i < length && good; ++i) {
            unsigned b = 0;
            good = HexByte(stream, b);
            record.Data[i] = static_cast<unsigned char>(b);
        }
        if (!good || !HexByte(stream, checksum)) {
            LogModNS::LogError(where, "Bad record", unsigned(records.size()));
            return kFormat;
        }
        record.CheckSum = static_cast<unsigned char>(checksum);
        if (record.CheckSum != CheckSum(record)) {
            LogModNS::LogError(where, "Bad checksum", Line(record));
            return kFormat;
        }
        if (record.Length > kMem - record.Address) {
            LogModNS::LogError(where, "Record overflows target memory", Line(record));
            return kFormat;
        }
        if (stream.bad()) {
            LogModNS::LogError(where, "Bad record", unsigned(records.size()));
            return kFormat;
        }
        if (record.Type == IntelDataRecord && record.Length == 0)
            LogModNS::LogWarning(where, "Why have null length data records?");
        else if (record.Type == IntelEndRecord)
            ended = true;
        else if (record.Type != IntelDataRecord)
            LogModNS::LogWarning(where, "Unexpected record type", unsigned(record.Type));
        try {
            records.push_back(record);
        } catch (const std::bad_alloc&) {
            return KxErrors::e_MemoryAllocationFailed;
        }
    }
    // An image without records takes over the array as read, keeping record sizes, order and the
    // end record. If there are records already, the new ones are merged instead, and the whole
    // image is recut by Set() in address order.
    if (m_Count == 0) {
        RecordT* array = nullptr;
        unsigned count = 0;
        if (!MakeRecords(records, array, count)) return KxErrors::e_MemoryAllocationFailed;
        Delete();
        m_pRecords = array;
        m_Count = count;
        return KxErrors::e_NoError;
    }
    // The cast picks the table constructor, since a bare null would also fit the file name one.
    // The temporary owns the new array and frees it on return, whether the merge succeeds or not.
    IntelHexMemoryImageC other(static_cast<const IntelHexRecordS*>(nullptr));
    if (!MakeRecords(records, other.m_pRecords, other.m_Count))
        return KxErrors::e_MemoryAllocationFailed;
    return Merge(other);
}

// Both buffers must hold kMem bytes and are cleared first. The first definition of a byte supplies
// its value. Repeating it with the same value only raises the count in the defined map, while a
// different value also gives the duplicate error. The maps are filled completely even then, so
// callers may ignore the result, as Merge() does.
KxErrorT IntelHexMemoryImageC::MakeMap(unsigned char* memory, unsigned char* defined) const {
    std::memset(memory, 0, kMem);
    std::memset(defined, 0, kMem);
    KxErrorT rc = KxErrors::e_NoError;
    for (const RecordT* r = First(); r; r = Next(r)) {
        for (unsigned i = 0; i < r->Length && i < 16; ++i) {
            const unsigned a = r->Address + i;
            if (a >= kMem) break;
            if (!defined[a]) {
                defined[a] = 1;
                memory[a] = r->Data[i];
            } else {
                // The count stops at 255, because wrapping to 0 would mark the byte as undefined.
                if (defined[a] < 255) ++defined[a];
                if (memory[a] != r->Data[i]) rc = KxErrors::e_MemoryImage_DuplicateDefinition;
            }
        }
    }
    return rc;
}

// Finds the lowest and highest address used and returns the sum of the record lengths. Records of
// 16 bytes at 0x0010 and 4 bytes at 0x0100 give low 0x0010, high 0x0103 and a count of 20. A byte
// defined by two records is counted twice. With no records the result is 0, and low is left above
// high.
uint32_t IntelHexMemoryImageC::Limits(unsigned short& low, unsigned short& high) const {
    low = 65535;
    high = 0;
    uint32_t count = 0;
    for (const RecordT* r = First(); r; r = Next(r)) {
        low = std::min<unsigned short>(low, r->Address);
        high =
            std::max<unsigned short>(high, static_cast<unsigned short>(r->Address + r->Length - 1));
        count += r->Length;
    }
    return count;
}

// Scans the maps upward and starts a new record at each gap or after 16 bytes. Twenty defined
// bytes from 0x0010 become one record of 16 at 0x0010 and one of 4 at 0x0020. Both inputs must
// hold kMem entries. Any nonzero mark means defined, so the counts from MakeMap() can be passed as
// they are.
KxErrorT IntelHexMemoryImageC::Set(const unsigned char* memory, const unsigned char* defined) {
    std::vector<RecordT> records;
    try {
        unsigned a = 0;
        while (a < kMem) {
            if (!defined[a]) {
                ++a;
                continue;
            }
            RecordT r{};
            r.Address = static_cast<unsigned short>(a);
            r.Type = IntelDataRecord;
            while (a < kMem && defined[a] && r.Length < 16)
                r.Data[r.Length++] = memory[a++];
            r.CheckSum = CheckSum(r);
            records.push_back(r);
        }
        records.push_back(kEndRecord);
    } catch (const std::bad_alloc&) {
        return KxErrors::e_MemoryAllocationFailed;
    }
    RecordT* array = nullptr;
    unsigned count = 0;
    if (!MakeRecords(records, array, count)) return KxErrors::e_MemoryAllocationFailed;
    // The old array goes only now, when nothing further can fail.
    Delete();
    m_pRecords = array;
    m_Count = count;
    return KxErrors::e_NoError;
}

// Bytes defined by both images must agree, otherwise the duplicate error is returned. All
// addresses are compared before anything is combined, so a conflict leaves this image unchanged.
KxErrorT IntelHexMemoryImageC::Merge(const IntelHexMemoryImageC& other) {
    MapsT mine, theirs;
    if (!mine.Make() || !theirs.Make()) return KxErrors::e_MemoryAllocationFailed;
    MakeMap(mine.memory.data(), mine.defined.data());
    other.MakeMap(theirs.memory.data(), theirs.defined.data());
    for (unsigned a = 0; a < kMem; ++a)
        if (mine.defined[a] && theirs.defined[a] && mine.memory[a] != theirs.memory[a])
            return KxErrors::e_MemoryImage_DuplicateDefinition;
    for (unsigned a = 0; a < kMem; ++a)
        if (!mine.defined[a] && theirs.defined[a]) {
            mine.defined[a] = 1;
            mine.memory[a] = theirs.memory[a];
        }
    return Set(mine.memory.data(), mine.defined.data());
}

// The table needs an end record within the constructor's default limit; without one, that
// constructor's error is returned and this image stays as it was.
KxErrorT IntelHexMemoryImageC::Merge(const IntelHexRecordS* table) {
    IntelHexMemoryImageC other(table);
    if (other.LastError()) return other.LastError();
    return Merge(other);
}

// Writes one record in file form without a line break, for example ":08000000c0b4048100000000ff".
// The width is set again for every field because a stream drops it after each output, whereas hex
// and fill persist and are put back at the end.
std::ostream& operator<<(std::ostream& os, const RecordT& r) {
    const std::ios::fmtflags flags = os.flags();
    const char fill = os.fill();
    os << ':' << std::hex << std::nouppercase << std::setfill('0') << std::setw(2)
       << unsigned(r.Length) << std::setw(4) << unsigned(r.Address) << std::setw(2)
       << unsigned(r.Type);
    for (unsigned i = 0; i < r.Length && i < 16; ++i)
        os << std::setw(2) << unsigned(r.Data[i]);
    os << std::setw(2) << unsigned(r.CheckSum);
    os.flags(flags);
    os.fill(fill);
    return os;
}

void IntelHexMemoryImageC::HexFile(std::ostream& os) const {
    for (const RecordT* r = First(); r; r = Next(r))
        os << *r << std::endl;
    // The image's own end record, as read or given (its address may carry a start address).
    for (unsigned i = 0; i < m_Count; ++i)
        if (m_pRecords[i].Type == IntelEndRecord) {
            // No line break follows the end record. An image that has no records prints nothing at
            // all.
            os << m_pRecords[i];
            break;
        }
}

// Writes C source declaring the record type and a table initialised with this image's records. A
// null name is replaced by a default one. The closing entry is fixed text, so an address in the
// image's own end record does not appear in it.
void IntelHexMemoryImageC::Structure(std::ostream& os, const char* name) const {
    if (!name) name = "IntelHexMemoryImage";
    const std::ios::fmtflags flags = os.flags();
    os << "typedef "
          "enum\n\t{\n\tIntelDataRecord=0,\n\tIntelEndRecord=1,\n\tIntelExtendedAddressRecord "
          "= 2\n\t} IntelRecordTypeT;\nstruct IntelHexRecordS\n\t{\n\tunsigned char   "
          "Length;\n\tunsigned short  Address;\n\tunsigned char   Type; // see "
          "IntelRecordTypeT\n\tunsigned char   Data[16];\n\tunsigned char   CheckSum;\n\t} "
       << name << "[]={\n";
    // Every number carries the "0x" prefix, 0 included (showbase would print a bare 0).
    os << std::hex << std::noshowbase;
    for (const RecordT* r = First(); r; r = Next(r)) {
        os << "\t{0x" << unsigned(r->Length) << ", 0x" << unsigned(r->Address) << ", 0x"
           << unsigned(r->Type) << ", {";
        for (unsigned i = 0; i < r->Length && i < 16; ++i) {
            if (i) os << ", ";
            os << "0x" << unsigned(r->Data[i]);
        }
        os << "}, 0x" << unsigned(r->CheckSum) << "},\n";
    }
    os.flags(flags);
    os << "\t{0x0, 0x0, 0x1, {0}, 0xff}\n}; // " << name;
}

void IntelHexMemoryImageC::MemoryMap(std::ostream& os) const {
    unsigned short low = 0, high = 0;
    // A count of zero covers both an image without records and one whose records are all empty, so
    // the range is used only when some byte exists.
    if (Limits(low, high) == 0) {
        os << "WARNING: There are no byte definitions\n";
        return;
    }
    MapsT maps;
    if (!maps.Make()) return;
    if (MakeMap(maps.memory.data(), maps.defined.data()) ==
        KxErrors::e_MemoryImage_DuplicateDefinition)
        os << "WARNING: There are duplicated byte definitions\n";
    // Mend: a range that ends before it starts would wrap the byte count
    // and dump far past the map.
    if (high < low) return;
    // Both ends are inclusive, hence the added one: low 0x0000 and high 0x0007 dump eight bytes.
    // Addresses inside the range that no record defines hold zero in the map.
    DumpMemory(os, low, maps.memory.data() + low, high - low + 1u, true);
}

namespace {
// The table constructor does not verify checksums, so after editing these bytes the last number
// must be worked out again. Here 8 + 0xC0 + 0xB4 + 0x04 + 0x81 = 0x201, giving 0xFF; in the table
// below the sum is 0x16C, giving 0x94. Each table must finish with a type 1 record, which ends the
// constructor's search.
const RecordT kFx2C0Table[] = {
    {8, 0x0000, 0, {0xC0, 0xB4, 0x04, 0x81, 0x00, 0x00, 0x00, 0x00}, 0xFF},
    {0, 0x0000, 1, {0}, 0xFF},
};
// The engine maker's own identity: vendor 0x4B58, product 0x0001.
const RecordT kFx2DevBdC0Table[] = {
    {8, 0x0000, 0, {0xC0, 0x58, 0x4B, 0x01, 0x00, 0x00, 0x00, 0x00}, 0x94},
    {0, 0x0000, 1, {0}, 0xFF},
};
} // namespace

// These images are built at program start and own heap copies of the tables. C++ leaves the order
// of such construction across source files open, so constructors of globals elsewhere must not
// depend on them.
const IntelHexMemoryImageC Fx2_C0(kFx2C0Table);
const IntelHexMemoryImageC FX2DevBd_C0(kFx2DevBdC0Table);
