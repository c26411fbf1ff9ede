/*
 * Holds one value, a number or a text, with flags for its kind, unit and style, and turns it into
 * display text and back. AToString picks the stored member by kind; ToStringOf scales a number,
 * records the divisor and passes it to Format or a time-counter writer, and GetPostFix names the
 * unit from that divisor. FromString for a double and StripPostFix use the same divisor, so
 * writing a value changes how the next text is read. ValidateInput mends typed numbers by dropping
 * one character and formatting the rest again. Unit conversions leave a value unchanged when
 * nothing applies.
 */
#include "KxMixedData.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

namespace {

// The upper limit of a shown floating-point number, applied in ToStringOf after scaling; larger
// values show as this number. There is no matching lower limit, and time counters return before it
// is applied.
constexpr double kMaxShown = 1099511627776.0; // 2^40

// The locale object for a name: "C" and the empty name of "C" are the classic
// locale; an unknown name falls back to it.
std::locale make_locale(const char* name) {
    if (!name || std::strcmp(name, "C") == 0) return std::locale::classic();
    try {
        return std::locale(name);
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

// The thousands separator of a locale, or 0 when it does not group digits
// (the classic locale does not).
// Mend: the separator is taken from the locale object's numeric punctuation,
// not by switching the runtime library's locale with setlocale and reading
// localeconv: setlocale changes the locale of the whole process, under every
// other thread that formats or reads numbers at that moment.
char thousands_separator(const std::locale& loc) {
    const auto& punct = std::use_facet<std::numpunct<char>>(loc);
    // A locale may name a separator and still not group; the grouping decides, and 0 makes
    // without_separator copy the text whole.
    return punct.grouping().empty() ? '\0' : punct.thousands_sep();
}

// Copies the text without its separators, so "1,234" becomes "1234". The parsers need this because
// stream extraction checks the group sizes and fails on a misplaced separator. A null text gives
// an empty string.
std::string without_separator(const char* text, char separator) {
    std::string copy;
    for (const char* p = text ? text : ""; *p; ++p)
        if (!separator || *p != separator) copy += *p;
    return copy;
}

// Drops blanks and tabs at both ends. StripPostFix uses it to lose the leading space of a postfix,
// so that "5mm" and "5 mm" both match.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

// Splits a non-negative time in seconds into whole hours, minutes, seconds
// and milliseconds (by truncation; a value that is a whole number of
// milliseconds keeps it despite the binary fraction).
struct TimeParts {
    unsigned long long hours = 0;
    unsigned minutes = 0, seconds = 0, milliseconds = 0;
};
TimeParts split_time(double value) {
    TimeParts t;
    // A negative or NaN time converted to the unsigned fields is undefined and came out
    // as huge wrapped numbers, a plainly wrong text: such a time shows as 0.
    if (!(value > 0)) return t;
    // The small addend lifts a product that binary rounding left just under a whole millisecond
    // before floor cuts it. For example 3661.5 seconds give 3661500 ms, which split into 1 hour, 1
    // minute, 1 second and 500 ms.
    const double ms = std::floor(value * 1000.0 + 1e-6);
    // The limit lies below 2^64, so the cast that follows is defined. A larger or infinite time
    // leaves every field 0.
    if (!(ms < 1.8e19)) return t;
    const auto total = static_cast<unsigned long long>(ms);
    t.milliseconds = static_cast<unsigned>(total % 1000);
    const unsigned long long secs = total / 1000;
    t.seconds = static_cast<unsigned>(secs % 60);
    t.minutes = static_cast<unsigned>((secs / 60) % 60);
    t.hours = secs / 3600;
    return t;
}

} // namespace

// --- construction ------------------------------------------------------------

void KxMixedDataC::Initialise(FormatFlagsT flags, unsigned width, unsigned precision) {
    // Clears the whole value, so an object built from flags alone starts at 0, and a string one
    // has a null pointer until SetValue gives it a text. It must run before the value is stored,
    // or it would wipe it.
    std::memset(&m_Value, 0, sizeof m_Value);
    m_Flags = flags;
    m_nWidth = width;
    m_nPrecision = precision;
    // Divisors of 1 let GetPostFix and FromString work before the first number has been written.
    m_dDivisor = 1.0;
    m_dPostFixDivisor = 1.0;
}

KxMixedDataC::KxMixedDataC(int value, unsigned width, unsigned precision) {
    Initialise(MD_INTEGER, width, precision);
    m_Value.i = value;
}

KxMixedDataC::KxMixedDataC(unsigned value, unsigned width, unsigned precision) {
    Initialise(FormatFlagsT(MD_INTEGER | MD_UNSIGNED), width, precision);
    m_Value.u = value;
}

KxMixedDataC::KxMixedDataC(unsigned long value, unsigned width, unsigned precision) {
    Initialise(MD_ULONG, width, precision);
    // The stored value is 32 bits wide; where unsigned long is wider, the upper bits are dropped.
    m_Value.u = static_cast<uint32_t>(value);
}

KxMixedDataC::KxMixedDataC(double value, unsigned width, unsigned precision) {
    Initialise(MD_DOUBLE, width, precision);
    m_Value.d = value;
}

// The maximum length is kept as the width and does not cut the text here; ValidateInput is where
// it takes effect.
KxMixedDataC::KxMixedDataC(const char* text, unsigned maxLength) {
    Initialise(MD_STRING, maxLength, 0);
    SetValue(KxCString(text));
}

KxMixedDataC::KxMixedDataC(FormatFlagsT flags, unsigned width, unsigned precision) {
    Initialise(flags, width, precision);
}

KxMixedDataC::KxMixedDataC(const KxMixedDataC& other)
    : CMDFormat(other), m_Value(other.m_Value), m_Flags(other.m_Flags),
      m_nPrecision(other.m_nPrecision), m_nWidth(other.m_nWidth), m_String(other.m_String),
      m_Locale(other.m_Locale), m_dDivisor(other.m_dDivisor),
      m_dPostFixDivisor(other.m_dPostFixDivisor) {
    // A string value points at its own copy of the text.
    if (Kind() == MD_STRING) m_Value.s = m_String;
}

KxMixedDataC& KxMixedDataC::operator=(const KxMixedDataC& other) {
    if (this == &other) return *this;
    m_dDivisor = other.m_dDivisor;
    m_dPostFixDivisor = other.m_dPostFixDivisor;
    m_Flags = other.m_Flags;
    m_Locale = other.m_Locale;
    m_nPrecision = other.m_nPrecision;
    m_nWidth = other.m_nWidth;
    // The flags are already the other object's, so the branch follows its kind. A text goes
    // through SetValue, which makes the pointer refer to this object's own copy rather than to the
    // other object's buffer.
    switch (other.Kind()) {
    case MD_DOUBLE:
        m_Value.d = other.m_Value.d;
        break;
    case MD_STRING:
        SetValue(KxCString(other.m_String));
        break;
    default:
        // Both integer kinds share the same 32 bits, so copying them unsigned keeps a signed value
        // intact as well.
        m_Value.u = other.m_Value.u;
        break;
    }
    return *this;
}

// The left operand's kind chooses what is compared; unit, style, width, precision and locale play
// no part.
bool operator==(const KxMixedDataC& a, const KxMixedDataC& b) {
    switch (a.Kind()) {
    case KxMixedDataC::MD_DOUBLE:
        return a.m_Value.d == b.m_Value.d;
    case KxMixedDataC::MD_STRING:
        return a.m_Value.s == nullptr ||
               std::strcmp(a.m_String, static_cast<const char*>(b.m_String)) == 0;
    default:
        return a.m_Value.u == b.m_Value.u;
    }
}

// --- access -------------------------------------------------------------------

double KxMixedDataC::GetValue(double* out) const {
    // The overload chosen by the caller, not the stored kind, selects the member that is read, and
    // no conversion takes place. The caller has to ask for the type that matches the flags; a null
    // pointer just skips the copy.
    if (out) *out = m_Value.d;
    return m_Value.d;
}
int KxMixedDataC::GetValue(int* out) const {
    if (out) *out = m_Value.i;
    return m_Value.i;
}
unsigned KxMixedDataC::GetValue(unsigned* out) const {
    if (out) *out = m_Value.u;
    return m_Value.u;
}
unsigned long KxMixedDataC::GetValue(unsigned long* out) const {
    if (out) *out = m_Value.u;
    return m_Value.u;
}
KxCString& KxMixedDataC::GetValue(KxCString& out) const {
    out = m_String;
    return out;
}

// The numeric setters store the member for their argument type and leave the flags alone, so the
// argument type has to match the kind the object was built with.
void KxMixedDataC::SetValue(double value) {
    m_Value.d = value;
}
void KxMixedDataC::SetValue(int value) {
    m_Value.i = value;
}
void KxMixedDataC::SetValue(unsigned value) {
    m_Value.u = value;
}
void KxMixedDataC::SetValue(unsigned long value) {
    m_Value.u = static_cast<uint32_t>(value);
}
void KxMixedDataC::SetValue(const KxCString& text) {
    m_String = text;
    // The pointer refers to the buffer of m_String and has to be taken again after each change of
    // that string, since an assignment may move the buffer.
    m_Value.s = m_String;
}

// The name is only stored; whether the system knows it is found out in make_locale when a number
// is written or read. The returned pointer belongs to m_Locale and does not outlive the next
// change of it.
const char* KxMixedDataC::SetLocale(const char* name) {
    m_Locale = name ? name : "";
    return m_Locale;
}

const char* KxMixedDataC::GetLocale(int useLocale) const {
    return useLocale ? static_cast<const char*>(m_Locale) : "C";
}

bool KxMixedDataC::IsTimeCounter() const {
    const uint32_t unit = m_Flags & MD_UNIT_MASK;
    return unit == MD_TIME_COUNTER || unit == MD_TIME_COUNTER_HMS;
}

int KxMixedDataC::IsMaxValue() const {
    switch (Kind()) {
    case MD_DOUBLE:
        return m_Value.d == std::numeric_limits<double>::max();
    case MD_INTEGER:
        // The raw 32 bits are compared, so one test serves both readings: 0x7FFFFFFF is the
        // largest signed value, and 0xFFFFFFFF, which would be -1 when signed, is the largest
        // unsigned one.
        return m_Value.u == (IsSignedKind() ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    case MD_ULONG:
        return !IsSignedKind() && m_Value.u == 0xFFFFFFFFu;
    default:
        return 0;
    }
}

int KxMixedDataC::IsMinValue() const {
    switch (Kind()) {
    case MD_DOUBLE:
        return m_Value.d == std::numeric_limits<double>::min();
    case MD_INTEGER:
        // 0x80000000 is the bit pattern of -2147483648, the smallest signed value.
        return m_Value.u == (IsSignedKind() ? 0x80000000u : 0u);
    case MD_ULONG:
        return !IsSignedKind() && m_Value.u == 0u;
    default:
        return 0;
    }
}

// --- number to text -------------------------------------------------------------

bool KxMixedDataC::AutoScales() const {
    // The squared flag is tested apart from the unit because it combines with one: watts or a
    // length may be squared.
    const uint32_t unit = m_Flags & MD_UNIT_MASK;
    return unit == MD_BITS_PER_SECOND || unit == MD_WATTS || (m_Flags & MD_SQUARED) != 0;
}

// Finds the factor by which a value is divided for display. The values returned here are the exact
// constants GetPostFix compares with, so a new step needs its postfix there too.
double KxMixedDataC::ChooseDivisor(double value) const {
    const uint32_t unit = m_Flags & MD_UNIT_MASK;
    if (unit == MD_BITS_PER_SECOND) {
        // The comparisons are strict, so a value equal to a step stays in the smaller unit: 1000
        // shows as 1000 b/s, while 1500 is divided by 1000 and shows as 1.5 Kb/s.
        if (value > 1e9) return 1e9;
        if (value > 1e6) return 1e6;
        if (value > 1000) return 1000;
        return 1;
    }
    if (unit == MD_WATTS) {
        // Negative powers are scaled by their size like positive ones, and the
        // smallest ones are shown in microwatts, so that the postfix and the
        // reading of the text agree with the number shown.
        const double size = std::fabs(value);
        if (size > 1e6) return 1e6;
        if (size > 1000) return 1000;
        if (size > 1) return 1;
        // A divisor below 1 enlarges the number: 0.5 W divided by 0.001 shows as 500 mW. Exactly 1
        // W also lands here, as 1000 mW.
        if (size > 0.001) return 0.001;
        // Zero has to be caught before the last return, or it would be labelled as microwatts.
        if (size == 0) return 1;
        return 1e-6;
    }
    // What remains are squared units other than watts. In millimetres, 2500000 is divided by 1e6
    // and shows as 2.5 sqm.
    if (value > 1e12) return 1e12;
    if (value > 1e6) return 1e6;
    return 1;
}

// Writes an already scaled number in the chosen style, padding and locale and adds the postfix. It
// relies on ToStringOf having set m_dPostFixDivisor first, because GetPostFix reads it.
template <class T>
KxCString& KxMixedDataC::Format(KxCString& out, T shown, bool negative, int useLocale) {
    std::ostringstream os;
    std::ios::fmtflags flags{};
    switch (m_Flags & MD_STYLE_MASK) {
    case MD_STYLE_HEX:
        // Hexadecimal, decimal and octal styles use the classic locale whatever the caller asked
        // for, so no grouping separators get into the digits.
        os.imbue(std::locale::classic());
        // The prefix is written before the width is set, so the zeros go between it and the
        // digits: 26 with width 4 gives "0x001A".
        os << "0x";
        flags = std::ios::hex | std::ios::uppercase;
        break;
    case MD_STYLE_DECIMAL:
        os.imbue(std::locale::classic());
        break;
    case MD_STYLE_OCTAL:
        os.imbue(std::locale::classic());
        flags = std::ios::oct | std::ios::showbase;
        break;
    default:
        os.imbue(make_locale(GetLocale(useLocale)));
        flags = std::ios::dec;
        break;
    }
    const uint32_t kind = Kind();
    // Padding is done with zeros, as in "00042" for 42 with width 5. Zeros in front of a minus
    // sign would give "00-5", so a negative number gets neither this fill nor, below, the width.
    os.fill(kind == MD_STRING || negative ? ' ' : '0');
    if (m_Flags & MD_RIGHT) flags |= std::ios::right;
    if (kind == MD_DOUBLE) {
        // The decimal point and trailing zeros are kept, so a precision of 0 still writes the
        // point, as in "5.".
        flags |= std::ios::showpoint;
        // "General" is neither fixed nor scientific.
        if (!(m_Flags & MD_GENERAL)) flags |= std::ios::fixed;
    } else if (m_Flags & MD_GENERAL) {
        flags |= std::ios::scientific;
    }
    // This replaces the stream's whole flag set, so everything wanted has to be collected in flags
    // beforehand.
    os.flags(flags);
    os.precision(m_nPrecision);
    // A stream width holds for the next insertion only: it pads the number and not the postfix
    // that follows. The decimal point and decimals count towards it, so 3.5 with width 8 and
    // precision 2 gives "00003.50".
    if (!negative && m_nWidth) os.width(m_nWidth);
    os << shown << GetPostFix(m_Flags & 0x29F00000u);
    out = os.str().c_str();
    return out;
}

namespace {
// The shown integer: value / divisor cut toward zero, kept inside the type.
template <class T> T scaled(T value, double divisor) {
    // Without scaling the value skips the trip through double and stays exact.
    if (divisor == 1.0) return value;
    // The fraction is cut, not rounded: an integer 1500 with divisor 1000 shows as 1, so bits per
    // second read "1 Kb/s".
    const double shown = std::trunc(static_cast<double>(value) / divisor);
    if (!(shown >= static_cast<double>(std::numeric_limits<T>::min()) &&
          shown <= static_cast<double>(std::numeric_limits<T>::max())))
        return value;
    return static_cast<T>(shown);
}
} // namespace

// The common path of the ToString overloads. The number comes from the argument while flags, width
// and precision come from the object, so other numbers can be formatted without touching the
// stored value; the divisors, however, are overwritten.
template <class T> KxCString& KxMixedDataC::ToStringOf(KxCString& out, T value, int useLocale) {
    // Taken from the value before scaling; Format uses it to leave out the padding. Kinds without
    // a sign never count as negative.
    const bool negative = IsSignedKind() && (Kind() & (MD_INTEGER | MD_DOUBLE)) && value < T(0);
    T shown = value;
    if (AutoScales()) {
        const double divisor = ChooseDivisor(static_cast<double>(value));
        m_dDivisor = divisor;
        if constexpr (std::is_floating_point_v<T>)
            shown = value / divisor;
        else
            shown = scaled(value, divisor);
    }
    // Has to come before Format, which picks the postfix by it. It also outlives the call:
    // FromString multiplies a typed double by it to get back to the base unit.
    m_dPostFixDivisor = m_dDivisor;
    const uint32_t unit = m_Flags & MD_UNIT_MASK;
    // Time counters leave here, so width, precision, postfix and locale do not apply to them.
    if (unit == MD_TIME_COUNTER) return ToTimeCounterString(out, static_cast<double>(shown));
    if (unit == MD_TIME_COUNTER_HMS) return ToTimeCounterStringHMS(out, static_cast<double>(shown));
    if constexpr (std::is_floating_point_v<T>) shown = std::min(shown, kMaxShown);
    return Format(out, shown, negative, useLocale);
}

KxCString& KxMixedDataC::ToString(KxCString& out, double value, int useLocale) {
    return ToStringOf(out, value, useLocale);
}
KxCString& KxMixedDataC::ToString(KxCString& out, int value, int useLocale) {
    return ToStringOf(out, value, useLocale);
}
KxCString& KxMixedDataC::ToString(KxCString& out, unsigned value, int useLocale) {
    return ToStringOf(out, value, useLocale);
}
KxCString& KxMixedDataC::ToString(KxCString& out, unsigned long value, int useLocale) {
    return ToStringOf(out, value, useLocale);
}

KxCString& KxMixedDataC::AToString(KxCString& out, int useLocale) {
    switch (Kind()) {
    case MD_INTEGER:
        // Mend: an unsigned integer is written through the unsigned form;
        // through the signed one a value from 2^31 on would show negative.
        if (!IsSignedKind()) return ToString(out, m_Value.u, useLocale);
        return ToString(out, m_Value.i, useLocale);
    case MD_DOUBLE:
        return ToString(out, m_Value.d, useLocale);
    case MD_ULONG:
        return ToString(out, static_cast<unsigned long>(m_Value.u), useLocale);
    case MD_STRING:
        // A text is returned as stored, without padding, cutting or postfix.
        out = m_String;
        return out;
    default:
        out = "";
        return out;
    }
}

// Writes hours in at least eight digits, and milliseconds only when there are some: 3661.5 gives
// "00000001:01:01.500" and 3661 gives "00000001:01:01". VerifyTimeCounter takes this as the
// canonical form, so changing the format changes which input it accepts.
KxCString& KxMixedDataC::ToTimeCounterString(KxCString& out, double seconds) {
    const TimeParts t = split_time(seconds);
    char text[64];
    if (t.milliseconds)
        std::snprintf(text, sizeof text, "%08llu:%02u:%02u.%03u", t.hours, t.minutes, t.seconds,
                      t.milliseconds);
    else
        std::snprintf(text, sizeof text, "%08llu:%02u:%02u", t.hours, t.minutes, t.seconds);
    out = text;
    return out;
}

// Hours and minutes are left out when 0, seconds are always written and milliseconds are dropped:
// 3605 gives "1h  5s" and 0.5 gives " 0s". The two-character fields explain the double blank.
KxCString& KxMixedDataC::ToTimeCounterStringHMS(KxCString& out, double seconds) {
    const TimeParts t = split_time(seconds);
    std::string text;
    char part[32];
    if (t.hours) {
        std::snprintf(part, sizeof part, "%lluh ", t.hours);
        text += part;
    }
    if (t.minutes) {
        std::snprintf(part, sizeof part, "%2um ", t.minutes);
        text += part;
    }
    std::snprintf(part, sizeof part, "%2us", t.seconds);
    text += part;
    out = text.c_str();
    return out;
}

// Chooses the unit text from the flags passed in and the divisor of the last number written. Order
// matters: the no-postfix flag wins, then bits per second, then squared and per-second forms, and
// the plain units come last, since the combined forms carry a plain unit as well.
const char* KxMixedDataC::GetPostFix(unsigned flags) const {
    // Comparing doubles for equality works here because the divisors are stored constants, not
    // computed results.
    const double d = m_dPostFixDivisor;
    const unsigned unit = flags & MD_UNIT_MASK;
    if (flags & MD_NO_POSTFIX) return "";
    if (unit == MD_BITS_PER_SECOND) {
        if (d == 1000) return " Kb/s";
        if (d == 1e6) return " Mb/s";
        if (d == 1e9) return " Gb/s";
        return " b/s";
    }
    if ((flags & MD_SQUARED) && unit == MD_WATTS) {
        if (d == 1e6) return " MW/cm^2";
        if (d == 1000) return " KW/cm^2";
        if (d == 1) return " W/cm^2";
        if (d == 0.001) return " mW/cm^2";
        if (d == 1e-6) return " uW/cm^2";
    } else if (flags & MD_SQUARED) {
        if (unit == MD_INCHES) {
            if (d == 1296) return " sqyd";
            if (d == 144) return " sqft";
            return " sq\"";
        }
        if (d == 1e12) return " sqkm";
        if (d == 1e6) return " sqm";
        return " sqmm";
    }
    if (flags & MD_PER_SECOND) {
        if (unit == MD_INCHES) {
            if (d == 36) return " yd/s";
            if (d == 12) return " ft/s";
            return " \"/s";
        }
        if (d == 1e6) return " km/s";
        if (d == 1000) return " m/s";
        return " mm/s";
    }
    switch (unit) {
    case MD_INCHES:
        return " \"";
    case MD_MM:
        return " mm";
    case MD_POINTS:
        return " pt";
    case MD_PERCENT:
        return " %";
    case MD_DEGREES:
        return " o";
    case MD_DPI:
        return " dpi";
    case MD_CELSIUS:
        return " oC";
    case MD_UJ_PER_CM2:
        return " uJ/cm^2";
    case MD_WATTS:
        if (d == 1e6) return " MW";
        if (d == 1000) return " KW";
        if (d == 1) return " W";
        if (d == 0.001) return " mW";
        if (d == 1e-6) return " uW";
        return "";
    default:
        return "";
    }
}

// --- text to number ---------------------------------------------------------------

double KxMixedDataC::ParseDouble(const char* text, int useLocale) const {
    const std::locale loc = make_locale(GetLocale(useLocale));
    std::istringstream in(without_separator(text, thousands_separator(loc)));
    in.imbue(loc);
    double value = 0;
    // A text without a number, or with one too large for a double, counts as 0. Reading stops at
    // the first character that cannot belong to the number, so "12 mm" gives 12.
    if (!(in >> value)) return 0;
    return value;
}

template <class T> T KxMixedDataC::ParseInteger(const char* text, int useLocale) const {
    const std::locale loc = make_locale(GetLocale(useLocale));
    std::istringstream in(without_separator(text, thousands_separator(loc)));
    in.imbue(loc);
    // The stream state is not tested, unlike in ParseDouble: a text without a number gives 0, and
    // one beyond the range gives the nearest limit, so "3000000000" read as a signed value becomes
    // 2147483647.
    T value = 0;
    in >> value;
    return value;
}

double KxMixedDataC::FromString(const char* text, double& out, int useLocale) {
    // The typed number is taken in the unit last shown: after a value was written as "1.5 Kb/s"
    // the divisor is 1000, and "2" is read as 2000.
    out = ParseDouble(text, useLocale) * m_dPostFixDivisor;
    return out;
}

int KxMixedDataC::FromString(const char* text, int& out, int useLocale) {
    // The integer forms take the number as written, with no divisor applied.
    out = ParseInteger<int32_t>(text, useLocale);
    return out;
}

unsigned KxMixedDataC::FromString(const char* text, unsigned& out, int useLocale) {
    out = ParseInteger<uint32_t>(text, useLocale);
    return out;
}

unsigned long KxMixedDataC::FromString(const char* text, unsigned long& out, int useLocale) {
    // The value holds 32 bits: the number is read as a 32-bit unsigned long.
    out = ParseInteger<uint32_t>(text, useLocale);
    return out;
}

void KxMixedDataC::FromString(const char* text, int useLocale) {
    // The time test comes before the kind because the colons of a time would stop a plain number
    // parser after the hours.
    if (IsTimeCounter()) {
        FromTimeCounter(text);
        return;
    }
    switch (Kind()) {
    case MD_INTEGER: {
        // An unsigned integer is read as one: read as a signed number, every
        // value past 2147483647 became 2147483647.
        if (!IsSignedKind()) {
            unsigned value = 0;
            m_Value.u = FromString(text, value, useLocale);
            break;
        }
        int value = 0;
        m_Value.i = FromString(text, value, useLocale);
        break;
    }
    case MD_DOUBLE: {
        double value = 0;
        m_Value.d = FromString(text, value, useLocale);
        break;
    }
    case MD_ULONG: {
        unsigned long value = 0;
        m_Value.u = static_cast<uint32_t>(FromString(text, value, useLocale));
        break;
    }
    case MD_STRING:
        SetValue(KxCString(text));
        break;
    default:
        break;
    }
}

// Reads up to four numbers by position: hours, minutes, seconds, milliseconds. Whatever is not a
// digit separates them, so "12:30" is 12 hours 30 minutes, or 45000 seconds. The fourth number is
// a count of milliseconds: ".500" adds half a second.
double KxMixedDataC::FromTimeCounter(const char* text, double* out) {
    const char* p = text ? text : "";
    double fields[4] = {0, 0, 0, 0};
    for (double& field : fields) {
        // Keeps the last character skipped, so a sign counts only when it stands directly before
        // the digits.
        char sign = 0;
        while (*p && !(*p >= '0' && *p <= '9'))
            sign = *p++;
        // The text is used up; the fields not reached keep their 0.
        if (!*p) break;
        std::string number;
        if (sign == '+' || sign == '-') number += sign;
        while (*p >= '0' && *p <= '9')
            number += *p++;
        std::istringstream in(number);
        in.imbue(std::locale::classic());
        unsigned value = 0;
        if (!(in >> value)) value = 0; // a number that cannot be read counts 0
        field = static_cast<double>(value);
    }
    const double seconds = fields[0] * 3600 + fields[1] * 60 + fields[2] + fields[3] * 0.001;
    if (out) *out = seconds;
    return seconds;
}

void KxMixedDataC::FromTimeCounter(const char* text) {
    m_Value.d = FromTimeCounter(text, nullptr);
}

// Removes the unit text that belongs to the last divisor, and the blanks before it, and returns 1;
// "12.5 mm" becomes "12.5". The match is case-sensitive. A text without the postfix, or consisting
// of nothing else, stays as it is and gives 0.
int KxMixedDataC::StripPostFix(KxCString& text, unsigned flags) const {
    const std::string postfix = trimmed(GetPostFix(flags));
    const std::string t = static_cast<const char*>(text);
    if (postfix.empty() || postfix.size() >= t.size() ||
        t.compare(t.size() - postfix.size(), postfix.size(), postfix) != 0)
        return 0;
    std::string cut = t.substr(0, t.size() - postfix.size());
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t'))
        cut.pop_back();
    text = cut.c_str();
    return 1;
}

// Returns 1 only when the text is empty or already in the form ToTimeCounterString writes.
// Otherwise the text is replaced by that form and 0 is returned, even for a readable time such as
// "1:30", which becomes "00000001:30:00".
int KxMixedDataC::VerifyTimeCounter(KxCString& text) {
    if (text.IsEmpty()) return 1;
    KxCString copy = text;
    StripPostFix(copy, m_Flags & 0x28F00000u);
    std::string s = static_cast<const char*>(copy);
    auto separator = [](char c) { return c == ':' || c == '.'; };
    size_t bad = std::string::npos;
    for (size_t i = 1; i < s.size() && bad == std::string::npos; ++i)
        if (separator(s[i]) && separator(s[i - 1])) bad = i;
    // Only when no two separators touch is the text searched for a character that is neither digit
    // nor separator.
    if (bad == std::string::npos) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (!separator(s[i]) && !(s[i] >= '0' && s[i] <= '9')) {
                bad = i;
                break;
            }
        }
    }
    KxCString canonical;
    if (bad != std::string::npos) {
        // One character is dropped and the rest is read again: "1::30" loses its second colon,
        // reads as 5400 seconds and comes back as "00000001:30:00".
        s.erase(bad, 1);
        ToTimeCounterString(canonical, FromTimeCounter(s.c_str(), nullptr));
        text = canonical;
        return 0;
    }
    ToTimeCounterString(canonical, FromTimeCounter(static_cast<const char*>(text), nullptr));
    if (canonical.Compare(text) == 0) return 1;
    text = canonical;
    return 0;
}

// Returns 1 when the text can stay as it is and 0 when it was replaced by a mended one. The stored
// value is not changed either way.
int KxMixedDataC::ValidateInput(KxCString& text, int useLocale) {
    if (text.IsEmpty()) return 1;
    if (IsTimeCounter()) return VerifyTimeCounter(text);
    const uint32_t kind = Kind();
    if (kind == MD_STRING) {
        // For a text the width is the longest length allowed, and a width of 0 sets no limit.
        if (m_nWidth && static_cast<unsigned>(text.GetLength()) > m_nWidth) {
            text = text.Left(static_cast<int>(m_nWidth));
            return 0;
        }
        return 1;
    }
    // The checks run on a copy without the unit text, so an accepted input keeps its postfix.
    KxCString stripped = text;
    StripPostFix(stripped, m_Flags & 0x28F00000u);
    std::string copy = static_cast<const char*>(stripped);
    const bool isDouble = kind == MD_DOUBLE;

    // The characters a number may hold besides digits come from the
    // process-wide locale, the one the runtime library's atof and atoi read
    // the mended text with.
    const std::lconv* conv = std::localeconv();
    const char separator = conv->thousands_sep ? conv->thousands_sep[0] : '\0';
    // The order of this string matters: the signs take positions 0 and 1, so a separator, when
    // there is one, sits at position 2, which the test of a below depends on.
    std::string allowed = "-+";
    if (separator) allowed += separator;
    if (isDouble) {
        allowed += conv->decimal_point && conv->decimal_point[0] ? conv->decimal_point[0] : '.';
        allowed += "eE";
    }
    auto isE = [](char c) { return c == 'e' || c == 'E'; };
    auto isAllowed = [&](char c) { return allowed.find(c) != std::string::npos; };

    size_t bad = std::string::npos;
    // An unsigned kind accepts no sign, not even a leading one.
    if (!IsSignedKind() && !copy.empty() && (copy[0] == '-' || copy[0] == '+')) bad = 0;
    for (size_t a = 0; a < allowed.size() && bad == std::string::npos; ++a) {
        const char want = allowed[a];
        unsigned count = 0;
        for (size_t i = 0; i < copy.size(); ++i) {
            const char c = copy[i];
            // An exponent letter starts a new count, so mantissa and exponent are judged apart. A
            // second letter right after the first does not restart it, which is how "1ee5" is
            // caught and cut to "1e5".
            if (isDouble && isE(c) && !(i > 0 && isE(copy[i - 1]))) count = 0;
            if (c != want) continue;
            ++count;
            // A character at the start has nothing before it to clash with; this is what lets a
            // leading sign through.
            if (i == 0) continue;
            const char p = copy[i - 1];
            // Past the start, a sign is accepted only in a double and directly after the exponent
            // letter: "1e-5" passes, while "1-5" loses its sign and becomes 15. A separator may
            // not follow another of the allowed characters, and the others may not repeat.
            bool offending;
            if (want == '+')
                offending = p == '-' || p == '+' || !isDouble || !isE(p);
            else if (want == '-')
                offending = !isDouble || !isE(p);
            else if (separator && want == separator && a == 2)
                offending = isAllowed(p);
            else
                offending = count >= 2;
            if (offending) {
                bad = i;
                break;
            }
        }
    }
    // Foreign characters are looked for only when the first pass found nothing, so "12x4" gets
    // here and becomes 124.
    if (bad == std::string::npos) {
        for (size_t i = 0; i < copy.size(); ++i) {
            if (!isAllowed(copy[i]) && !(copy[i] >= '0' && copy[i] <= '9')) {
                bad = i;
                break;
            }
        }
    }
    if (bad == std::string::npos) return 1;

    copy.erase(bad, 1);
    KxCString mended;
    if (isDouble) {
        ToString(mended, std::atof(copy.c_str()), useLocale);
    } else {
        // atoi's reading; a number past the kind's range is held at the
        // range's end (through atoi it would overflow, which is undefined).
        const long long read = std::strtoll(copy.c_str(), nullptr, 10);
        // The clamped number travels as 32 raw bits: -5 becomes 4294967291 here and turns back
        // into -5 through the cast to int below.
        const auto number =
            static_cast<uint32_t>(IsSignedKind() ? std::clamp(read, -0x80000000ll, 0x7FFFFFFFll)
                                                 : std::clamp(read, 0ll, 0xFFFFFFFFll));
        // Mend: a mended unsigned value is written back unsigned; through the
        // signed form a value from 2^31 on would come back negative.
        if (IsSignedKind())
            ToString(mended, static_cast<int>(number), useLocale);
        else
            ToString(mended, number, useLocale);
    }
    text = mended;
    return 0;
}

// --- unit conversion -----------------------------------------------------------------

namespace {

// One direct conversion, value × a ÷ b. Keeping two factors lets a ratio such as 25.4 ÷ 72 stand
// in the table without being rounded first.
struct PairT {
    unsigned from, to;
    double a, b;
};
// Each direction has its own entry, and nothing is converted by way of a third unit: a pair that
// is not listed leaves the value unchanged. For example 36 points give 36 × 25.4 ÷ 72 = 12.7 mm.
constexpr PairT kPairs[] = {
    {CMDFormat::MD_INCHES, CMDFormat::MD_MM, 25.4, 1},
    {CMDFormat::MD_POINTS, CMDFormat::MD_MM, 25.4, 72},
    {CMDFormat::MD_DPI, CMDFormat::MD_MM, 1, 25.4},
    {CMDFormat::MD_MM, CMDFormat::MD_DPI, 25.4, 1},
    {CMDFormat::MD_POINTS, CMDFormat::MD_DPI, 72, 1},
    {CMDFormat::MD_MM, CMDFormat::MD_INCHES, 1, 25.4},
    {CMDFormat::MD_POINTS, CMDFormat::MD_INCHES, 1, 72},
    {CMDFormat::MD_MM, CMDFormat::MD_POINTS, 72, 25.4},
    {CMDFormat::MD_INCHES, CMDFormat::MD_POINTS, 72, 1},
};
// Square inches to square millimetres and back.
constexpr PairT kSquaredPairs[] = {
    {CMDFormat::MD_INCHES, CMDFormat::MD_MM, 645.16, 1},
    {CMDFormat::MD_MM, CMDFormat::MD_INCHES, 1, 645.16},
};

// value × a ÷ b as (value × s × a + r) ÷ (s × b), or false when the flags or
// the units leave the value unchanged.
bool convert(double value, unsigned flags, unsigned from, unsigned to, double s, double r,
             double factor, double& result) {
    // A conversion has to be asked for by flag, and either the no-convert or the no-postfix flag
    // overrules that request.
    if ((flags & CMDFormat::MD_NO_CONVERT) || !(flags & CMDFormat::MD_CONVERT) ||
        (flags & CMDFormat::MD_NO_POSTFIX) || from == to)
        return false;
    // Squared values use their own table alone; the custom factor is not tried for them.
    if (flags & CMDFormat::MD_SQUARED) {
        for (const auto& p : kSquaredPairs) {
            if (p.from == from && p.to == to) {
                result = (value * s * p.a + r) / (s * p.b);
                return true;
            }
        }
        return false;
    }
    if (to == CMDFormat::MD_CUSTOM_UNIT) {
        // The factor counts custom units per source unit, so it multiplies on the way in and
        // divides on the way out, and a value converted both ways with the same factor comes back.
        result = value * factor;
        return true;
    }
    if (from == CMDFormat::MD_CUSTOM_UNIT) {
        result = value / factor;
        return true;
    }
    for (const auto& p : kPairs) {
        if (p.from == from && p.to == to) {
            // The scale s cancels out except for r, which adds r ÷ (s × b). For integers that is a
            // small lift before the cut to a whole number: 5 inches give (5 × 10 × 25.4 + 0.5) ÷
            // 10 = 127.05, which becomes 127.
            result = (value * s * p.a + r) / (s * p.b);
            return true;
        }
    }
    return false;
}

// Mend: a converted number outside the type's range (or no number at all)
// keeps the original value; converting it would be undefined.
template <class T> T integer_result(double value, T original) {
    // Cutting before the range test lets 2147483647.6 pass as 2147483647. The negated comparison
    // also catches a NaN, for which both tests are false.
    const double cut = std::trunc(value);
    if (!(cut >= static_cast<double>(std::numeric_limits<T>::min()) &&
          cut <= static_cast<double>(std::numeric_limits<T>::max())))
        return original;
    return static_cast<T>(cut);
}

} // namespace

double KxMixedDataC::ConvertBetweenUnits(double value, unsigned flags, unsigned fromUnit,
                                         unsigned toUnit, unsigned precision, double factor) {
    // With r at 0 the scale only cancels itself, so the precision does not round the result.
    const double s = std::pow(10.0, precision ? precision : 1);
    double result = 0;
    return convert(value, flags, fromUnit, toUnit, s, 0.0, factor, result) ? result : value;
}

unsigned KxMixedDataC::ConvertBetweenUnits(unsigned value, unsigned flags, unsigned fromUnit,
                                           unsigned toUnit, unsigned, double factor) {
    double result = 0;
    // The integer forms ignore the precision and use a fixed scale of 10 with an addend of 0.5;
    // integer_result then cuts the fraction.
    if (!convert(value, flags, fromUnit, toUnit, 10.0, 0.5, factor, result)) return value;
    return integer_result(result, value);
}

int KxMixedDataC::ConvertBetweenUnits(int value, unsigned flags, unsigned fromUnit, unsigned toUnit,
                                      unsigned, double factor) {
    double result = 0;
    if (!convert(value, flags, fromUnit, toUnit, 10.0, 0.5, factor, result)) return value;
    return integer_result(result, value);
}

// The pointer forms convert in place with the object's own flags and precision, so these flags
// decide whether anything happens. The pointer is read without a test and must not be null.
double KxMixedDataC::ConvertBetweenUnits(double* value, unsigned fromUnit, unsigned toUnit,
                                         double factor) {
    *value = ConvertBetweenUnits(*value, m_Flags, fromUnit, toUnit, m_nPrecision, factor);
    return *value;
}

unsigned KxMixedDataC::ConvertBetweenUnits(unsigned* value, unsigned fromUnit, unsigned toUnit,
                                           double factor) {
    *value = ConvertBetweenUnits(*value, m_Flags, fromUnit, toUnit, m_nPrecision, factor);
    return *value;
}

int KxMixedDataC::ConvertBetweenUnits(int* value, unsigned fromUnit, unsigned toUnit,
                                      double factor) {
    *value = ConvertBetweenUnits(*value, m_Flags, fromUnit, toUnit, m_nPrecision, factor);
    return *value;
}
