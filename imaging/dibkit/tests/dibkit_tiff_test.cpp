// TIFF files: what SaveDIB writes is read by libtiff and its tools with the
// expected size, depth and compression and the DIB's pixels; TIFFs that
// libtiff writes load into the right DIB rows; bad TIFFs are refused.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <tiffio.h>

#include "KxFileIO.h"
#include "dib_test_support.h"

using namespace dib;
using dibtest::Path;

namespace {

// Tests that the variable is set, not that a library is really there. Where it is unset, the table
// loops pass over their compressed cases and the tests that need the codec throughout skip
// themselves, so a passing run may have covered uncompressed files alone.
bool HaveCodec() {
    // The codec library is found in the build's program folder.
    return std::getenv("PLATE_BIN_DIR") != nullptr;
}

// The redirect folds the tool's error stream into the returned text, because the callers search it
// for "Warning" and a warning printed there would otherwise go unseen. The path stands between
// single quotes, so it must not contain one itself.
std::string TiffInfo(const std::string& path) {
    return dibtest::Capture("tiffinfo '" + path + "' 2>&1");
}

// The directory as the file's bytes hold it: each tag's count and value
// field (a little-endian file with one directory).
struct RawDirectory {
    std::vector<uint8_t> bytes;
    // The field type is not kept, so a reader has to know whether a value is the datum itself or
    // the offset of data elsewhere in the file.
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> entries; // tag: count, value

    // Follows the offset at byte 4 to the directory, takes the entry count from its first two
    // bytes and then steps through entries of 12 bytes: tag, type, count, value. With a directory
    // at 8, entry 2 starts at 8 + 2 + 24 = 34. The link to a next directory is not followed.
    explicit RawDirectory(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        const uint32_t directory = Get32(4);
        const uint16_t n = Get16(directory);
        for (uint16_t i = 0; i < n; ++i) {
            const uint32_t at = directory + 2 + 12u * i;
            entries[Get16(at)] = {Get32(at + 4), Get32(at + 8)};
        }
    }
    // The checked at() throws on a position past the end, so a truncated file ends the test with
    // an exception instead of reading stray memory.
    uint16_t Get16(uint32_t at) const { return uint16_t(bytes.at(at) | bytes.at(at + 1) << 8); }
    // The upper half is widened to unsigned before the shift, since a 16-bit value would otherwise
    // be promoted to int and its top bit shifted into the sign.
    uint32_t Get32(uint32_t at) const { return Get16(at) | uint32_t(Get16(at + 2)) << 16; }
    // Entry i of a LONG array tag (the value itself for one entry).
    uint32_t Long(uint16_t tag, uint32_t i) const {
        // A count of one means the value sits in the entry and i plays no part. A larger count
        // means the field is an offset to an array of 4-byte numbers, so a tag stored as a SHORT
        // array must not be read this way. A tag that is absent throws.
        const auto& e = entries.at(tag);
        return e.first == 1 ? e.second : Get32(e.second + 4 * i);
    }
};

// A little-endian TIFF header and its one directory right behind it, each
// entry a single value.
struct TagValue {
    // The types used by the callers are 3 for a 16-bit SHORT and 4 for a 32-bit LONG.
    uint16_t tag, type;
    uint32_t value;
};
// The result is 8 + 2 + 12n + 4 bytes long: 134 for ten entries, 122 for nine. Callers put their
// pixel data at a fixed offset beyond that. Entries are written in the order given, and TIFF wants
// them in ascending tag order, so the caller has to list them that way.
std::vector<uint8_t> DirectoryFirst(const std::vector<TagValue>& entries) {
    // The two letters mark little-endian order, 42 is the TIFF magic number, and the last four
    // bytes give 8 as the directory's offset, which is directly behind this header.
    std::vector<uint8_t> head = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Emits the lowest byte first. A SHORT written as four bytes therefore lands in the first two
    // bytes of the value field, where TIFF expects it, with zeros behind.
    const auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            head.push_back(uint8_t(v >> (8 * i)));
    };
    put(entries.size(), 2);
    for (const TagValue& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4);
        put(e.value, 4);
    }
    // A next-directory offset of zero ends the chain, so the file has one page.
    put(0, 4);
    return head;
}

} // namespace

