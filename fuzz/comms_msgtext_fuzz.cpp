// The message text parser on any bytes, with buffers of any capacity; a text
// it accepts must build again and parse back to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxMessageText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t cap1 = data[0];
    const uint16_t cap2 = data[1];
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    std::vector<char> s1(cap1 ? cap1 : 1), s2(cap2 ? cap2 : 1);
    int cls = 0, code = 0, param = 0;
    uint16_t sender = 0;
    (void)KxExtractMessageN(text, length, &cls, &code, &sender, &param, s1.data(), cap1, s2.data(),
                            cap2);

    // The same bytes as a zero-terminated text (room for a wide zero too).
    std::string terminated(text, length);
    terminated.append(3, '\0');
    std::vector<char> t1(300), t2(300);
    const auto r = KxExtractMessage(terminated.data(), &cls, &code, &sender, &param, t1.data(), 300,
                                    t2.data(), 300);
    const bool plain = std::memchr(text, 0, length) == nullptr &&
                       !(length >= 2 && ((data[2] == 0xFF && data[3] == 0xFE) ||
                                         (data[2] == 0xFE && data[3] == 0xFF)));
    if (r != 0 || !plain) return 0;

    std::vector<char> built(length + 64);
    if (KxCreateMessage(cls, code, sender, param, t1.data(), t2.data(), built.data(),
                        static_cast<uint16_t>(built.size())) != 0)
        std::abort();
    int cls2 = 0, code2 = 0, param2 = 0;
    uint16_t sender2 = 0;
    std::vector<char> u1(300), u2(300);
    if (KxExtractMessage(built.data(), &cls2, &code2, &sender2, &param2, u1.data(), 300, u2.data(),
                         300) != 0)
        std::abort();
    if (cls2 != cls || code2 != code || sender2 != sender || param2 != param ||
        std::strcmp(u1.data(), t1.data()) != 0 || std::strcmp(u2.data(), t2.data()) != 0)
        std::abort();
    return 0;
}
