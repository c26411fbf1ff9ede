/*
 * Turns GUID text, bare or in braces, into a _GUID with a flag that tells whether it parsed,
 * formats it back, and uses the value to count and open USB device interfaces. Strings and streams
 * both go through Parse, which hands over a value on full success and otherwise sets the stream's
 * failbit. An object also carries a text buffer: the string constructor fills it with the caller's
 * text, and in the other cases it stays empty until a conversion builds the text from the value.
 */
#include "BrakkaGuid.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "KxGuid.h"
#include "LogMod.h"
#include "ValueTypes.h"
#include "platform/error.h"
#include "platform/usb.h"

using KxErrors::KxErrorT;

namespace {

// Also takes the end-of-file value that peek() can return: toupper passes it through and the
// result is -1, like any other character that is not a hex digit.
int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = std::toupper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bare form; false (and the stream's fail state) when it does not parse.
bool ParseBare(std::istream& is, _GUID& out) {
    // The stream belongs to the caller, so its flags and fill are put back below on success and
    // failure alike; the loop leaves by break, not return, for that reason.
    const std::ios::fmtflags flags = is.flags();
    const char fill = is.fill();
    is.setf(std::ios::hex, std::ios::basefield);
    is.fill('0');
    _GUID value{};
    uint32_t data1 = 0;
    unsigned short data2 = 0, data3 = 0;
    char c1 = 0, c2 = 0, c3 = 0;
    bool good = static_cast<bool>(is >> data1 >> c1 >> data2 >> c2 >> data3 >> c3);
    good = good && c1 == '-' && c2 == '-' && c3 == '-';
    value.Data1 = data1;
    value.Data2 = data2;
    value.Data3 = data3;
    for (unsigned i = 0; good && i < 8; ++i) {
        // The fourth dash comes after two bytes of Data4: in 12345678-9abc-def0-1234-56789abcdef0
        // the pairs 12 and 34 are read, then the dash, then the six pairs from 56 to f0.
        if (i == 2) {
            char dash = 0;
            good = static_cast<bool>(is >> dash) && dash == '-';
            if (!good) break;
        }
        char hi = 0, lo = 0;
        good = static_cast<bool>(is >> hi >> lo);
        const int h = HexValue(static_cast<unsigned char>(hi));
        const int l = HexValue(static_cast<unsigned char>(lo));
        good = good && h >= 0 && l >= 0;
        // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127. A bad digit ends the loop
        // through good, and the local value is then dropped, so out keeps its old contents.
        value.Data4[i] = static_cast<uint8_t>(h * 16 + l);
    }
    is.flags(flags);
    is.fill(fill);
    if (!good || is.fail() || is.bad()) {
        is.setstate(std::ios::failbit);
        return false;
    }
    out = value;
    return true;
}

bool Parse(std::istream& is, _GUID& out) {
    if (is.peek() == '{') {
        is.get();
        // The extraction in ParseBare would skip blanks and accept a sign, so a hex digit is
        // required directly after the brace.
        if (HexValue(is.peek()) < 0) {
            is.setstate(std::ios::failbit);
            return false;
        }
        if (!ParseBare(is, out)) return false;
        if (is.peek() != '}') {
            is.setstate(std::ios::failbit);
            return false;
        }
        is.get();
        return true;
    }
    return ParseBare(is, out);
}

} // namespace

BrakkaGuidC::BrakkaGuidC(const _GUID& value) : m_Value(value), m_Text{}, m_IsGood(true) {}

BrakkaGuidC::BrakkaGuidC(std::istream& stream) : m_Value{}, m_Text{}, m_IsGood(false) {
    _GUID value{};
    if (Parse(stream, value) && !stream.fail() && !stream.bad()) {
        m_Value = value;
        m_IsGood = true;
    }
}

// Keeps the text as given, cut to the buffer, even when it does not parse, so that log lines show
// what the caller passed. Null leaves a bad GUID with a zero value and no text.
BrakkaGuidC::BrakkaGuidC(const char* text) : m_Value{}, m_Text{}, m_IsGood(false) {
    if (!text) return;
    std::snprintf(m_Text, sizeof m_Text, "%s", text);
    std::istringstream is{std::string(text)};
    _GUID value{};
    if (Parse(is, value) && !is.fail() && !is.bad()) {
        m_Value = value;
        m_IsGood = true;
    }
}

BrakkaGuidC::BrakkaGuidC(const BrakkaGuidC& other)
    : m_Value(other.m_Value), m_Text{}, m_IsGood(other.m_IsGood) {
    std::memcpy(m_Text, other.m_Text, sizeof m_Text);
}

BrakkaGuidC& BrakkaGuidC::operator=(const BrakkaGuidC& other) {
    m_Value = other.m_Value;
    std::memcpy(m_Text, other.m_Text, sizeof m_Text);
    m_IsGood = other.m_IsGood;
    return *this;
}

void BrakkaGuidC::MakeText(char (&text)[64]) const {
    std::snprintf(text, sizeof text, "{%s}", plat::uuid_to_string(m_Value).c_str());
}

BrakkaGuidC::operator const char*() {
    if (!m_Text[0]) MakeText(m_Text);
    return m_Text;
}

// A const object cannot fill its cache, so the text goes into a buffer shared by the calls on this
// thread. The next such call overwrites it; copy the result if it must last.
const char* BrakkaGuidC::Text() const {
    if (m_Text[0]) return m_Text;
    thread_local char text[64];
    MakeText(text);
    return text;
}

// With a bad GUID on either side both this and operator!= return false, so one is not the negation
// of the other; check IsGood() first.
bool operator==(const BrakkaGuidC& a, const BrakkaGuidC& b) {
    if (!a.m_IsGood || !b.m_IsGood) return false;
    return std::memcmp(&a.m_Value, &b.m_Value, sizeof(_GUID)) == 0;
}

bool operator!=(const BrakkaGuidC& a, const BrakkaGuidC& b) {
    if (!a.m_IsGood || !b.m_IsGood) return false;
    return std::memcmp(&a.m_Value, &b.m_Value, sizeof(_GUID)) != 0;
}

std::istream& operator>>(std::istream& is, BrakkaGuidC& guid) {
    _GUID value{};
    if (Parse(is, value) && !is.fail() && !is.bad()) {
        guid.m_Value = value;
        // The old text belongs to the old value; emptying it makes the next conversion build it
        // afresh.
        guid.m_Text[0] = 0;
        guid.m_IsGood = true;
    }
    return is;
}

std::istream& operator>>(std::istream& is, _GUID& guid) {
    IoSaverC saver(is);
    const BrakkaGuidC read(is);
    if (read.IsGood()) guid = static_cast<_GUID>(read);
    return is;
}

std::ostream& operator<<(std::ostream& os, const BrakkaGuidC& guid) {
    return os << '{' << plat::uuid_to_string(static_cast<_GUID>(guid)) << '}';
}

std::ostream& BrakkaGuidC::PrintPlain(std::ostream& os, const _GUID& v) {
    IoSaverC saver(os);
    os << v.Data1 << "-" << v.Data2 << "-" << v.Data3 << "-";
    for (unsigned i = 0; i < 8; ++i) {
        if (i == 2) os << "-";
        // A width lasts for one insertion, so it is set again for each byte. Base and fill are not
        // set here.
        os.width(2);
        os << unsigned(v.Data4[i]);
    }
    return os;
}

KxErrorT BrakkaGuidC::NumberOfInterfaces(unsigned& count) const {
    const std::string where =
        std::string("BrakkaGuidC::NumberOfInterfaces() GUID={") + Text() + "}";
    uint32_t n = 0;
    if (!plat::usb_interface_count(m_Value, n)) {
        // Taken before logging, so that calls made while logging cannot replace the code of the
        // failure.
        const LastErrorC error;
        LogModNS::LogError(where.c_str(), "SetupDiGetClassDevs()", error);
        return static_cast<KxErrorT>(error);
    }
    count = n;
    return KxErrors::e_NoError;
}

// On success the caller receives the open handle and has to close it; on failure handle is null.
// The name buffer is optional and receives the device path.
KxErrorT BrakkaGuidC::OpenInterface(unsigned long index, void*& handle, char* name,
                                    unsigned nameSize) const {
    const std::string where =
        std::string("BrakkaGuidC::OpenInterface() GUID={") + Text() + "} " + std::to_string(index);
    LogModNS::LogInfo(where.c_str(), "Called");
    handle = nullptr;
    if (!m_IsGood) return KxErrors::e_Transport_BadGUID;
    std::string path;
    if (!plat::usb_interface_path(m_Value, static_cast<uint32_t>(index), path)) {
        const LastErrorC error;
        LogModNS::LogError(where.c_str(), "SetupDiEnumDeviceInterfaces()", error);
        return static_cast<KxErrorT>(error);
    }
    LogModNS::LogInfo(where.c_str(), "SetupDiEnumDeviceInterfaces() worked");
    plat::UsbHandle h = plat::usb_open(path);
    if (!h) {
        const LastErrorC error;
        LogModNS::LogError(where.c_str(), ("CreateFile(" + path + "): ").c_str(), error);
        return static_cast<KxErrorT>(error);
    }
    handle = h;
    LogModNS::LogInfo(where.c_str(), "DevicePath", path.c_str());
    // The test for a size above zero also keeps nameSize - 1u from wrapping around. A path that
    // does not fit is cut and logged, and the open still succeeds.
    if (name && nameSize > 0) {
        if (path.size() >= nameSize - 1u)
            LogModNS::LogWarning(where.c_str(), "DevicePath is too long", path.c_str());
        std::snprintf(name, nameSize, "%s", path.c_str());
    }
    return KxErrors::e_NoError;
}