TEST(DibTiff, OneBitRoundTripsInEveryCompression) {
    // Pairs each save format with the number expected in the file's compression tag and the word
    // identify prints for it. The two numbers are separate codes: one goes to SaveDIB, the other
    // is compared with what libtiff reads back.
    const struct {
        uint32_t format;
        uint32_t compression;
        const char* name; // as identify names it
    } formats[] = {{DIB_SAVE_TIFF, 1, "None"},
                   {DIB_SAVE_TIFF_PACKBITS, COMPRESSION_PACKBITS, "RLE"},
                   {DIB_SAVE_TIFF_G4, COMPRESSION_CCITTFAX4, "Group4"}};
    // Widths that are not a multiple of 32 show rows coded with their padding.
    const struct { int32_t width, height; } sizes[] = {{100, 23}, {37, -17}, {64, 5}, {1, 1}};
    const bool magick = dibtest::HaveTool("identify");
    for (const auto& f : formats) {
        // The uncompressed format needs no codec, so it is tested in any setup.
        if (f.compression != 1 && !HaveCodec()) continue;
        for (const auto& s : sizes) {
            SCOPED_TRACE(testing::Message() << f.name << " " << s.width << "x" << s.height);
            HKXDIB dib = dibtest::MakeDib(
                s.width, s.height, 1, [](int x, int y) { return dibtest::PatternBit(x, y, 9); });
            ASSERT_NE(dib, nullptr);
            const std::string path = Path("one.tif");
            ASSERT_EQ(SaveDIB(path.c_str(), dib, f.format), 1);

            dibtest::TiffPicture pic;
            ASSERT_TRUE(dibtest::ReadTiff(path, pic));
            // A negative height marks a top-down DIB and is not a size, so the row count is its
            // absolute value: -17 gives 17 rows in the file.
            const uint32_t rows = uint32_t(std::abs(s.height));
            EXPECT_EQ(pic.width, uint32_t(s.width));
            EXPECT_EQ(pic.height, rows);
            EXPECT_EQ(pic.bitsPerSample, 1u);
            EXPECT_EQ(pic.samples, 1u);
            EXPECT_EQ(pic.compression, f.compression);
            // Photometric 0 means that zero bits are white.
            EXPECT_EQ(pic.photometric, 0u);
            // The leftmost pixel is the highest bit of its byte: x = 10 is found in byte 1,
            // shifted down by 7 - 2 = 5. DibPixel counts rows from the top for either sign of the
            // height, so file row y is compared with the same picture row in bottom-up and
            // top-down DIBs.
            for (uint32_t y = 0; y < rows; ++y)
                for (int x = 0; x < s.width; ++x)
                    ASSERT_EQ((pic.row(0, y)[x / 8] >> (7 - x % 8)) & 1,
                              dibtest::DibPixel(dib, x, int(y)))
                        << x << "," << y;

            const std::string info = TiffInfo(path);
            EXPECT_NE(info.find("Image Width: " + std::to_string(s.width) +
                                " Image Length: " + std::to_string(rows)),
                      std::string::npos)
                << info;
            EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
            if (magick) {
                EXPECT_EQ(dibtest::Identify(path),
                          std::to_string(s.width) + " " + std::to_string(rows) + " 1 " + f.name);
            }

            // The second half of the round trip: the library's own reader has to give back the
            // pixels it was saved from, even where the source was bottom-up and the loaded copy is
            // not.
            HKXDIB back = LoadDIB(path.c_str(), nullptr);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->bmi.bmiHeader.biHeight, -int32_t(rows)) << "a loaded TIFF is top-down";
            for (uint32_t y = 0; y < rows; ++y)
                for (int x = 0; x < s.width; ++x)
                    ASSERT_EQ(dibtest::DibPixel(back, x, int(y)),
                              dibtest::DibPixel(dib, x, int(y)));
            DisposeKxDIB(back);
            DisposeKxDIB(dib);
        }
    }
}

