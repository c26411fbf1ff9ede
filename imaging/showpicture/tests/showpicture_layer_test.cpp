// The image layer: raw proof files, PageBuffer files and TIFFs through their
// handlers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "dib_test_support.h"
#include "image_layer.h"
#include "picture_test_support.h"

using namespace showpic;

namespace {

struct Handle {
    showpic::_KxImageT* image = Create(pictest::Alloc, pictest::Free);
    ~Handle() { CloseHandle(image); }
};

std::vector<uint8_t> Ramp(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + seed + i / 251);
    return v;
}

// Messages given through the layer's debug function.
std::vector<std::string> g_messages;
void Capture(int, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_messages.emplace_back(text);
}

struct CapturedMessages {
    CapturedMessages() {
        g_messages.clear();
        SetDebugFn(Capture);
    }
    ~CapturedMessages() { SetDebugFn(nullptr); }
    bool Has(const std::string& text) const {
        for (const std::string& m : g_messages)
            if (m == text + "\r\n") return true;
        return false;
    }
    // Messages that start with `prefix`.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& m : g_messages)
            if (m.rfind(prefix, 0) == 0) found.push_back(m);
        return found;
    }
};

} // namespace

TEST(ImageLayer, RawFilesByHeader) {
    const std::string path = dibtest::Path("proof.bin");
    const std::vector<uint8_t> lines = Ramp(256 * 3 * 5, 1);
    pictest::WriteRaw(path, 256, 5, 3, 300, 1, lines, true);
    Handle h;
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeRaw), kOk);
    EXPECT_EQ(GetWidth(h.image), 256u) << "width bytes 00 00 01 00 with the swap flag";
    EXPECT_EQ(GetLength(h.image), 5u);
    EXPECT_EQ(GetSamplesPerPixel(h.image), 3u);
    EXPECT_EQ(GetBitsPerPixel(h.image), 24u);
    EXPECT_EQ(GetBytesPerLine(h.image), 768u);
    EXPECT_EQ(GetCompression(h.image), 9u);
    double x = 0, y = 0;
    EXPECT_EQ(GetResolutionDPI(h.image, &x, &y), 1);
    EXPECT_EQ(x, 300.0);
    for (uint32_t i = 0; i < 5; ++i) {
        uint8_t* line = nullptr;
        ASSERT_EQ(GetNextLine(h.image, &line), kOk);
        ASSERT_EQ(std::memcmp(line, lines.data() + i * 768, 768), 0) << i;
    }
    uint8_t* line = nullptr;
    EXPECT_EQ(GetNextLine(h.image, &line), kEndOfFile);
    EXPECT_EQ(Seek(h.image, 768, kSeekFromEnd), kOk);
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::memcmp(line, lines.data() + 4 * 768, 768), 0);
    EXPECT_EQ(Seek(h.image, 1, kSeekPlane), kUnknownError) << "raw lines are chunky";

    // 2000 pixels of four samples: chunks of 1048576 / 8000 lines.
    pictest::WriteRaw(path, 2000, 300, 4, 72, 1, Ramp(8000 * 300, 2));
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeRaw), kOk);
    EXPECT_EQ(h.image->raw.linesPerChunk, 131u);
    EXPECT_EQ(GetPhotometric(h.image), 0) << "the raw header names no photometric";
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    ASSERT_EQ(Close(h.image), kOk);

    const struct {
        const char* what;
        uint32_t width, length, kind;
        std::size_t bytes;
    } bad[] = {{"kind 2", 10, 10, 2, 200},
               {"no width", 0, 10, 1, 10},
               {"a line longer than the file", 1000, 2, 1, 999}};
    for (const auto& b : bad) {
        pictest::WriteRaw(path, b.width, b.length, b.kind, 1, 1, std::vector<uint8_t>(b.bytes, 1));
        EXPECT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeRaw), kUnknownError) << b.what;
        EXPECT_STREQ(GetName(h.image), "");
    }
    // A file that ends before the lines its header counts fails its read
    // with 2042, also where the end falls inside a later chunk.
    pictest::WriteRaw(path, 4, 3, 1, 1, 1, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeRaw), kOk);
    EXPECT_EQ(GetNextLine(h.image, &line), kPrematureEnd);
    const std::vector<uint8_t> part = Ramp(8000 * 200, 2);
    pictest::WriteRaw(path, 2000, 300, 4, 72, 1, part);
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeRaw), kOk);
    int32_t rc = kOk;
    uint32_t read = 0;
    while ((rc = GetNextLine(h.image, &line)) == kOk)
        ++read;
    EXPECT_EQ(rc, kPrematureEnd);
    EXPECT_EQ(read, 131u) << "the first chunk is whole";
    // The failed load left part of the second chunk in the buffer: going
    // back reads the first chunk again.
    ASSERT_EQ(Seek(h.image, 0, kSeekSet), kOk);
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::memcmp(line, part.data(), 8000), 0);
    ASSERT_EQ(Close(h.image), kOk);
}

