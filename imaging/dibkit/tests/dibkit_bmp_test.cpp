// BMP files: what SaveDIB writes is read by ImageMagick with the size, depth
// and pixels of the DIB, and loads back the same; the reader takes files
// without a file header and with a core header, refuses bad headers before
// making anything, and never creates a missing file; saving replaces a file
// only when the new one is complete.
#include <filesystem>
#include <fstream>
#include <array>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

#include "dib_test_support.h"

using namespace dib;
using dibtest::Path;

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

uint32_t Pattern(int x, int y, uint16_t bits) {
    switch (bits) {
    case 1:
        return dibtest::PatternBit(x, y, 3);
    case 4:
        return uint32_t(x + 3 * y) % 16;
    case 8:
        return uint32_t(x * 7 + y * 13) % 256;
    default:
        return uint32_t(x * 5) | uint32_t(y * 9) << 8 | uint32_t((x ^ y) * 3) << 16;
    }
}

// The colour the DIB shows at (x, y), as red, green, blue.
std::array<uint8_t, 3> Shown(const KxDIBPrivT* dib, int x, int y) {
    const uint32_t v = dibtest::DibPixel(dib, x, y);
    if (dib->bmi.bmiHeader.biBitCount <= 8) {
        const RGBQUAD& c = DibColors(&dib->bmi)[v];
        return {c.rgbRed, c.rgbGreen, c.rgbBlue};
    }
    return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

} // namespace

TEST(DibBmp, RoundTripsThroughImageMagickAndBack) {
    const bool magick = dibtest::HaveTool("identify") && dibtest::HaveTool("convert");
    if (!magick) GTEST_SKIP() << "ImageMagick is not installed";
    const struct {
        int32_t width, height;
        uint16_t bits;
    } cases[] = {{37, 11, 1}, {37, -11, 1}, {13, 5, 4}, {50, -9, 8},
                 {21, 7, 8},  {17, -6, 24}, {9, 4, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " @" << c.bits);
        HKXDIB dib = dibtest::MakeDib(c.width, c.height, c.bits,
                                      [&](int x, int y) { return Pattern(x, y, c.bits); });
        ASSERT_NE(dib, nullptr);
        const std::string path = Path("round.bmp");
        ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BY_NAME), 1);

        const int rows = std::abs(c.height);
        // identify gives the depth of a sample (8 for each of red, green and
        // blue); the file's own bit count is in its header.
        EXPECT_EQ(dibtest::Identify(path), std::to_string(c.width) + " " + std::to_string(rows) +
                                               " " + std::to_string(c.bits == 24 ? 8 : c.bits) +
                                               " None");
        const std::vector<uint8_t> file = ReadFile(path);
        ASSERT_GT(file.size(), 30u);
        EXPECT_EQ(file[28] | file[29] << 8, c.bits);

        std::vector<uint8_t> rgb;
        ASSERT_TRUE(dibtest::MagickRgb(path, rgb));
        ASSERT_EQ(rgb.size(), std::size_t(c.width) * rows * 3);
        int wrong = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < c.width; ++x) {
                const auto want = Shown(dib, x, y);
                const uint8_t* got = &rgb[(std::size_t(y) * c.width + x) * 3];
                wrong += got[0] != want[0] || got[1] != want[1] || got[2] != want[2];
            }
        EXPECT_EQ(wrong, 0) << "pixels differ (a top-down DIB must not come out upside down)";

        HKXDIB back = LoadDIB(path.c_str(), nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->bmi.bmiHeader.biWidth, c.width);
        EXPECT_EQ(back->bmi.bmiHeader.biHeight, rows) << "saved bottom-up";
        EXPECT_EQ(back->bmi.bmiHeader.biBitCount, c.bits);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(dibtest::DibPixel(back, x, y), dibtest::DibPixel(dib, x, y))
                    << x << "," << y;
        DisposeKxDIB(back);
        DisposeKxDIB(dib);
    }
}

