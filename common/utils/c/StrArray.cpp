#include "KxStrArray.h"

#include <cstdlib>
#include <cstring>

namespace kxsup {
namespace {

constexpr uint32_t kStep = 16;

bool ValidIndex(const StringArray* array, int32_t index) {
    return array && index >= 0 && index < array->count;
}

} // namespace

StringArray* StringArrayCreate() {
    return static_cast<StringArray*>(std::calloc(1, sizeof(StringArray)));
}

void StringArrayDestroy(StringArray* array) {
    if (!array) return;
    StringArrayClear(array);
    std::free(array);
}

void StringArrayClear(StringArray* array) {
    if (!array) return;
    for (int32_t i = 0; i < array->count; ++i)
        std::free(array->items[i]);
    std::free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

int32_t StringArrayReserve(StringArray* array, uint32_t slots) {
    if (!array) return 0;
    // A slot count near the top of the range would wrap when rounded up to
    // the step and shrink the storage under the strings it holds: refused.
    if (slots > UINT32_MAX - kStep) return 0;
    const uint32_t capacity = (slots + kStep - 1) / kStep * kStep;
    if (capacity == array->capacity) return 1;
    // Storage smaller than the count would drop strings that are still
    // counted (lost and later read past the end): refused, array unchanged.
    if (capacity < static_cast<uint32_t>(array->count)) return 0;
    if (capacity == 0) {
        std::free(array->items);
        array->items = nullptr;
        array->capacity = 0;
        return 1;
    }
    auto** items = static_cast<char**>(std::realloc(array->items, capacity * sizeof(char*)));
    if (!items) return 0;
    array->items = items;
    array->capacity = capacity;
    return 1;
}

int32_t StringArrayAdd(StringArray* array, const char* text) {
    if (!array || !text || array->count == INT32_MAX) return 0;
    char* copy = strdup(text);
    if (!copy) return 0;
    if (!StringArrayReserve(array, static_cast<uint32_t>(array->count) + 1)) {
        std::free(copy);
        return 0;
    }
    array->items[array->count++] = copy;
    return 1;
}

int32_t StringArrayRemove(StringArray* array, int32_t index, int32_t number) {
    if (!array || index < 0 || number < 0 || index > array->count) return 0;
    const int32_t last = number > array->count - index ? array->count : index + number;
    for (int32_t i = index; i < last; ++i)
        std::free(array->items[i]);
    if (last > index) {
        std::memmove(array->items + index, array->items + last,
                     static_cast<std::size_t>(array->count - last) * sizeof(char*));
        array->count -= last - index;
    }
    // Shrinking cannot fail for want of memory in a way that loses strings:
    // a refused resize keeps the larger storage.
    StringArrayReserve(array, static_cast<uint32_t>(array->count));
    return 1;
}

int32_t StringArrayFind(const StringArray* array, const char* text) {
    if (!array || !text) return -1;
    for (int32_t i = 0; i < array->count; ++i)
        if (std::strcmp(array->items[i], text) == 0) return i;
    return -1;
}

int32_t StringArrayGet(const StringArray* array, int32_t index, char* buffer, uint32_t size) {
    if (!ValidIndex(array, index) || !buffer) return 0;
    const std::size_t len = std::strlen(array->items[index]);
    if (len + 1 > size) return 0;
    std::memcpy(buffer, array->items[index], len + 1);
    return 1;
}

int32_t StringArrayLength(const StringArray* array, int32_t index) {
    return ValidIndex(array, index) ? static_cast<int32_t>(std::strlen(array->items[index])) : 0;
}

int32_t StringArrayCount(const StringArray* array) {
    return array ? array->count : 0;
}

} // namespace kxsup
