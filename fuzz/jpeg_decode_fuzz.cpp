// Fuzz target of the JPEG decoder: the input is a file, decoded from one
// buffer and again through the callbacks in small pieces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg/JpegCodec.h"

namespace {

void* alloc(uint32_t size) {
    return std::malloc(size);
}
void release(void* block) {
    std::free(block);
}

// Declared images beyond this are decoded no further than their headers:
// with the data ended the decoder fills the rest, which takes long.
constexpr uint64_t kMostPixels = 1 << 22;

struct Feed {
    JpegDecodeParams params;
    const uint8_t* data;
    size_t size, pos;
    size_t produced;
};

int16_t input(int32_t event, void* a, void* b, void* context) {
    auto* f = static_cast<Feed*>(context);
    if (event == JPEG_EVENT_REWIND) {
        f->pos = 0;
        return 0;
    }
    auto* count = static_cast<uint32_t*>(a);
    const size_t n = std::min<size_t>({*count, f->size - f->pos, 5});
    std::memcpy(b, f->data + f->pos, n);
    f->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int16_t output(int32_t, void* a, void*, void* context) {
    static_cast<Feed*>(context)->produced += *static_cast<uint32_t*>(a);
    return 0;
}

void decodeBuffer(const uint8_t* data, size_t size) {
    JpegDecodeParams p{};
    p.allocFn = alloc;
    p.freeFn = release;
    p.input = data;
    p.inputCount = static_cast<uint32_t>(size);
    const int32_t init = InitJPEGDecomp(&p);
    if (init != JPEG_OK && init != JPEG_E_NO_RESOLUTION) {
        if (p.state != nullptr) std::abort();
        return;
    }
    const uint64_t total = uint64_t{p.width} * p.height * p.components;
    if (uint64_t{p.width} * p.height <= kMostPixels) {
        std::vector<uint8_t> room(4096 + 16, 0xE7);
        uint64_t produced = 0;
        for (int calls = 0; calls < 1 << 16; ++calls) {
            p.output = room.data();
            p.outputRoom = 4096;
            const int32_t rc = DoJPEGDecomp(&p);
            if (p.produced > 4096) std::abort();
            for (size_t i = 4096; i < room.size(); ++i)
                if (room[i] != 0xE7) std::abort();
            produced += p.produced;
            if (rc != JPEG_OK || (p.produced == 0 && p.consumed == 0)) break;
        }
        if (produced > total) std::abort();
    }
    if (TermJPEGDecomp(&p) != JPEG_OK) std::abort();
}

void decodeCallbacks(const uint8_t* data, size_t size) {
    Feed f{};
    f.data = data;
    f.size = size;
    JpegDecodeParams& p = f.params;
    p.allocFn = alloc;
    p.freeFn = release;
    p.inputCallback = input;
    p.outputCallback = output;
    const int32_t init = InitJPEGDecomp(&p);
    if (init != JPEG_OK && init != JPEG_E_NO_RESOLUTION) return;
    if (uint64_t{p.width} * p.height <= kMostPixels) {
        for (int calls = 0; calls < 1 << 16; ++calls)
            if (DoJPEGDecomp(&p) != JPEG_OK) break;
        if (f.produced > uint64_t{p.width} * p.height * p.components) std::abort();
    }
    TermJPEGDecomp(&p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeBuffer(data, size);
    decodeCallbacks(data, size);
    return 0;
}