TEST(DibBmp, TintRewritesTheColourTableOnly) {
    HKXDIB dib = dibtest::MakeDib(4, 2, 8, [](int x, int) { return uint32_t(x * 80); });
    ASSERT_NE(dib, nullptr);
    const std::string path = Path("tint.bmp");
    const uint32_t full = 0xFF;
    ASSERT_EQ(SaveDIB2(path.c_str(), dib, DIB_SAVE_BMP, "C", &full, 1, 0), 1);
    // "C": (255 - red * v, 255, 255) for every entry.
    const RGBQUAD* t = DibColors(&dib->bmi);
    EXPECT_EQ(t[0].rgbRed, 255);
    EXPECT_EQ(t[160].rgbRed, 95);
    EXPECT_EQ(t[160].rgbGreen, 255);
    EXPECT_EQ(t[160].rgbBlue, 255);
    HKXDIB back = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dibtest::DibPixel(back, 2, 1), 160u);
    EXPECT_EQ(DibColors(&back->bmi)[160].rgbRed, 95);
    DisposeKxDIB(back);
    DisposeKxDIB(dib);
}

TEST(DibBmp, ReadsHeaderlessAndCoreHeaderFiles) {
    // A 2 x 2 4-bit DIB with a core header and no file header: the rows
    // follow the 3-byte colour entries.
    std::vector<uint8_t> file = {12, 0, 0, 0, 2, 0, 2, 0, 1, 0, 4, 0};
    for (int i = 0; i < 16; ++i)
        file.insert(file.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
    file.insert(file.end(), {0x12, 0, 0, 0, 0x3F, 0, 0, 0}); // bottom row, then top row
    WriteFile(Path("core.dib"), file);
    HKXDIB dib = LoadDIB(Path("core.dib").c_str(), nullptr);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->bmi.bmiHeader.biSize, 40u);
    EXPECT_EQ(dib->bmi.bmiHeader.biBitCount, 4);
    EXPECT_EQ(dibtest::DibPixel(dib, 0, 0), 3u);
    EXPECT_EQ(dibtest::DibPixel(dib, 1, 0), 15u);
    EXPECT_EQ(dibtest::DibPixel(dib, 1, 1), 2u);
    EXPECT_EQ(DibColors(&dib->bmi)[15].rgbRed, 45);
    EXPECT_EQ(DibColors(&dib->bmi)[15].rgbBlue, 15);
    DisposeKxDIB(dib);
}

TEST(DibBmp, BadFilesAreRefusedAndMissingOnesNotCreated) {
    HKXDIB good = dibtest::MakeDib(8, 8, 8, [](int x, int y) { return uint32_t(x + y); });
    const std::string path = Path("good.bmp");
    ASSERT_EQ(SaveDIB(path.c_str(), good, DIB_SAVE_BMP), 1);
    DisposeKxDIB(good);
    const std::vector<uint8_t> original = ReadFile(path);
    ASSERT_EQ(original.size(), 1080u + 64) << "bits at a multiple of 4";

    const auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = uint8_t(v >> (8 * i));
    };
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"truncated pixels", [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); }},
        {"huge width", [&](std::vector<uint8_t>& f) { put32(f, 18, 0x7FFFFFFF); }},
        {"huge height", [&](std::vector<uint8_t>& f) { put32(f, 22, 0x80000001); }},
        {"zero width", [&](std::vector<uint8_t>& f) { put32(f, 18, 0); }},
        {"too many colours", [&](std::vector<uint8_t>& f) { put32(f, 46, 257); }},
        {"odd depth", [](std::vector<uint8_t>& f) { f[28] = 7; }},
        {"compressed", [&](std::vector<uint8_t>& f) { put32(f, 30, 1); }},
        {"bits offset past the end", [&](std::vector<uint8_t>& f) { put32(f, 10, 0xFFFFFF00); }},
        {"unknown header size", [&](std::vector<uint8_t>& f) { put32(f, 14, 124); }},
        {"header cut short", [](std::vector<uint8_t>& f) { f.resize(30); }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        WriteFile(Path("bad.bmp"), bytes);
        EXPECT_EQ(LoadDIB(Path("bad.bmp").c_str(), nullptr), nullptr) << c.what;
    }

    const std::string missing = Path("missing.bmp");
    EXPECT_EQ(LoadDIB(missing.c_str(), nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(missing)) << "loading must not create the file";
    EXPECT_EQ(LoadDIB(Path("missing.tif").c_str(), nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path("missing.tif")));
}

