// A language library for the imager's tests: the German text of the
// progress string (110) and nothing else, so that every other string comes
// from the imager's own English table.
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int LoadLanguageString(unsigned id, char* buffer,
                                                                         int size) {
    if (id != 110 || !buffer || size <= 0) return 0;
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", "Belichten ...");
    return static_cast<int>(std::strlen(buffer));
}
