// Fuzz target for opening and reading TIFFs through pixio1. An input that
// starts with a byte order is the whole file; any other input is laid out
// as a small 1-bit TIFF whose fields come from its first bytes and whose
// strips are the rest, so that mutations reach the strip walking and the
// decoders at once. Each file is opened forward and reversed, read in
// large blocks, reset and read again in small blocks to its end: the small
// blocks must give the same bytes as far as both reads went.
//
// The file lives in memory-backed storage, the library's large blocks are
// kept from one input to the next (fuzz_memory.h) and its debug print is
// silenced, so that an input costs about what its own reading costs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "KxImage.h"
#include "fuzz_memory.h"

namespace {

std::string g_folder;
std::string g_path;

void RemoveFolder() {
    unlink(g_path.c_str());
    rmdir(g_folder.c_str());
}

void* Alloc(uint32_t size) {
    return fuzzmem::Get(size);
}
void Free(void* block, uint32_t) {
    fuzzmem::Put(block);
}
void Silent(int, const char*, ...) {}

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Build(const uint8_t* data, size_t size) {
    uint8_t head[8] = {};
    for (size_t i = 0; i < 8 && i < size; ++i)
        head[i] = data[i];
    const uint32_t width = 1 + (head[0] | head[1] << 8) % 2048;
    const uint32_t length = 1 + head[2] % 200;
    static const uint16_t kCompressions[] = {1, 4, 5, 32773};
    const uint16_t compression = kCompressions[head[3] % 4];
    const uint32_t rows = 1 + head[4] % length;
    const uint16_t photometric = head[5] & 1;
    const uint16_t fill = 1 + (head[5] >> 1 & 1);
    const uint16_t predictor = head[5] & 4 ? 2 : 1;
    const uint32_t strips = (length + rows - 1) / rows;
    const size_t payload = size > 8 ? size - 8 : 0;

    const uint32_t entries = 12;
    const uint32_t tables = 8 + 2 + entries * 12 + 4; // header, directory
    const uint32_t offsetsAt = tables;
    const uint32_t countsAt = offsetsAt + 4 * strips;
    const uint32_t resAt = countsAt + 4 * strips;
    const uint32_t dataAt = resAt + 8;
    std::vector<uint8_t> f(dataAt + payload, 0);
    f[0] = f[1] = 'I';
    Put16(f, 2, 42);
    Put32(f, 4, 8);
    Put16(f, 8, entries);
    const uint32_t e[entries][4] = {
        {256, 4, 1, width},
        {257, 4, 1, length},
        {258, 3, 1, 1},
        {259, 3, 1, compression},
        {262, 3, 1, photometric},
        {266, 3, 1, fill},
        {273, 4, strips, strips == 1 ? dataAt : offsetsAt},
        {278, 4, 1, rows},
        {279, 4, strips, strips == 1 ? uint32_t(payload) : countsAt},
        {282, 5, 1, resAt},
        {283, 5, 1, resAt},
        {317, 3, 1, predictor},
    };
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = 10 + 12 * i;
        Put16(f, at, e[i][0]);
        Put16(f, at + 2, e[i][1]);
        Put32(f, at + 4, e[i][2]);
        Put32(f, at + 8, e[i][3]);
    }
    // The payload split evenly over the strips, back to back.
    uint32_t at = dataAt;
    for (uint32_t s = 0; s < strips; ++s) {
        const uint32_t n =
            static_cast<uint32_t>(payload / strips + (s + 1 == strips ? payload % strips : 0));
        Put32(f, offsetsAt + 4 * s, at);
        Put32(f, countsAt + 4 * s, n);
        at += n;
    }
    Put32(f, resAt, 2400);
    Put32(f, resAt + 4, 1);
    for (size_t i = 0; i < payload; ++i)
        f[dataAt + i] = data[8 + i];
    return f;
}

constexpr uint32_t kLargeBlock = 4096 + 13;
constexpr uint32_t kGuard = 16;

// Reads from where the image stands to its end (or `most` bytes) in blocks of
// `block` bytes, each followed by guard bytes that must stay untouched.
void ReadBlocks(KxImageT image, uint32_t block, uint64_t most, std::vector<uint8_t>& out) {
    static std::vector<uint8_t> room(kLargeBlock + kGuard);
    out.clear();
    std::fill(room.begin() + block, room.begin() + block + kGuard, 0xE7);
    for (uint64_t calls = 0; calls <= most / block + 2; ++calls) {
        uint32_t got = 0;
        const int32_t rc = KxImageRead(image, room.data(), block, &got);
        if (got > block) std::abort();
        for (uint32_t i = block; i < block + kGuard; ++i)
            if (room[i] != 0xE7) std::abort();
        out.insert(out.end(), room.begin(), room.begin() + got);
        if (rc != 0 || out.size() >= most) break;
    }
}

void Exercise(uint32_t mode, uint32_t smallBlock) {
    KxImageT image = KxImageCreate(Alloc, Free);
    if (!image) return;
    if (KxImageOpen(image, g_path.c_str(), mode, 1, 0) == 0) {
        // Declared images beyond what a large block read of 256 calls takes
        // are read no further than that.
        const uint64_t most = std::min<uint64_t>(KxImageGetTotalBytes(image), 256 * kLargeBlock);
        static std::vector<uint8_t> large, small;
        ReadBlocks(image, kLargeBlock, most, large);
        if (KxImageResetImage(image) == 0) {
            ReadBlocks(image, smallBlock, std::min<uint64_t>(most, 1 << 16), small);
            const size_t common = std::min(large.size(), small.size());
            if (common > 0 && std::memcmp(large.data(), small.data(), common) != 0) std::abort();
            if (KxImageResetImage(image) == 0 && (mode & KX_IMAGE_REVERSED)) {
                uint8_t* line = nullptr;
                for (int i = 0; i < 256 && KxImageGetNextLine(image, &line) == 0; ++i) {
                }
            }
        }
    }
    KxImageCloseHandle(image);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATE_MODULE_PATH", PIXIO1_FUZZ_BIN_DIR, 0);
    KxImageRegisterDebugFn(Silent, nullptr);
    // In memory where there is such a folder: the file is written for every
    // input.
    char folder[] = "/dev/shm/pixio1-fuzz-XXXXXX";
    char fallback[] = "/tmp/pixio1-fuzz-XXXXXX";
    const char* made = mkdtemp(folder);
    if (!made) made = mkdtemp(fallback);
    if (!made) std::abort();
    g_folder = made;
    g_path = g_folder + "/input.tif";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool whole =
        size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
    const std::vector<uint8_t> file =
        whole ? std::vector<uint8_t>(data, data + size) : Build(data, size);
    FILE* out = std::fopen(g_path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    // Small blocks of 1 to 16 bytes, chosen by the last byte.
    const uint32_t smallBlock = size > 0 ? 1 + data[size - 1] % 16 : 5;
    Exercise(KX_IMAGE_READ, smallBlock);
    Exercise(KX_IMAGE_READ | KX_IMAGE_REVERSED | KX_IMAGE_PHOTOMETRIC1, smallBlock);
    return 0;
}