TEST(DibBmp, SavingReplacesOnlyWithACompleteFile) {
    const std::string path = Path("replace.bmp");
    WriteFile(path, std::vector<uint8_t>(100000, 0xAB));
    HKXDIB dib = dibtest::MakeDib(4, 4, 1, [](int x, int y) { return uint32_t(x == y); });
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_EQ(std::filesystem::file_size(path), 14u + 40 + 8 + 2 + 16)
        << "no bytes of the old file remain";

    // A save that fails (an 8-bit DIB cannot be Group 4) leaves the old file.
    const std::vector<uint8_t> before = ReadFile(path);
    HKXDIB grey = dibtest::MakeDib(4, 4, 8, [](int x, int) { return uint32_t(x); });
    EXPECT_EQ(SaveDIB(path.c_str(), grey, DIB_SAVE_TIFF_G4), 0);
    EXPECT_EQ(SaveDIB(path.c_str(), grey, 9), 0);
    // Formats past Group 4 are refused, LZW among them, whatever the DIB.
    for (uint32_t format : {uint32_t(DIB_SAVE_TIFF_LZW), 6u, 0xFFu}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(SaveDIB(path.c_str(), dib, format), 0);
    }
    EXPECT_EQ(ReadFile(path), before);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dibtest::TempDir()))
        files += entry.path().filename().string().rfind("replace.bmp", 0) == 0;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
    DisposeKxDIB(grey);
    DisposeKxDIB(dib);
}

// 16-bit BMPs whose colours are picked by bit masks (BI_BITFIELDS), as
// ImageMagick writes them with a 40-byte header: they load with their size
// and depth, and every pixel shows the colour ImageMagick reads there.
TEST(DibBmp, LoadsBitfieldFilesMadeByImageMagick) {
    if (!dibtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string png = Path("fields.png");
    ASSERT_EQ(std::system(("convert -size 13x5 gradient:red-blue '" + png + "'").c_str()), 0);
    const struct { const char* subtype; } cases[] = {{"RGB565"}, {"RGB555"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtype);
        const std::string path = Path(std::string("fields_") + c.subtype + ".bmp");
        ASSERT_EQ(std::system(("convert '" + png + "' -define bmp:subtype=" + c.subtype +
                               " 'BMP3:" + path + "'")
                                  .c_str()),
                  0);
        const std::vector<uint8_t> file = ReadFile(path);
        ASSERT_GT(file.size(), 54u);
        ASSERT_EQ(file[14], 40) << "a 40-byte info header";
        ASSERT_EQ(file[28], 16);
        ASSERT_EQ(file[30], 3) << "BI_BITFIELDS";

        std::vector<uint8_t> rgb;
        ASSERT_TRUE(dibtest::MagickRgb(path, rgb));
        ASSERT_EQ(rgb.size(), 13u * 5 * 3);
        HKXDIB dib = LoadDIB(path.c_str(), nullptr);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(dib->bmi.bmiHeader.biWidth, 13);
        EXPECT_EQ(dib->bmi.bmiHeader.biHeight, 5);
        EXPECT_EQ(dib->bmi.bmiHeader.biBitCount, 16);
        const bool six = std::string(c.subtype) == "RGB565";
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 13; ++x) {
                const uint32_t v = dibtest::DibPixel(dib, x, y);
                const uint32_t r = six ? v >> 11 & 31 : v >> 10 & 31;
                const uint32_t b = v & 31;
                const uint8_t* got = &rgb[(std::size_t(y) * 13 + x) * 3];
                // Five bits a channel: ImageMagick widens them to eight.
                EXPECT_NEAR(got[0], int(r * 255 / 31), 9) << x << "," << y;
                EXPECT_NEAR(got[2], int(b * 255 / 31), 9) << x << "," << y;
            }
        DisposeKxDIB(dib);
    }
}
