// Arbitrary image descriptions and rows through the low-res band pipeline:
// the first bytes choose the input's bits, separations, interleave, size,
// crop, the output's size and kind and the reduction; the rest are the rows
// (the image is never larger than the bytes there are). Also feeds packed
// lines, separation specs and resolutions to the converters they meet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"
#include "lowres/PixKx.h"
#include "mem_layer.h"

namespace {

using namespace lowrestest;

// Each input becomes an in-memory image and a set of run options, RunEngine takes them through the
// pipeline, and traps check what the run left in the shared MemLayer. Reader hands out the choices
// in the order they are asked for, so moving one call changes the meaning of every input after
// that point. The rows start where Reader stopped. The converters at the end read the same bytes
// again from the start, and are reached only when at least one whole row was there.
const char* const kSpecs[] = {"K", "RGB", "CMYK", "KCMY", "BGR", "....", "CMY", "YMCK", "l", "RG"};

// Past the end it gives zeros and leaves at where it is, so a short input still yields every
// choice and size - at cannot wrap.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word() { return Byte() | (Byte() << 8); }
};

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    LowResNS::LRSsetLogger([](const char*) {});
    LowResNS::SetDebugSink(nullptr);
    LowResNS::KxmallocSetRetry(1, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    Reader r{data, size};
    const uint32_t kind = r.Byte();
    const uint32_t specIndex = r.Byte();
    const uint32_t interleaveChoice = r.Byte();
    // At least 1, so that a row takes at least one byte and the division by perRow below is never
    // by zero.
    int32_t width = static_cast<int32_t>(r.Word() % 600) + 1;
    int32_t height = static_cast<int32_t>(r.Byte()) + 1;
    const int32_t outW = static_cast<int32_t>(r.Word() % (width + 3));
    const int32_t outH = static_cast<int32_t>(r.Byte() % (height + 3));
    const int32_t cropX = static_cast<int32_t>(r.Byte() % (width + 2));
    const int32_t cropY = static_cast<int32_t>(r.Byte() % (height + 2));
    const int32_t cropW = static_cast<int32_t>(r.Word() % (width + 5));
    const int32_t cropH = static_cast<int32_t>(r.Byte() % (height + 5));
    const uint32_t flags = r.Byte();
    const int32_t bandRows = static_cast<int32_t>(r.Byte() % 6) + 1;

    const bool lineart = kind & 1;
    const std::string spec = lineart ? "L" : kSpecs[specIndex % (sizeof kSpecs / sizeof *kSpecs)];
    const int32_t seps = static_cast<int32_t>(spec.size());
    // A single separation has nothing to interleave, and several must have some order, so the
    // "none" choice becomes pixel order for them.
    int32_t interleave = seps == 1 ? kInterleaveNone : static_cast<int32_t>(interleaveChoice % 4);
    if (interleave == kInterleaveNone && seps > 1) interleave = kInterleavePixel;

    MemLayer& m = MemLayer::Get();
    m.Reset();
    MemImage& image = m.in;
    image.width = width;
    image.bits = lineart ? 1 : 8;
    image.spec = spec;
    image.interleave = interleave;
    image.minIsBlack = kind & 2;
    const int32_t planes = interleave == kInterleavePlanes ? seps : 1;
    // Lineart rounds up to whole bytes: 10 pixels take 2. With planes a line holds one separation,
    // otherwise all of them: 10 pixels of CMYK take 40 bytes.
    image.lineBytes = lineart ? (width + 7) / 8 : (planes > 1 ? width : width * seps);
    const size_t rest = size - r.at;
    const size_t perRow = static_cast<size_t>(image.lineBytes) * planes;
    // Cut to the rows the bytes can fill over all planes: 100 bytes left at 30 a row give 3 rows,
    // which keeps the copies below inside data.
    if (rest / perRow < static_cast<size_t>(height)) height = static_cast<int32_t>(rest / perRow);
    if (height < 1) return 0;
    image.height = height;
    image.planes.assign(planes, {});
    for (int32_t p = 0; p < planes; ++p) {
        const uint8_t* from = data + r.at + static_cast<size_t>(p) * image.lineBytes * height;
        image.planes[p].assign(from, from + static_cast<size_t>(image.lineBytes) * height);
    }
    m.outWidth = outW;
    m.outHeight = outH;
    m.cmykOutput = kind & 4;
    m.outBits = (kind & 8) ? 1 : 8;
    // flags also picks the averaging, so the choices are tied: 3 writes before failure come only
    // with both averages on.
    m.failReadAtLine = (kind & 0x10) ? static_cast<int32_t>(flags % (height + 1)) : -1;
    m.writesBeforeFailure = (kind & 0x20) ? static_cast<int32_t>(flags % 4) : -1;
    m.headerResult = (kind & 0x40) ? -1 : 1;

    RunOptions options;
    options.cropX = (kind & 0x80) ? cropX : 0;
    options.cropY = (kind & 0x80) ? cropY : 0;
    options.cropWidth = cropW;
    options.cropHeight = cropH;
    options.inputBandRows = bandRows;
    options.outputBandRows = (flags & 0x10) ? bandRows : 1;
    options.averageRows = flags & 1;
    options.averageColumns = flags & 2;
    const RunResult run = RunEngine(options);
    // This must hold for failed runs too.
    if (m.liveStates != 0 || m.overread) __builtin_trap();
    if (run.result < 0 && run.error.code != LowResNS::kLRSRunFailed) __builtin_trap();

    // The same bytes as packed lines and as specs and resolutions.
    if (size > 2) {
        const int32_t packedBytes = static_cast<int32_t>((size - 2) % 64) + 1;
        if (static_cast<size_t>(packedBytes) + 2 <= size) {
            uint8_t samples[64 * 8];
            LowResNS::LineartToContone(data + 2, samples, packedBytes, 1 << (data[0] % 4),
                                       data[1] % 10);
        }
    }
    // At most 7 bytes are copied into 8, so the text ends in a zero.
    char spec8[8] = {};
    std::memcpy(spec8, data, size < 7 ? size : 7);
    int32_t positions[4];
    LowResNS::DecodeSepSpec(spec8, positions);
    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        int32_t n = 0, d = 0;
        // Any bit pattern may arrive here, NaN and infinities included, and the denominator must
        // still come out positive.
        PixKxNS::DoubleToRational(value, &n, &d);
        if (d <= 0) __builtin_trap();
    }
    return 0;
}
