// Fuzz target for the support library's TIFF directory readers: the input
// is written to a file and read by TiffReadDirectory, TiffReadInfo and
// TiffReadPlaneOffsets. Inputs that do not start with a byte order are laid
// over a small valid file, so that mutations reach the directory early.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "KxTiff.h"

namespace {

// A little-endian file: 12 entries at 8, two strips, a colour map, texts.
std::vector<uint8_t> Template() {
    std::vector<uint8_t> f(400, 0);
    auto p16 = [&](std::size_t at, uint32_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
    auto p32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = uint8_t(v >> (8 * i));
    };
    f[0] = f[1] = 'I';
    p16(2, 42);
    p32(4, 8);
    const uint32_t e[][4] = {{256, 3, 1, 8},   {257, 3, 1, 4}, {258, 3, 1, 8},    {262, 3, 1, 3},
                             {273, 4, 2, 200}, {278, 3, 1, 2}, {279, 3, 2, 208},  {282, 5, 1, 212},
                             {283, 5, 1, 220}, {296, 3, 1, 3}, {305, 2, 10, 228}, {320, 3, 6, 240}};
    p16(8, 12);
    for (std::size_t i = 0; i < 12; ++i) {
        const std::size_t at = 10 + 12 * i;
        p16(at, e[i][0]);
        p16(at + 2, e[i][1]);
        p32(at + 4, e[i][2]);
        if (e[i][1] == 3 && e[i][2] == 1)
            p16(at + 8, e[i][3]);
        else
            p32(at + 8, e[i][3]);
    }
    p32(200, 300), p32(204, 316), p16(208, 16), p16(210, 16);
    p32(212, 40), p32(216, 1), p32(220, 40), p32(224, 1);
    std::memcpy(&f[228], "fuzz tool", 10);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const std::vector<uint8_t> base = Template();
    std::vector<uint8_t> file;
    if (size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        file.assign(data, data + size);
    } else {
        // Byte pairs (position, value) patch the template.
        file = base;
        for (std::size_t i = 0; i + 1 < size; i += 2)
            file[data[i] % file.size()] = data[i + 1];
        if (size % 2) file.resize(data[size - 1] * file.size() / 255 + 8);
    }
    // An anonymous in-memory file: the readers take a file handle.
    const int h = memfd_create("support_tiff_fuzz", MFD_CLOEXEC);
    if (h < 0) return 0;
    if (write(h, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
        lseek(h, 0, SEEK_SET) != 0) {
        close(h);
        return 0;
    }
    kxsup::tiff record{};
    record.handle = h;
    if (kxsup::TiffReadDirectory(&record) == 1) {
        (void)kxsup::TiffBytesPerRow(&record);
        kxsup::TiffFreeTables(&record);
    }
    int32_t v[11];
    for (int32_t plane = 0; plane < 2; ++plane)
        (void)kxsup::TiffReadInfo(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], plane, &v[7],
                                  &v[8], &v[9], &v[10]);
    uint32_t c, m, y, k;
    (void)kxsup::TiffReadPlaneOffsets(h, &c, &m, &y, &k);
    kxsup::KxCloseFile(h);
    return 0;
}