TEST(ImageLayer, PageBufferPlanesAndWords) {
    // Three 8-bit planes (ColorType 0, RasterFormat 4): each band holds the
    // lines of plane 0, then of plane 1, then of plane 2; the last band only
    // the two lines left of each.
    PageHeader page{};
    page.PageHeaderVersion = 17;
    page.ImageWidth = 10;
    page.ImageHeight = 6;
    page.XResolution = 600;
    page.YResolution = 300;
    page.ColorType = 0;
    page.RasterFormat = 4;
    page.NumChannels = 3;
    page.InterleavingStyle = 3;
    BandLayout layout{};
    layout.BytesInLine = 12;
    layout.BandHeight = 4;
    layout.BytesInBand = 12 * 4 * 3;
    layout.MaxBand = 2;
    const std::vector<uint8_t> bands = Ramp(std::size_t(layout.BytesInBand) * 2, 3);
    const std::string path = dibtest::Path("planes.pgb");
    std::string why;
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, bands, &why)) << why;

    for (uint32_t plane = 0; plane < 3; ++plane) {
        Handle h;
        ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypePageBuffer), kOk);
        EXPECT_EQ(GetPlaneCount(h.image), 3u);
        EXPECT_EQ(GetBitsPerPixel(h.image), 24u);
        EXPECT_EQ(GetBitsPerPixelPlane(h.image), 8u);
        EXPECT_EQ(GetBytesPerLine(h.image), 10u);
        EXPECT_EQ(h.image->pgb.planeBandBytes, 48u);
        EXPECT_EQ(GetPhotometric(h.image), 0) << "the page header names no photometric";
        int32_t xn, xd, yn, yd, unit;
        ASSERT_EQ(GetRes(h.image, &xn, &xd, &yn, &yd, &unit), kOk);
        EXPECT_EQ(xn, 600);
        EXPECT_EQ(yn, 300);
        EXPECT_EQ(unit, 2);
        ASSERT_EQ(Seek(h.image, plane, kSeekPlane), kOk);
        for (uint32_t y = 0; y < 6; ++y) {
            uint8_t* line = nullptr;
            ASSERT_EQ(GetNextLine(h.image, &line), kOk);
            const std::size_t at = (y / 4) * 144 + plane * (y < 4 ? 48 : 24) + (y % 4) * 12;
            ASSERT_EQ(std::memcmp(line, bands.data() + at, 10), 0) << plane << "," << y;
        }
        uint8_t* line = nullptr;
        EXPECT_EQ(GetNextLine(h.image, &line), kEndOfFile);
    }

    // 1 bit: the file's 32-bit words become bytes of the first pixel first.
    page.ColorType = 1;
    page.NumChannels = 1;
    page.InterleavingStyle = 1;
    page.ImageWidth = 32;
    page.ImageHeight = 2;
    layout.BytesInLine = 4;
    layout.BandHeight = 2;
    layout.BytesInBand = 8;
    layout.MaxBand = 1;
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, {1, 2, 3, 4, 5, 6, 7, 8}, &why))
        << why;
    Handle h;
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypePageBuffer), kOk);
    uint8_t* line = nullptr;
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::vector<uint8_t>(line, line + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::vector<uint8_t>(line, line + 4), (std::vector<uint8_t>{8, 7, 6, 5}));
    ASSERT_EQ(Close(h.image), kOk);

    // A 1-bit band that is no whole number of words opens: its whole words
    // are reversed, the bytes behind the last one stay as they are.
    page.ImageWidth = 24;
    layout.BytesInLine = 3;
    layout.BytesInBand = 6;
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, {1, 2, 3, 4, 5, 6}, &why)) << why;
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypePageBuffer), kOk);
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::vector<uint8_t>(line, line + 3), (std::vector<uint8_t>{4, 3, 2}));
    ASSERT_EQ(GetNextLine(h.image, &line), kOk);
    EXPECT_EQ(std::vector<uint8_t>(line, line + 3), (std::vector<uint8_t>{1, 5, 6}));
    ASSERT_EQ(Close(h.image), kOk);
    layout.BytesInLine = 4;
    layout.BytesInBand = 8;

    // Colour types without a layout, and band layouts that do not hold the
    // image, are refused.
    page.ColorType = 9;
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, std::vector<uint8_t>(8), &why)) << why;
    EXPECT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypePageBuffer), kUnknownError);
    page.ColorType = 2;
    page.ImageWidth = 8;
    page.ImageHeight = 5; // two lines of a band cannot hold five
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, std::vector<uint8_t>(8), &why)) << why;
    EXPECT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypePageBuffer), kUnknownError);
    EXPECT_EQ(Open(h.image, dibtest::Path("missing.pgb").c_str(), KX_IMAGE_READ, kTypePageBuffer),
              kUnknownError);
}

