// Feeds arbitrary bytes, in chunks whose sizes the input chooses, to the
// status connection's frame reader: no frame in hand may outgrow the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KxCommsMessage.h"
#include "KxLogStream.h"
#include "StatusMonitorCommon.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] * 97u;
    StatusMonitorCommonC::ReceiverC receiver;
    KxCommMsgC message(true);
    for (std::size_t at = 1; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        if (receiver.Append(reinterpret_cast<const char*>(data) + at, n) != 0) continue;
        if (receiver.Pending() > StatusMonitorCommonC::kMaxFrameBytes + chunk) std::abort();
        for (;;) {
            bool got = false;
            const KxErrors::KxErrorT r = receiver.ProcessResidue(message, got);
            if (r == 0 && !got) break;
        }
    }
    return 0;
}