TEST(DibTiff, UncompressedOneBitHasAStripPerPaddedRow) {
    // A diagonal line, so each of the 20 rows has its one set pixel in a different column.
    HKXDIB dib = dibtest::MakeDib(100, -20, 1, [](int x, int y) { return uint32_t(x == y); });
    const std::string path = Path("strips.tif");
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_TIFF), 1);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfStrips(t), 20u);
    // libtiff owns the arrays these will point to. They must not be freed here, and they are used
    // before TIFFClose, which ends their life.
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
    // A row of 100 pixels fills 13 bytes but takes 16 in the DIB, where rows are padded to four
    // bytes. The strips therefore start 16 apart while each counts 13: strip 1 is at 528, the last
    // at 512 + 19 * 16 = 816, and the three padding bytes between strips belong to none.
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(offsets[i], 512u + i * 16);
        EXPECT_EQ(counts[i], 13u);
    }
    float xres = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    // 11811 * 0.0254 is 299.9994 pixels per inch, hence a tolerance instead of an exact match.
    EXPECT_NEAR(xres, 300.0, 0.01) << "11811 pixels per metre";
    TIFFClose(t);
    DisposeKxDIB(dib);
}

TEST(DibTiff, EightBitSamplesByColourFormat) {
    const int w = 9, h = 4;
    // At this size the largest value is 8 * 29 + 3 * 7 = 253, so nothing wraps and neighbouring
    // pixels differ.
    const auto value = [](int x, int y) { return uint32_t(x * 29 + y * 7) % 256; };
    // The factors show how the colour value is split. For CMYK the top byte is black and the next
    // three are cyan, magenta and yellow, so 0x11223344 becomes 22, 33, 44, 11 in sample order.
    // For RGB the low three bytes are red, green and blue. A single ink takes its strength from
    // the low byte and leaves the other samples of its colour space at zero. In these cases
    // photometricArg shows in the file for MONO and K, while the others get 5 for inks or 2 for
    // RGB.
    const struct {
        const char* color;
        uint32_t colorValue;
        int chunky, photometricArg;
        uint32_t samples, photometric;
        std::vector<uint32_t> factors; // colour byte per sample
    } cases[] = {
        {"MONO", 0xFF, 1, 1, 1, 1, {0xFF}},
        {"MONO", 0x80, 1, 0, 1, 0, {0x80}},
        {"CMYK", 0x11223344, 1, 0, 4, 5, {0x22, 0x33, 0x44, 0x11}},
        {"CMYK", 0xFFFFFFFF, 0, 0, 4, 5, {255, 255, 255, 255}},
        {"RGB", 0x00FF8040, 0, 0, 3, 2, {0xFF, 0x80, 0x40}},
        {"M", 0xFF, 1, 0, 4, 5, {0, 0xFF, 0, 0}},
        {"K", 0x40, 0, 1, 4, 1, {0, 0, 0, 0x40}},
        {"G", 0xFF, 1, 0, 3, 2, {0, 0xFF, 0}},
        {nullptr, 0x00FF8040, 1, 0, 3, 2, {0xFF, 0x80, 0x40}}, // no name: the value as RGB
        {nullptr, 0, 1, 0, 3, 2, {0, 0, 0}},
    };
    const bool magick = dibtest::HaveTool("identify");
    for (const auto& c : cases) {
        // The loop variable is a save format, not a TIFF compression number; the check on the file
        // translates it to 1 or 32773.
        for (uint32_t compression : {DIB_SAVE_TIFF, DIB_SAVE_TIFF_PACKBITS}) {
            if (compression != DIB_SAVE_TIFF && !HaveCodec()) continue;
            SCOPED_TRACE(testing::Message() << (c.color ? c.color : "none") << " chunky "
                                            << c.chunky << " format " << compression);
            HKXDIB dib = dibtest::MakeDib(w, h, 8, value);
            const std::string path = Path("eight.tif");
            ASSERT_EQ(SaveDIB2(path.c_str(), dib, compression, c.color, &c.colorValue, c.chunky,
                               c.photometricArg),
                      1);
            dibtest::TiffPicture pic;
            ASSERT_TRUE(dibtest::ReadTiff(path, pic));
            EXPECT_EQ(pic.samples, c.samples);
            EXPECT_EQ(pic.bitsPerSample, 8u);
            EXPECT_EQ(pic.photometric, c.photometric);
            // Planar 1 is interleaved samples in one plane, 2 is a separate plane for each sample.
            EXPECT_EQ(pic.planar, c.chunky ? 1u : 2u);
            EXPECT_EQ(pic.compression, compression == DIB_SAVE_TIFF ? 1u : 32773u);
            if (magick) {
                EXPECT_EQ(dibtest::Identify(path),
                          std::string("9 4 8 ") + (compression == DIB_SAVE_TIFF ? "None" : "RLE"));
            }
            // The tag block starts right after the last strip (resolutions
            // first); BitsPerSample is one SHORT whatever the samples.
            const RawDirectory raw(path);
            // Takes the highest end over all strips (273 holds their offsets, 279 their byte
            // counts), because separate planes give several strips and the test does not rely on
            // their order.
            uint32_t dataEnd = 0;
            for (uint32_t i = 0; i < raw.entries.at(273).first; ++i)
                dataEnd = std::max(dataEnd, raw.Long(273, i) + raw.Long(279, i));
            // A resolution is a RATIONAL of two 4-byte numbers, too large for the value field, so
            // the field holds an offset. The second one follows 8 bytes after the first.
            EXPECT_EQ(raw.entries.at(282).second, dataEnd);
            EXPECT_EQ(raw.entries.at(283).second, dataEnd + 8);
            EXPECT_EQ(raw.entries.at(258), std::make_pair(1u, 8u));
            // A single ink tagged black-is-zero keeps four samples, which
            // libtiff warns about; every other layout reads cleanly.
            if (!(c.photometric == 1 && c.samples > 1)) {
                EXPECT_EQ(TiffInfo(path).find("Warning"), std::string::npos) << TiffInfo(path);
            }
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (uint32_t s = 0; s < c.samples; ++s) {
                        // Interleaved samples of pixel x start at x * samples in the one plane;
                        // with separate planes the sample number picks the plane and x is the
                        // index.
                        const uint8_t got =
                            c.chunky ? pic.row(0, y)[x * c.samples + s] : pic.row(s, y)[x];
                        // The scaling divides by 255 and drops the fraction: a pixel of 29 with
                        // factor 0x80 gives 3712 / 255 = 14. Factor 255 leaves the pixel as it is,
                        // and factor 0 writes zero whatever the pixel.
                        ASSERT_EQ(got, value(x, y) * c.factors[s] / 255)
                            << x << "," << y << " sample " << s;
                    }
            DisposeKxDIB(dib);
        }
    }
}

