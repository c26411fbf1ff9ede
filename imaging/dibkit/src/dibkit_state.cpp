// Library state: memory and log routines, handle checks, the codec library
// and the file helpers the readers and writers share.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "dibkit_internal.h"
#include "platform/module.h"

namespace dibkit {
namespace {

void* HeapAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void HeapFree(void* block) {
    std::free(block);
}

void PrintLog(int32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

DibAllocFn g_alloc = HeapAlloc;
DibFreeFn g_free = HeapFree;
DibLogFn g_log = PrintLog;

std::mutex g_codecLock;
Codec g_codec{};
bool g_codecReady = false;

} // namespace

DibLogFn LogRoutine() {
    return g_log;
}

void* DIBAlloc(uint64_t size) {
    if (size > 0xFFFFFFFFu) return nullptr;
    return g_alloc(static_cast<uint32_t>(size));
}

void DIBFree(void* block) {
    if (block) g_free(block);
}

bool CheckDIB(const KxDIBPrivT* dib, const char* caller) {
    if (dib && dib->Magic == DIBPrivMagic) return true;
    Log("%s: DIBPrivMagic == ((KxDIBPrivT *)hDIB)->Magic failed", caller);
    return false;
}

uint32_t HandleColors(const dib::BITMAPINFOHEADER& header) {
    // The whole declared table: a colour count above what an indexed depth
    // can index still names entries that belong to the picture's header.
    return dib::ColorCount(&header);
}

HKXDIB NewKxDIB(const dib::BITMAPINFOHEADER& header, const dib::RGBQUAD* colors, void* bits,
                dib::DibSection* bitmap) {
    const uint32_t count = HandleColors(header);
    const uint64_t size = std::max<uint64_t>(
        sizeof(KxDIBPrivT), offsetof(KxDIBPrivT, bmi) + dib::kInfoHeaderSize +
                                dib::MaskBytes(&header) + uint64_t{count} * sizeof(dib::RGBQUAD));
    auto* handle = static_cast<KxDIBPrivT*>(DIBAlloc(size));
    if (!handle) return nullptr;
    std::memset(static_cast<void*>(handle), 0, size);
    handle->Magic = DIBPrivMagic;
    handle->pBits = bits;
    handle->hBitmap = bitmap;
    handle->bmi.bmiHeader = header;
    handle->bmi.bmiHeader.biSize = dib::kInfoHeaderSize;
    // A bit-field picture's three masks come first, its colours after them.
    const std::size_t tableBytes =
        dib::MaskBytes(&header) + std::size_t{count} * sizeof(dib::RGBQUAD);
    if (colors && tableBytes) std::memcpy(dib::DibColors(&handle->bmi), colors, tableBytes);
    return handle;
}

const Codec* LoadCodec() {
    std::lock_guard<std::mutex> lock(g_codecLock);
    if (g_codecReady) return &g_codec;
    static const char* const kName = "squeeze2.dll";
    // Kept for the life of the process once loaded.
    static plat::Module module;
    if (!module.loaded() && !module.load(kName)) {
        Log("could not load %s", kName);
        return nullptr;
    }
    Codec found{module.function<Squeeze2InitFn>("squeeze2_init"),
                module.function<Squeeze2Fn>("squeeze2"),
                module.function<Squeeze2CloseFn>("squeeze2_close")};
    const char* missing = !found.init    ? "squeeze2_init"
                          : !found.code  ? "squeeze2"
                          : !found.close ? "squeeze2_close"
                                         : nullptr;
    if (missing) {
        Log("could not find %s in %s", missing, kName);
        return nullptr;
    }
    g_codec = found;
    g_codecReady = true;
    return &g_codec;
}

void* CodecAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void CodecFree(void* block, uint32_t) {
    std::free(block);
}

bool WriteAll(kxsup::KxFileHandle file, const void* data, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size, 1u << 20));
        const int32_t done = kxsup::KxwriteFile(file, p, chunk);
        if (done <= 0) return false;
        p += done;
        size -= static_cast<uint32_t>(done);
    }
    return true;
}

bool ReadAll(kxsup::KxFileHandle file, void* data, uint32_t size, bool* readError) {
    auto* p = static_cast<uint8_t*>(data);
    if (readError) *readError = false;
    while (size > 0) {
        const int32_t done = kxsup::KxreadFile(file, p, size);
        if (done <= 0) {
            if (readError) *readError = done < 0;
            return false;
        }
        p += done;
        size -= static_cast<uint32_t>(done);
    }
    return true;
}

uint32_t WhiteIndex(const dib::RGBQUAD* colors, uint32_t count) {
    uint32_t best = 0;
    int bestDistance = 1 << 30;
    for (uint32_t i = 0; i < count; ++i) {
        const int d =
            (255 - colors[i].rgbRed) + (255 - colors[i].rgbGreen) + (255 - colors[i].rgbBlue);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

} // namespace dibkit

DibLogFn InitDibkits(DibAllocFn allocFn, DibFreeFn freeFn, DibLogFn logFn) {
    // Mend: one routine without the other is logged as the assertion and
    // the pair in use is kept; installed, the missing one was called
    // through a null pointer at the next allocation or free.
    if ((allocFn && !freeFn) || (!allocFn && freeFn)) {
        dibkit::Log("InitDibkits: (aFn && fFn) || (!aFn && !fFn) failed");
    } else if (allocFn) {
        dibkit::g_alloc = allocFn;
        dibkit::g_free = freeFn;
    }
    if (logFn) dibkit::g_log = logFn;
    return logFn;
}
