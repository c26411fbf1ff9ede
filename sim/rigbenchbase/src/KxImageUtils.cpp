// Memory and debug print for the legacy image library.
#include "rigbench/KxImageUtils.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "KxLogStream.h"

namespace {
// Gives the image library zero-filled heap blocks, a switch that makes allocations fail, and
// printf-style debug lines written to the log.
std::atomic<bool> g_FailAllocations{false};
}

void* CKxImageUtils::VAllocFN(uint32_t size) {
    if (g_FailAllocations.load()) return nullptr;
    // A zero size gives null, just as a failed allocation does.
    return size ? std::calloc(1, size) : nullptr;
}

void CKxImageUtils::FailAllocations(bool fail) {
    g_FailAllocations.store(fail);
}

void CKxImageUtils::VFreeFN(void* block, uint32_t) {
    std::free(block);
}

void CKxImageUtils::Debug(int level, const char* format, ...) {
    // The limit is exclusive: at debug level 3, levels 0 to 2 print and 3 does not.
    if (!format || level < 0 || static_cast<unsigned>(level) >= KxLogStreamC::GetDebugLevel())
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KxLogStreamC log;
    KxSetMessageLevel(log, static_cast<unsigned>(level)) << " INFO: KxImage: " << text << std::endl;
}

int CKxImageUtils::GetLevel() {
    return static_cast<int>(KxLogStreamC::GetDebugLevel());
}