// SaveDIB and SaveDIBasTIFF, which take no colour, write 8-bit pixels at
// full strength.
TEST(DibTiff, EightBitWithoutAColourIsWrittenAtFullStrength) {
    const int w = 9, h = 4;
    const auto value = [](int x, int y) { return uint32_t(x * 29 + y * 7) % 256; };
    // Both ways of saving go through the same checks: once by an open file handle, once by path.
    for (bool handle : {false, true}) {
        SCOPED_TRACE(handle ? "SaveDIBasTIFF" : "SaveDIB");
        HKXDIB dib = dibtest::MakeDib(w, h, 8, value);
        const std::string path = Path("full.tif");
        if (handle) {
            // The other pass and earlier runs use the same path, so an old file is cleared before
            // the create-new open.
            std::filesystem::remove(path);
            const kxsup::KxFileHandle file =
                kxsup::KxOpenFileEx(path.c_str(), 0, kxsup::kKxGenericRead | kxsup::kKxGenericWrite,
                                    kxsup::kKxCreateNew, 0);
            ASSERT_NE(file, kxsup::kKxInvalidHandle);
            EXPECT_EQ(SaveDIBasTIFF(file, dib, 1), 1);
            // Closed before ReadTiff opens the same path, so the reader meets a finished file.
            kxsup::KxCloseFile(file);
        } else {
            ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_TIFF), 1);
        }
        dibtest::TiffPicture pic;
        ASSERT_TRUE(dibtest::ReadTiff(path, pic));
        // Without a colour the pixel is repeated in three interleaved samples, the same result as
        // a factor of 255 for red, green and blue.
        ASSERT_EQ(pic.samples, 3u);
        EXPECT_EQ(pic.planar, 1u);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (uint32_t s = 0; s < 3; ++s)
                    ASSERT_EQ(pic.row(0, y)[x * 3 + s], value(x, y)) << x << "," << y;
        DisposeKxDIB(dib);
    }
}

