// Reply records of the engine's list requests as the driver walks them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptengine.h"
#include "ptengine_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = ptengine_quiet();
    (void)quiet;
    // A copy of exactly the valid bytes, so that any read past them shows.
    std::vector<uint8_t> reply(data, data + size);
    PtReplyCursor cursor{reply.data(), static_cast<uint32_t>(reply.size()), 0};
    uint8_t kind = 0;
    uint32_t last = 0;
    while (const char* text = NextReplyRecord(&cursor, &kind)) {
        const auto* t = reinterpret_cast<const uint8_t*>(text);
        if (t < reply.data() + 5 || t >= reply.data() + reply.size()) std::abort();
        const size_t room = reply.size() - static_cast<size_t>(t - reply.data());
        if (!std::memchr(t, 0, room) || *t == 0) std::abort();
        if (cursor.offset <= last || cursor.offset > reply.size()) std::abort();
        last = cursor.offset;
    }
    return 0;
}
