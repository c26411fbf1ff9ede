#pragma once
// Pieces of the drawing library tests: PageBuffer files written through the
// page-buffer module, raw proof files, and the memory routines given to the
// library.
#include <cstdint>
#include <string>
#include <vector>

#include "pagebufio/pgb_records.h"

namespace pictest {

// Writes a PageBuffer file: `bands` holds MaxBand bands of BytesInBand bytes
// each, as the file stores them. False (with a message) when the module is
// missing or refuses.
bool WritePageBuffer(const std::string& path, const PageHeader& page, const BandLayout& layout,
                     const std::vector<uint8_t>& bands, std::string* why = nullptr);

// Writes a raw proof file: the 22-byte header (fields most significant byte
// first when `swapped`), then the lines.
void WriteRaw(const std::string& path, uint32_t width, uint32_t length, uint32_t kind,
              uint32_t numerator, uint32_t denominator, const std::vector<uint8_t>& lines,
              bool swapped = false);

void* Alloc(uint32_t size);
void Free(void* block, uint32_t size);

} // namespace pictest