// An 8-bit DIB written with LZW through the file form: each strip is one LZW
// stream that libtiff decodes, one sample or four planes.
TEST(DibTiff, EightBitLzwStripsDecode) {
    if (!HaveCodec()) GTEST_SKIP() << "no codec library";
    // Rows of 37 bytes are padded to 40 in the DIB, so padding taken into the picture would shift
    // the decoded pixels.
    const int w = 37, h = 11;
    const auto value = [](int x, int y) { return uint32_t(x * 29 + y * 7) % 256; };
    const struct {
        const char* color;
        int chunky;
        uint32_t samples;
    } cases[] = {{"MONO", 1, 1}, {"CMYK", 0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        HKXDIB dib = dibtest::MakeDib(w, h, 8, value);
        const std::string path = Path("lzw8.tif");
        std::filesystem::remove(path);
        const kxsup::KxFileHandle file =
            kxsup::KxOpenFileEx(path.c_str(), 0, kxsup::kKxGenericRead | kxsup::kKxGenericWrite,
                                kxsup::kKxCreateNew, 0);
        ASSERT_NE(file, kxsup::kKxInvalidHandle);
        // The compression is given here as the TIFF number, 5 for LZW, and the colour by value.
        // All bits set means full strength for each ink, so the decoded samples must equal the
        // DIB's pixels.
        EXPECT_EQ(SaveDIBasTIFF2(file, dib, 5, c.chunky, c.color, 0xFFFFFFFF, 0), 1);
        kxsup::KxCloseFile(file);
        dibtest::TiffPicture pic;
        ASSERT_TRUE(dibtest::ReadTiff(path, pic));
        EXPECT_EQ(pic.compression, 5u);
        ASSERT_EQ(pic.samples, c.samples);
        // The interleaved case has a single sample, so x alone is its index. An interleaved case
        // with more samples would need x * samples + s.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (uint32_t s = 0; s < c.samples; ++s)
                    ASSERT_EQ(c.chunky ? pic.row(0, y)[x] : pic.row(s, y)[x], value(x, y))
                        << x << "," << y << " sample " << s;
        DisposeKxDIB(dib);
    }
}

TEST(DibTiff, GroupFourNeedsOneBitAndOtherDepthsAreRefused) {
    HKXDIB grey = dibtest::MakeDib(8, 8, 8, [](int x, int) { return uint32_t(x); });
    HKXDIB colour = dibtest::MakeDib(8, 8, 24, [](int x, int) { return uint32_t(x); });
    const std::string path = Path("refused.tif");
    EXPECT_EQ(SaveDIB(path.c_str(), grey, DIB_SAVE_TIFF_G4), 0);
    EXPECT_EQ(SaveDIB(path.c_str(), colour, DIB_SAVE_TIFF), 0);
    // A refused save must also leave no file behind at the path.
    EXPECT_FALSE(std::filesystem::exists(path));
    DisposeKxDIB(grey);
    DisposeKxDIB(colour);
}

TEST(DibTiff, LoadsTiffsWrittenByLibtiff) {
    // Predictor 2 stores each sample as its difference from the one to its left, so that case also
    // needs the loader to add the differences up again after decoding.
    struct Case {
        const char* name;
        uint32_t bits, samples, compression, rowsPerStrip, predictor;
    } cases[] = {
        {"one strip", 1, 1, 1, 0, 1},
        {"strips", 1, 1, 1, 5, 1},
        {"packbits", 1, 1, 32773, 7, 1},
        {"group4", 1, 1, 4, 0, 1},
        {"lzw", 1, 1, 5, 3, 1},
        {"grey", 8, 1, 1, 4, 1},
        {"grey lzw", 8, 1, 5, 0, 2},
        {"rgb", 8, 3, 1, 0, 1},
        {"rgb packbits", 8, 3, 32773, 6, 1},
    };
    const uint32_t w = 45, h = 19;
    for (const Case& c : cases) {
        if (c.compression != 1 && !HaveCodec()) continue;
        SCOPED_TRACE(c.name);
        dibtest::TiffSource src;
        src.width = w;
        src.height = h;
        src.bitsPerSample = c.bits;
        src.samples = c.samples;
        src.photometric = c.samples == 3 ? 2 : 1;
        src.compression = c.compression;
        src.rowsPerStrip = c.rowsPerStrip;
        src.predictor = c.predictor;
        // Rounded up to whole bytes: 45 pixels take 6 bytes at one bit, 45 at eight bits and 135
        // as RGB.
        const uint32_t rowBytes = (w * c.bits * c.samples + 7) / 8;
        src.rows.resize(std::size_t{rowBytes} * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t i = 0; i < rowBytes; ++i)
                src.rows[y * rowBytes + i] = uint8_t(i * 31 + y * 17 + (i * y) % 7);
        // Rows are compared as whole bytes, but Group 4 codes just the 45 pixels and not the bits
        // behind them. 45 % 8 is 5, so the mask 0xF8 keeps five bits and clears three. This needs
        // a width that is no multiple of 8: with one, the mask would be zero and wipe real pixels.
        if (c.bits == 1)
            for (uint32_t y = 0; y < h; ++y)
                src.rows[y * rowBytes + rowBytes - 1] &= uint8_t(0xFF << (8 - w % 8));
        const std::string path = Path("libtiff.tif");
        ASSERT_TRUE(dibtest::WriteTiff(path, src));

        HKXDIB dib = LoadDIB(path.c_str(), nullptr);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(dib->Photometric, int32_t(src.photometric));
        EXPECT_EQ(dib->bmi.bmiHeader.biBitCount, c.bits * c.samples);
        EXPECT_EQ(dib->bmi.bmiHeader.biXPelsPerMeter, 11811);
        for (uint32_t y = 0; y < h; ++y) {
            // Stepping forward from pBits visits rows from the top because a loaded TIFF is
            // top-down. The step is the padded DIB stride, 136 bytes for an RGB row of 135.
            const auto* row =
                static_cast<const uint8_t*>(dib->pBits) + y * DibStride(w, c.bits * c.samples);
            const uint8_t* want = &src.rows[y * rowBytes];
            if (c.samples == 3) {
                // Blue first in the DIB.
                for (uint32_t x = 0; x < w; ++x) {
                    ASSERT_EQ(row[3 * x], want[3 * x + 2]) << x << "," << y;
                    ASSERT_EQ(row[3 * x + 1], want[3 * x + 1]);
                    ASSERT_EQ(row[3 * x + 2], want[3 * x]);
                }
            } else {
                // Compares the bytes that hold pixels and leaves out the DIB's padding behind
                // them.
                ASSERT_EQ(std::vector<uint8_t>(row, row + rowBytes),
                          std::vector<uint8_t>(want, want + rowBytes))
                    << y;
            }
        }
        DisposeKxDIB(dib);
    }
}

// Pages of a depth other than 1 or 8 bits per sample (made by libtiff, with
// data behind the strip) are refused, never laid in as 8-bit rows.
TEST(DibTiff, OtherDepthsAreRefused) {
    const struct {
        uint32_t bits, samples, compression;
    } cases[] = {{4, 1, 1}, {2, 1, 1}, {4, 1, 32773}, {16, 1, 1}, {4, 3, 1}};
    for (const auto& c : cases) {
        if (c.compression != 1 && !HaveCodec()) continue;
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.samples) +
                     " samples, compression " + std::to_string(c.compression));
        dibtest::TiffSource src;
        src.width = 40;
        src.height = 12;
        src.bitsPerSample = c.bits;
        src.samples = c.samples;
        src.photometric = c.samples == 3 ? 2 : 1;
        src.compression = c.compression;
        src.rows.assign(std::size_t{(40 * c.bits * c.samples + 7) / 8} * 12, 0x5A);
        const std::string path = Path("depth.tif");
        ASSERT_TRUE(dibtest::WriteTiff(path, src));
        // Without these bytes the file could be refused merely for being too short. A 4-bit page
        // has 12 rows of 20 bytes; taken as 8-bit rows it would need 480 bytes where the strip has
        // 240, and the added data lets such a read succeed. The refusal thus has to come from the
        // depth.
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, '\0');
        HKXDIB dib = LoadDIB(path.c_str(), nullptr);
        // A non-fatal check, so one depth that loads does not keep the remaining ones from being
        // tried.
        EXPECT_EQ(dib, nullptr);
        if (dib) DisposeKxDIB(dib);
    }
}

