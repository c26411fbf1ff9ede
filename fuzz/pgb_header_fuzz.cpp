// Fuzz target: a PageBuffer file as the page-buffer devices open it. The
// input is the whole file: header text up to the end marker (PSIO reader,
// key tables, version handling), band tables and band data, read band by
// band through the standard device (decoding every compressed band) and
// handed out by the variant device. The band buffers are kept from one input
// to the next (fuzz_memory.h).
//
// The header reader takes a large block from the heap for every tree it
// builds. The target is linked with malloc and free wrapped (pagebuf.cmake),
// so that such blocks are kept between inputs as the band buffers are.
#include "pgb_memory_device.h"
#include "pgbrdwr/pgb_device.h"
#include "psio/psio.h"

#include "pgbkit/report.h"

#include <cstddef>

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* block);
#define FUZZMEM_MALLOC __real_malloc
#define FUZZMEM_FREE __real_free
#include "fuzz_memory.h"

extern "C" void* __wrap_malloc(size_t size) {
    return fuzzmem::Get(size);
}
extern "C" void __wrap_free(void* block) {
    fuzzmem::Put(block);
}

#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kMaxBandBytes = 1 << 20;
constexpr int32_t kMaxBands = 64;

void read_bands(pgbrdwr::PgbDevice& device, int fd, bool raw) {
    PgbHeaderBlock* block = nullptr;
    if (device.ioctl(fd, pgbrdwr::PGBIOCTL_GETPAGEHEADER, &block) != 0 || !block) return;
    int32_t size = raw ? 8 * 1036 : block->bandLayout.BytesInBand;
    if (size <= 0 || size > kMaxBandBytes) return;
    static fuzzmem::Buffer scratch_buffer, band_buffer;
    uint8_t* scratch = scratch_buffer.Take(static_cast<size_t>(size), 0);
    uint8_t* band = band_buffer.Take(static_cast<size_t>(size), 0);
    BandForm form{2, 0, size, 0, scratch};
    device.ioctl(fd, pgbrdwr::PGBIOCTL_SCRATCHFORM, &form);
    int32_t bands = block->bandLayout.MaxBand < kMaxBands ? block->bandLayout.MaxBand : kMaxBands;
    for (int32_t b = 0; b < bands; ++b) {
        int64_t at = b;
        device.seek_file(fd, &at, 0);
        form.bytesPerLine = size / 4;
        device.read_file(fd, band, size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pgbkit::set_quiet(true);
        return psio::PS_initialise() == psio::kOk;
    }();
    (void)quiet;
    MemoryDevice memory("page.pgb", data, size);
    pgbrdwr::DeviceDirectory directory;
    directory.add(&memory);
    pgbrdwr::PgbDevice device(&directory);
    pgbrdwr::PgbRawDevice raw(&directory);
    // Wired as the PD_ functions wire it: every compressed band is decoded.
    // The variant still hands out bands of plug-in pages as stored.
    device.set_decode_all_bands(true);
    pgbrdwr::ParamValue io{pgbrdwr::kParamString, "PseudoPGB", 0};
    for (pgbrdwr::PgbDevice* d : {&device, static_cast<pgbrdwr::PgbDevice*>(&raw)}) {
        d->initialise();
        d->set_param("IODevice", io);
        int fd = d->open_file("page.pgb", pgbkit::kOpenRead);
        if (fd < 0) continue;
        read_bands(*d, fd, d == &raw);
        d->close_file(fd);
    }
    return 0;
}
