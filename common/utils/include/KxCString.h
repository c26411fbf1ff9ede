#pragma once
// KxCString: the foundation library's small string class, with the familiar
// interface of a window framework's string (find, left, right, mid, format,
// case-blind compare) over a standard string of 8-bit characters.
//
// Positions and lengths are ints; "not found" is -1. Reading outside the
// string gives the character 0, never a fault.
#include <cstdarg>
#include <string>

class KxCString {
public:
    KxCString() = default;
    KxCString(const KxCString&) = default;
    // A null text gives an empty string.
    KxCString(const char* text);
    virtual ~KxCString() = default;

    KxCString& operator=(const KxCString& other) = default;
    // The string becomes the one character.
    KxCString& operator=(char ch);
    KxCString& operator+=(const char* text);
    KxCString& operator+=(char ch);

    // Zero-terminated text, never null.
    operator const char*() const { return m_String.c_str(); }

    int IsEmpty() const { return m_String.empty() ? 1 : 0; }
    int GetLength() const { return static_cast<int>(m_String.size()); }
    void Empty() { m_String.clear(); }

    // Position of the first occurrence at or after start, or -1.
    int Find(char ch) const { return Find(ch, 0); }
    int Find(const char* text) const { return Find(text, 0); }
    int Find(char ch, int start) const;
    int Find(const char* text, int start) const;

    KxCString Left(int count) const;
    KxCString Right(int count) const;
    // Up to count characters from first (a negative first counts as 0; a
    // first beyond the end gives an empty string).
    KxCString Mid(int first, int count) const;
    // The one character at first.
    KxCString Mid(int first) const { return Mid(first, 1); }

    // 0 just behind the last character and anywhere outside the string.
    char GetAt(int position) const;
    char operator[](int position) const { return GetAt(position); }

    // -1, 0 or 1, comparing bytes as unsigned values; on an equal common
    // part the shorter is the lesser.
    int Compare(const char* text) const;
    // Case-blind comparison: negative, 0 or positive.
    int CompareNoCase(const char* text) const;

    // printf conversions, plus the size prefix "I64" for 64-bit integers;
    // %S and %ls take a wide string. Any length.
    void Format(const char* format, ...);
    void FormatV(const char* format, va_list args);

private:
    std::string m_String;
};

KxCString operator+(const KxCString& string, char ch);
KxCString operator+(char ch, const KxCString& string);
KxCString operator+(const char* text, const KxCString& string);
KxCString operator+(const KxCString& string, const char* text);
KxCString operator+(const KxCString& left, const KxCString& right);
