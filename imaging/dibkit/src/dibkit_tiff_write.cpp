// Saving DIBs as TIFF files. The image data starts at byte 512; the tag
// block (resolutions, strip tables, the directory) follows the data, and the
// 8-byte header at the start of the file points at the directory.
//
// 1-bit DIBs: uncompressed as one strip per row pointing into the padded
// rows as they lie in memory, or encoded by squeeze2 as one strip.
// 8-bit DIBs: each pixel becomes one, three or four 8-bit samples scaled by
// the bytes of a colour value (see ColorFmtFromStr), chunky in one strip or
// planar in one strip per sample, uncompressed, PackBits or LZW.
// Rows always go into the file top row first, whatever the DIB's row order
// (a mend: in memory order a bottom-up DIB came out upside down).
#include <new>
#include <vector>

#include "KxLegacy.h"
#include "dibkit_internal.h"

using namespace dib;

namespace dibkit {
namespace {

constexpr uint32_t kDataOffset = 512;
constexpr uint32_t kOutputStep = 65536;
constexpr uint16_t kTypeShort = 3, kTypeLong = 4, kTypeRational = 5;

uint32_t Rows(const BITMAPINFOHEADER& h) {
    return static_cast<uint32_t>(std::llabs(static_cast<long long>(h.biHeight)));
}

// Row y of the picture counted from its top. Mend: rows were taken in memory
// order, which is bottom row first in a bottom-up DIB and gave a TIFF upside
// down.
const uint8_t* TopRow(const KxDIBPrivT* dib, uint32_t y) {
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    const uint64_t stride = DibStride(h.biWidth, h.biBitCount);
    const uint32_t row = h.biHeight < 0 ? y : Rows(h) - 1 - y;
    return static_cast<const uint8_t*>(dib->pBits) + row * stride;
}

// Feeds rows to the codec and writes what it produces, in steps of at most
// 64 KiB.
class StripEncoder {
public:
    explicit StripEncoder(kxsup::KxFileHandle file) : file_(file) {}
    ~StripEncoder() {
        if (state_) codec_->close(state_);
    }
    StripEncoder(const StripEncoder&) = delete;
    StripEncoder& operator=(const StripEncoder&) = delete;

    bool Start(uint32_t compression, uint32_t bytesPerRow, uint32_t bitsPerRow, uint32_t rows) {
        codec_ = LoadCodec();
        if (!codec_) {
            Log("CompressWriteFile%s", "Init compression failed");
            return false;
        }
        try {
            output_.resize(kOutputStep);
        } catch (const std::bad_alloc&) {
            Log("CompressWriteFile%s", "Allocation Failed");
            return false;
        }
        Squeeze2Params p{};
        p.magic = SQUEEZE2_MAGIC;
        p.compression = compression;
        p.fillOrder = 1;
        p.inputSize = bytesPerRow * rows;
        p.outputSize = p.inputSize;
        p.stripCount = 1;
        p.rowsPerStrip = rows;
        p.bitsPerRow = bitsPerRow;
        p.bytesPerRow = bytesPerRow;
        p.planarConfig = 1;
        p.samplesPerPixel = 1;
        p.bitsPerSample = 1;
        p.allocFn = CodecAlloc;
        p.freeFn = CodecFree;
        int32_t result = 0;
        state_ = codec_->init(&p, &result, SQUEEZE2_ENCODE);
        if (!state_) {
            Log("Init compression failed: %s",
                kxlegacy::KxErrToStr(static_cast<KxErrors::KxErrorT>(result)));
            Log("CompressWriteFile%s", "Init compression failed");
            return false;
        }
        return true;
    }
    bool Add(const uint8_t* data, uint32_t size) { return Run(data, size); }
    // Writes what the codec still holds once all rows are in.
    bool Finish() { return Run(nullptr, 0); }
    uint64_t written() const { return written_; }

private:
    bool Run(const uint8_t* input, uint32_t left) {
        for (;;) {
            uint32_t room = kOutputStep;
            const int32_t rc = codec_->code(state_, &input, &left, output_.data(), &room);
            if (rc != 0) {
                Log("Compress returned error: %lx", static_cast<unsigned long>(rc));
                return false;
            }
            if (room && !WriteAll(file_, output_.data(), room)) {
                Log("CompressWriteFile%s", "Failed to write to file");
                return false;
            }
            written_ += room;
            // A call that fills the whole room may have more to give.
            if (room < kOutputStep) return true;
        }
    }

