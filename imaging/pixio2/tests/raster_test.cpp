// Compose Raster files through the rasdecode stand-in: sample layouts, the
// byte-swap kinds, inversion, the page description, refusals, and decoding
// from the top again for a line the cache dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "rasdecode/rasdecode.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

// Describes one file, both for WriteRaster and for the lines expected back. bits and planes are
// put into the header for each type but shape the data just for colour type 6; the other types
// have fixed values in the helpers below.
struct RasterSpec {
    uint32_t width = 9, height = 6;
    uint32_t colourType = 2;
    uint32_t bits = 8, planes = 1;
    uint32_t invert = 0, byteSwap = 0, coding = 0;
    std::string colourSpace = "DeviceCMYK";
    std::vector<std::pair<std::string, uint32_t>> separations; // name, 0x00RRGGBB
};

uint32_t SamplesOf(const RasterSpec& s) {
    return s.colourType == 0 ? 4 : s.colourType == 4 ? 3 : 1;
}
uint32_t BitsOf(const RasterSpec& s) {
    return s.colourType == 3 ? 1 : s.colourType == 6 ? s.bits : 8;
}
// Bytes of one line of one plane, rounded up to whole bytes and without padding: 7 RGB pixels take
// 21 bytes, 37 pixels of one bit take 5.
uint32_t LineBytes(const RasterSpec& s) {
    return (s.width * SamplesOf(s) * BitsOf(s) + 7) / 8;
}
uint32_t PlaneCount(const RasterSpec& s) {
    return s.colourType == 6 ? s.planes : 1;
}

// Copies the value in the byte order of the machine, at any alignment. The buffer must already
// reach to at + 4.
void Put32(Bytes& b, uint32_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// The lines as the caller should see them, plane after plane.
std::vector<Bytes> Lines(const RasterSpec& s) {
    std::vector<Bytes> lines;
    for (uint32_t p = 0; p < PlaneCount(s); ++p)
        for (uint32_t y = 0; y < s.height; ++y)
            lines.push_back(PatternLine(y, p, LineBytes(s)));
    return lines;
}

// Writes the file; stored lines carry the byte-swap kind and the inversion.
void WriteRaster(const std::string& name, const RasterSpec& s, std::size_t truncateLines = 0) {
    using namespace rasdecode;
    // Fields that are not set below stay 0, and so do the bytes behind the two strings.
    Bytes file(kHeaderSize, 0);
    std::memcpy(file.data(), kMagic, 4);
    Put32(file, kFieldVersion, 1);
    Put32(file, kFieldWidth, s.width);
    Put32(file, kFieldHeight, s.height);
    Put32(file, kFieldColourType, s.colourType);
    Put32(file, kFieldBits, s.bits);
    Put32(file, kFieldPlanes, s.planes);
    Put32(file, kFieldXResolution, 1200);
    Put32(file, kFieldYResolution, 600);
    Put32(file, kFieldInvert, s.invert);
    Put32(file, kFieldByteSwap, s.byteSwap);
    Put32(file, kFieldFirstValue, 11);
    Put32(file, kFieldSecondValue, 22);
    Put32(file, kFieldCoding, s.coding);
    std::strcpy(reinterpret_cast<char*>(file.data() + kFieldDescription), "Proof page");
    std::strncpy(reinterpret_cast<char*>(file.data() + kFieldColourSpace), s.colourSpace.c_str(),
                 31);
    for (uint32_t k = 0; k < 4; ++k)
        Put32(file, kFieldCmyk + 4 * k, k == 3 ? 65535 : 0);
    Put32(file, kFieldSeparationCount, static_cast<uint32_t>(s.separations.size()));
    for (uint32_t i = 0; i < s.separations.size(); ++i) {
        // The records follow the header directly, before the first line: the name in the first 64
        // bytes with a zero at its end, then the channel, which is the position in the list, then
        // the colour.
        Bytes record(kSeparationSize, 0);
        std::strncpy(reinterpret_cast<char*>(record.data()), s.separations[i].first.c_str(), 63);
        Put32(record, 64, i);
        Put32(record, 68, s.separations[i].second);
        file.insert(file.end(), record.begin(), record.end());
    }
    const uint32_t rounded = (LineBytes(s) + 3) & ~3u;
    std::vector<Bytes> lines = Lines(s);
    // 0 keeps all lines. Otherwise the file ends early while the header still gives the full
    // height.
    if (truncateLines) lines.resize(truncateLines);
    for (Bytes line : lines) {
        // The order of the steps matters. The zero pad is added first, so that inversion turns it
        // into 0xFF and the swap can mix it with the data of the last word.
        line.resize(rounded, 0);
        if (s.invert)
            for (uint8_t& b : line)
                b = static_cast<uint8_t>(~b);
        if (s.byteSwap == 1)
            for (std::size_t i = 0; i + 2 <= line.size(); i += 2)
                std::swap(line[i], line[i + 1]);
        if (s.byteSwap == 2)
            for (std::size_t i = 0; i + 4 <= line.size(); i += 4)
                std::reverse(line.begin() + i, line.begin() + i + 4);
        // A swapped line has to keep its pad. With kind 2 and 21 bytes, byte 20 ends up at
        // position 23, and a cut to 21 would lose it.
        if (s.byteSwap == 0) line.resize(LineBytes(s)); // whole words only when swapped
        if (s.coding == 0) {
            file.insert(file.end(), line.begin(), line.end());
            continue;
        }
        // Run-length coding as pairs of count and value. A count has to fit into a byte, so 300
        // equal bytes become 255 and 45. Each line is coded on its own, and no run crosses into
        // the next.
        for (std::size_t i = 0; i < line.size();) {
            std::size_t n = 1;
            while (i + n < line.size() && line[i + n] == line[i] && n < 255)
                ++n;
            file.push_back(static_cast<uint8_t>(n));
            file.push_back(line[i]);
            i += n;
        }
    }
    WriteFile(name, file);
}

class Raster : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveModule("rasdecode")) GTEST_SKIP() << "rasdecode is not built";
    }
    TempDir dir_;
};