// Compressed 1-bit pages load to their last row, also when the codec still
// holds rows after the strip's last byte: blank rows at the bottom of a
// Group 4 page, the repeat of a PackBits packet, the last LZW string.
TEST(DibTiff, CompressedPagesLoadToTheirLastRow) {
    if (!HaveCodec()) GTEST_SKIP() << "no codec library";
    // blankRows counts the white rows at the bottom. The "lzw strips" page has as many as its
    // height and is wholly blank, while the single "packbits" row is solid: eight equal bytes,
    // which one repeat packet can hold. Strip heights such as 7 in 30 rows leave a shorter last
    // strip, here of two rows.
    const struct {
        const char* name;
        uint32_t compression, width, height, rowsPerStrip, blankRows;
    } cases[] = {
        {"g4", 4, 4000, 40, 0, 25},
        {"g4 strips", 4, 1003, 30, 7, 9},
        {"g4 row strips", 4, 13, 9, 1, 4},
        {"lzw", 5, 77, 19, 0, 6},
        {"lzw strips", 5, 45, 12, 5, 12},
        {"packbits", 32773, 64, 1, 0, 0},
        {"packbits strips", 32773, 100, 12, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dibtest::TiffSource src;
        src.width = c.width;
        src.height = c.height;
        // Zero is white here, so rows left at zero are the blank ones.
        src.photometric = 0;
        src.compression = c.compression;
        src.rowsPerStrip = c.rowsPerStrip;
        const uint32_t rowBytes = (c.width + 7) / 8;
        src.rows.assign(std::size_t{rowBytes} * c.height, 0);
        // The bound is written as a sum because height - blankRows would wrap around in unsigned
        // arithmetic if the blank rows ever outnumbered the height. Row 0 is drawn solid and the
        // rows below it carry the pattern.
        for (uint32_t y = 0; y + c.blankRows < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                if (y == 0 || dibtest::PatternBit(int(x), int(y), 5))
                    src.rows[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        const std::string path = Path("page.tif");
        ASSERT_TRUE(dibtest::WriteTiff(path, src));

        HKXDIB dib = LoadDIB(path.c_str(), nullptr);
        ASSERT_NE(dib, nullptr);
        for (uint32_t y = 0; y < c.height; ++y) {
            const auto* row = static_cast<const uint8_t*>(dib->pBits) + y * DibStride(c.width, 1);
            ASSERT_EQ(std::vector<uint8_t>(row, row + rowBytes),
                      std::vector<uint8_t>(&src.rows[y * rowBytes], &src.rows[(y + 1) * rowBytes]))
                << "row " << y;
        }
        DisposeKxDIB(dib);
    }
}

TEST(DibTiff, BadTiffsAreRefused) {
    dibtest::TiffSource src;
    src.width = 16;
    src.height = 4;
    src.rows.assign(8, 0x5A);
    const std::string path = Path("bad.tif");
    ASSERT_TRUE(dibtest::WriteTiff(path, src));
    std::ifstream in(path, std::ios::binary);
    // The intact bytes are kept in memory because each case below overwrites the file.
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The cases break, in turn, the byte-order mark, the length (ten bytes hold the header but no
    // directory entry) and the directory offset, which becomes 0xFFFFF0 in a little-endian file,
    // far past the end of this small one.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"not a TIFF", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
        {"cut short", [](std::vector<uint8_t>& f) { f.resize(10); }},
        {"directory past the end",
         [](std::vector<uint8_t>& f) { f[4] = 0xF0, f[5] = 0xFF, f[6] = 0xFF; }},
    };
    for (const auto& c : cases) {
        // Starts from the intact bytes again, so damages do not add up and each refusal has a
        // single cause.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // LoadDIB opens the path.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        EXPECT_EQ(LoadDIB(path.c_str(), nullptr), nullptr) << c.what;
    }
    // 16 bits per sample, fill order 2 and four samples are not DIB layouts.
    for (int variant = 0; variant < 2; ++variant) {
        // Variant 0 has four samples per pixel with the usual bit order, variant 1 has one sample
        // with the lowest bit first. The rest of the layout is plain 8-bit, so each is refused for
        // one property.
        TIFF* t = TIFFOpen(path.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, variant == 0 ? 4 : 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, variant == 0 ? 5 : 1);
        TIFFSetField(t, TIFFTAG_FILLORDER, variant == 1 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
        std::vector<uint8_t> row(16, 1);
        TIFFWriteScanline(t, row.data(), 0, 0);
        TIFFWriteScanline(t, row.data(), 1, 0);
        // Closing writes the directory, so it has to come before the load.
        TIFFClose(t);
        EXPECT_EQ(LoadDIB(path.c_str(), nullptr), nullptr) << variant;
    }
}

// An uncompressed 1-bit TIFF of just over 1 GiB of rows, all of them in the
// (sparse) file: the rows are loaded, however large. The same directory in a
// file that ends before its rows do is refused.
TEST(DibTiff, UncompressedRowsInTheFileLoadWhateverTheirSize) {
    // A row is 32768 bytes and there are 32769 of them, which makes 2^30 + 32768 bytes: one row
    // more than 1 GiB. The product is formed in 64 bits and still fits the 32-bit byte count of
    // tag 279.
    const uint32_t width = 32768 * 8, length = 32769, dataAt = 512;
    const uint64_t dataBytes = uint64_t{width / 8} * length;
    ASSERT_GT(dataBytes, uint64_t{1} << 30);
    const std::vector<uint8_t> head = DirectoryFirst({{256, 4, width},
                                                      {257, 4, length},
                                                      {258, 3, 1},
                                                      {259, 3, 1},
                                                      {262, 3, 0},
                                                      {266, 3, 1},
                                                      {273, 4, dataAt},
                                                      {277, 3, 1},
                                                      {278, 4, length},
                                                      {279, 4, uint32_t(dataBytes)}});
    ASSERT_LE(head.size(), dataAt);
    const std::string path = Path("big.tif");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        // The first bit of the top row and the last bit of the bottom row.
        out.seekp(dataAt);
        out.put(char(0x80));
        // Writing the final byte also sets the file's length to exactly the end of the last row.
        // The stretch skipped by the seek reads as zeros.
        out.seekp(std::streamoff(dataAt + dataBytes - 1));
        out.put(char(0x01));
    }
    HKXDIB dib = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(dib, nullptr);
    // Checking the neighbour of each marked pixel as well shows that the rows sit at the exact
    // bit, with no shift at either end of the data.
    EXPECT_EQ(dibtest::DibPixel(dib, 0, 0), 1u);
    EXPECT_EQ(dibtest::DibPixel(dib, 1, 0), 0u);
    EXPECT_EQ(dibtest::DibPixel(dib, int(width) - 1, int(length) - 1), 1u);
    EXPECT_EQ(dibtest::DibPixel(dib, int(width) - 2, int(length) - 1), 0u);
    DisposeKxDIB(dib);

    // Half of the rows are now gone while the directory still declares them all.
    std::filesystem::resize_file(path, dataAt + dataBytes / 2);
    EXPECT_EQ(LoadDIB(path.c_str(), nullptr), nullptr) << "rows past the end of the file";
    std::filesystem::remove(path);
}

// A TIFF whose rows run past the end of the file is refused as a file that
// ends early: no read failed, so no read error is logged.
TEST(DibTiff, RowsCutShortAreRefusedWithoutAReadError) {
    const uint32_t width = 16, length = 4, dataAt = 256;
    std::vector<uint8_t> file = DirectoryFirst({{256, 4, width},
                                                {257, 4, length},
                                                {258, 3, 1},
                                                {259, 3, 1},
                                                {262, 3, 0},
                                                {273, 4, dataAt},
                                                {277, 3, 1},
                                                {278, 4, length},
                                                {279, 4, width / 8 * length}});
    // Five of the eight row bytes remain: rows 0 and 1 and the first byte of row 2. The gap
    // between the directory and offset 256 is filled with the same byte.
    file.resize(dataAt + width / 8 * length - 3, 0x5A); // the last row cut short
    const std::string path = Path("rows_cut.tif");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    InitDibkits(nullptr, nullptr, dibtest::CaptureLog); // kept for the rest of this program
    // Emptied after the logger is installed and right before the load, so that messages from
    // earlier calls cannot count.
    dibtest::CapturedLog().clear();
    EXPECT_EQ(LoadDIB(path.c_str(), nullptr), nullptr);
    // Looks for this one message alone; other log lines about the refusal are allowed.
    EXPECT_EQ(dibtest::CapturedLog().find("ReadFile in ReadTIFFDataAsDIB() failed"),
              std::string::npos)
        << dibtest::CapturedLog();
}
