// Fuzz target for loading BMP files, header-less DIBs and TIFFs through the
// DIB library. An input that starts like a file ("BM", a 40- or 12-byte
// header size, or a TIFF byte order) is the whole file; any other input is
// laid out as a small BMP whose header fields come from its first bytes and
// whose colour table and pixels are the rest, so that mutations reach the
// checks and the pixel reading at once. Whatever loads is saved as a BMP and
// loaded again, and must come back with the same pixels.
//
// The files live in memory-backed storage where there is such a folder:
// they are written for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dibkit/dibkit.h"
#include "fuzz_memory.h"

namespace {

std::string g_folder;

void Silent(int32_t, const char*, ...) {}
void* Alloc(uint32_t size) {
    return fuzzmem::Get(size);
}
void Free(void* block) {
    fuzzmem::Put(block);
}

void RemoveFolder() {
    for (const char* name : {"/input.bmp", "/input.tif", "/again.bmp"})
        unlink((g_folder + name).c_str());
    rmdir(g_folder.c_str());
}

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}

bool LooksLikeAFile(const uint8_t* data, size_t size) {
    if (size < 4) return false;
    if ((data[0] == 'B' && data[1] == 'M') || (data[0] == 'I' && data[1] == 'I') ||
        (data[0] == 'M' && data[1] == 'M'))
        return true;
    uint32_t headerSize = 0;
    std::memcpy(&headerSize, data, 4);
    return headerSize == 40 || headerSize == 12;
}

std::vector<uint8_t> Build(const uint8_t* data, size_t size) {
    uint8_t head[8] = {};
    for (size_t i = 0; i < 8 && i < size; ++i)
        head[i] = data[i];
    static const uint16_t kDepths[] = {1, 4, 8, 16, 24, 32, 2, 0};
    const int32_t width = 1 + (head[0] | head[1] << 8) % 300;
    int32_t height = 1 + head[2] % 200;
    if (head[3] & 1) height = -height;
    const uint16_t bits = kDepths[head[4] % 8];
    const uint32_t colors = (head[5] & 0x80) ? head[5] & 0x7F : 0;
    const bool fileHeader = head[6] & 1;
    const bool core = head[6] & 2;
    const size_t payload = size > 8 ? size - 8 : 0;

    const uint32_t headerSize = core ? 12 : 40;
    const size_t start = fileHeader ? 14 : 0;
    std::vector<uint8_t> f(start + headerSize + payload, 0);
    if (fileHeader) {
        f[0] = 'B';
        f[1] = 'M';
        Put32(f, 2, uint32_t(f.size()));
        Put32(f, 10, uint32_t(start + headerSize + (head[7] & 0x80 ? head[7] : 4 * colors)));
    }
    Put32(f, start, headerSize);
    if (core) {
        Put16(f, start + 4, uint32_t(width));
        Put16(f, start + 6, uint32_t(std::abs(height)));
        Put16(f, start + 8, 1);
        Put16(f, start + 10, bits);
    } else {
        Put32(f, start + 4, uint32_t(width));
        Put32(f, start + 8, uint32_t(height));
        Put16(f, start + 12, 1);
        Put16(f, start + 14, bits);
        Put32(f, start + 32, colors);
    }
    if (payload) std::memcpy(f.data() + start + headerSize, data + 8, payload);
    return f;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

// Saves what loaded as a BMP and loads it again: the pixels must survive.
void RoundTrip(HKXDIB dib) {
    const auto& h = dib->bmi.bmiHeader;
    const uint64_t stride = dib::DibStride(h.biWidth, h.biBitCount);
    const uint32_t rows = uint32_t(std::abs(h.biHeight));
    if (stride * rows > (1u << 20)) return;
    const std::string again = g_folder + "/again.bmp";
    if (SaveDIB(again.c_str(), dib, DIB_SAVE_BMP) != 1) std::abort();
    HKXDIB back = LoadDIB(again.c_str(), nullptr);
    if (!back) std::abort();
    for (uint32_t y = 0; y < rows; ++y) {
        const auto* a =
            static_cast<const uint8_t*>(dib->pBits) + stride * (h.biHeight < 0 ? y : rows - 1 - y);
        const auto* b = static_cast<const uint8_t*>(back->pBits) + stride * (rows - 1 - y);
        const uint64_t bits = uint64_t(h.biWidth) * h.biBitCount;
        if (std::memcmp(a, b, bits / 8) != 0) std::abort();
        if (bits % 8 && ((a[bits / 8] ^ b[bits / 8]) & uint8_t(0xFF00 >> (bits % 8)))) std::abort();
    }
    DisposeKxDIB(back);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PLATE_MODULE_PATH", DIBKIT_FUZZ_BIN_DIR, 0);
    InitDibkits(Alloc, Free, Silent);
    char folder[] = "/dev/shm/dibkit-fuzz-XXXXXX";
    char fallback[] = "/tmp/dibkit-fuzz-XXXXXX";
    const char* made = mkdtemp(folder);
    if (!made) made = mkdtemp(fallback);
    if (!made) std::abort();
    g_folder = made;
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool whole = LooksLikeAFile(data, size);
    const std::vector<uint8_t> file =
        whole ? std::vector<uint8_t>(data, data + size) : Build(data, size);
    const bool tiff = whole && size >= 2 && (data[0] == 'I' || data[0] == 'M');
    const std::string path = g_folder + (tiff ? "/input.tif" : "/input.bmp");
    Write(path, file);
    HKXDIB dib = LoadDIB(path.c_str(), nullptr);
    if (dib) {
        (void)CreateBIPalette(&dib->bmi);
        RoundTrip(dib);
        DisposeKxDIB(dib);
    }
    return 0;
}
