// The layout control's TIFF header reader and preview loader on arbitrary
// bytes: whatever it accepts must lie inside the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "layoutctl/Tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    layoutctl::TiffHeader header;
    for (int plane = 0; plane < 4; ++plane) {
        const uint64_t offset = layoutctl::CTiff::ReadHeader(copy.get(), size, plane, header);
        if (offset >= size && offset != 0) __builtin_trap();
    }
    layoutctl::CTiff tiff;
    if (tiff.Load(copy.get(), size)) {
        const uint64_t bytes = uint64_t(tiff.ImageWidth()) * tiff.ImageHeight() * tiff.Samples();
        if (bytes != tiff.Pixels().size() || bytes > size) __builtin_trap();
    }
    tiff.SetResolution(header.width, header.height, header.xNum, header.yNum, header.xDen,
                       header.yDen);
    (void)tiff.WidthUnits();
    (void)tiff.HeightUnits();
    return 0;
}
