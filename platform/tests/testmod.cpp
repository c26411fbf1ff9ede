// A module for the loader tests.
#include <cstddef>
#include <cstring>

extern "C" int testmod_answer() {
    return 42;
}

// Calls into the C library, so that the module links it in every build:
// the look-up tests need a library the module depends on.
extern "C" std::size_t testmod_length(const char* text) {
    return std::strlen(text);
}
