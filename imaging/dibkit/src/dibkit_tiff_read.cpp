// Loading TIFF files into DIBs: the directory through the support library's
// reader (which checks every strip against the file), uncompressed strips
// laid into the padded DIB rows, compressed strips decoded by squeeze2.
#include <cmath>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "KxLegacy.h"
#include "dibkit_internal.h"

using namespace dib;

namespace dibkit {
namespace {

// Releases the reader's tables however the load ends.
struct TiffTables {
    kxsup::tiff* record;
    ~TiffTables() { kxsup::TiffFreeTables(record); }
};

int32_t PelsPerMeter(int32_t numerator, int32_t denominator) {
    // Mend: a denominator of 0 (a damaged resolution tag) gives no
    // resolution rather than a division by zero.
    if (denominator == 0) return 0;
    // The reader gives dots per inch. Mend: the result is held within an
    // int32 (a huge resolution was an undefined conversion).
    const double value = numerator * 1000.0 / (denominator * 25.4) + 0.5;
    return static_cast<int32_t>(std::clamp(value, 0.0, 2147483647.0));
}

uint32_t StripCount(const kxsup::tiff& t) {
    return t.strip_count;
}
uint32_t StripOffset(const kxsup::tiff& t, uint32_t i) {
    return t.strip_count > 1 ? t.strip_offsets[i] : t.strip_offset;
}
uint32_t StripBytes(const kxsup::tiff& t, uint32_t i) {
    return t.strip_count > 1 ? t.strip_byte_counts[i] : t.byte_count;
}

// Lays a stream of unpadded lines into the DIB rows.
class RowFiller {
public:
    RowFiller(DibSection& section, uint32_t lineBytes) : section_(section), lineBytes_(lineBytes) {}
    // False when the data runs past the image.
    bool Add(const uint8_t* data, uint64_t size) {
        while (size > 0) {
            if (row_ >= section_.rows()) return false;
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(size, lineBytes_ - column_));
            std::memcpy(section_.bits() + uint64_t{row_} * section_.stride() + column_, data, n);
            data += n;
            size -= n;
            column_ += n;
            if (column_ == lineBytes_) {
                column_ = 0;
                ++row_;
            }
        }
        return true;
    }
    bool Complete() const { return row_ == section_.rows(); }

private:
    DibSection& section_;
    uint32_t lineBytes_;
    uint32_t row_ = 0;
    uint32_t column_ = 0;
};

bool ReadUncompressed(kxsup::KxFileHandle file, const kxsup::tiff& t, DibSection& section,
                      uint32_t lineBytes) {
    RowFiller filler(section, lineBytes);
    std::vector<uint8_t> buffer;
    if (StripCount(t) == 1) {
        // One strip: line by line from its offset.
        buffer.resize(lineBytes);
        if (!kxsup::Kxlseek(file, static_cast<int32_t>(t.strip_offset), kxsup::kKxFileBegin))
            return false;
        for (uint32_t row = 0; row < section.rows(); ++row) {
            bool readError = false;
            if (!ReadAll(file, buffer.data(), lineBytes, &readError)) {
                // A file that ends early fails the load without the line:
                // only a failed read is logged.
                if (readError)
                    Log("ReadFile in ReadTIFFDataAsDIB() failed Error = %ld",
                        static_cast<long>(plat::last_error()));
                return false;
            }
            filler.Add(buffer.data(), lineBytes);
        }
        return filler.Complete();
    }
    buffer.resize(65536);
    for (uint32_t i = 0; i < StripCount(t); ++i) {
        uint32_t left = StripBytes(t, i);
        if (!kxsup::Kxlseek(file, static_cast<int32_t>(StripOffset(t, i)), kxsup::kKxFileBegin))
            return false;
        while (left > 0) {
            const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(buffer.size()));
            bool readError = false;
            if (!ReadAll(file, buffer.data(), n, &readError)) {
                // A file that ends early fails the load without the line:
                // only a failed read is logged.
                if (readError)
                    Log("ReadFile in ReadTIFFDataAsDIB() failed Error = %ld",
                        static_cast<long>(plat::last_error()));
                return false;
            }
            if (!filler.Add(buffer.data(), n)) {
                return false;
            }
            left -= n;
        }
    }
    return filler.Complete();
}

