// The small value types and their printers.
#include "ValueTypes.h"

#include <cctype>
#include <cstring>
#include <iomanip>
#include <string>

#include "platform/error.h"
#include "platform/thread.h"

using namespace KxErrors;

// Holds small values, such as error codes, thread ids, sizes and raw bytes, together with the
// stream operators that print them for log lines. Error codes come plain or marked with a high
// bit; the printers remove the mark and look up the platform's message. The printers that change a
// stream's base, fill or precision put it back before returning, and IoSaverC does the same for a
// whole scope. BinaryStringC refers to its caller's bytes without copying them.
LastErrorC::LastErrorC() : m_LastError(plat::last_error()) {}

// Zero maps to e_NoError and gets no mark; 5 becomes 0x20000005, and a code already marked is
// unchanged.
LastErrorC::operator KxErrorT() const {
    return m_LastError == 0 ? e_NoError : static_cast<KxErrorT>(m_LastError | 0x20000000u);
}

std::ostream& operator<<(std::ostream& os, const LastErrorC& error) {
    // A code already in the engine form is looked up without its mark.
    const uint32_t code = static_cast<uint32_t>(error.GetLastError()) & ~0x20000000u;
    std::string text;
    if (plat::error_message(code, text)) {
        std::string line;
        // Removes line breaks anywhere in the message, then the spaces left at its end, so "Access
        // is denied.\r\n" stays on the log line as "Access is denied."
        for (char c : text)
            if (c != '\r' && c != '\n') line += c;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return os << line;
    }
    const std::ios::fmtflags flags = os.flags();
    // Both numbers come out in hex, since the flags are restored only after the second.
    os << "FormatMessage(" << std::hex << code << ") -> " << plat::kErrMrMidNotFound;
    os.flags(flags);
    return os;
}

namespace KxErrors {
std::ostream& operator<<(std::ostream& os, const KxErrorT& code) {
    // A marked value is printed by its platform message: 0x20000005 and 0x40000005 both look up
    // code 5. Values with neither bit go to KxErrToStr.
    const uint32_t value = static_cast<uint32_t>(code);
    if (value & 0x20000000u) return os << LastErrorC(value & ~0x20000000u);
    if (value & 0x40000000u) return os << LastErrorC(value & ~0x60000000u);
    return os << KxErrToStr(code);
}
} // namespace KxErrors

std::ostream& operator<<(std::ostream& os, const WaitForObjectResultT& result) {
    const uint32_t value = static_cast<uint32_t>(result);
    if (value == 0xFFFFFFFFu) return os << "WAIT_FAILED";
    // Must come before the abandoned test, where 0x102 would print as index 130.
    if (value == 0x102) return os << "WAIT_TIMEOUT";
    if (value <= 0x7F) return os << "WAIT_OBJECT_" << value;
    // The signed comparison accepts values up to 0x7FFFFFFF; those with the top bit set fall
    // through to the "Bad" text.
    if (static_cast<int32_t>(value) > 0) return os << "WAIT_ABANDONED_" << (value - 0x80);
    return os << "Bad (WaitForObjectResultT): " << value;
}

// Records the thread that constructs the object, which need not be the one that prints it.
ThreadIdC::ThreadIdC() : m_Id(plat::current_thread_id()) {}

std::ostream& operator<<(std::ostream& os, const ThreadIdC& id) {
    const std::ios::fmtflags flags = os.flags();
    const char fill = os.fill();
    // Takes the pending width off the stream so that it does not pad the "0x". It is set again at
    // the end and applies to the caller's next output.
    const std::streamsize width = os.width(0);
    os << "0x" << std::hex << std::nouppercase << std::noshowbase << std::setfill('0')
       << std::setw(4) << id.m_Id;
    os.flags(flags);
    os.fill(fill);
    os.width(width);
    return os;
}

// Prints the exact byte count and, above 1024, a scaled figure with four significant digits: 1536
// gives "1536 (1.5K)", while 1024 stands alone.
std::ostream& operator<<(std::ostream& os, const MemorySizeC& size) {
    os << size.m_Bytes;
    if (size.m_Bytes <= 1024) return os;
    const double bytes = static_cast<double>(size.m_Bytes);
    const std::streamsize precision = os.precision(4);
    if (size.m_Bytes < 1048576ull)
        os << " (" << bytes / 1024.0 << "K)";
    else if (size.m_Bytes < 1073741824ull)
        os << " (" << bytes / 1048576.0 << "M)";
    else
        os << " (" << bytes / 1073741824.0 << "G)";
    os.precision(precision);
    return os;
}

