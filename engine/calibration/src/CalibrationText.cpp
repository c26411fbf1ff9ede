// Text forms of the calibration records: the time stamp, the header dumps
// and the record type.
#include <cctype>
#include <iomanip>

#include "Calibration.h"

std::ostream& WriteTimeStamp(std::ostream& os, const SYSTEMTIME& time) {
    const std::ios::fmtflags flags = os.flags();
    os.fill('0');
    os << std::dec << std::setw(2) << time.wDay << "/" << std::setw(2) << time.wMonth << "/"
       << std::setw(4) << time.wYear << " " << std::setw(2) << time.wHour << ":" << std::setw(2)
       << time.wMinute << ":" << std::setw(2) << time.wSecond << "." << time.wMilliseconds;

    os.flags(flags);
    return os;
}

namespace {
// Reads up to a digit, a NUL or the end and puts the stopping character back,
// together with a sign just before it.
void SkipToDigit(std::istream& is) {
    int previous = -1;
    for (;;) {
        const int c = is.get();
        if (c == std::char_traits<char>::eof()) {
            is.clear(is.rdstate() & ~std::ios::failbit & ~std::ios::eofbit);
            return;
        }
        if (std::isdigit(c) || c == 0) {
            is.unget();
            if (previous == '+' || previous == '-') is.unget();
            return;
        }
        previous = c;
    }
}

// Leading zeros are consumed; a number made of zeros alone reads as one 0.
void SkipLeadingZeros(std::istream& is) {
    int c = is.get();
    if (c != '0') {
        if (c != std::char_traits<char>::eof())
            is.unget();
        else
            is.clear(is.rdstate() & ~std::ios::failbit & ~std::ios::eofbit);
        return;
    }
    while ((c = is.peek()) == '0')
        is.get();
    if (c == std::char_traits<char>::eof()) is.clear(is.rdstate() & ~std::ios::eofbit);
    // Let the number reader find a single 0.
    if (!std::isdigit(c)) is.unget();
}

// A sign before a number separates it from the one before ("1-2-2003" is
// day 1, month 2) and is not part of it.
bool ReadNumber(std::istream& is, uint16_t& out) {
    SkipToDigit(is);
    const int sign = is.peek();
    if (sign == '+' || sign == '-') is.get();
    SkipLeadingZeros(is);
    unsigned long value = 0;
    if (!(is >> std::dec >> value)) return false;
    out = static_cast<uint16_t>(value);
    return true;
}
} // namespace

std::istream& ReadTimeStamp(std::istream& is, SYSTEMTIME& time) {
    uint16_t* const fields[] = {&time.wDay,    &time.wMonth,  &time.wYear,        &time.wHour,
                                &time.wMinute, &time.wSecond, &time.wMilliseconds};
    for (uint16_t* field : fields)
        if (!ReadNumber(is, *field)) break;
    return is;
}

bool IsConvertibleTime(const SYSTEMTIME& t) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.wYear < 1601 || t.wYear > 30827) return false;
    if (t.wMonth < 1 || t.wMonth > 12) return false;
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    const unsigned days = kDays[t.wMonth - 1] + (t.wMonth == 2 && leap ? 1 : 0);
    if (t.wDay < 1 || t.wDay > days) return false;
    return t.wHour <= 23 && t.wMinute <= 59 && t.wSecond <= 59 && t.wMilliseconds <= 999;
}

std::ostream& operator<<(std::ostream& os, const CalibrationC::CalTypeT& type) {
    if (type == CalibrationC::ENGINE)
        os << "ENGINE";
    else if (type == CalibrationC::PLATE)
        os << "PLATE";
    return os;
}

namespace {
// The header fields in dump order, each written by `field` (name, value).
template <typename FieldT>
void EachHeaderField(std::ostream& os, const CalibrationC& cal, const char* name, FieldT&& field) {
    field("m_Name", [&] { os << name; });
    field("m_ClassVersion", [&] { os << std::dec << cal.GetClassVersion(); });
    field("m_Type", [&] { os << std::dec << static_cast<uint32_t>(cal.GetType()); });
    field("m_SubClassVersion", [&] { os << std::dec << cal.GetSubClassVersion(); });
    field("m_GUID", [&] { os << const_cast<CalibrationC&>(cal).GetGUID(); });
    field("m_LastModified", [&] { WriteTimeStamp(os, cal.GetLastModified()); });
    field("m_nEEpromWrites", [&] { os << std::dec << cal.GetnEEpromWrites(); });
}

// Reaches the protected name for the dumps.
class NameOfC : public CalibrationC {
public:
    static const char* Of(const CalibrationC& cal) { return cal.*(&NameOfC::m_Name); }
};
} // namespace

std::ostream& operator<<(std::ostream& os, const CalibrationC& cal) {
    os << "\tCalibrationC {" << std::endl;
    EachHeaderField(os, cal, NameOfC::Of(cal), [&](const char* field, auto&& value) {
        os << "\t\t" << field << " = ";
        value();
        os << std::endl;
    });
    os << "}" << std::endl;
    return os;
}

std::ostream& CalibrationC::FormatToBuffer(std::ostream& out) const {
    out << "Calibration {";
    EachHeaderField(out, *this, m_Name, [&](const char* field, auto&& value) {
        out << field << " = ";
        value();
        out << ", ";
    });
    out << "}";
    return out;
}