    kxsup::KxFileHandle file_;
    const Codec* codec_ = nullptr;
    Squeeze2State* state_ = nullptr;
    std::vector<uint8_t> output_;
    uint64_t written_ = 0;
};

uint8_t* makeTag(uint8_t* entry, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    if (type < 1 || type > 5) {
        Log("makeTag Unknown tag type %02X", type);
        return entry;
    }
    Put16(entry, tag);
    Put16(entry + 2, type);
    Put32(entry + 4, count);
    std::memset(entry + 8, 0, 4);
    if (type == kTypeShort && count == 1)
        Put16(entry + 8, value); // the first bytes of the value field
    else
        Put32(entry + 8, value); // a LONG, two SHORTs, bytes, or the offset of the values
    return entry + 12;
}

// Writes the tag block at `position` and gives the directory's file offset.
bool WriteTagBlock(kxsup::KxFileHandle file, const kxsup::tiff& t, uint64_t position,
                   uint32_t* directoryOffset) {
    const uint32_t strips = t.strip_count;
    const uint32_t samples = t.samples_per_pixel;
    const uint32_t offsetsAt = 16;
    const uint32_t countsAt = offsetsAt + (strips > 1 ? 4 * strips : 0);
    const uint32_t directoryAt = countsAt + (strips > 1 ? 4 * strips : 0);
    const uint32_t kEntries = 14;
    const uint64_t size = directoryAt + 2 + kEntries * 12 + 4;
    // Mend: tags past 4 GB are refused; their 32-bit offsets would wrap and
    // make a damaged file.
    if (position + size > 0xFFFFFFFFu) {
        return false;
    }
    const auto base = static_cast<uint32_t>(position);
    std::vector<uint8_t> block(size, 0);
    uint8_t* b = block.data();
    Put32(b + 0, uint32_t(t.xres));
    Put32(b + 4, uint32_t(t.xres_div));
    Put32(b + 8, uint32_t(t.yres));
    Put32(b + 12, uint32_t(t.yres_div));
    for (uint32_t i = 0; strips > 1 && i < strips; ++i) {
        Put32(b + offsetsAt + 4 * i, t.strip_offsets[i]);
        Put32(b + countsAt + 4 * i, t.strip_byte_counts[i]);
    }
    uint8_t* e = b + directoryAt + 2;
    e = makeTag(e, 256, kTypeLong, 1, uint32_t(t.width));
    e = makeTag(e, 257, kTypeLong, 1, uint32_t(t.length));
    e = makeTag(e, 258, kTypeShort, 1, uint32_t(t.bits_per_sample));
    e = makeTag(e, 259, kTypeShort, 1, t.compression);
    e = makeTag(e, 262, kTypeShort, 1, uint32_t(t.photometric));
    e = makeTag(e, 266, kTypeShort, 1, t.fill_order);
    e = makeTag(e, 273, kTypeLong, strips, strips > 1 ? base + offsetsAt : t.strip_offset);
    e = makeTag(e, 277, kTypeShort, 1, samples);
    e = makeTag(e, 278, kTypeLong, 1, t.rows_per_strip);
    e = makeTag(e, 279, kTypeLong, strips, strips > 1 ? base + countsAt : t.byte_count);
    e = makeTag(e, 282, kTypeRational, 1, base + 0);
    e = makeTag(e, 283, kTypeRational, 1, base + 8);
    e = makeTag(e, 284, kTypeShort, 1, uint32_t(t.planar));
    e = makeTag(e, 296, kTypeShort, 1, t.res_unit);
    Put16(b + directoryAt, kEntries);
    Put32(e, 0); // no further directory
    if (!WriteAll(file, block.data(), block.size())) {
        return false;
    }
    *directoryOffset = base + directoryAt;
    return true;
}

// The 8-byte header at offset 0 (the bytes after it, up to the image data,
// are left as the file has them: zeros in a new file).
bool WriteHeader(kxsup::KxFileHandle file, const kxsup::tiff& t) {
    std::vector<uint8_t> head(8, 0);
    Put16(head.data(), t.byte_order);
    Put16(head.data() + 2, t.version);
    Put32(head.data() + 4, t.ifd_offset);
    if (!kxsup::Kxlseek(file, 0, kxsup::kKxFileBegin) ||
        !WriteAll(file, head.data(), head.size())) {
        return false;
    }
    return true;
}

// Finishes the file: tags after the data, then the header.
bool WriteTagsAndHeader(kxsup::KxFileHandle file, kxsup::tiff* t, uint64_t position) {
    uint32_t directory = 0;
    if (!WriteTagBlock(file, *t, position, &directory)) return false;
    t->ifd_offset = directory;
    return WriteHeader(file, *t);
}

using TiffPtr = std::unique_ptr<kxsup::tiff, kxsup::tiff* (*)(kxsup::tiff*)>;

// The strip tables of a record with `count` strips (none for one strip),
// filled by `entry`; false when memory runs out.
template <class Entry>
bool StripTables(uint32_t count, uint32_t*& offsets, uint32_t*& counts, Entry entry) {
    offsets = counts = nullptr;
    if (count <= 1) return true;
    offsets = static_cast<uint32_t*>(DIBAlloc(uint64_t{count} * sizeof(uint32_t)));
    counts = static_cast<uint32_t*>(DIBAlloc(uint64_t{count} * sizeof(uint32_t)));
    if (!offsets || !counts) {
        DIBFree(offsets);
        DIBFree(counts);
        offsets = counts = nullptr;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        entry(i, offsets[i], counts[i]);
    return true;
}

int32_t Save1Bit(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression) {
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    const uint32_t rows = Rows(h);
    const uint32_t width = static_cast<uint32_t>(h.biWidth);
    const uint64_t stride = DibStride(h.biWidth, 1);
    const uint32_t lineBytes = (width + 7) / 8;
    if (!kxsup::Kxlseek(file, kDataOffset, kxsup::kKxFileBegin)) return 0;

    if (compression == 1) {
        // Mend: rows past 4 GB are refused; their 32-bit strip offsets would
        // wrap and make a damaged file.
        if (kDataOffset + stride * rows > 0xFFFFFFFFu) {
            return 0;
        }
        // Mend: the rows are written as the bitmap holds them (stride x
        // rows), not the header's image size: a size of 0 or a short one
        // would leave the strips below pointing past the end of the file.
        if (!WriteAll(file, dib->pBits, stride * rows)) {
            return 0;
        }
        // One strip per row, each pointing at its row in the padded data.
        // Mend: strip y points at picture row y from the top; row y of memory
        // turned a bottom-up DIB upside down.
        uint32_t *offsets, *counts;
        if (!StripTables(rows, offsets, counts, [&](uint32_t y, uint32_t& offset, uint32_t& count) {
                const uint32_t row = h.biHeight < 0 ? y : rows - 1 - y;
                offset = static_cast<uint32_t>(kDataOffset + row * stride);
                count = lineBytes;
            }))
            return 0;
        TiffPtr t(TIFFHdrFromDIB(file, dib, kDataOffset, 0, rows, offsets, counts), DisposeTiffHdr);
        if (!t) {
            // The record was not made: the tables are still ours.
            DIBFree(offsets);
            DIBFree(counts);
            return 0;
        }
        t->byte_count = lineBytes;
        t->rows_per_strip = 1;
        return WriteTagsAndHeader(file, t.get(), kDataOffset + stride * rows) ? 1 : 0;
    }

    StripEncoder encoder(file);
    if (!encoder.Start(compression, lineBytes, width, rows)) return 0;
    // Mend: the rows go to the codec without their padding; coded with the
    // stride, the pad bytes would become pixels of each row and the image
    // would decode skewed.
    for (uint32_t y = 0; y < rows; ++y)
        if (!encoder.Add(TopRow(dib, y), lineBytes)) return 0;
    if (!encoder.Finish()) return 0;
    // Mend: coded data past 4 GB is refused; its 32-bit byte count would
    // wrap and make a damaged file.
    if (kDataOffset + encoder.written() > 0xFFFFFFFFu) return 0;
    TiffPtr t(TIFFHdrFromDIB(file, dib, kDataOffset, 0, 1, nullptr, nullptr), DisposeTiffHdr);
    if (!t) return 0;
    t->compression = compression;
    t->byte_count = static_cast<uint32_t>(encoder.written());
    t->rows_per_strip = rows;
    return WriteTagsAndHeader(file, t.get(), kDataOffset + encoder.written()) ? 1 : 0;
}

struct SampleLayout {
    uint32_t samples;
    uint32_t photometric;
    uint32_t factor[4]; // colour byte of each sample (0 .. 255)
};

SampleLayout LayoutFor(int32_t format, uint32_t value, int32_t photometric) {
    const auto byte = [value](int n) { return (value >> (8 * n)) & 0xFF; };
    const uint32_t v = byte(0);
    switch (format) {
    case DIB_COLOR_MONO:
        return {1, photometric ? 1u : 0u, {v, 0, 0, 0}};
    case DIB_COLOR_CMYK:
        return {4, 5, {byte(2), byte(1), byte(0), byte(3)}};
    case DIB_COLOR_C:
    case DIB_COLOR_M:
    case DIB_COLOR_Y:
    case DIB_COLOR_K: {
        SampleLayout l{4, photometric ? 1u : 5u, {0, 0, 0, 0}};
        l.factor[format - DIB_COLOR_C] = v;
        return l;
    }
    case DIB_COLOR_R:
    case DIB_COLOR_G:
    case DIB_COLOR_B: {
        SampleLayout l{3, 2, {0, 0, 0, 0}};
        l.factor[format - DIB_COLOR_R] = v;
        return l;
    }
    default: // RGB
        return {3, 2, {byte(2), byte(1), byte(0), 0}};
    }
}

int32_t Save8Bit(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression, int32_t chunky,
                 const char* colorName, uint32_t colorValue, int32_t photometric) {
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    const uint32_t rows = Rows(h);
    const uint32_t width = static_cast<uint32_t>(h.biWidth);
    const SampleLayout layout = LayoutFor(ColorFmtFromStr(colorName), colorValue, photometric);
    const uint32_t passes = chunky ? 1 : layout.samples;
    // Mend: a row goes to the codec at the length of its samples (the width
    // times the samples of the pass), not at the DIB's stride: a record for
    // the whole stride, given one chunky row of 3 or 4 samples per pixel,
    // would code padding or leave samples out.
    const uint64_t rowBytes = uint64_t{width} * (chunky ? layout.samples : 1);
    // Mend: rows past 4 GB are refused; their 32-bit strip offsets would
    // wrap and make a damaged file.
    if (kDataOffset + rowBytes * rows * passes > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<uint8_t> row(rowBytes);
    if (!kxsup::Kxlseek(file, kDataOffset, kxsup::kKxFileBegin)) return 0;
    uint32_t offsets[4] = {}, counts[4] = {};
    uint64_t position = kDataOffset;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        // Mend: each strip is coded as one stream, set up once for its pass;
        // set up once per row, LZW would put separate streams into one
        // strip, which decode to a wrong image (PackBits comes out the same).
        std::unique_ptr<StripEncoder> encoder;
        if (compression != 1) {
            encoder = std::make_unique<StripEncoder>(file);
            if (!encoder->Start(compression, static_cast<uint32_t>(rowBytes),
                                static_cast<uint32_t>(rowBytes * 8), rows))
                return 0;
        }
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* src = TopRow(dib, y);
            if (chunky) {
                uint8_t* out = row.data();
                for (uint32_t x = 0; x < width; ++x)
                    for (uint32_t s = 0; s < layout.samples; ++s)
                        *out++ = uint8_t(src[x] * layout.factor[s] / 255);
            } else {
                for (uint32_t x = 0; x < width; ++x)
                    row[x] = uint8_t(src[x] * layout.factor[pass] / 255);
            }
            const bool ok = encoder ? encoder->Add(row.data(), static_cast<uint32_t>(rowBytes))
                                    : WriteAll(file, row.data(), rowBytes);
            if (!ok) return 0;
        }
        if (encoder && !encoder->Finish()) return 0;
        const uint64_t bytes = encoder ? encoder->written() : rowBytes * rows;
        offsets[pass] = static_cast<uint32_t>(position);
        counts[pass] = static_cast<uint32_t>(bytes);
        position += bytes;
    }
    // Mend: data past 4 GB is refused; the 32-bit offsets would wrap and
    // make a damaged file.
    if (position > 0xFFFFFFFFu) return 0;

    uint32_t *offsetTable, *countTable;
    if (!StripTables(passes, offsetTable, countTable,
                     [&](uint32_t i, uint32_t& offset, uint32_t& count) {
                         offset = offsets[i];
                         count = counts[i];
                     }))
        return 0;
    TiffPtr t(TIFFHdrFromDIB(file, dib, kDataOffset, 0, passes, offsetTable, countTable),
              DisposeTiffHdr);
    if (!t) {
        // The record was not made: the tables are still ours.
        DIBFree(offsetTable);
        DIBFree(countTable);
        return 0;
    }
    t->samples_per_pixel = layout.samples;
    t->planar = chunky ? 1 : 2;
    t->compression = compression;
    t->photometric = static_cast<int32_t>(layout.photometric);
    t->rows_per_strip = rows;
    t->byte_count = counts[0];
    return WriteTagsAndHeader(file, t.get(), position) ? 1 : 0;
}

} // namespace
} // namespace dibkit

