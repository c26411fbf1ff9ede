// The engine's diagnostic result pages and its filter and thermometer
// pages as the driver turns them into report lines. The first byte picks
// the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ptengine.h"
#include "ptengine_quiet.h"

namespace {
struct Count {
    uint32_t lines = 0;
    uint32_t limit = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = ptengine_quiet();
    (void)quiet;
    if (size < 1) return 0;
    static const uint8_t kPages[] = {127, 128, 129, 130, 0xFE, 0xFD};
    const uint8_t page = kPages[data[0] % sizeof kPages];
    // A copy of exactly the page bytes; the reads are limited to 255 like
    // the engine's answers.
    std::vector<uint8_t> bytes(data + 1, data + std::min<size_t>(size, 256));
    if (page >= 0xFD) {
        Count count;
        const uint32_t entry = page == 0xFE ? 8 : 12;
        count.limit = bytes.size() >= 12 ? static_cast<uint32_t>((bytes.size() - 12) / entry) : 0;
        FormatEntryPage(
            bytes.data(), static_cast<uint32_t>(bytes.size()), page,
            [](void* context, int, const char* text) {
                auto* c = static_cast<Count*>(context);
                if (++c->lines > c->limit || !text) std::abort();
            },
            &count);
    } else {
        int message = 0;
        std::string text;
        const uint32_t rc = FormatDiagnosticPage(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 page, &message, &text);
        if (rc == 0 && (text.empty() || message < 81 || message > 91)) std::abort();
    }
    return 0;
}
