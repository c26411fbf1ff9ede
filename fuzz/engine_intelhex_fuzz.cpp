// Reads arbitrary bytes as Intel-hex text. An image that reads must write
// back as text that reads to the same memory map, and the boot image built
// from it must convert back without reading past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BrakkaEeprom.h"
#include "IntelHexMemoryImage.h"
#include "KxLogStream.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream is(text);
    IntelHexMemoryImageC image(is);
    if (image.LastError() == 0) {
        static std::vector<unsigned char> memory(65536), defined(65536), memory2(65536),
            defined2(65536);
        const KxErrors::KxErrorT mapped = image.MakeMap(memory.data(), defined.data());
        std::ostringstream hex;
        image.HexFile(hex);
        std::istringstream again(hex.str());
        IntelHexMemoryImageC copy(again);
        if (copy.LastError() != 0) std::abort();
        if (copy.MakeMap(memory2.data(), defined2.data()) != mapped) std::abort();
        if (memory != memory2 || defined != defined2) std::abort();
        auto boot = std::make_unique<Fx2EepromImageC>(image, 1, 2, 3, 1, true);
        IntelHexMemoryImageC converted(*boot);
        (void)converted.LastError();
    }
    return 0;
}
