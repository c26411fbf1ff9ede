// The foundation library's string class.
#include "KxCString.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

// A null text gives an empty string; std::string itself must not be built from a null pointer.
KxCString::KxCString(const char* text) : m_String(text ? text : "") {}

KxCString& KxCString::operator=(char ch) {
    m_String.assign(1, ch);
    return *this;
}

KxCString& KxCString::operator+=(const char* text) {
    if (text) m_String += text;
    return *this;
}

KxCString& KxCString::operator+=(char ch) {
    m_String += ch;
    return *this;
}

// A negative start searches from the beginning, and a start at or past the end finds nothing.
int KxCString::Find(char ch, int start) const {
    if (start < 0) start = 0;
    if (start >= GetLength()) return -1;
    const auto found = m_String.find(ch, static_cast<std::size_t>(start));
    return found == std::string::npos ? -1 : static_cast<int>(found);
}

// Unlike the search for a character, this one lets a start equal to the length through, since an
// empty text matches there: in "abc", Find("", 3) gives 3 and Find("", 4) gives -1. A null text is
// searched for as an empty one.
int KxCString::Find(const char* text, int start) const {
    if (start < 0) start = 0;
    if (start > GetLength()) return -1;
    const auto found = m_String.find(text ? text : "", static_cast<std::size_t>(start));
    return found == std::string::npos ? -1 : static_cast<int>(found);
}

KxCString KxCString::Left(int count) const {
    KxCString result;
    if (count > 0) result.m_String = m_String.substr(0, static_cast<std::size_t>(count));
    return result;
}

KxCString KxCString::Right(int count) const {
    KxCString result;
    if (count <= 0) return result;
    // Handled apart because the size minus a larger count would wrap around to a huge offset, and
    // substr throws on an offset past the end.
    if (count >= GetLength())
        result.m_String = m_String;
    else
        result.m_String = m_String.substr(m_String.size() - static_cast<std::size_t>(count));
    return result;
}

// A negative first is moved to 0 without shortening count, so Mid(-2, 3) of "abcdef" is "abc". A
// count that runs past the end is cut by substr.
KxCString KxCString::Mid(int first, int count) const {
    KxCString result;
    if (first < 0) first = 0;
    if (count <= 0 || first >= GetLength()) return result;
    result.m_String =
        m_String.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
    return result;
}

char KxCString::GetAt(int position) const {
    if (position < 0 || position >= GetLength()) return 0;
    return m_String[static_cast<std::size_t>(position)];
}

// strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. The comparison
// stops at the first zero character.
int KxCString::Compare(const char* text) const {
    const int result = std::strcmp(m_String.c_str(), text ? text : "");
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The bytes are read as unsigned because tolower is undefined for negative values other than EOF.
// Only the sign of the result matters: "ab" against "ABC" ends at the zero against 'c' and gives
// -99.
int KxCString::CompareNoCase(const char* text) const {
    const auto* a = reinterpret_cast<const unsigned char*>(m_String.c_str());
    const auto* b = reinterpret_cast<const unsigned char*>(text ? text : "");
    for (;; ++a, ++b) {
        const int ca = std::tolower(*a);
        const int cb = std::tolower(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

namespace {

// The run-time library here spells the 64-bit size prefix "ll"; "I64" (and
// "I32", which adds nothing) are rewritten in the conversions of a format.
std::string TranslateFormat(const char* format) {
    std::string out;
    out.reserve(std::strlen(format) + 8);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // strchr also finds the terminating zero of its set, so without the test of *p this loop
        // would run past the end of the format.
        while (*p && std::strchr("-+ #0'", *p))
            out += *p++;
        while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*'))
            out += *p++;
        if (*p == '.') {
            out += *p++;
            while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*'))
                out += *p++;
        }
        // The size prefix follows flags, width and precision: "%-8I64d" becomes "%-8lld" and
        // "%I32u" becomes "%u". The conversion letter is copied by the next turn of the outer loop
        // as plain text.
        if (std::strncmp(p, "I64", 3) == 0) {
            out += "ll";
            p += 3;
        } else if (std::strncmp(p, "I32", 3) == 0) {
            p += 3;
        }
    }
    return out;
}

} // namespace

void KxCString::FormatV(const char* format, va_list args) {
    if (!format) {
        m_String.clear();
        return;
    }
    const std::string translated = TranslateFormat(format);
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // call that writes.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, translated.c_str(), measure);
    va_end(measure);
    if (length < 0) {
        // A wide string that has no 8-bit form.
        m_String.clear();
        return;
    }
    // The result is built outside m_String, so an argument may point into this string's own text.
    // The extra byte is for the terminating zero.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), translated.c_str(), args);
    m_String.assign(buffer.data(), static_cast<std::size_t>(length));
}

void KxCString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

KxCString operator+(const KxCString& string, char ch) {
    KxCString result(string);
    result += ch;
    return result;
}

KxCString operator+(char ch, const KxCString& string) {
    KxCString result;
    result = ch;
    result += string;
    return result;
}

KxCString operator+(const char* text, const KxCString& string) {
    KxCString result(text);
    result += string;
    return result;
}

KxCString operator+(const KxCString& string, const char* text) {
    KxCString result(string);
    result += text;
    return result;
}

KxCString operator+(const KxCString& left, const KxCString& right) {
    KxCString result(left);
    result += right;
    return result;
}
