// The parameter family of the calibration records: the binary encodings of
// the EEPROM image and the text forms of the XML and registry stores.
//
// Image room: a value of reserved size `size` is written or read only while
// at least that many bytes (and at least the bytes its encoding takes) are
// left between the cursor and the end of the image; a cursor beyond the end
// leaves no room.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Calibration.h"
#include "CalibrationLog.h"
#include "KxXml.h"

using namespace KxErrors;

namespace {
// Returned both when the image is full and when no image is attached, on saving as well as on
// loading.
constexpr KxErrorT kNoRoom = KxErrorT(9410);

// Writes the low `bytes` bytes of value, least significant first, whatever the byte order of the
// host: 0x1234 in 2 bytes becomes 34 12. Higher bits are dropped.
void PutLE(unsigned char* out, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint64_t GetLE(const unsigned char* in, unsigned bytes) {
    uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift. Left as an int it could not be shifted by
    // the 32 to 56 bits that bytes 4 to 7 of a double need.
    for (unsigned i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// Bytes each encoding takes in the image.
constexpr unsigned Encoded(const uint8_t&, unsigned) {
    return 1;
}
constexpr unsigned Encoded(const uint16_t&, unsigned) {
    return 2;
}
constexpr unsigned Encoded(const uint32_t&, unsigned) {
    return 4;
}
constexpr unsigned Encoded(const double&, unsigned) {
    return 8;
}
// A string takes its reserved size, capped at the array length. With size 100, SaveMem asks for
// 100 bytes of room, but 64 are moved and the cursor advances by 64.
constexpr unsigned Encoded(const char (&)[64], unsigned size) {
    return std::min(size, 64u);
}
// Day, month, hour, minute and second take one byte each, year and milliseconds two each: 5 + 4 =
// 9. The day of the week has no place in the image.
constexpr unsigned Encoded(const SYSTEMTIME&, unsigned) {
    return 9;
}
constexpr unsigned Encoded(const GuidC&, unsigned) {
    return 16;
}
// The three time fields are stored as one double holding the total in seconds, hence 8 bytes.
constexpr unsigned Encoded(const CalibrationC::StatsTimeT&, unsigned) {
    return 8;
}

// The string encoders never go beyond the 64-byte array.
unsigned Encode(unsigned char* out, const char (&value)[64], unsigned size) {
    return ToBytes(out, value, std::min(size, 64u));
}
unsigned Decode(const unsigned char* in, char (&value)[64], unsigned size) {
    return FromBytes(in, value, std::min(size, 64u));
}
// Serves every type but char[64], for which the non-template overload above wins overload
// resolution and applies the 64-byte cap.
template <typename T> unsigned Encode(unsigned char* out, const T& value, unsigned size) {
    return ToBytes(out, value, size);
}
template <typename T> unsigned Decode(const unsigned char* in, T& value, unsigned size) {
    return FromBytes(in, value, size);
}

// Text writers.
void WriteText(std::ostream& os, const uint32_t& value) {
    os << value;
}
void WriteText(std::ostream& os, const uint16_t& value) {
    os << value;
}
// Widened, since a stream prints a uint8_t as a character: 65 would come out as the letter A.
void WriteText(std::ostream& os, const uint8_t& value) {
    os << static_cast<unsigned>(value);
}
// The digits kept are those SaveAny sets as the stream precision, so a value may come back rounded
// from the text stores, while the image keeps every bit.
void WriteText(std::ostream& os, const double& value) {
    os << value;
}
// The length is bounded by the array, so a value that fills all 64 bytes without a NUL is written
// whole and nothing behind it is read.
void WriteText(std::ostream& os, const char (&value)[64]) {
    os.write(value, static_cast<std::streamsize>(strnlen(value, sizeof(value))));
}
void WriteText(std::ostream& os, const SYSTEMTIME& value) {
    WriteTimeStamp(os, value);
}
void WriteText(std::ostream& os, const GuidC& value) {
    os << value;
}

// Text readers: a text that does not parse leaves the value as it was.
bool ReadUnsigned(const std::string& text, unsigned long long& out) {
    Kxistrstream is(text);
    // Read into a local first, because a failed extraction may still store zero or the largest
    // value in its target, and `out` must keep its old value then.
    unsigned long long value = 0;
    if (!(is >> value)) return false;
    out = value;
    return true;
}
void ReadText(const std::string& text, uint32_t& value) {
    unsigned long long read = 0;
    if (ReadUnsigned(text, read)) value = static_cast<uint32_t>(read);
}
void ReadText(const std::string& text, uint16_t& value) {
    unsigned long long read = 0;
    // Only the low 16 bits are kept and no error is raised: 65537 reads as 1.
    if (ReadUnsigned(text, read)) value = static_cast<uint16_t>(static_cast<uint32_t>(read));
}
// Read as a number and then narrowed. Extracting straight into a uint8_t would take one character,
// so the text 7 would give 55.
void ReadText(const std::string& text, uint8_t& value) {
    unsigned long long read = 0;
    if (ReadUnsigned(text, read)) value = static_cast<uint8_t>(read);
}
void ReadText(const std::string& text, double& value) {
    Kxistrstream is(text);
    double read = 0.0;
    if (is >> read) value = read;
}
// Keeps at most 63 characters, so that the terminating NUL always fits. Unlike the numeric
// readers, this one replaces the value on an empty text too, with an empty string.
void ReadText(const std::string& text, char (&value)[64]) {
    const std::size_t n = std::min<std::size_t>(text.size(), sizeof(value) - 1);
    std::memcpy(value, text.data(), n);
    value[n] = 0;
}
void ReadText(const std::string& text, SYSTEMTIME& value) {
    Kxistrstream is(text);
    // Parsed into a copy, so that a reader failing halfway leaves no mix of old and new fields in
    // value.
    SYSTEMTIME read = value;
    if (ReadTimeStamp(is, read)) value = read;
}
// Whether the text the GUID reader took names the all-zero GUID.
bool NamesNilGuid(const std::string& taken) {
    // Braces are dropped so that the braced and the bare spelling both match; apart from them the
    // text must match exactly, so a blank before or after the zeros makes it fail.
    std::string bare;
    for (const char c : taken)
        if (c != '{' && c != '}') bare += c;
    return bare == "00000000-0000-0000-0000-000000000000";
}
// The foundation's GUID reader takes the text up to the closing brace. It
// leaves the all-zero value, set, when that text does not convert; such a
// GUID is left unset here instead, so that the record is not taken for one
// of a machine it names nowhere (its load then fails as an invalid GUID).
void ReadText(const std::string& text, GuidC& value) {
    Kxistrstream is(text);
    GuidC read;
    is >> read;
    // tellg() gives -1 once the stream has failed or run into its end while reading; the whole
    // text then counts as taken. Otherwise only the part the reader consumed is compared, so text
    // behind the closing brace does not matter.
    const std::streampos end = is.tellg();
    const std::string taken = end < 0 ? text : text.substr(0, static_cast<std::size_t>(end));
    const GUID got = read;
    const GUID nil{};
    // A value with any bit set is taken as read, and an all-zero one only when the text spells it
    // out. In the remaining case the old value is not kept, unlike with the other readers.
    if (std::memcmp(&got, &nil, sizeof(GUID)) != 0 || NamesNilGuid(taken))
        value = read;
    else
        value = GuidC();
}

// The stored text up to its terminating NUL.
std::string TextOf(Kxstrstream& stream) {
    // Without a NUL find() gives npos, and substr() then returns the whole text.
    const std::string all = stream.str();
    return all.substr(0, all.find('\0'));
}
} // namespace

// --- encodings ---------------------------------------------------------------

unsigned ToBytes(unsigned char* out, const uint8_t& value, unsigned) {
    out[0] = value;
    return 1;
}
unsigned ToBytes(unsigned char* out, const uint16_t& value, unsigned) {
    PutLE(out, value, 2);
    return 2;
}
unsigned ToBytes(unsigned char* out, const uint32_t& value, unsigned) {
    PutLE(out, value, 4);
    return 4;
}
// The bit pattern is copied rather than converted, so a double comes back from the image exactly
// as it was stored.
unsigned ToBytes(unsigned char* out, const double& value, unsigned) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    PutLE(out, bits, 8);
    return 8;
}
// Copies the full size without stopping at a NUL, so value must have that many readable bytes;
// whatever follows the terminator goes into the image as well.
unsigned ToBytes(unsigned char* out, const char* value, unsigned size) {
    if (size) std::memcpy(out, value, size);
    return size;
}
// The first three fields are numbers and are stored low byte first; Data4 is a byte array already
// and keeps its order.
unsigned ToBytes(unsigned char* out, const GUID& value, unsigned) {
    PutLE(out, value.Data1, 4);
    PutLE(out + 4, value.Data2, 2);
    PutLE(out + 6, value.Data3, 2);
    std::memcpy(out + 8, value.Data4, 8);
    return 16;
}
unsigned ToBytes(unsigned char* out, const GuidC& value, unsigned size) {
    const GUID guid = value;
    return ToBytes(out, guid, size);
}
// The order is day, month, year, hour, minute, second, milliseconds, and FromBytes relies on the
// same offsets. Fields that stay below 256 are cut to one byte.
unsigned ToBytes(unsigned char* out, const SYSTEMTIME& value, unsigned) {
    out[0] = static_cast<unsigned char>(value.wDay);
    out[1] = static_cast<unsigned char>(value.wMonth);
    PutLE(out + 2, value.wYear, 2);
    out[4] = static_cast<unsigned char>(value.wHour);
    out[5] = static_cast<unsigned char>(value.wMinute);
    out[6] = static_cast<unsigned char>(value.wSecond);
    PutLE(out + 7, value.wMilliseconds, 2);
    return 9;
}
unsigned ToBytes(unsigned char* out, const CalibrationC::StatsTimeT& value, unsigned size) {
    // The sum is made in double, so a large hour count cannot overflow 32 bits: 1 h 2 min 3 s is
    // stored as 3723.0.
    const double seconds = static_cast<double>(value.hours) * 3600.0 + value.minutes * 60.0 +
                           static_cast<double>(value.seconds);
    return ToBytes(out, seconds, size);
}

unsigned FromBytes(const unsigned char* in, uint8_t& value, unsigned) {
    value = in[0];
    return 1;
}
unsigned FromBytes(const unsigned char* in, uint16_t& value, unsigned) {
    value = static_cast<uint16_t>(GetLE(in, 2));
    return 2;
}
unsigned FromBytes(const unsigned char* in, uint32_t& value, unsigned) {
    value = static_cast<uint32_t>(GetLE(in, 4));
    return 4;
}
unsigned FromBytes(const unsigned char* in, double& value, unsigned) {
    const uint64_t bits = GetLE(in, 8);
    std::memcpy(&value, &bits, sizeof(value));
    return 8;
}
// The last reserved byte is forced to NUL so that the result is always terminated: 4 bytes holding
// ABCD read as ABC. Size 0 leaves value untouched and must return early, as size - 1 would wrap to
// a huge index.
unsigned FromBytes(const unsigned char* in, char* value, unsigned size) {
    if (!size) return 0;
    std::memcpy(value, in, size);
    value[size - 1] = 0;
    return size;
}
unsigned FromBytes(const unsigned char* in, GUID& value, unsigned) {
    value.Data1 = static_cast<uint32_t>(GetLE(in, 4));
    value.Data2 = static_cast<uint16_t>(GetLE(in + 4, 2));
    value.Data3 = static_cast<uint16_t>(GetLE(in + 6, 2));
    std::memcpy(value.Data4, in + 8, 8);
    return 16;
}
unsigned FromBytes(const unsigned char* in, GuidC& value, unsigned size) {
    GUID guid{};
    const unsigned used = FromBytes(in, guid, size);
    value.SetGUID(guid);
    return used;
}
unsigned FromBytes(const unsigned char* in, SYSTEMTIME& value, unsigned) {
    // Cleared first, because the image holds no day of the week; that field reads as 0.
    value = SYSTEMTIME{};
    value.wDay = in[0];
    value.wMonth = in[1];
    value.wYear = static_cast<uint16_t>(GetLE(in + 2, 2));
    value.wHour = in[4];
    value.wMinute = in[5];
    value.wSecond = in[6];
    value.wMilliseconds = static_cast<uint16_t>(GetLE(in + 7, 2));
    return 9;
}
unsigned FromBytes(const unsigned char* in, CalibrationC::StatsTimeT& value, unsigned size) {
    double seconds = 0.0;
    const unsigned used = FromBytes(in, seconds, size);
    // Truncated to whole seconds; what no unsigned number holds reads as 0.
    uint64_t s = 0;
    // A NaN fails both comparisons, and negative or infinite values fail one of them; converting
    // such a double to an integer would be undefined. The upper bound is 2 to the power 64, the
    // first value that no longer fits.
    if (seconds >= 1.0 && seconds < 18446744073709551616.0) s = static_cast<uint64_t>(seconds);
    value.hours = static_cast<uint32_t>(s / 3600);
    // With 3723.9 stored, s is 3723: 3723 / 3600 gives 1 hour, 62 % 60 gives 2 minutes and 3723 %
    // 60 gives 3 seconds.
    value.minutes = static_cast<uint16_t>((s / 60) % 60);
    value.seconds = static_cast<uint16_t>(s % 60);
    return used;
}

// --- the family ----------------------------------------------------------------

// A cursor past the end of the image is refused rather than let the unsigned
// difference wrap to a large room: the wrap would let a value be written or
// read beyond the buffer. Likewise the room asked is never less than the
// bytes the encoding moves.
bool CalibrationC::HasRoom(unsigned size) const {
    // The first test must stay in front, as it keeps the subtraction from wrapping. With an image
    // of 100 bytes and the cursor at 90, a size of 10 fits and 11 does not; a cursor at 101 is
    // refused even for size 0.
    return m_nMemOffset <= m_nMemSize && m_nMemSize - m_nMemOffset >= size;
}

// Encodes value at the cursor and moves the cursor by the bytes written, not by the size reserved:
// a double with size 16 needs 16 bytes of room but advances by 8. The image carries no names, so
// loads must follow the order and sizes of the saves. On refusal neither the image nor the cursor
// changes.
template <typename T>
KxErrorT CalibrationC::SaveMem(const char* name, const T& value, unsigned size) {
    if (!m_pMem || !HasRoom(std::max(size, Encoded(value, size)))) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::SaveMemParam(): No space left to store: " << name;
        });
        return kNoRoom;
    }
    m_nMemOffset += Encode(m_pMem + m_nMemOffset, value, size);
    return e_NoError;
}