// The codec's parameter record for the file's strips.
void CreateDecodeState(Squeeze2Params& p, const kxsup::tiff& t) {
    p = Squeeze2Params{};
    p.magic = SQUEEZE2_MAGIC;
    p.compression = t.compression;
    p.fillOrder = t.fill_order;
    p.inputSize = t.byte_count;
    p.bitsPerRow =
        uint32_t(t.width) * uint32_t(t.bits_per_sample) * (t.planar == 1 ? t.samples_per_pixel : 1);
    p.bytesPerRow = (p.bitsPerRow + 7) / 8;
    p.outputSize = p.bytesPerRow * uint32_t(t.length);
    p.stripCount = t.byte_count_count;
    p.stripByteCounts = t.strip_count > 1 ? t.strip_byte_counts : nullptr;
    p.rowsPerStrip = t.rows_per_strip;
    p.planarConfig = uint32_t(t.planar);
    p.samplesPerPixel = t.samples_per_pixel;
    p.bitsPerSample = uint32_t(t.bits_per_sample);
    p.allocFn = CodecAlloc;
    p.freeFn = CodecFree;
}

bool ReadCompressed(kxsup::KxFileHandle file, const kxsup::tiff& t, DibSection& section,
                    uint32_t lineBytes) {
    const Codec* codec = LoadCodec();
    if (!codec) return false;
    Squeeze2Params params;
    CreateDecodeState(params, t);
    // Mend: a row's bit count wraps at 32 bits for a very wide picture
    // (width x 24 from 2^32 on); the codec would then be given a row
    // shorter than the DIB's and write the rows skewed. Such a state fails.
    if (params.bytesPerRow != lineBytes) {
        Log("CreateDecodeState failed");
        return false;
    }
    // Mend: LZW strips written with the horizontal predictor (Predictor 2)
    // hold differences; the decoder is told so and adds them up, or the
    // image would come out still differenced.
    const uint32_t flags = (t.compression == 5 && t.predictor == 2) ? SQUEEZE2_PREDICTOR : 0;
    int32_t result = 0;
    Squeeze2State* state = codec->init(&params, &result, flags);
    if (!state) {
        Log("Invalid compression %d, %s", static_cast<int>(t.compression),
            kxlegacy::KxErrToStr(static_cast<KxErrors::KxErrorT>(result)));
        return false;
    }
    struct Closer {
        const Codec* codec;
        Squeeze2State* state;
        ~Closer() { codec->close(state); }
    } closer{codec, state};

    std::vector<uint8_t> line(lineBytes);
    uint32_t lineFill = 0;
    RowFiller filler(section, lineBytes);
    for (uint32_t i = 0; i < StripCount(t) && !filler.Complete(); ++i) {
        const uint32_t size = StripBytes(t, i);
        std::unique_ptr<uint8_t, void (*)(void*)> strip(static_cast<uint8_t*>(DIBAlloc(size)),
                                                        DIBFree);
        if (!strip) {
            Log("DIBAlloc in ReadCompressedTIFFDataAsDIB_Squeeze2() failed%s", "");
            return false;
        }
        if (!kxsup::Kxlseek(file, static_cast<int32_t>(StripOffset(t, i)), kxsup::kKxFileBegin)) {
            Log("ReadFile in ReadCompressedTIFFDataAsDIB_Squeeze2() failed Error = %ld",
                static_cast<long>(plat::last_error()));
            return false;
        }
        int32_t got = size ? kxsup::KxreadFile(file, strip.get(), size) : 0;
        if (got < 0) {
            Log("ReadFile in ReadCompressedTIFFDataAsDIB_Squeeze2() failed Error = %ld",
                static_cast<long>(plat::last_error()));
            return false;
        }
        if (static_cast<uint32_t>(got) != size && StripCount(t) != 1) {
            Log("bytesToRead != bytesRead, in ReadCompressedTIFFDataAsDIB_Squeeze2() failed Error "
                "= %ld",
                static_cast<long>(plat::last_error()));
            return false;
        }
        const uint8_t* input = strip.get();
        uint32_t inputLeft = static_cast<uint32_t>(got);
        // Decode one line at a time; each full line goes into the next row.
        for (;;) {
            uint32_t room = lineBytes - lineFill;
            const uint32_t before = inputLeft;
            const int32_t rc =
                codec->code(state, &input, &inputLeft, line.data() + lineFill, &room);
            if (rc != 0) {
                Log("Decompress returned error: %lx", static_cast<unsigned long>(rc));
                return filler.Complete();
            }
            lineFill += room;
            if (lineFill == lineBytes) {
                filler.Add(line.data(), lineBytes);
                lineFill = 0;
                if (filler.Complete()) break;
                continue;
            }
            if (room == 0 && (inputLeft == 0 || inputLeft == before)) break;
        }
    }
    return filler.Complete();
}

