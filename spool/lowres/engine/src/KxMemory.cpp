// The retrying allocator with its table of large blocks, and the small
// utilities of the low-res programs.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KxMonitor.h"
#include "lowres/LowResUtil.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace LowResNS {

// Hands out heap memory through a retrying allocator and gathers small helpers for time, image
// handles and message boxes. MemAlloc and MemFree pass straight to Kxmalloc and Kxfree. Requests
// above kKxmallocLargeBlock are also noted in two parallel tables, where one index holds a block's
// address and its size. Both Kxmalloc and Kxfree set up the tables on first use, so callers need
// no start-up call.
void* KxmallocAdd[kKxmallocEntries];
intptr_t KxmallocSiz[kKxmallocEntries];
int MallocInit = 0;

namespace {

int g_tries = 62;
uint32_t g_waitMs = 1000;
double g_rndState = 0.1;

void* const kFreeEntry = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

void EnsureTables() {
    if (!MallocInit) Kx_mallocInit();
}

} // namespace

// Marks every entry free. Running it again while large blocks are live forgets their entries,
// though Kxfree can still release them.
void Kx_mallocInit() {
    for (int i = 0; i < kKxmallocEntries; ++i) {
        KxmallocAdd[i] = kFreeEntry;
        KxmallocSiz[i] = -1;
    }
    MallocInit = 1;
}

void KxmallocInit() {
    std::printf("KxmallocInit() IS NOW OUT OF DATE\n");
}

void KxmallocSetRetry(int tries, uint32_t waitMs) {
    // At least one try is kept, otherwise the loop in Kxmalloc would return null without asking
    // the heap.
    g_tries = tries < 1 ? 1 : tries;
    g_waitMs = waitMs;
}

int rndByte() {
    // The state stays between 0 and 1 and feeds the next call: from 0.1 it becomes about 0.36,
    // which gives byte 92.
    g_rndState = 3.999999999999999 * g_rndState * (1.0 - g_rndState);
    return static_cast<int>(g_rndState * 256.0) & 0xFF;
}

void* Kxmalloc(std::size_t size) {
    EnsureTables();
    if (size > kKxmallocLargeBlock) {
        int entry = -1;
        for (int i = 0; i < kKxmallocEntries && entry < 0; ++i)
            if (KxmallocAdd[i] == kFreeEntry) entry = i;
        if (entry < 0) {
            dbPrintf("*** Kx malloc table full - try and malloc ***");
        } else if (void* block = std::malloc(size)) {
            KxmallocAdd[entry] = block;
            KxmallocSiz[entry] = static_cast<intptr_t>(size);
            return block;
        } else {
            dbPrintf("*** Kx malloc couldn't _srqmem(); try and malloc ***");
        }
    }
    // Small requests start here, and large ones land here untracked when the table is full or
    // their first try fails. With the defaults, 62 tries and 61 waits of 1000 ms take about a
    // minute before null is returned.
    for (int attempt = 0; attempt < g_tries; ++attempt) {
        // A zero size asks for one byte, since malloc(0) may return null and would look like a
        // failure.
        if (void* block = std::malloc(size ? size : 1)) return block;
        if (attempt + 1 < g_tries) {
            rndByte();
            plat::sleep_ms(g_waitMs);
        }
    }
    return nullptr;
}

int Kxfree(void* block) {
    EnsureTables();
    if (block) {
        for (int i = 0; i < kKxmallocEntries; ++i) {
            if (KxmallocAdd[i] == block) {
                KxmallocAdd[i] = kFreeEntry;
                KxmallocSiz[i] = -1;
                break;
            }
        }
    }
    // Runs for untracked blocks too, and null is harmless.
    std::free(block);
    return 0;
}

int iseoln(int c) {
    return (c == '\r' || c == '\n' || c == 0 || c == -1) ? 1 : 0;
}

void FreePrefsBuffer(void* buffer) {
    std::free(buffer);
}

void* MemAlloc(std::size_t size) {
    return Kxmalloc(size);
}
int MemFree(void* block) {
    return Kxfree(block);
}
void PrintMemAllocList() {
    debmes(0, "PrintMemAllocList not implemented");
}
void BadMemAllocList() {
    debmes(0, "BadMemAllocList not implemented");
}

namespace {
// The tick count when the process started (taken while it loads).
const uint64_t g_processStart = plat::tick_count64();
} // namespace

// Elapsed (wall-clock) milliseconds since the process started; processor
// time would stand still while the process waits for a disk or a peer.
uint32_t GetTimeStamp() {
    // The 32-bit result wraps to 0 after about 49.7 days.
    return static_cast<uint32_t>(plat::tick_count64() - g_processStart);
}

void CleanHandle(PixKxNS::KxImageT* handle) {
    if (!handle) return;
    // A handle already marked closed is skipped, so cleaning twice closes it once.
    if (*handle != PixKxNS::kClosedImage) PixKxNS::KxImageCloseHandle(*handle);
    *handle = PixKxNS::kClosedImage;
}

void CleanAllHandles(HFSwriteState* state, int count) {
    if (!state) return;
    // A count past the state's outputs would close handles outside it: only
    // the outputs the state holds are cleaned.
    if (count > kMaxOutputs) count = kMaxOutputs;
    for (int i = 0; i < count; ++i) {
        CleanHandle(&state->handles[i]);
        state->types[i] = 0;
    }
}

int Say(const char* format, ...) {
    char text[1024] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        // Text beyond 1023 characters is cut off; a null format shows an empty message.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    return plat::message_box(
        text, "", plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground);
}

void EnableOutput() {
    kxsup::EnableOutput();
}

} // namespace LowResNS
