// Fuzz target for opening and reading TIFFs through pixio1. An input that
// starts with a byte order is the whole file; any other input is laid out
// as a small 1-bit TIFF whose fields come from its first bytes and whose
// strips are the rest, so that mutations reach the strip walking and the
// decoders at once. Each file is opened forward and reversed, read in
// blocks, reset and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "KxImage.h"

namespace {

std::string g_folder;
std::string g_path;

void RemoveFolder() {
    unlink(g_path.c_str());
    rmdir(g_folder.c_str());
}

void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block, uint32_t) { std::free(block); }

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Build(const uint8_t* data, size_t size) {
    uint8_t head[8] = {};
    for (size_t i = 0; i < 8 && i < size; ++i) head[i] = data[i];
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
        const uint32_t n = static_cast<uint32_t>(payload / strips + (s + 1 == strips ? payload % strips : 0));
        Put32(f, offsetsAt + 4 * s, at);
        Put32(f, countsAt + 4 * s, n);
        at += n;
    }
    Put32(f, resAt, 2400);
    Put32(f, resAt + 4, 1);
    for (size_t i = 0; i < payload; ++i) f[dataAt + i] = data[8 + i];
    return f;
}

void Exercise(uint32_t mode) {
    KxImageT image = KxImageCreate(Alloc, Free);
    if (!image) return;
    if (KxImageOpen(image, g_path.c_str(), mode, 1, 0) == 0) {
        std::vector<uint8_t> block(4096 + 13);
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t got = 0;
            for (int i = 0; i < 256 && KxImageRead(image, block.data(), uint32_t(block.size()), &got) == 0; ++i) {
            }
            if (KxImageResetImage(image) != 0) break;
        }
        if (mode & KX_IMAGE_REVERSED) {
            uint8_t* line = nullptr;
            for (int i = 0; i < 256 && KxImageGetNextLine(image, &line) == 0; ++i) {
            }
        }
    }
    KxImageCloseHandle(image);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATE_MODULE_PATH", PIXIO1_FUZZ_BIN_DIR, 0);
    char folder[] = "/tmp/pixio1-fuzz-XXXXXX";
    const char* made = mkdtemp(folder);
    if (!made) std::abort();
    g_folder = made;
    g_path = g_folder + "/input.tif";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool whole = size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
    const std::vector<uint8_t> file = whole ? std::vector<uint8_t>(data, data + size) : Build(data, size);
    FILE* out = std::fopen(g_path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    Exercise(KX_IMAGE_READ);
    Exercise(KX_IMAGE_READ | KX_IMAGE_REVERSED | KX_IMAGE_PHOTOMETRIC1);
    return 0;
}