// Mirror of SaveMem: the same room rule and the same advance, so that each value is found where it
// was written. Without room, value keeps what it held.
template <typename T> KxErrorT CalibrationC::LoadMem(const char* name, T& value, unsigned size) {
    if (!m_pMem || !HasRoom(std::max(size, Encoded(value, size)))) {
        callog::Error([&](std::ostream& os) {
            os << "CalibrationC::LoadMemParam(): No space left to store: " << name;
        });
        return kNoRoom;
    }
    m_nMemOffset += Decode(m_pMem + m_nMemOffset, value, size);
    return e_NoError;
}

// An attached image comes before the text stores. The precision matters only to the text form and
// the size only to the image.
template <typename T>
KxErrorT CalibrationC::SaveAny(const char* name, const T& value, unsigned size,
                               unsigned precision) {
    if (m_pMem) return SaveMem(name, value, size);
    Kxstrstream text;
    text.precision(precision);
    WriteText(text, value);
    return _SaveParameter(name, text.str().c_str());
}

// A failed lookup returns its code and leaves value alone. A text that is found but does not parse
// still returns e_NoError, so the caller cannot tell it from a good load by the result.
template <typename T> KxErrorT CalibrationC::LoadAny(const char* name, T& value, unsigned size) {
    if (m_pMem) return LoadMem(name, value, size);
    Kxstrstream text;
    const KxErrorT result = _LoadParameter(name, text);
    if (result) return result;
    ReadText(TextOf(text), value);
    return e_NoError;
}