// Keeps the pointer and not a copy, so the text must outlive this object. Null gives length zero.
BinaryStringC::BinaryStringC(const char* s)
    : m_pData(s), m_Length(s ? static_cast<unsigned>(std::strlen(s)) : 0) {}

// An object may point at its own m_Char. The copy must then point at its own member, or it would
// refer into the source and dangle once that is gone.
BinaryStringC::BinaryStringC(const BinaryStringC& other)
    : m_pData(other.m_pData == &other.m_Char ? &m_Char : other.m_pData), m_Length(other.m_Length),
      m_Char(other.m_Char) {}

// Repoints as the copy constructor does; assigning an object to itself leaves it unchanged.
BinaryStringC& BinaryStringC::operator=(const BinaryStringC& other) {
    m_Char = other.m_Char;
    m_Length = other.m_Length;
    m_pData = other.m_pData == &other.m_Char ? &m_Char : other.m_pData;
    return *this;
}

namespace {
// The ASCII abbreviations of the control characters 0x00 to 0x1F.
const char* const kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                       "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                       "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
// The line is broken after the item that reaches this column and items are not split, so a line
// can run a little longer: a five-character "<NUL>" begun at column 70 ends at 75.
constexpr unsigned kBinaryStringColumns = 71;
} // namespace

// Prints printable ASCII as it is, control characters by name, such as "<LF>", and bytes from 0x80
// up as two hex digits, so 0xA5 becomes "<a5>".
std::ostream& operator<<(std::ostream& os, const BinaryStringC& text) {
    static const char hex[] = "0123456789abcdef";
    unsigned column = 0;
    for (unsigned i = 0; i < text.Length(); ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up positive, which the comparisons and
        // the table index depend on.
        const unsigned char c = static_cast<unsigned char>(text.Data()[i]);
        if (c >= 0x20 && c <= 0x7E) {
            os.put(static_cast<char>(c));
            column += 1;
        } else if (c < 0x20 || c == 0x7F) {
            const char* name = c == 0x7F ? "DEL" : kControlNames[c];
            os << '<' << name << '>';
            column += static_cast<unsigned>(std::strlen(name)) + 2;
        } else {
            const char cell[4] = {'<', hex[c >> 4], hex[c & 0xF], '>'};
            os.write(cell, 4);
            column += 4;
        }
        if (column >= kBinaryStringColumns) {
            os << std::endl;
            column = 0;
        }
    }
    return os;
}

// The initialisers save the old state before the body changes it to zero-filled lower-case hex
// without a prefix. The stream is held by reference and must outlive this object.
IoSaverC::IoSaverC(std::ios& stream)
    : m_Stream(stream), m_Flags(stream.flags()), m_Fill(stream.fill()), m_Width(stream.width()) {
    stream.fill('0');
    stream.setf(std::ios::hex, std::ios::basefield);
    stream.unsetf(std::ios::showbase | std::ios::uppercase);
}

IoSaverC::~IoSaverC() {
    m_Stream.flags(m_Flags);
    m_Stream.fill(m_Fill);
    m_Stream.width(m_Width);
}

MakeFNC::MakeFNC(const char* className, const char* objectName) {
    // strncpy adds no terminator when the name fills the space, so the last byte is set by hand;
    // longer names are cut.
    std::strncpy(m_ClassName, className ? className : "", sizeof(m_ClassName) - 1);
    m_ClassName[sizeof(m_ClassName) - 1] = '\0';
    std::strncpy(m_ObjectName, objectName ? objectName : "", sizeof(m_ObjectName) - 1);
    m_ObjectName[sizeof(m_ObjectName) - 1] = '\0';
}

// Builds "Class::Function (Object)" and copies as much as fits, always terminated: "Pool::Get
// (main)" with size 8 gives "Pool::G". A null buffer or zero size writes nothing.
char* MakeFNC::MakeFN(const char* function, char* buffer, unsigned size) const {
    if (buffer == nullptr || size == 0) return buffer;
    std::string text = m_ClassName;
    text += "::";
    text += function ? function : "";
    text += " (";
    text += m_ObjectName;
    text += ")";
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}