TEST_F(Raster, LayoutsReadAsWritten) {
    struct Case {
        RasterSpec spec;
        uint32_t bits, samples, planes;
        int32_t photometric;
        // The name expected for the first separation. For colour type 6 it comes from the file;
        // the other cases store no records, so the reader has to supply it.
        const wchar_t* separation;
    };
    RasterSpec cmyk;
    cmyk.colourType = 0;
    RasterSpec grey;
    RasterSpec black;
    black.colourType = 3;
    // 45 pixels of one bit leave 3 unused bits in the sixth byte, so a line does not end on a byte
    // boundary.
    black.width = 45;
    RasterSpec rgb;
    rgb.colourType = 4;
    rgb.coding = 1;
    RasterSpec planes;
    planes.colourType = 6;
    planes.planes = 3;
    planes.separations = {{"Cyan", 0x00FFFF}, {"Spot Orange", 0xFF8000}, {"Black", 0}};
    // The same three planes with one bit per sample and run-length coding, to test both together
    // with an odd width.
    RasterSpec planes1 = planes;
    planes1.bits = 1;
    planes1.width = 37;
    planes1.coding = 1;
    const std::vector<Case> cases = {
        {cmyk, 8, 4, 1, 5, L"CMYK"}, {grey, 8, 1, 1, 0, L"Black"},  {black, 1, 1, 1, 0, L"Black"},
        {rgb, 8, 3, 1, 2, L"RGB"},   {planes, 8, 3, 3, 7, L"Cyan"}, {planes1, 1, 3, 3, 7, L"Cyan"},
    };
    for (const Case& c : cases) {
        // Both plane cases show 6 here; the expected bits tell them apart in a failure message.
        SCOPED_TRACE(c.spec.colourType);
        const std::string name = dir_.file("page.ras");
        WriteRaster(name, c.spec);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_READ, 0), 0);
        EXPECT_EQ(PixIO2GetType(image), PIXIO2_TYPE_RASTER);
        EXPECT_EQ(PixIO2GetBitsPerSample(image), c.bits);
        EXPECT_EQ(PixIO2GetSamplesPerPixel(image), c.samples);
        EXPECT_EQ(PixIO2GetPlanesPerPixel(image), c.planes);
        EXPECT_EQ(PixIO2GetPhotometric(image), c.photometric);
        EXPECT_STREQ(PixIO2GetCompressionStringA(image), "Compose Raster");
        double x = 0, y = 0;
        EXPECT_EQ(PixIO2GetResolutionDPI(image, &x, &y), 0);
        EXPECT_EQ(x, 1200.0);
        EXPECT_EQ(y, 600.0);
        const HeaderTextW* header = PixIO2GetRASHeaderW(image);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(std::wstring(header->Text), L"Proof page");
        EXPECT_EQ(header->First, 11u);
        EXPECT_EQ(header->Second, 22u);
        ASSERT_GE(header->SeparationCount, 1);
        EXPECT_EQ(std::wstring(header->Separations[0].ColorantName), c.separation);
        EXPECT_EQ(ReadAllLines(image), Lines(c.spec));
    }
}

