/*
 * Builds input files for the drawing tests and supplies a malloc-based pair of memory routines.
 * Page-buffer files are written by the page-buffer module itself, loaded at run time, through
 * initialise, open, one write per band and close, in that order. Raw files are assembled in memory
 * and written in one go.
 */
#include "picture_test_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pagebufio/pagebufio.h"
#include "platform/module.h"

namespace pictest {

bool WritePageBuffer(const std::string& path, const PageHeader& page, const BandLayout& layout,
                     const std::vector<uint8_t>& bands, std::string* why) {
    // Kept loaded for the program, as the library under test shares it.
    static plat::Module module;
    // Later calls reuse the loaded module; a load that failed is tried again on the next call.
    if (!module.loaded() && !module.load("pagebufio.dll")) {
        if (why) *why = module.error();
        return false;
    }
    const auto initialise = module.function<PD_initialise_fn>("PD_initialise");
    const auto open = module.function<PD_file_open_fn>("PD_file_open");
    const auto write = module.function<PD_file_write_fn>("PD_file_write");
    const auto close = module.function<PD_file_close_fn>("PD_file_close");
    if (!initialise || !open || !write || !close) return false;
    // An earlier call may have initialised the module already, so that answer counts as success.
    const int32_t init = initialise();
    if (init != PD_OK && init != PD_ALREADY_INITIALISED) return false;
    PageHeader header = page;
    BandLayout bandLayout = layout;
    PgbHeaderDescriptor descriptor{};
    descriptor.pageHeader = &header;
    descriptor.bandLayout = &bandLayout;
    // Bands are stored as they are: the reader is what is tested here.
    descriptor.flags = 0;
    std::strcpy(descriptor.DeviceName, "setter");
    int32_t handle = 0;
    if (open(path.c_str(), PD_MODE_CREATE, &descriptor, &handle) != PD_OK) {
        if (why) *why = "PD_file_open refused";
        return false;
    }
    bool ok = true;
    for (int32_t band = 0; band < layout.MaxBand && ok; ++band) {
        // With 1024-byte bands, band 1 is bytes 1024 to 2047; `bands` must hold at least MaxBand *
        // BytesInBand bytes.
        std::vector<uint8_t> data(bands.begin() + std::ptrdiff_t(band) * layout.BytesInBand,
                                  bands.begin() + std::ptrdiff_t(band + 1) * layout.BytesInBand);
        int32_t size = layout.BytesInBand;
        ok = write(handle, data.data(), &size) == PD_OK;
    }
    // close stands first in the condition so that the handle is closed even after a failed write.
    ok = close(handle) == PD_OK && ok;
    if (!ok && why) *why = "PD_file_write refused";
    return ok;
}

void WriteRaw(const std::string& path, uint32_t width, uint32_t length, uint32_t kind,
              uint32_t numerator, uint32_t denominator, const std::vector<uint8_t>& lines,
              bool swapped) {
    std::vector<uint8_t> file(22, 0);
    file[0] = 1;
    file[1] = swapped ? 1 : 0;
    const uint32_t fields[5] = {width, length, kind, numerator, denominator};
    // Field f starts at byte 2 + 4 * f: a width of 4 is stored as 04 00 00 00, or as 00 00 00 04
    // when swapped.
    for (int f = 0; f < 5; ++f)
        for (int i = 0; i < 4; ++i)
            file[2 + 4 * f + i] = uint8_t(fields[f] >> (8 * (swapped ? 3 - i : i)));
    file.insert(file.end(), lines.begin(), lines.end());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

void* Alloc(uint32_t size) {
    // malloc(0) may return null, which would look like a failed allocation.
    return std::malloc(size ? size : 1);
}
void Free(void* block, uint32_t) {
    std::free(block);
}

} // namespace pictest