TEST(ImageLayer, TiffLinesMirroredAndInverted) {
    dibtest::TiffSource src;
    src.width = 21;
    src.height = 3;
    src.photometric = 0;
    src.rows = {0x80, 0x00, 0x08, 0xC0, 0x00, 0x00, 0xFF, 0xFF, 0xF8};
    const std::string path = dibtest::Path("lines.tif");
    ASSERT_TRUE(dibtest::WriteTiff(path, src));

    Handle h;
    EXPECT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, 7), kUnknownError);
    ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeNone), kOk) << "type 0 is TIFF";
    EXPECT_EQ(h.image->type, kTypeTiff);
    EXPECT_EQ(GetWidth(h.image), 21u);
    EXPECT_EQ(GetBytesPerLine(h.image), 3u);
    EXPECT_STREQ(GetName(h.image), path.c_str());
    uint8_t* line = nullptr;
    for (int y = 0; y < 3; ++y) {
        ASSERT_EQ(GetNextLine(h.image, &line), kOk);
        EXPECT_EQ(std::vector<uint8_t>(line, line + 3),
                  std::vector<uint8_t>(&src.rows[3 * y], &src.rows[3 * y + 3]));
    }
    EXPECT_EQ(GetNextLine(h.image, &line), kEndOfFile);

    // Reversed: last line first, each mirrored; 0x100 inverts a
    // photometric-0 file, through the one table the open makes and tells of.
    {
        CapturedMessages log;
        ASSERT_EQ(Open(h.image, path.c_str(),
                       KX_IMAGE_READ | KX_IMAGE_REVERSED | KX_IMAGE_PHOTOMETRIC1, kTypeTiff),
                  kOk);
        EXPECT_EQ(log.Starting("KxImageSetLookupTable Generating lookup table ...").size(), 1u);
    }
    const std::vector<std::vector<uint8_t>> expected = {
        {0x00, 0x00, 0x07}, // 21 set pixels mirrored, then inverted
        {0xFF, 0xFF, 0xE7}, // pixels 0 and 1 set
        {0x7F, 0xFF, 0xF7}, // pixels 0 and 20 set
    };
    for (int y = 0; y < 3; ++y) {
        // A refused width change keeps the inversion of the lines after it.
        if (y == 1) {
            EXPECT_EQ(SetWidth(h.image, 8), kUnknownError);
        }
        ASSERT_EQ(GetNextLine(h.image, &line), kOk);
        const std::vector<uint8_t> got(line, line + 3);
        EXPECT_EQ(got[0], expected[y][0]) << y;
        EXPECT_EQ(got[1], expected[y][1]) << y;
        EXPECT_EQ(got[2] & 0xF8, expected[y][2] & 0xF8) << y;
    }

    // Unopened handles answer 20, or nothing for the getters.
    Handle empty;
    EXPECT_EQ(GetNextLine(empty.image, &line), kUnknownError);
    EXPECT_EQ(GetWidth(empty.image), 0u);
    EXPECT_STREQ(GetName(empty.image), "");
    EXPECT_EQ(GetNextLine(nullptr, &line), kUnknownError);
}

