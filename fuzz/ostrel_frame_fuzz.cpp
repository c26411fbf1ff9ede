// The web pipe's frame reader on any bytes, each text read as an engine
// message: frames are taken in turn, oversized ones used up, nothing read
// past the bytes given.
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/EngineLink.h"
#include "ostrel/MessageW.h"
#include "ostrel/PipeW.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrel::EngineStatus status;
    ostrel::EngineLink link(status);
    std::size_t at = 0;
    while (at < size) {
        std::size_t used = 0;
        std::u16string text;
        const bool whole = ostrel::TakeFrameW(data + at, size - at, used, text);
        if (used == 0) break;
        if (used > size - at) __builtin_trap();
        at += used;
        if (whole) link.OnEngineMessage(text.c_str());
    }
    if (status.received && !status.running) __builtin_trap();
    return 0;
}
