/*
 * Turns a message of four numbers and two strings into one UTF-16 text and back. KxCreateMessageW
 * writes a byte order mark and the fields joined by semicolons, so 3, 4, 1, 0, "a", "b" become
 * 3;4;1;0;a;b after the mark. KxExtractMessageW splits at the first five semicolons, which lets
 * the last string hold semicolons but not the one before it. Both give 0 on success and 124 for
 * lack of room, and the reader gives 20 for a text it cannot split; on failure no output is
 * filled.
 */
#include "ostrel/MessageW.h"

#include <algorithm>
#include <string>

namespace ostrel {

namespace {

constexpr int kNoRoom = 124;
constexpr int kUnreadable = 20;

// Null counts as empty, and the limit stops the scan in a text without a closing zero.
std::size_t Length(const char16_t* s, std::size_t limit) {
    std::size_t n = 0;
    while (s && n < limit && s[n])
        ++n;
    return n;
}

std::u16string Decimal(long v) {
    const std::string narrow = std::to_string(v);
    return std::u16string(narrow.begin(), narrow.end());
}

// The decimal number at the start of a field (blanks skipped), 0 when none.
long long Number(const std::u16string& s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && s[i] == u' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    long long v = 0;
    // No digit is added once v reaches 0x100000000, which keeps it far from overflow; the caller's
    // casts then cut it to the field's width.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        if (v < 0x100000000LL) v = v * 10 + (s[i] - u'0');
    return negative ? -v : v;
}

} // namespace

int KxCreateMessageW(int msgClass, int msgCode, uint16_t id, int param, const char16_t* s1,
                     const char16_t* s2, char16_t* out, std::size_t outSize) {
    if (!out || outSize <= 2) return kNoRoom;
    std::u16string text(1, u'\xFEFF');
    for (long n : {long(msgClass), long(msgCode), long(id), long(param)}) {
        const std::u16string d = Decimal(n);
        // The 2 stands for the separator and the closing zero.
        if (text.size() + d.size() + 2 >= outSize) return kNoRoom;
        text += d;
        text += u';';
    }
    const std::size_t n1 = Length(s1, outSize);
    if (text.size() + n1 + 2 >= outSize) return kNoRoom;
    text.append(s1 ? s1 : u"", n1);
    text += u';';
    const std::size_t n2 = Length(s2, outSize);
    if (text.size() + n2 + 2 >= outSize) return kNoRoom;
    text.append(s2 ? s2 : u"", n2);
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return 0;
}

int KxExtractMessageW(const char16_t* text, int* msgClass, int* msgCode, uint16_t* id, int* param,
                      char16_t* s1, std::size_t s1Size, char16_t* s2, std::size_t s2Size) {
    if (!text) return kUnreadable;
    if (text[0] == u'\xFFFE') return kUnreadable;
    if (text[0] == u'\xFEFF') ++text;
    // Scans one more than allowed, so a text that is too long is noticed instead of being cut.
    const std::size_t length = Length(text, kMessageWChars + 1);
    if (length > kMessageWChars) return kNoRoom;
    std::u16string work(text, length);
    std::size_t starts[5];
    std::size_t found = 0;
    for (std::size_t i = 0; i < work.size() && found < 5; ++i) {
        if (work[i] != u';') continue;
        work[i] = u' ';
        starts[found++] = i + 1;
    }
    if (found < 5) return kUnreadable;
    const long long c = Number(work, 0), k = Number(work, starts[0]), d = Number(work, starts[1]),
                    p = Number(work, starts[2]);
    // For 3;4;1;0;a;b the starts are 2, 4, 6, 8 and 10, so the first string has 10 - 1 - 8 = 1
    // character.
    const std::size_t first = starts[3], firstLength = starts[4] - 1 - first;
    const std::size_t second = starts[4], secondLength = work.size() - second;
    // Tested before the first output is written; >= leaves room for the closing zero.
    if (firstLength >= s1Size || secondLength >= s2Size || !s1 || !s2) return kNoRoom;
    if (msgClass) *msgClass = static_cast<int>(c);
    if (msgCode) *msgCode = static_cast<int>(k);
    if (id) *id = static_cast<uint16_t>(d);
    if (param) *param = static_cast<int>(p);
    std::copy_n(work.data() + first, firstLength, s1);
    s1[firstLength] = 0;
    std::copy_n(work.data() + second, secondLength, s2);
    s2[secondLength] = 0;
    return 0;
}

} // namespace ostrel
