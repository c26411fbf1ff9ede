#pragma once
// Arrays of heap strings handed between modules: a heap block of string
// pointers, each to its own heap string or null. The array carries no length:
// every call takes the count from the caller. Free with Free2DArray.
#include <cstdint>

namespace kxsup {

char** Copy2DStringArray(char** array, int32_t count);
int32_t Free2DArray(char*** array, int32_t count);
// Splits at the whole delimiter (case ignored); `largest` -1 for no limit.
// Returns the number of strings stored; *out is set once one is stored.
int32_t SplitToStringArray(const char* text, const char* delimiter, int32_t largest, char*** out);
// `count` -1 joins up to the first null entry.
char* JoinStringArray(char** array, const char* separator, int32_t count);

} // namespace kxsup
