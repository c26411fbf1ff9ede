// The wide message text parser on any UTF-16 text with string buffers of
// any size; a text it accepts builds again and reads back the same.
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/MessageW.h"

// The first two bytes set the room of the two string buffers, 1 to 64 characters each, and the
// rest becomes the text, low byte first, with an odd last byte left out. What the parser took is
// built into a new message and parsed again with the same rooms. Text refused by the first parse
// or by the builder ends the input quietly, but a refusal of the rebuilt message traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t cap1 = data[0] % 64 + 1, cap2 = data[1] % 64 + 1;
    std::u16string text;
    for (size_t i = 2; i + 1 < size; i += 2)
        text += char16_t(data[i] | data[i + 1] << 8);
    std::vector<char16_t> s1(cap1), s2(cap2);
    int cls = 0, code = 0, param = 0;
    uint16_t id = 0;
    // No length is passed, so a zero character ends the text early.
    if (ostrel::KxExtractMessageW(text.c_str(), &cls, &code, &id, &param, s1.data(), cap1,
                                  s2.data(), cap2) != 0)
        return 0;
    std::vector<char16_t> out(ostrel::kMessageWChars);
    if (ostrel::KxCreateMessageW(cls, code, id, param, s1.data(), s2.data(), out.data(),
                                 out.size()) != 0)
        return 0;
    std::vector<char16_t> t1(cap1), t2(cap2);
    int cls2 = 0, code2 = 0, param2 = 0;
    uint16_t id2 = 0;
    if (ostrel::KxExtractMessageW(out.data(), &cls2, &code2, &id2, &param2, t1.data(), cap1,
                                  t2.data(), cap2) != 0 ||
        cls2 != cls || code2 != code || id2 != id || param2 != param ||
        std::u16string(t1.data()) != std::u16string(s1.data()) ||
        std::u16string(t2.data()) != std::u16string(s2.data()))
        __builtin_trap();
    return 0;
}
