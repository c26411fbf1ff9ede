#pragma once
// The control's texts are UTF-16; file names and the page's bytes are UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// UTF-16 to UTF-8 (a pair of surrogates gives one character).
std::string Utf8(std::u16string_view text);

// UTF-8 to UTF-16. A byte that starts no well-formed character stands
// alone as the character of its value.
std::u16string Utf16(std::string_view bytes);

// The continuation bytes a UTF-8 lead byte announces (0 when it leads
// nothing) and the least value such a sequence may hold.
int Utf8Continuations(unsigned lead, uint32_t& least);
// Whether a value decoded from a sequence of that least value is a
// character UTF-8 may carry (not too long, no surrogate).
bool Utf8Fits(uint32_t value, uint32_t least);

} // namespace ostrel
