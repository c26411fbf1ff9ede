// Arbitrary bytes through the image file library's JPEG stream decoder, fed
// in chunks whose size the input chooses: every input ends with a result,
// never past a buffer, and the stream is free again afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pixio2/PixIO2Jpeg.h"

namespace {

struct Stream {
    JpegDecodeParams params{};
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    uint32_t chunk = 1;
    uint64_t written = 0;
};

void* Alloc(uint32_t size) {
    return std::malloc(size);
}
void Free(void* block) {
    std::free(block);
}

int16_t Reader(int32_t event, void* a, void* b, void* context) {
    auto& s = *static_cast<Stream*>(context);
    if (event != JPEG_EVENT_INPUT) return 1;
    uint32_t& count = *static_cast<uint32_t*>(a);
    const std::size_t n = std::min<std::size_t>({count, s.chunk, s.size - s.position});
    if (n > 0) std::memcpy(b, s.data + s.position, n);
    s.position += n;
    count = static_cast<uint32_t>(n);
    return 0;
}

int16_t Writer(int32_t event, void* a, void*, void* context) {
    auto& s = *static_cast<Stream*>(context);
    if (event != JPEG_EVENT_OUTPUT) return 1;
    s.written += *static_cast<uint32_t*>(a);
    // Huge images cost time, not coverage.
    return s.written > (uint64_t{1} << 20) ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Stream s;
    s.chunk = 1u + static_cast<uint32_t>(data[0]) * 97u;
    s.data = data + 1;
    s.size = size - 1;
    s.params.allocFn = Alloc;
    s.params.freeFn = Free;
    s.params.inputCallback = Reader;
    s.params.outputCallback = Writer;
    (void)DecompressToJPEG(&s.params);
    if (s.params.inputCallback != Reader || s.params.outputCallback != Writer) std::abort();
    // The stream is free for the next caller.
    Stream other;
    other.params.allocFn = Alloc;
    other.params.freeFn = Free;
    other.params.inputCallback = Reader;
    other.params.outputCallback = Writer;
    if (DecompressToJPEG(&other.params) == PIXIO2_JPEG_BUSY) std::abort();
    return 0;
}