KxErrorT CalibrationC::_SaveParameter(const char* name, const char* text) {
    if (m_pXMLObj) return m_pXMLObj->AddProperty(name, text);
    // The length leaves out the terminating NUL, which is why _LoadParameter appends one when it
    // reads the value back.
    return KxRegistryC::SaveKeyData(m_hKey, name, REG_SZ,
                                    reinterpret_cast<const unsigned char*>(text),
                                    static_cast<unsigned long>(std::strlen(text)));
}

KxErrorT CalibrationC::_LoadParameter(const char* name, Kxstrstream& out) {
    if (m_pXMLObj) return m_pXMLObj->GetProperty(name, out);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    unsigned long type = 0;
    const KxErrorT result = KxRegistryC::GetKeyData(m_hKey, name, &data, &size, &type);
    if (result) return result;
    if (data) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Ends the text whether or not the stored value carries its own NUL; TextOf cuts at the first
    // one. A value without data thus reads as an empty text.
    out.put('\0');
    // The buffer handed out by GetKeyData belongs to this method, which has copied it into the
    // stream by now.
    delete[] data;
    return e_NoError;
}

// Hands out the raw text without converting it. m_pMem is not looked at, so this goes to the XML
// object or the registry key even while an image is attached.
KxErrorT CalibrationC::LoadParameter(const char* name, Kxstrstream& text) {
    return _LoadParameter(name, text);
}

