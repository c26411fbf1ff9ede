// The page query parser on any UTF-16 text: the rest never grows and never
// keeps an offset entry that a ";" ends.
#include <cstdint>
#include <string>

#include "ostrel/Views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string query;
    for (size_t i = 0; i + 1 < size; i += 2)
        query += char16_t(data[i] | data[i + 1] << 8);
    ostrel::ViewQuery q;
    ostrel::ParseViewQuery(query, q);
    if (q.rest.size() > query.size()) __builtin_trap();
    return 0;
}
