/*
 * Builds growable strings whose stored length and allocated buffer move together, and plain C
 * strings returned in memory of their own. A KxString is created, grown by the append calls, which
 * keep it terminated, and given back through KxStringDelete. The functions that return a char*
 * hand over a malloc block that the caller releases with free.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlist.h"

namespace kxsup {
namespace {

// Rounds up to a multiple of 16 with room for the terminator: 15 gives 16, but 16 gives 32.
std::size_t BufferSize(std::size_t length) {
    return (length + 16) & ~static_cast<std::size_t>(15);
}

} // namespace

KxString* KxStringCreate(const char* text) {
    const std::size_t len = text ? std::strlen(text) : 0;
    // At this limit adding 16 still fits in 32 bits, and so does the stored length.
    if (len > 0xFFFFFFEFu) return nullptr;
    auto* s = static_cast<KxString*>(std::malloc(sizeof(KxString)));
    if (!s) return nullptr;
    s->buffer = static_cast<char*>(std::malloc(BufferSize(len)));
    if (!s->buffer) {
        std::free(s);
        return nullptr;
    }
    if (len) std::memcpy(s->buffer, text, len);
    s->buffer[len] = '\0';
    s->length = static_cast<uint32_t>(len);
    return s;
}

int32_t KxStringDelete(KxString* string) {
    if (string) {
        std::free(string->buffer);
        std::free(string);
    }
    return 1;
}

KxString* KxStringAppend(KxString* string, const char* text) {
    if (!string || !text) return nullptr;
    const std::size_t add = std::strlen(text);
    const std::size_t len = std::size_t{string->length} + add;
    if (len > 0xFFFFFFEFu) return nullptr;
    char* grown = static_cast<char*>(std::realloc(string->buffer, BufferSize(len)));
    // The old buffer and length are untouched here, so the string stays usable after a failed
    // append.
    if (!grown) return nullptr;
    std::memcpy(grown + string->length, text, add + 1);
    string->buffer = grown;
    string->length = static_cast<uint32_t>(len);
    return string;
}

// A zero character has length 0 as text, so it adds nothing.
KxString* KxStringAppendChar(KxString* string, char c) {
    const char text[2] = {c, '\0'};
    return KxStringAppend(string, text);
}

char* KxStringDuplicateString(const char* text) {
    if (!text) return nullptr;
    const std::size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy) std::memcpy(copy, text, len + 1);
    return copy;
}

// The end index is exclusive: "hello" with 1 and 3 gives "el", and equal indexes give an empty
// string.
char* KxStringSubString(const char* text, int32_t start, int32_t end) {
    if (!text || start < 0 || start > end) return nullptr;
    if (static_cast<std::size_t>(end) > std::strlen(text)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(end - start);
    char* sub = static_cast<char*>(std::malloc(n + 1));
    if (!sub) return nullptr;
    std::memcpy(sub, text + start, n);
    sub[n] = '\0';
    return sub;
}

char* KxStringFormat(const char* format, ...) {
    if (!format) return nullptr;
    std::size_t size = 256;
    char* buffer = static_cast<char*>(std::malloc(size));
    while (buffer) {
        va_list args;
        // The argument list is used up by vsnprintf, so it is started anew for each attempt.
        va_start(args, format);
        const int n = std::vsnprintf(buffer, size, format, args);
        va_end(args);
        if (n < 0) break;
        // The count leaves out the terminator, so 256 characters do not fit in 256 bytes and take
        // a second round with 512.
        if (static_cast<std::size_t>(n) < size) {
            char* fitted =
                static_cast<char*>(std::realloc(buffer, static_cast<std::size_t>(n) + 1));
            return fitted ? fitted : buffer;
        }
        size += 256;
        char* grown = static_cast<char*>(std::realloc(buffer, size));
        if (!grown) break;
        buffer = grown;
    }
    std::free(buffer);
    return nullptr;
}

} // namespace kxsup
