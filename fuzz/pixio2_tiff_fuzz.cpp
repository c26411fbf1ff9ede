// Fuzz target for the TIFF reader of PixIO2. The first byte chooses the
// form: an even byte takes the rest as a whole file; an odd one lays out a
// small, well-formed TIFF whose fields come from the next bytes and whose
// strips are the rest, so that mutations reach the strip plan and the
// decoders at once. The file is opened with a mode chosen by the first byte,
// read line by line, sought back over and read again in padded lines.
//
// The library takes two pools of 1 MB blocks for every image: they are kept
// from one input to the next (fuzz_memory.h), so that an input costs about
// what its own reading costs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_memory.h"
#include "pixio2/PixIO2.h"

namespace {

// Claimed sizes may be huge: allocations beyond what a small input can need
// are refused, which the library reports as 2001.
constexpr uint32_t kLargestBlock = 64u << 20;

void* Alloc(uint32_t size) {
    return size <= kLargestBlock ? fuzzmem::Get(size) : nullptr;
}
void Free(void* block, uint32_t) {
    fuzzmem::Put(block);
}

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& f, std::size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& f, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}

struct Field {
    uint16_t tag, type;
    std::vector<uint32_t> values; // SHORT or LONG items
};

Bytes Build(const uint8_t* data, std::size_t size) {
    uint8_t head[8] = {};
    for (std::size_t i = 0; i < 8 && i < size; ++i)
        head[i] = data[i];
    const std::size_t skip = size < 8 ? size : 8;
    data += skip;
    size -= skip;
    const uint32_t width = 1 + head[0] % 200;
    const uint32_t height = 1 + head[1] % 64;
    const bool oneBit = head[2] & 1;
    const uint32_t samples = oneBit ? 1 : (head[2] & 2 ? 3 : 1);
    const bool planar = samples > 1 && (head[2] & 4);
    static const uint32_t kCompressions[] = {1, 4, 5, 32773};
    const uint32_t compression = kCompressions[head[3] % 4];
    const uint32_t rows = 1 + head[4] % (height + 1);
    const uint32_t predictor = (head[5] & 1) ? 2 : 1;
    const uint32_t fillOrder = (head[5] & 2) ? 2 : 1;
    const uint32_t planes = planar ? samples : 1;
    const uint32_t strips = (height + rows - 1) / rows * planes;

    Bytes file(8, 0);
    file[0] = file[1] = 'I';
    Put16(file, 2, 42);
    std::vector<uint32_t> offsets, counts;
    const std::size_t each = strips ? size / strips : 0;
    for (uint32_t s = 0; s < strips; ++s) {
        const std::size_t n = s + 1 == strips ? size - each * s : each;
        offsets.push_back(static_cast<uint32_t>(file.size()));
        counts.push_back(static_cast<uint32_t>(n));
        file.insert(file.end(), data + each * s, data + each * s + n);
    }
    std::vector<Field> fields = {
        {256, 4, {width}},
        {257, 4, {height}},
        {258, 3, std::vector<uint32_t>(samples, oneBit ? 1 : 8)},
        {259, 3, {compression}},
        {262, 3, {samples == 3 ? 2u : (oneBit ? 0u : 1u)}},
        {266, 3, {fillOrder}},
        {273, 4, offsets},
        {277, 3, {samples}},
        {278, 4, {rows}},
        {279, 4, counts},
        {282, 5, {300, 1}},
        {283, 5, {300, 1}},
        {284, 3, {planar ? 2u : 1u}},
        {317, 3, {predictor}},
    };
    if (file.size() % 2) file.push_back(0);
    const std::size_t ifd = file.size();
    Put32(file, 4, static_cast<uint32_t>(ifd));
    file.resize(ifd + 2 + 12 * fields.size() + 4, 0);
    Put16(file, ifd, static_cast<uint32_t>(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const std::size_t at = ifd + 2 + 12 * i;
        const uint32_t count = f.type == 5 ? 1 : static_cast<uint32_t>(f.values.size());
        Put16(file, at, f.tag);
        Put16(file, at + 2, f.type);
        Put32(file, at + 4, count);
        const unsigned item = f.type == 3 ? 2 : 4;
        Bytes value(item * f.values.size());
        for (std::size_t k = 0; k < f.values.size(); ++k) {
            if (item == 2)
                Put16(value, k * 2, f.values[k]);
            else
                Put32(value, k * 4, f.values[k]);
        }
        if (value.size() <= 4) {
            std::copy(value.begin(), value.end(), file.begin() + static_cast<long>(at + 8));
        } else {
            Put32(file, at + 8, static_cast<uint32_t>(file.size()));
            file.insert(file.end(), value.begin(), value.end());
        }
    }
    return file;
}

// Reads up to `limit` lines from where the image stands.
void ReadLines(PixIO2Image* image, uint32_t limit) {
    const uint32_t size = PixIO2GetBytesPerLine(image);
    if (size == 0 || size > (8u << 20)) return;
    std::vector<uint8_t> line(size);
    for (uint32_t y = 0; y < limit; ++y)
        if (PixIO2ReadLine(image, line.data()) != 0) return;
}

std::string MemoryFile(const Bytes& file, int* fd) {
    *fd = memfd_create("pixio2-fuzz", MFD_CLOEXEC);
    if (*fd < 0) return {};
    if (!file.empty() &&
        write(*fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        close(*fd);
        *fd = -1;
        return {};
    }
    return "/proc/self/fd/" + std::to_string(*fd);
}

} // namespace

// squeeze2 is loaded on the first compressed strip and may be unloaded with
// its last user: a fuzz build keeps every module mapped once loaded (see the
// top-level CMakeLists.txt), so its coverage counters stay where the fuzzer
// reads them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATE_MODULE_PATH", PIXIO2_FUZZ_BIN_DIR, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const Bytes file = (choice & 1) ? Build(data + 1, size - 1) : Bytes(data + 1, data + size);
    int fd = -1;
    const std::string path = MemoryFile(file, &fd);
    if (path.empty()) return 0;
    uint32_t mode = PIXIO2_MODE_READ;
    if (choice & 2) mode |= PIXIO2_MODE_CACHE_BUDGET;
    if (choice & 4) mode |= PIXIO2_MODE_SPILL_FILE;
    PixIO2Image* image = PixIO2Create(Alloc, Free);
    if (PixIO2OpenA(image, path.c_str(), mode, PIXIO2_TYPE_TIFF) == 0) {
        if (choice & 8) PixIO2SetCacheMemory(image, 1);
        const uint32_t planes = PixIO2GetPlanesPerPixel(image);
        for (uint32_t p = 0; p < planes && p < 4; ++p) {
            PixIO2SeekPlane(image, static_cast<int32_t>(p), PIXIO2_SEEK_SET);
            PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET);
            ReadLines(image, 96);
        }
        PixIO2SeekPlane(image, 0, PIXIO2_SEEK_SET);
        PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET);
        ReadLines(image, 8);
        if (PixIO2Set32BitAligned(image, 1) == 0) ReadLines(image, 8);
        for (int32_t i = 0; i < PixIO2GetTIFFTagCount(image); ++i) {
            uint32_t needed = 0;
            PixIO2GetTIFFTag(image, i, nullptr, nullptr, nullptr, nullptr, &needed);
        }
    }
    PixIO2Destroy(image);
    close(fd);
    return 0;
}