// Generates the four members that differ only in the type. char[64] is written out below, since an
// array type cannot be put in front of the reference declarator, and uint8_t because its text
// forms have names of their own.
#define CAL_SAVE(T)                                                                                \
    KxErrorT CalibrationC::SaveParameter(const char* name, const T& value, unsigned size,          \
                                         unsigned precision, long) {                               \
        return SaveAny(name, value, size, precision);                                              \
    }                                                                                              \
    KxErrorT CalibrationC::LoadParameter(const char* name, T& value, unsigned size, long) {        \
        return LoadAny(name, value, size);                                                         \
    }                                                                                              \
    KxErrorT CalibrationC::SaveMemParam(const char* name, const T& value, unsigned size) {         \
        return SaveMem(name, value, size);                                                         \
    }                                                                                              \
    KxErrorT CalibrationC::LoadMemParam(const char* name, T& value, unsigned size) {               \
        return LoadMem(name, value, size);                                                         \
    }
CAL_SAVE(uint32_t)
CAL_SAVE(uint16_t)
CAL_SAVE(double)
CAL_SAVE(SYSTEMTIME)
CAL_SAVE(GuidC)
#undef CAL_SAVE

KxErrorT CalibrationC::SaveParameter(const char* name, const char (&value)[64], unsigned size,
                                     unsigned precision, long) {
    return SaveAny(name, value, size, precision);
}
KxErrorT CalibrationC::LoadParameter(const char* name, char (&value)[64], unsigned size, long) {
    return LoadAny(name, value, size);
}
KxErrorT CalibrationC::SaveMemParam(const char* name, const char (&value)[64], unsigned size) {
    return SaveMem(name, value, size);
}
KxErrorT CalibrationC::LoadMemParam(const char* name, char (&value)[64], unsigned size) {
    return LoadMem(name, value, size);
}

// The text-capable pair for bytes carries the U8 suffix; the image-only pair below shares the
// overloaded names of the other types.
KxErrorT CalibrationC::SaveParameterU8(const char* name, const uint8_t& value, unsigned size,
                                       unsigned precision, long) {
    return SaveAny(name, value, size, precision);
}
KxErrorT CalibrationC::LoadParameterU8(const char* name, uint8_t& value, unsigned size, long) {
    return LoadAny(name, value, size);
}
KxErrorT CalibrationC::SaveMemParam(const char* name, const uint8_t& value, unsigned size) {
    return SaveMem(name, value, size);
}
KxErrorT CalibrationC::LoadMemParam(const char* name, uint8_t& value, unsigned size) {
    return LoadMem(name, value, size);
}

// Goes to the image only: neither WriteText nor ReadText takes this type, so it cannot pass
// through SaveAny or LoadAny.
KxErrorT CalibrationC::SaveMemParam(const char* name, const StatsTimeT& value, unsigned size) {
    return SaveMem(name, value, size);
}
KxErrorT CalibrationC::LoadMemParam(const char* name, StatsTimeT& value, unsigned size) {
    return LoadMem(name, value, size);
}
