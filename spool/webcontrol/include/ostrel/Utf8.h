#pragma once
// The control's texts are UTF-16; file names and the page's bytes are UTF-8.
#include <string>
#include <string_view>

namespace ostrel {

// UTF-16 to UTF-8 (a pair of surrogates gives one character).
std::string Utf8(std::u16string_view text);

// UTF-8 to UTF-16. A byte that starts no well-formed character stands
// alone as the character of its value.
std::u16string Utf16(std::string_view bytes);

} // namespace ostrel