// Compressed TIFFs come through pixio1 line by line to their last row, also
// when the codec still holds rows after the file's last byte (blank rows at
// the bottom of a Group 4 page, the repeat of a PackBits packet).
TEST(ImageLayer, CompressedTiffLinesToTheLastRow) {
    const struct {
        const char* name;
        uint32_t compression, width, height, rowsPerStrip, blankRows;
    } cases[] = {
        {"g4", 4, 1003, 60, 0, 20},
        {"g4 strips", 4, 77, 30, 7, 9},
        {"lzw", 5, 45, 19, 0, 6},
        {"packbits", 32773, 64, 1, 0, 0},
        {"packbits strips", 32773, 100, 12, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dibtest::TiffSource src;
        src.width = c.width;
        src.height = c.height;
        src.compression = c.compression;
        src.rowsPerStrip = c.rowsPerStrip;
        const uint32_t rowBytes = (c.width + 7) / 8;
        src.rows.assign(std::size_t{rowBytes} * c.height, 0);
        for (uint32_t y = 0; y + c.blankRows < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                if (y == 0 || dibtest::PatternBit(int(x), int(y), 3))
                    src.rows[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        const std::string path = dibtest::Path("compressed.tif");
        ASSERT_TRUE(dibtest::WriteTiff(path, src));

        Handle h;
        ASSERT_EQ(Open(h.image, path.c_str(), KX_IMAGE_READ, kTypeTiff), kOk);
        uint8_t* line = nullptr;
        for (uint32_t y = 0; y < c.height; ++y) {
            ASSERT_EQ(GetNextLine(h.image, &line), kOk) << "line " << y;
            ASSERT_EQ(std::vector<uint8_t>(line, line + rowBytes),
                      std::vector<uint8_t>(&src.rows[y * rowBytes], &src.rows[(y + 1) * rowBytes]))
                << "line " << y;
        }
        EXPECT_EQ(GetNextLine(h.image, &line), kEndOfFile);
    }
}

// The TIFF, dummy and blank kinds report what the TIFF library does for them
// under their own names.
TEST(ImageLayer, TiffKindsReportUnderTheirOwnNames) {
    dibtest::TiffSource plain;
    plain.width = 16;
    plain.height = 2;
    plain.rows = {0x80, 0x01, 0x40, 0x02};
    const std::string plainPath = dibtest::Path("named.tif");
    ASSERT_TRUE(dibtest::WriteTiff(plainPath, plain));
    dibtest::TiffSource g4 = plain;
    g4.compression = 4;
    const std::string g4Path = dibtest::Path("named_g4.tif");
    ASSERT_TRUE(dibtest::WriteTiff(g4Path, g4));

    CapturedMessages log;
    {
        Handle h;
        EXPECT_EQ(Open(h.image, g4Path.c_str(), KX_IMAGE_READ | KX_IMAGE_REVERSED, kTypeTiff),
                  kBadArguments);
        EXPECT_TRUE(log.Has("KxImageOpen_TIFF ERROR: cannot work reversed from compressed image " +
                            g4Path));

        ASSERT_EQ(Open(h.image, plainPath.c_str(), KX_IMAGE_READ, kTypeTiff), kOk);
        EXPECT_EQ(SetWidth(h.image, 8), kUnknownError);
        EXPECT_EQ(SetDepth(h.image, 1), kUnknownError);
        EXPECT_TRUE(log.Has("KxImageSetWidth_TIFF ERROR: not allowed on read only file"));
        EXPECT_TRUE(log.Has("KxImageSetDepth_TIFF ERROR: not allowed on read only file"));
        EXPECT_EQ(Close(h.image), kOk);
        EXPECT_TRUE(log.Has("KxImageClose_TIFF INFO:Entered for " + plainPath));

        ASSERT_EQ(Open(h.image, "timing", KX_IMAGE_READ, kTypeDummy), kOk);
        EXPECT_EQ(SetWidth(h.image, 8), kUnknownError);
        EXPECT_TRUE(log.Has("KxImageSetWidth_Dummy ERROR: not allowed on read only file"));
        EXPECT_EQ(Close(h.image), kOk);

        // A blank image takes any size up to 32 bits of bytes.
        ASSERT_EQ(Open(h.image, "blank", KX_IMAGE_READ, kTypeBlank), kOk);
        EXPECT_EQ(SetWidth(h.image, 0x7FFFFFFF), kOk);
        EXPECT_EQ(SetDepth(h.image, 0x7FFFFFFF), kUnknownError);
        EXPECT_TRUE(log.Has("KxImageSetDepth_Blank ERROR: image blank size bigger than 32 bits"));
    }
    // No message of these operations keeps the library's plain name.
    for (const char* plainName : {"KxImageOpen ", "KxImageClose ", "KxImageSetWidth ",
                                  "KxImageSetDepth ", "KxImageOpen ERROR"})
        EXPECT_EQ(log.Starting(plainName), std::vector<std::string>{}) << plainName;
}
