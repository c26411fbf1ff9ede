// Fuzz target for the stitcher. A few small TIFFs (1-bit of two sizes,
// 8-bit, 1-bit with two colour planes) are written once; each input picks
// the stitch mode, the data rectangle and up to eight images from them with
// their offsets, plane numbers and merge modes, prepares the strips and
// reads the whole stream in pieces of input-chosen sizes. Every stream must
// end with 2007 after exactly the stitcher's announced size, or with an
// error. Line mode takes the images' bounding rectangle as its data
// rectangle, as the layout gives it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "KxImage.h"
#include "fuzz_memory.h"
#include "ptlayout.h"

namespace {

void* Alloc(uint32_t size) {
    return fuzzmem::Get(size);
}
void Free(void* block, uint32_t) {
    fuzzmem::Put(block);
}
void* StitchAlloc(uint32_t size) {
    return fuzzmem::Get(size);
}
bool StitchFree(void* block, uint32_t) {
    fuzzmem::Put(block);
    return true;
}
void Silent(int, const char*, ...) {}

void Put16(std::vector<uint8_t>& f, uint32_t v) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& f, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}

// An uncompressed little-endian TIFF at 254 dpi; planar 2 stores each
// sample as a strip of its own.
std::vector<uint8_t> Tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                          uint16_t planar, uint32_t seed) {
    const uint32_t per_line = (width * bits * (planar == 1 ? samples : 1) + 7) / 8;
    const uint32_t strip = per_line * height;
    const uint32_t strips = planar == 1 ? 1 : samples;
    std::vector<uint8_t> f{'I', 'I', 42, 0};
    const uint32_t data_at = 8;
    const uint32_t res_at = data_at + strip * strips;
    const uint32_t arrays_at = res_at + 8;
    const uint32_t ifd_at = arrays_at + 8 * strips;
    Put32(f, ifd_at);
    for (uint32_t i = 0; i < strip * strips; ++i) {
        seed = seed * 1103515245u + 12345u;
        f.push_back(uint8_t(seed >> 16));
    }
    Put32(f, 254);
    Put32(f, 1);
    for (uint32_t s = 0; s < strips; ++s)
        Put32(f, data_at + s * strip);
    for (uint32_t s = 0; s < strips; ++s)
        Put32(f, strip);
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool arrays = strips > 1;
    const Entry entries[] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, samples, samples == 1 ? bits : uint32_t(bits) | uint32_t(bits) << 16},
        {259, 3, 1, 1},
        {262, 3, 1, 0},
        {266, 3, 1, 1},
        {273, 4, strips, arrays ? arrays_at : data_at},
        {277, 3, 1, samples},
        {278, 4, 1, height},
        {279, 4, strips, arrays ? arrays_at + 4 * strips : strip},
        {282, 5, 1, res_at},
        {283, 5, 1, res_at},
        {284, 3, 1, planar},
        {296, 3, 1, 2},
    };
    Put16(f, uint16_t(std::size(entries)));
    for (const Entry& e : entries) {
        Put16(f, e.tag);
        Put16(f, e.type);
        Put32(f, e.count);
        Put32(f, e.value);
    }
    Put32(f, 0);
    return f;
}

std::vector<std::string> g_files;

void WriteFiles() {
    char folder[] = "/tmp/ptlayout_fuzz_XXXXXX";
    const char* made = mkdtemp(folder);
    if (!made) std::abort();
    struct ImageShape {
        uint32_t w, h;
        uint16_t bits, samples, planar;
    };
    const ImageShape shapes[] = {
        {8, 4, 1, 1, 1}, {13, 3, 1, 1, 1}, {3, 2, 8, 1, 1}, {5, 2, 1, 2, 2}};
    uint32_t seed = 7;
    for (const ImageShape& s : shapes) {
        const std::string path = std::string(made) + "/i" + std::to_string(g_files.size()) + ".tif";
        const std::vector<uint8_t> bytes = Tiff(s.w, s.h, s.bits, s.samples, s.planar, seed++);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        g_files.push_back(path);
    }
}

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t next() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KxImageRegisterDebugFn(&Silent, nullptr);
    kxsup::KxDBSetLevel(0);
    if (!ptOpenMemory()) std::abort();
    WriteFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t modes[] = {kPtStitchLines, kPtStitchBytes, kPtStitchBits};
    const uint8_t mode = modes[in.next() % 3];
    PtRect d;
    d.x0 = int8_t(in.next()) % 16;
    d.y0 = int8_t(in.next()) % 16;
    d.x1 = d.x0 + in.next() % 48;
    d.y1 = d.y0 + in.next() % 32;
    const int count = 1 + in.next() % 8;
    KxImageT list = nullptr;
    KxImageT tail = nullptr;
    for (int i = 0; i < count; ++i) {
        const uint8_t pick = in.next();
        KxImageT im = KxImageCreate(&Alloc, &Free);
        if (!im) break;
        if (KxImageOpen(im, g_files[pick % g_files.size()].c_str(), KX_IMAGE_READ, 0, 0) != 0) {
            (void)KxImageCloseHandle(im);
            continue;
        }
        (void)KxImageSetOffset(im, d.x0 + int8_t(in.next()) % 40, d.y0 + int8_t(in.next()) % 30);
        im->zOrder = (pick >> 2) % 3;
        // Line mode concatenates whole images and merges nothing.
        im->mergeMode = mode == kPtStitchLines ? 0 : (pick >> 4) % 5;
        ptImageSetCommsId(im, 0xFFFF);
        if (tail) {
            tail->header.pNext = &im->header;
            im->header.pPrev = &tail->header;
        } else {
            list = im;
        }
        tail = im;
    }
    if (mode == kPtStitchLines && list) {
        // Line mode streams whole images: its data rectangle is their
        // bounding rectangle, as the layout computes it.
        d = {list->yOffset, list->xOffset, list->yOffset, list->xOffset};
        for (KxImageT im = list; im; im = ptNextImage(im)) {
            d.x0 = std::min(d.x0, im->xOffset);
            d.y0 = std::min(d.y0, im->yOffset);
            d.x1 = std::max(d.x1, im->xOffset + KxImageGetWidth(im) - 1);
            d.y1 = std::max(d.y1, im->yOffset + KxImageGetDepth(im) - 1);
        }
    }
    const uint32_t flags = mode | ((in.next() & 1) ? uint32_t{kPtAmp} : 0u);
    Stitcher* st = StitchCreate(&StitchAlloc, &StitchFree, nullptr, nullptr, &list, flags);
    if (st && StitchPrepareStrips(st, d) == 0) {
        const uint64_t total = StitchTotalBytes(st);
        std::vector<uint8_t> buffer(256);
        uint64_t got = 0;
        int32_t rc = 0;
        for (int guard = 0; guard < 100000 && rc == 0; ++guard) {
            const uint32_t piece = 1 + in.next() % 255;
            uint32_t n = 0;
            rc = StitchRead(st, buffer.data(), piece, &n);
            if (n > piece) std::abort();
            got += n;
        }
        if (rc == 0) std::abort(); // the stream never ended
        if (rc == 2007 && got != total) std::abort();
    }
    StitchDestroy(st);
    for (KxImageT im = list; im;) {
        KxImageT next = ptNextImage(im);
        (void)KxImageCloseHandle(im);
        im = next;
    }
    return 0;
}
