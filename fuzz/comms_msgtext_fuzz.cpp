// The message text parser on any bytes, with buffers of any capacity, read
// as every receiver reads it: the bytes go into a queue slot as a send puts
// them, come out into a receive buffer as a receive takes them, and are
// parsed with the length received. A text it accepts must build again and
// parse back to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxCommsPool.h"
#include "KxMessageText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint16_t cap1 = data[0];
    const uint16_t cap2 = data[1];
    // The receive buffer: 1 to 256 bytes, exactly that many on the heap.
    const std::size_t bufferSize = std::size_t{data[2]} + 1;
    const char* text = reinterpret_cast<const char*>(data + 3);
    const size_t length = size - 3;

    std::vector<char> s1(cap1 ? cap1 : 1), s2(cap2 ? cap2 : 1);
    int cls = 0, code = 0, param = 0;
    uint16_t sender = 0;
    (void)KxExtractMessageN(text, length, &cls, &code, &sender, &param, s1.data(), cap1, s2.data(),
                            cap2);

    // Through a slot of the pool, as the queue carries it.
    static KxCommsPoolNS::PoolT pool;
    KxCommsPoolNS::Initialise(pool);
    const std::string sent(text, length);
    KxCommsPoolNS::Append(pool, 0, sent.c_str(), 7);
    std::vector<char> received(bufferSize);
    (void)KxCommsPoolNS::Take(pool, 0, received.data(), received.size());
    const std::size_t got = strnlen(received.data(), received.size());
    if (got >= received.size()) std::abort(); // a receive always ends its text
    std::vector<char> t1(300), t2(300);
    const auto r = KxExtractMessageN(received.data(), got, &cls, &code, &sender, &param, t1.data(),
                                     300, t2.data(), 300);
    // What arrived is what was sent, cut at its first zero and to the slot
    // and the buffer.
    const std::size_t sentLength = strnlen(sent.c_str(), 255);
    if (std::memcmp(received.data(), sent.data(), got) != 0 || got > sentLength) std::abort();

    text = received.data();
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    const bool plain =
        !(got >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)));
    if (r != 0 || !plain) return 0;

    std::vector<char> built(got + 64);
    if (KxCreateMessage(cls, code, sender, param, t1.data(), t2.data(), built.data(),
                        static_cast<uint16_t>(built.size())) != 0)
        std::abort();
    int cls2 = 0, code2 = 0, param2 = 0;
    uint16_t sender2 = 0;
    std::vector<char> u1(300), u2(300);
    if (KxExtractMessageN(built.data(), std::strlen(built.data()), &cls2, &code2, &sender2, &param2,
                          u1.data(), 300, u2.data(), 300) != 0)
        std::abort();
    if (cls2 != cls || code2 != code || sender2 != sender || param2 != param ||
        std::strcmp(u1.data(), t1.data()) != 0 || std::strcmp(u2.data(), t2.data()) != 0)
        std::abort();
    return 0;
}