TEST_F(Raster, SeparationsOfAPlanePage) {
    RasterSpec spec;
    spec.colourType = 6;
    spec.planes = 2;
    spec.separations = {{"Spot Orange", 0xFF8000}, {"Black", 0}};
    WriteRaster(dir_.file("p.ras"), spec);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir_.file("p.ras").c_str(), PIXIO2_MODE_READ, 0), 0);
    const HeaderTextA* narrow = PixIO2GetRASHeaderA(image);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(PixIO2GetRASHeaderA(image), narrow) << "made once";
    ASSERT_EQ(narrow->SeparationCount, 2);
    EXPECT_STREQ(narrow->Separations[0].ColorantName, "Spot Orange");
    EXPECT_FLOAT_EQ(narrow->Separations[0].sRGBOriginal[0], 1.0f);
    // The colour 0xFF8000 taken apart: red 0xFF becomes 1.0, and green 0x80 becomes 128 / 255,
    // about 0.502.
    EXPECT_FLOAT_EQ(narrow->Separations[0].sRGBOriginal[1], 128 / 255.0f);
    EXPECT_FLOAT_EQ(narrow->Separations[0].CMYKEquivalent[3], 1.0f);
    EXPECT_EQ(narrow->Separations[1].Channel, 1u);
    // The image is a raster, so asking for the other format's header gives null and not the
    // raster's.
    EXPECT_EQ(PixIO2GetPGBHeaderW(image), nullptr);
}

TEST_F(Raster, ByteSwapKindsAndInversionAreUndone) {
    for (uint32_t swap : {1u, 2u}) {
        for (uint32_t invert : {0u, 1u}) {
            RasterSpec spec;
            spec.colourType = 4;
            spec.width = 7; // 21 bytes: the last word is partly padding
            spec.byteSwap = swap;
            spec.invert = invert;
            WriteRaster(dir_.file("s.ras"), spec);
            Image image;
            ASSERT_EQ(PixIO2OpenA(image, dir_.file("s.ras").c_str(), PIXIO2_MODE_READ, 0), 0);
            // Compared with the plain lines, so the swap, the inversion and the pad must all be
            // gone: 21 bytes per line, although 24 are stored.
            EXPECT_EQ(ReadAllLines(image), Lines(spec)) << swap << " " << invert;
        }
    }
}

// 1-bit lines padded to whole words: the pad of an inverted raster is
// complemented with the line, 0xFF where a plain raster has 0.
TEST_F(Raster, PadBytesOfInvertedLinesAreComplemented) {
    struct Case {
        uint32_t invert, byteSwap;
        uint8_t pad;
    };
    // The second case stores 2 bytes per line and no pad, because WriteRaster cuts unswapped
    // lines. The 0xFF expected there must come from the reading side. The third case has the pad
    // in the file.
    for (const Case& c : {Case{0, 0, 0x00}, Case{1, 0, 0xFF}, Case{1, 2, 0xFF}}) {
        RasterSpec spec;
        spec.colourType = 3;
        spec.width = 9; // 1 bit: 2 bytes, 4 when aligned
        spec.invert = c.invert;
        spec.byteSwap = c.byteSwap;
        WriteRaster(dir_.file("p.ras"), spec);
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, dir_.file("p.ras").c_str(), PIXIO2_MODE_READ, 0), 0);
        // Asked for after opening and before the first line is read; it raises the line from 2
        // bytes to 4.
        ASSERT_EQ(PixIO2Set32BitAligned(image, 1), 0);
        ASSERT_EQ(PixIO2GetBytesPerLine(image), 4u);
        const std::vector<Bytes> expected = Lines(spec);
        const std::vector<Bytes> lines = ReadAllLines(image);
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t y = 0; y < lines.size(); ++y) {
            Bytes want = expected[y];
            want.resize(4, c.pad);
            EXPECT_EQ(lines[y], want) << c.invert << " " << c.byteSwap << " line " << y;
        }
    }
}