int32_t SaveDIBasTIFF(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression) {
    // Mend: without a colour the pixels are written at full strength; the
    // colour value 0 would save an 8-bit picture all black.
    return SaveDIBasTIFF2(file, dib, compression, 1, nullptr, 0xFFFFFFFFu, 0);
}

int32_t SaveDIBasTIFF2(kxsup::KxFileHandle file, HKXDIB dib, uint32_t compression, int32_t chunky,
                       const char* colorName, uint32_t colorValue, int32_t photometric) {
    using namespace dibkit;
    if (!CheckDIB(dib, "SaveDIBasTIFF2")) return 0;
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    // Mend: a DIB without pixels or rows is refused; written as it stands it
    // would give a TIFF without image data, or read rows from a null address.
    if (!dib->pBits || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) {
        return 0;
    }
    if (h.biBitCount == 1) return Save1Bit(file, dib, compression);
    if (h.biBitCount == 8) {
        // Mend: Group 4 codes two-level lines only; 8-bit rows given to it
        // would make a file that decodes to a wrong image.
        if (compression == SQUEEZE2_COMPRESSION_G4) {
            return 0;
        }
        return Save8Bit(file, dib, compression, chunky, colorName, colorValue, photometric);
    }
    return 0;
}

kxsup::tiff* TIFFHdrFromDIB(kxsup::KxFileHandle file, HKXDIB dib, uint32_t dataOffset,
                            uint32_t directoryOffset, uint32_t stripCount, uint32_t* stripOffsets,
                            uint32_t* stripByteCounts) {
    using namespace dibkit;
    if (!CheckDIB(dib, "TIFFHdrFromDIB")) return nullptr;
    auto* t = static_cast<kxsup::tiff*>(DIBAlloc(sizeof(kxsup::tiff)));
    if (!t) return nullptr;
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    // Mend: the numerator is held at 0 to INT32_MAX; a negative or huge
    // pixels-per-metre value overflowed the 32-bit rational.
    const auto dpiFraction = [](int32_t ppm) {
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(ppm, 0) * 254, INT32_MAX));
    };
    t->handle = file;
    t->width = h.biWidth;
    t->length = static_cast<int32_t>(Rows(h));
    t->bits_per_sample = h.biBitCount;
    t->samples_per_pixel = 1;
    t->compression = 1;
    t->photometric = dib->Photometric ? 1 : 0;
    t->fill_order = 1;
    t->strip_offset = dataOffset;
    t->res_unit = 2;
    t->xres = dpiFraction(h.biXPelsPerMeter);
    t->xres_div = 10000;
    t->yres = dpiFraction(h.biYPelsPerMeter);
    t->yres_div = 10000;
    t->planar = 1;
    t->byte_order = 0x4949;
    t->version = 42;
    t->ifd_offset = directoryOffset;
    t->strip_count = t->byte_count_count = stripCount ? stripCount : 1;
    t->strip_offsets = stripOffsets;
    t->strip_byte_counts = stripByteCounts;
    t->rows_per_strip = t->strip_count > 1 ? 1 : uint32_t(t->length);
    t->byte_count = static_cast<uint32_t>(
        std::min<uint64_t>(DibImageBytes(h.biWidth, h.biHeight, h.biBitCount), 0xFFFFFFFFu));
    return t;
}

kxsup::tiff* DisposeTiffHdr(kxsup::tiff* record) {
    // Mend: a null record was read through; there is nothing to free.
    if (!record) return nullptr;
    dibkit::DIBFree(record->strip_offsets);
    dibkit::DIBFree(record->strip_byte_counts);
    dibkit::DIBFree(record);
    return nullptr;
}
