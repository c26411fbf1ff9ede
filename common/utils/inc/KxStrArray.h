#pragma once
// A growable array of heap strings, each the array's own copy. The item
// storage grows and shrinks in steps of 16 slots.
#include <cstdint>

namespace kxsup {

struct StringArray {
    uint32_t capacity; // item slots, a multiple of 16
    int32_t count;
    char** items;
};

// A new empty array; null when out of memory.
StringArray* StringArrayCreate();
void StringArrayDestroy(StringArray* array);
// Frees every string and the item storage; count and capacity become 0.
void StringArrayClear(StringArray* array);
// Appends a copy; 0 (array unchanged) for a null argument or no memory.
int32_t StringArrayAdd(StringArray* array, const char* text);
// Removes `number` strings from `index` on (fewer at the end); 0 for a
// negative index or number or an index past the count.
int32_t StringArrayRemove(StringArray* array, int32_t index, int32_t number);
// Index of the first string equal to the text (case counts), or -1.
int32_t StringArrayFind(const StringArray* array, const char* text);
// Copies string `index` with its terminator; 0 when it does not fit.
int32_t StringArrayGet(const StringArray* array, int32_t index, char* buffer, uint32_t size);
int32_t StringArrayLength(const StringArray* array, int32_t index);
int32_t StringArrayCount(const StringArray* array);
// Resizes the storage to `slots` rounded up to a multiple of 16 (0 releases
// it); 0 when resizing fails (the array is unchanged).
int32_t StringArrayReserve(StringArray* array, uint32_t slots);

} // namespace kxsup
