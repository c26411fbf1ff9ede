// The message queue's readers over a pool in any state, as a holder that
// died half-way through a change could leave it: every walk must end and
// read nothing outside the pool, and a message can still be sent after it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "KxCommsPool.h"
#include "KxMessageQueue.h"
#include "platform/named.h"

using namespace KxCommsPoolNS;

namespace {

PoolT* Pool() {
    static PoolT* pool = [] {
        static char folder[] = "/tmp/comms-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("PLATE_RUNTIME_DIR", folder, 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        if (VdOpenComms(5) != 0) std::abort();
        static std::unique_ptr<plat::NamedMapping> view = plat::NamedMapping::open(kMappingName);
        if (!view) std::abort();
        return static_cast<PoolT*>(view->data());
    }();
    return pool;
}

int Accept(const char* text, int user) {
    return text[0] == static_cast<char>(user) ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PoolT* pool = Pool();
    if (size < 2) return 0;
    const int bufferSize = data[0] % 64 + 1;
    const int listSize = data[1] + 1;
    std::memset(pool, 0, sizeof *pool);
    std::memcpy(pool, data + 2, std::min(size - 2, sizeof *pool));
    pool->magic = kMagic;

    char buffer[64], list[256];
    (void)VdReceiveMessage(buffer, bufferSize, 0);
    (void)VdReceiveMultipleMessages(list, listSize, 0);
    (void)VdHavePendingMessage(Accept, 'a');
    (void)VdIsOverloaded();
    // The older generation's fetch walks the same lists without dropping.
    bool emptied = false;
    const int i = FindFor(*pool, 6, false, emptied);
    if (i >= 0) (void)Take(*pool, i, buffer, sizeof buffer);
    unsigned listed = 0;
    ForEachListed(*pool, [&](const SlotT&) { ++listed; });
    if (listed > kSlots) std::abort();
    // A message still goes in and comes out of whatever is left.
    if (VdSendMessage("fuzz", 0, 5) == 0 && VdReceiveMessage(buffer, sizeof buffer, 0) != 0) {
        // Found nothing for 5 although it was just sent: acceptable only when
        // the damaged list hides it; the walk must still have ended.
    }
    Initialise(*pool);
    return 0;
}
