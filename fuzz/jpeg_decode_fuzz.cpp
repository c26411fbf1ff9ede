// Fuzz target of the JPEG decoder: the input is a file, decoded from one
// buffer and again through the callbacks in small pieces.
//
// The decoder's work follows the image size its header declares: images
// beyond what the input's data could plausibly describe are decoded no
// further than their headers, so that an input costs about what its own
// data cost.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_memory.h"
#include "jpeg/JpegCodec.h"

namespace {

void* alloc(uint32_t size) {
    return fuzzmem::Get(size);
}
void release(void* block) {
    fuzzmem::Put(block);
}

// Declared images beyond this are decoded no further than their headers:
// decoding a large image from little data takes long. The
// bound grows with the input: 8 pixels a byte lets through whole any image
// coded at a bit a pixel or more, as ordinary data are.
constexpr uint64_t kMostPixels = 1 << 22;
constexpr uint64_t kFreePixels = 1 << 12;
constexpr uint64_t kPixelsPerByte = 8;

bool Decodable(const JpegDecodeParams& p, size_t size) {
    const uint64_t pixels = uint64_t{p.width} * p.height;
    return pixels <= kMostPixels && pixels <= kFreePixels + kPixelsPerByte * size;
}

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
    // Small pieces, doubling with the position: the decoder goes back to
    // the start of an MCU row whenever the data run out inside it, so that
    // pieces of a fixed few bytes would decode each row over and over.
    const size_t n = std::min<size_t>({*count, f->size - f->pos, 5 + f->pos});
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
        // A failed start keeps nothing: the state is null and there is
        // nothing to decode or end.
        if (p.state != nullptr || DoJPEGDecomp(&p) != JPEG_E_NO_STATE ||
            TermJPEGDecomp(&p) != JPEG_E_NO_STATE)
            std::abort();
        return;
    }
    const uint64_t total = uint64_t{p.width} * p.height * p.components;
    if (Decodable(p, size)) {
        static std::vector<uint8_t> room(4096 + 16);
        std::fill(room.begin() + 4096, room.end(), 0xE7);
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
    if (init != JPEG_OK && init != JPEG_E_NO_RESOLUTION) {
        if (p.state != nullptr) std::abort(); // a failed start keeps nothing
        return;
    }
    if (Decodable(p, size)) {
        for (int calls = 0; calls < 1 << 16; ++calls)
            if (DoJPEGDecomp(&p) != JPEG_OK || p.consumed == 0) break; // ended, or data gone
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
