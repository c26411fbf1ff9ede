#pragma once
// The wide message text of the engine's web pipe: U+FEFF, then class, code,
// sender id, parameter, first and second string joined by ";". The second
// string runs to the end of the text and may hold ";".
#include <cstddef>
#include <cstdint>

namespace ostrel {

// Size in characters of the buffers the web control builds texts in.
constexpr std::size_t kMessageWChars = 2304;

// Builds the text into `out` (`outSize` characters, the zero included).
// 0, or 124 when it does not fit.
int KxCreateMessageW(int msgClass, int msgCode, uint16_t id, int param, const char16_t* s1,
                     const char16_t* s2, char16_t* out, std::size_t outSize);

// Parses a zero-terminated text of at most kMessageWChars characters
// (longer texts give 124). 0; 20 for a text behind a byte-swapped mark or
// with fewer than five separators; 124 when a string does not fit (its
// length must be below its size).
int KxExtractMessageW(const char16_t* text, int* msgClass, int* msgCode, uint16_t* id, int* param,
                      char16_t* s1, std::size_t s1Size, char16_t* s2, std::size_t s2Size);

} // namespace ostrel
