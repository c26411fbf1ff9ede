/*
 * Supplies the fixtures and independent checks that the tests lean on. Shell-based helpers go
 * through Capture, which runs a command and hands back its output and status; HaveTool, Identify
 * and MagickRgb differ only in the command and in what they keep of the result. ReadTiff and
 * WriteTiff call libtiff directly, so pictures can be compared without the library's own reader or
 * writer. MakeDib packs pixel values into a DIB and DibPixel unpacks them, so the two must agree
 * on bit order and row direction. Log text gathers in one string for the whole program until a
 * test clears it.
 */
#include "dib_test_support.h"

#include "platetest/temp.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tiffio.h>

namespace dibtest {

std::string& CapturedLog() {
    static std::string log;
    return log;
}

// Formats into a fixed buffer, so a message longer than 1023 characters is cut there. Text is
// appended as it comes, with no separator added.
void CaptureLog(int32_t, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CapturedLog() += text;
}

const std::string& TempDir() {
    return platetest::ProgramFolder();
}

std::string Path(const std::string& name) {
    return TempDir() + "/" + name;
}

// A pipe that cannot be opened gives -1 and empty output. Otherwise the status is what pclose
// returns, a wait status: 0 means the command exited with 0, while exit code 1 reads as 256 on
// Linux.
std::string Capture(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

bool HaveTool(const std::string& name) {
    int status = 0;
    Capture("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// After a failed row read, out keeps its header fields and the rows read so far, so its pixels
// count only when this returns true.
bool ReadTiff(const std::string& path, TiffPicture& out) {
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint16_t bps = 1, spp = 1, photometric = 0, compression = 1, planar = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    out.bitsPerSample = bps;
    out.samples = spp;
    out.photometric = photometric;
    out.compression = compression;
    out.planar = planar;
    out.strips = TIFFNumberOfStrips(t);
    out.rowBytes = static_cast<uint32_t>(TIFFScanlineSize(t));
    // Planar value 2 stores each sample in its own plane, and libtiff's scanline size then covers
    // one sample. An 8-bit RGB picture 10 wide gives three planes of 10-byte rows, or one plane of
    // 30-byte rows when chunky.
    const uint32_t planes = planar == 2 ? spp : 1;
    out.planes.assign(planes, std::vector<uint8_t>(std::size_t{out.rowBytes} * out.height));
    bool ok = true;
    for (uint32_t p = 0; p < planes && ok; ++p)
        for (uint32_t y = 0; y < out.height && ok; ++y)
            ok = TIFFReadScanline(t, out.planes[p].data() + std::size_t{y} * out.rowBytes, y,
                                  uint16_t(p)) == 1;
    TIFFClose(t);
    return ok;
}

// The source must hold height times rowBytes bytes; the size is not checked here.
bool WriteTiff(const std::string& path, const TiffSource& s) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip ? s.rowsPerStrip : s.height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, s.xres);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, s.yres);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (s.compression == COMPRESSION_LZW && s.predictor == 2) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
    // Rounds up to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = (std::size_t{s.width} * s.bitsPerSample * s.samples + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    bool ok = true;
    for (uint32_t y = 0; y < s.height && ok; ++y) {
        // libtiff takes a non-const buffer and may change it while encoding, so each row is
        // written from a copy.
        std::copy_n(s.rows.data() + y * rowBytes, rowBytes, row.data());
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    TIFFClose(t);
    return ok;
}

std::string Identify(const std::string& path) {
    std::string out = Capture("identify -format '%w %h %z %C' '" + path + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Goes through a raw file beside the source, removed once read. A failed convert leaves rgb as it
// was.
bool MagickRgb(const std::string& path, std::vector<uint8_t>& rgb) {
    const std::string raw = path + ".rgb";
    int status = 0;
    Capture("convert '" + path + "' -depth 8 'rgb:" + raw + "' 2>/dev/null", &status);
    if (status != 0) return false;
    std::ifstream in(raw, std::ios::binary);
    rgb.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(raw);
    return true;
}

HKXDIB MakeDib(int32_t width, int32_t height, uint16_t bits,
               const std::function<uint32_t(int, int)>& pixel) {
    dib::BITMAPINFO* info = CreateDIBInfo(width, height, bits, 11811, 11811);
    if (!info) return nullptr;
    std::unique_ptr<dib::DibSection> section = dib::DibSection::Create(info);
    HKXDIB result = section ? CreateKxDIB(info, section->bits(), section.get()) : nullptr;
    DisposeDIBInfo(info);
    if (!result) return nullptr;
    // Until here an early return frees the section; from now on it must outlive this function,
    // because the returned handle was made on its bits.
    dib::DibSection* s = section.release();
    for (uint32_t y = 0; y < s->rows(); ++y) {
        uint8_t* row = s->scanLine(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t v = pixel(x, static_cast<int>(y));
            switch (bits) {
            case 1:
                // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Bits are only
                // ORed in, which relies on the section starting zeroed.
                if (v & 1) row[x / 8] |= uint8_t(0x80 >> (x % 8));
                break;
            case 4:
                row[x / 2] |= uint8_t((v & 0xF) << ((x & 1) ? 0 : 4));
                break;
            case 8:
                row[x] = uint8_t(v);
                break;
            case 24:
                row[3 * x] = uint8_t(v);
                row[3 * x + 1] = uint8_t(v >> 8);
                row[3 * x + 2] = uint8_t(v >> 16);
                break;
            case 32:
                for (int i = 0; i < 4; ++i)
                    row[4 * x + i] = uint8_t(v >> (8 * i));
                break;
            }
        }
    }
    return result;
}

uint32_t DibPixel(const KxDIBPrivT* dib, int x, int y) {
    const auto& h = dib->bmi.bmiHeader;
    const uint64_t stride = dib::DibStride(h.biWidth, h.biBitCount);
    const uint32_t rows = static_cast<uint32_t>(std::abs(h.biHeight));
    // A positive height means the bottom row is stored first: with 11 rows, y = 0 reads stored row
    // 10. Neither x nor y is range-checked.
    const auto* row =
        static_cast<const uint8_t*>(dib->pBits) + stride * (h.biHeight < 0 ? y : rows - 1 - y);
    switch (h.biBitCount) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4:
        return (x & 1) ? row[x / 2] & 0xF : row[x / 2] >> 4;
    case 8:
        return row[x];
    case 16:
        return row[2 * x] | row[2 * x + 1] << 8;
    case 24:
        return row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
    case 32:
        return row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 |
               uint32_t(row[4 * x + 3]) << 24;
    }
    return 0;
}

bool PatternBit(int x, int y, uint32_t seed) {
    if (y % 29 < 2) return true;          // rules
    if (x < 40) return ((x + y) % 6) < 2; // a screen
    if (x < 90) return (x / 7 + y / 9) % 2 == 0;
    // Hashes position and seed with wrapping unsigned arithmetic, so the noise repeats exactly
    // from run to run. The seed matters only here, from x = 90 on and outside the rules.
    uint32_t h = seed * 0x9E3779B1u ^ uint32_t(x) * 0x27D4EB2Du ^ uint32_t(y) * 0x165667B1u;
    h ^= h >> 15;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h % 5 == 0;
}

} // namespace dibtest
