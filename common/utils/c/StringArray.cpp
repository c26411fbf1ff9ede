#include "KxStringArray.h"

#include <cstdlib>
#include <cstring>

#include "KxMonitor.h"
#include "KxTokenizer.h"

// The arrays live on the C heap, which every module of a process shares, so
// one module may free what another built.

namespace kxsup {
namespace {

void Trace(const char* function, const char* reason) {
    p("(%s) %s\n", function, reason);
}

// Removes trailing line feeds in place (a carriage return stays).
void StripLineFeeds(char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
}

} // namespace

char** Copy2DStringArray(char** array, int32_t count) {
    if (!array || count < 1) {
        Trace("Copy2DStringArray", "Invalid argument(s) supplied");
        return nullptr;
    }
    auto** copy = static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)));
    if (!copy) {
        Trace("Copy2DStringArray", "Could not allocate the heap space");
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!array[i]) continue;
        const std::size_t len = std::strlen(array[i]);
        copy[i] = static_cast<char*>(std::calloc(len + 1, 1));
        if (!copy[i]) {
            Trace("Copy2DStringArray", "Could not allocate the heap space");
            Free2DArray(&copy, count);
            return nullptr;
        }
        std::memcpy(copy[i], array[i], len);
    }
    return copy;
}

int32_t Free2DArray(char*** array, int32_t count) {
    if (!array || !*array || count < 1) {
        Trace("Free2DArray", "Invalid argument(s) supplied");
        return 0;
    }
    for (int32_t i = 0; i < count; ++i)
        std::free((*array)[i]);
    std::free(*array);
    *array = nullptr;
    return 1;
}

int32_t SplitToStringArray(const char* text, const char* delimiter, int32_t largest, char*** out) {
    // Mends a write past the array: a largest of 0 (or below -1) would make
    // an array with no room for the first string stored. Refused with 0.
    if (!out || largest == 0 || largest < -1) return 0;
    std::size_t room = largest == -1 ? 1 : static_cast<std::size_t>(largest);
    auto** array = static_cast<char**>(std::calloc(room, sizeof(char*)));
    if (!array) return 0;
    int32_t n = 0;
    for (;; ++n) {
        char* token = GetNthToken(text, delimiter, n);
        if (!token) break;
        StripLineFeeds(token);
        if (!*token) {
            std::free(token);
            break;
        }
        if (static_cast<std::size_t>(n) == room) { // only with largest -1
            auto** grown = static_cast<char**>(std::realloc(array, (room + 1) * sizeof(char*)));
            if (!grown) {
                // A failed growth reports failure; the strings stored so far
                // stay in the array the caller already holds, to be freed
                // there.
                std::free(token);
                return 0;
            }
            array = grown;
            array[room++] = nullptr;
            *out = array;
        }
        array[n] = token;
        *out = array;
        if (largest != -1 && n + 1 == largest) {
            ++n;
            break;
        }
    }
    // Mends a leak: with no string stored the caller never receives the
    // array, so it is freed here.
    if (n == 0) std::free(array);
    return n;
}

char* JoinStringArray(char** array, const char* separator, int32_t count) {
    // Mend: a count of 0 or below -1 would walk past the array; refused.
    if (!array || !separator || !array[0] || count == 0 || count < -1) return nullptr;
    const std::size_t sepLen = std::strlen(separator);
    std::size_t len = std::strlen(array[0]);
    char* result = static_cast<char*>(std::malloc(len + 1));
    if (!result) return nullptr;
    std::memcpy(result, array[0], len + 1);
    for (int32_t joined = 1; count == -1 || joined < count; ++joined) {
        const char* next = array[joined];
        if (!next) {
            if (count == -1) return result;
            std::free(result);
            return nullptr;
        }
        const std::size_t add = std::strlen(next);
        char* grown = static_cast<char*>(std::realloc(result, len + sepLen + add + 1));
        if (!grown) {
            std::free(result);
            return nullptr;
        }
        result = grown;
        std::memcpy(result + len, separator, sepLen);
        std::memcpy(result + len + sepLen, next, add + 1);
        len += sepLen + add;
    }
    return result;
}

} // namespace kxsup
