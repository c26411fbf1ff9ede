// Debug output and memory helpers shared by the parts of the library.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KxDBWIN.h"
#include "KxErrors.h"
#include "KxImageInternal.h"
#include "KxLegacy.h"
#include "platform/error.h"

namespace pixio1 {
namespace {

// Atomic, since the read thread calls Debug while another thread may be registering a function.
std::atomic<KxImageDebugFn> g_debugFn{nullptr};
std::atomic<KxImageDebugLevelFn> g_levelFn{nullptr};

} // namespace

// The pointer is loaded once, so a registration made meanwhile cannot turn it null between the
// test and the call. Text beyond 2047 characters is cut.
void Debug(int level, const char* format, ...) {
    const KxImageDebugFn fn = g_debugFn.load();
    if (!fn) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed as an argument, so that a percent sign in a file name is not taken as a format again.
    fn(level, "%s", text);
}

void TiffLog(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kxsup::KxDBprintf(static_cast<uint32_t>(level), kxsup::kKxDBFile, "%s", text);
}

const char* LastErrorText() {
    return KxGetLastErrorMsg(nullptr);
}

const char* ErrorText(int32_t code) {
    return kxlegacy::KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

void* Allocate(KxImageAllocFn allocFn, uint32_t size) {
    // malloc(0) may return null, which callers would take for lack of memory.
    return allocFn ? allocFn(size) : std::malloc(size ? size : 1);
}

// A block must come back with the free function that pairs with its allocator, and with the size
// it was allocated with.
void Release(KxImageFreeFn freeFn, void* block, uint32_t size) {
    if (!block) return;
    if (freeFn)
        freeFn(block, size);
    else
        std::free(block);
}

// The caller uses the returned address but must release *allocation with *allocationSize; on
// failure these stay null and 0.
uint8_t* AllocateAligned(KxImageAllocFn allocFn, uint32_t size, uint32_t align,
                         uint8_t** allocation, uint32_t* allocationSize) {
    *allocation = nullptr;
    *allocationSize = 0;
    const uint64_t total = uint64_t{size} + align;
    // Size 0xFFFFFFF0 with align 32 makes 0x100000010, which 32 bits would wrap to 16.
    if (total > 0xFFFFFFFFu) return nullptr;
    auto* block = static_cast<uint8_t*>(Allocate(allocFn, static_cast<uint32_t>(total)));
    if (!block) return nullptr;
    std::memset(block, 0, static_cast<std::size_t>(total));
    *allocation = block;
    *allocationSize = static_cast<uint32_t>(total);
    const auto address = reinterpret_cast<uintptr_t>(block);
    // A block at 0x1009 with align 16 yields 0x1010: 7 bytes skipped, covered by the extra align
    // bytes.
    return block + (RoundUp(address, align) - address);
}

} // namespace pixio1

using namespace pixio1;

extern "C" KxImageDebugFn KxImageRegisterDebugFn(KxImageDebugFn debugFn,
                                                 KxImageDebugLevelFn levelFn) {
    g_debugFn.store(debugFn);
    g_levelFn.store(levelFn);
    return debugFn;
}