// Red and blue change places: TIFF stores red first, a DIB blue first.
// Mend: the samples were laid in as read, which swapped red and blue in every
// 24-bit picture.
void RgbToBgr(DibSection& section) {
    const uint32_t width = static_cast<uint32_t>(section.width());
    for (uint32_t y = 0; y < section.rows(); ++y) {
        uint8_t* p = section.scanLine(y);
        for (uint32_t x = 0; x < width; ++x, p += 3)
            std::swap(p[0], p[2]);
    }
}

} // namespace
} // namespace dibkit

HKXDIB LoadDIBFromTIFF(kxsup::KxFileHandle file, QPainter*) {
    using namespace dibkit;
    // Mend: an invalid handle was read through; it loads nothing.
    if (file == kxsup::kKxInvalidHandle || !kxsup::Kxlseek(file, 0, kxsup::kKxFileBegin))
        return nullptr;
    kxsup::tiff t{};
    t.handle = file;
    if (kxsup::TiffReadDirectory(&t) <= 0) {
        return nullptr;
    }
    TiffTables tables{&t};
    // Mend: the directory reader keeps only 1 or 8 bits per sample; a page of
    // any other depth would be laid in as 8-bit rows of the wrong length, a
    // garbled picture loaded with success.
    if (t.stored_bits_per_sample != 1 && t.stored_bits_per_sample != 8) {
        return nullptr;
    }
    if (t.fill_order != 1) {
        Log("LoadDIBFromTIFF: 1 == pHdr->fillorder failed");
        return nullptr;
    }
    const uint32_t bitCount = t.samples_per_pixel * uint32_t(t.bits_per_sample);
    if (bitCount > 24) {
        Log("LoadDIBFromTIFF: 24 >= pbmi->bmiHeader.biBitCount failed");
        return nullptr;
    }
    // Mend: a zero size or a page without strips would be read through rows
    // or strips that do not exist.
    if (t.width <= 0 || t.length <= 0 || t.strip_count == 0) return nullptr;
    // Mend: a depth that no DIB holds (two 8-bit samples, several 1-bit
    // samples) or samples stored plane by plane would be laid in as a
    // scrambled picture.
    if ((bitCount != 1 && bitCount != 8 && bitCount != 24) ||
        (t.samples_per_pixel > 1 && t.planar != 1)) {
        return nullptr;
    }
    const int32_t xppm = PelsPerMeter(t.xres, t.xres_div);
    const int32_t yppm = PelsPerMeter(t.yres, t.yres_div);

    const uint32_t lineBytes =
        static_cast<uint32_t>((uint64_t{bitCount} * uint32_t(t.width) + 7) / 8);
    std::unique_ptr<BITMAPINFO, void (*)(BITMAPINFO*)> info(
        CreateDIBInfo(t.width, -t.length, static_cast<uint16_t>(bitCount), xppm, yppm),
        DisposeDIBInfo);
    if (!info) return nullptr;
    // Uncompressed rows must all be in the file: a directory that claims
    // more is refused before the rows are made, and rows that are there are
    // made whatever their size. Compressed data may decode to far more than
    // the file holds, so there the section's default bound stays.
    uint64_t sectionLimit = kMaxSectionBytes;
    if (t.compression == 1) {
        struct stat st {};
        if (fstat(file, &st) != 0 ||
            uint64_t{lineBytes} * uint32_t(t.length) > static_cast<uint64_t>(st.st_size))
            return nullptr;
        sectionLimit = kSectionBytesInFile;
    }
    std::unique_ptr<DibSection> section = DibSection::Create(info.get(), sectionLimit);
    if (!section) {
        return nullptr;
    }
    HKXDIB result =
        NewKxDIB(info->bmiHeader, DibColors(info.get()), section->bits(), section.get());
    if (!result) return nullptr;
    DibSection* bitmap = section.release();
    result->Photometric = t.photometric;

    const bool complete = t.compression == 1 ? ReadUncompressed(file, t, *bitmap, lineBytes)
                                             : ReadCompressed(file, t, *bitmap, lineBytes);
    if (!complete) {
        DisposeKxDIB(result);
        return nullptr;
    }
    if (bitCount == 24) RgbToBgr(*bitmap);
    return result;
}
