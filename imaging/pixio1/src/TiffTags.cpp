// The tag block and the 8-byte header written when an output TIFF closes.
//
// Block layout from its start d: x resolution, y resolution (two rationals),
// bits per sample per sample when there are several, the strip tables when
// there are several strips, then the directory of 14 entries and 12 zero
// bytes (next-directory offset and padding). Everything is little-endian.
#include <cstring>

#include "KxImageInternal.h"
#include "platform/error.h"

namespace pixio1 {
namespace {

constexpr uint16_t kShort = 3, kLong = 4, kRational = 5;
constexpr uint32_t kEntries = 14;
constexpr uint32_t kEntrySize = 12;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes a whole-sector buffer at offset and waits for it.
bool WriteBlock(KxImageHeaderT* h, const uint8_t* buffer, uint32_t size, uint64_t offset) {
    plat::Completion c;
    c.offset = offset;
    c.status = plat::kErrIoPending;
    if (!h->file->write(buffer, size, c) || c.bytes_done != size) return false;
    return true;
}

} // namespace

uint8_t* makeTag(uint8_t* entry, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    if (type < 1 || type > 5) {
        TiffLog(0, "makeTag Unknown tag type %02X\r\n", static_cast<unsigned>(type));
        return entry;
    }
    // Values that fit in four bytes stand in the entry (SHORTs in its first
    // bytes); the caller passes them packed, or the offset of the values.
    Put16(entry, tag);
    Put16(entry + 2, type);
    Put32(entry + 4, count);
    Put32(entry + 8, value);
    return entry;
}

int32_t SaveTiffTags(KxImageHeaderT* h, uint32_t* directoryOffset, const uint32_t* offsets,
                     const uint32_t* counts) {
    const kxsup::tiff& t = h->tif;
    const uint32_t sector = h->sectorSize;
    const uint32_t strips = t.strip_count ? t.strip_count : 1;
    const uint64_t d = RoundUp(h->filePointer, sector);
    const uint64_t blockSize = uint64_t{sector} * ((8ull * strips + 2ull * sector - 1) / sector);
    // Mend: the tag block's offsets must fit the 32-bit fields; a block past
    // 4 GiB would be pointed at by offsets that wrapped.
    if (blockSize > 0x7FFFFFFF || d + blockSize > 0xFFFFFFFFu) {
        TiffLog(0, "SaveTiffTags ERROR: writing tiff header\r\n");
        return 0;
    }
    uint8_t* allocation = nullptr;
    uint32_t allocationSize = 0;
    uint8_t* block = AllocateAligned(h->allocFn, static_cast<uint32_t>(blockSize), sector,
                                     &allocation, &allocationSize);
    if (!block) return 0;
    const auto at = [&](uint64_t position) { return static_cast<uint32_t>(d + position); };

    Put32(block + 0, static_cast<uint32_t>(t.xres));
    Put32(block + 4, static_cast<uint32_t>(t.xres_div));
    Put32(block + 8, static_cast<uint32_t>(t.yres));
    Put32(block + 12, static_cast<uint32_t>(t.yres_div));
    uint64_t position = 16;
    const uint32_t spp = t.samples_per_pixel ? t.samples_per_pixel : 1;
    const uint64_t bitsAt = position;
    bool fits = true;
    if (spp > 1) {
        if (position + 2ull * spp > blockSize) fits = false;
        for (uint32_t i = 0; fits && i < spp; ++i)
            Put16(block + position + 2 * i, uint32_t(t.bits_per_sample));
        position += 2ull * spp;
    }
    uint64_t offsetsAt = 0, countsAt = 0;
    if (fits && strips > 1) {
        if (!offsets || !counts || position + 8ull * strips > blockSize) {
            fits = false;
        } else {
            offsetsAt = position;
            for (uint32_t i = 0; i < strips; ++i)
                Put32(block + position + 4 * i, offsets[i]);
            position += 4ull * strips;
            countsAt = position;
            for (uint32_t i = 0; i < strips; ++i)
                Put32(block + position + 4 * i, counts[i]);
            position += 4ull * strips;
        }
    }
    const uint64_t directoryAt = position;
    const uint64_t used = directoryAt + 2 + kEntries * kEntrySize + 12;
    if (!fits || used > blockSize) {
        TiffLog(0, "SaveTiffTags ERROR: writing tiff header\r\n");
        Release(h->freeFn, allocation, allocationSize);
        return 0;
    }
    uint8_t* e = block + directoryAt;
    Put16(e, kEntries);
    e += 2;
    const uint32_t bits = uint32_t(t.bits_per_sample);
    // Mend: two samples' bits per sample (two SHORTs, four bytes) stand in
    // the entry itself, as the directory's rule for values of four bytes
    // says; the offset of the array there would be read by every reader as
    // the two values, a file with wrong bits per sample.
    const uint32_t bitsValue = spp == 1 ? bits : spp == 2 ? (bits | bits << 16) : at(bitsAt);
    const uint32_t rows = strips == 1 ? uint32_t(t.length) : t.rows_per_strip;
    const struct {
        uint16_t tag, type;
        uint32_t count, value;
    } entries[kEntries] = {
        {256, kLong, 1, uint32_t(t.width)},
        {257, kLong, 1, uint32_t(t.length)},
        {258, kShort, spp, bitsValue},
        {259, kShort, 1, t.compression},
        {262, kShort, 1, uint32_t(t.photometric)},
        {266, kShort, 1, t.fill_order},
        {273, kLong, strips, strips == 1 ? t.strip_offset : at(offsetsAt)},
        {277, kShort, 1, spp},
        {278, kLong, 1, rows},
        {279, kLong, strips, strips == 1 ? t.byte_count : at(countsAt)},
        {282, kRational, 1, at(0)},
        {283, kRational, 1, at(8)},
        {284, kShort, 1, uint32_t(t.planar)},
        {296, kShort, 1, t.res_unit},
    };
    for (const auto& entry : entries) {
        makeTag(e, entry.tag, entry.type, entry.count, entry.value);
        e += kEntrySize;
    }
    const uint32_t written = static_cast<uint32_t>(RoundUp(used, sector));
    const bool ok = WriteBlock(h, block, written, d);
    Release(h->freeFn, allocation, allocationSize);
    if (!ok) {
        TiffLog(0, "SaveTiffTags ERROR: writing tiff header\r\n");
        return 0;
    }
    h->filePointer = d + written;
    *directoryOffset = at(directoryAt);
    return 1;
}

int32_t TiffWriteHeader(KxImageHeaderT* h, uint32_t directoryOffset) {
    // The whole area before the image data, cleared: byte-order mark "II"
    // (every value of the block is little-endian), version 42 and the
    // directory's offset, then zeros.
    const uint32_t size = h->tif.strip_offset;
    uint8_t* allocation = nullptr;
    uint32_t allocationSize = 0;
    uint8_t* buffer =
        AllocateAligned(h->allocFn, size, h->sectorSize, &allocation, &allocationSize);
    if (!buffer) return 0;
    buffer[0] = 'I';
    buffer[1] = 'I';
    Put16(buffer + 2, 42);
    Put32(buffer + 4, directoryOffset);
    const bool ok = WriteBlock(h, buffer, size, 0);
    Release(h->freeFn, allocation, allocationSize);
    return ok ? 1 : 0;
}

} // namespace pixio1