TEST_F(Raster, RefusedAndDamagedFiles) {
    RasterSpec notCmyk;
    notCmyk.colourType = 6;
    notCmyk.planes = 1;
    notCmyk.separations = {{"Black", 0}};
    // The other plane pages in these tests use DeviceCMYK and open. This one names another colour
    // space and must be refused.
    notCmyk.colourSpace = "DeviceN";
    RasterSpec unknown;
    // A colour type that none of the layouts above uses. The rest of the file is written as for a
    // grey page, so the type is what gets it refused.
    unknown.colourType = 5;
    for (const RasterSpec* spec : {&notCmyk, &unknown}) {
        WriteRaster(dir_.file("bad.ras"), *spec);
        Image image;
        EXPECT_EQ(PixIO2OpenA(image, dir_.file("bad.ras").c_str(), PIXIO2_MODE_READ, 0),
                  PIXIO2_E_FILE_FORMAT);
    }
    WriteFile(dir_.file("junk.ras"), Bytes(500, 1));
    Image junk;
    EXPECT_EQ(PixIO2OpenA(junk, dir_.file("junk.ras").c_str(), PIXIO2_MODE_READ, 0),
              PIXIO2_E_FILE_FORMAT);
    // No w.ras has been written: the answer must concern the type, which cannot be opened for
    // writing.
    EXPECT_EQ(PixIO2OpenA(junk, dir_.file("w.ras").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_RASTER),
              PIXIO2_E_UNSUITABLE_TYPE);

    RasterSpec spec;
    // Three of the six lines that the header promises. Opening still succeeds, and the damage
    // shows at the fourth line.
    WriteRaster(dir_.file("short.ras"), spec, 3);
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, dir_.file("short.ras").c_str(), PIXIO2_MODE_READ, 0), 0);
    Bytes line(LineBytes(spec));
    for (int y = 0; y < 3; ++y)
        ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_READ_FAILED);
    // After the failed line the image stays in error, and a further read reports another code than
    // the first one did.
    EXPECT_EQ(PixIO2ReadLine(image, line.data()), PIXIO2_E_COMPRESSED_READ);
}

TEST_F(Raster, ADroppedLineIsDecodedAgainFromTheTop) {
    RasterSpec spec;
    spec.width = 300;
    spec.height = 400;
    // Coded lines differ in length, so the place of a line in the file cannot be computed from its
    // number.
    spec.coding = 1;
    WriteRaster(dir_.file("long.ras"), spec);
    const std::vector<Bytes> expected = Lines(spec);
    for (uint32_t mode : {PIXIO2_MODE_CACHE_BUDGET, PIXIO2_MODE_SPILL_FILE}) {
        Image image;
        // The folder is set before the open, in both modes alike.
        ASSERT_EQ(PixIO2SetCacheFolderA(image, dir_.path().c_str()), 0);
        ASSERT_EQ(PixIO2OpenA(image, dir_.file("long.ras").c_str(), PIXIO2_MODE_READ | mode, 0), 0);
        ASSERT_EQ(PixIO2SetCacheMemory(image, 1), 0);
        Bytes line(300);
        // The order goes back twice, from 250 to 0 and from 399 to 1, and each time to a line in
        // front of the decoder's position. The forward jumps between them check that decoding goes
        // on correctly after a restart.
        for (uint32_t y : {250u, 0u, 399u, 1u, 100u}) {
            ASSERT_EQ(PixIO2SeekLine(image, static_cast<int32_t>(y), PIXIO2_SEEK_SET), 0);
            ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
            EXPECT_EQ(line, expected[y]) << y;
        }
    }
}

} // namespace
