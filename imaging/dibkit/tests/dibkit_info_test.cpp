// DIB headers, colour counts, palettes, names and the library's memory and
// log routines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <fstream>
#include <string>

#include "dib_test_support.h"

using namespace dib;

// Each row pairs the arguments with the expected header. Rows are padded to 4 bytes: 100 pixels at
// 1 bit are 100 bits, (100 + 31) / 32 = 4 words, so 16 bytes a row. The -10 row shows that a
// negative height keeps its sign in biHeight while the image size counts 10 rows, and the 0-bit
// row that zero is turned into 8.
TEST(DibInfo, CreateDIBInfoFillsHeaderAndColourTable) {
    struct Case {
        int32_t width, height;
        uint16_t bits, expectBits;
        uint32_t imageSize, colors;
    } cases[] = {
        {100, 10, 1, 1, 16 * 10, 2}, {100, -10, 4, 4, 52 * 10, 16}, {3, 7, 0, 8, 4 * 7, 256},
        {5, 2, 24, 24, 16 * 2, 0},   {33, 1, 32, 32, 132, 0},
    };
    for (const Case& c : cases) {
        BITMAPINFO* info = CreateDIBInfo(c.width, c.height, c.bits, 100, 200);
        // A fatal check, because the next line binds a reference through the pointer.
        ASSERT_NE(info, nullptr);
        const BITMAPINFOHEADER& h = info->bmiHeader;
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, c.height);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.expectBits);
        EXPECT_EQ(h.biSizeImage, c.imageSize) << c.width << "x" << c.height << "@" << c.bits;
        EXPECT_EQ(h.biClrUsed, c.colors);
        EXPECT_EQ(h.biXPelsPerMeter, 100);
        EXPECT_EQ(h.biYPelsPerMeter, 200);
        const RGBQUAD* t = DibColors(info);
        if (c.expectBits == 1) {
            EXPECT_EQ(t[0].rgbRed + t[0].rgbGreen + t[0].rgbBlue, 0);
            // The bitwise AND gives 255 only when all three bytes are 255, so entry 1 must be full
            // white.
            EXPECT_EQ(t[1].rgbRed & t[1].rgbGreen & t[1].rgbBlue, 255);
        } else if (c.expectBits == 4) {
            EXPECT_EQ(std::memcmp(t, kStandardColors16, sizeof kStandardColors16), 0);
        } else if (c.expectBits == 8) {
            for (int i = 0; i < 256; ++i) {
                EXPECT_EQ(t[i].rgbRed, i);
                EXPECT_EQ(t[i].rgbGreen, i);
                EXPECT_EQ(t[i].rgbBlue, i);
            }
        }
        // h refers into this block, so nothing may read it after this call.
        DisposeDIBInfo(info);
    }
    // Any bit count gets its header; one without a colour table has none.
    BITMAPINFO* odd = CreateDIBInfo(10, 10, 3, 0, 0);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->bmiHeader.biBitCount, 3);
    EXPECT_EQ(odd->bmiHeader.biSizeImage, 40u); // (30 + 31) / 32 x 4 x 10
    EXPECT_EQ(odd->bmiHeader.biClrUsed, 0u);
    DisposeDIBInfo(odd);
    // 200000 x 4 bytes x 200000 rows is 160,000,000,000 bytes, which a 32-bit biSizeImage cannot
    // hold; the result is null instead of a wrapped size.
    EXPECT_EQ(CreateDIBInfo(200000, 200000, 32, 0, 0), nullptr) << "more than 4 GB of rows";
}

// A nonzero biClrUsed takes the place of the count implied by the depth, even at 24 bits, where 5
// gives 5. With zero, depths 1, 4 and 8 give 2, 16 and 256, and 16 and 24 give none.
TEST(DibInfo, ColourCountsAndPaletteSizes) {
    BITMAPINFOHEADER info{};
    info.biSize = 40;
    const struct {
        uint16_t bits;
        uint32_t used, colors;
    } cases[] = {{1, 0, 2},  {4, 0, 16}, {8, 0, 256}, {8, 17, 17},
                 {24, 0, 0}, {24, 5, 5}, {16, 0, 0}};
    for (const auto& c : cases) {
        info.biBitCount = c.bits;
        info.biClrUsed = c.used;
        EXPECT_EQ(DibNumColors(&info), c.colors);
        EXPECT_EQ(PaletteSize(&info), c.colors * 4);
    }
    // Core headers store 3-byte colour entries and have no used-colour field, so 4 bits mean 16
    // entries and 16 x 3 = 48 bytes, against 64 with a 40-byte header.
    BITMAPCOREHEADER core{12, 10, 10, 1, 4};
    EXPECT_EQ(DibNumColors(&core), 16u);
    EXPECT_EQ(PaletteSize(&core), 48u);
}

TEST(DibInfo, Palettes) {
    const LogPalette cube = CreateColorPalette();
    // Six levels per channel make 6 x 6 x 6 = 216 entries; the check is fatal because entries 1
    // and 36 are indexed below.
    ASSERT_EQ(cube.entries.size(), 216u);
    EXPECT_EQ(cube.palVersion, 0x300);
    std::set<int> levels;
    for (const PALETTEENTRY& e : cube.entries) {
        levels.insert(e.peRed);
        EXPECT_NE(e.peRed, 255);
        EXPECT_NE(e.peGreen, 255);
        EXPECT_NE(e.peBlue, 255);
    }
    // The levels are i x 255 / 6 rounded down for i from 0 to 5, so 1 gives 42 and 5 gives 212,
    // and 255 is not reached.
    EXPECT_EQ(levels, (std::set<int>{0, 42, 85, 127, 170, 212}));
    // Red changes slowest, blue fastest.
    EXPECT_EQ(cube.entries[1].peBlue, 42);
    // An entry's index is 36 x red step + 6 x green step + blue step, so 36 is the first entry
    // with red at step 1.
    EXPECT_EQ(cube.entries[36].peRed, 42);

    // A core header's 3-byte colour entries.
    uint8_t core[12 + 2 * 3] = {
        12, 0, 0, 0, 8, 0, 8, 0, 1, 0, 1, 0, /*entry 0*/ 1, 2, 3, /*entry 1*/ 4, 5, 6};
    // The bytes spell a little-endian 8 x 8, 1-bit core header followed by its two colours.
    // Entries are stored blue, green, red, so 4, 5, 6 must come out as red 6 and blue 4.
    const LogPalette two = CreateBIPalette(core);
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.entries[1].peRed, 6);
    EXPECT_EQ(two.entries[1].peBlue, 4);

    BITMAPINFO* rgb = CreateDIBInfo(4, 4, 24, 0, 0);
    // A 24-bit header has no colour table to copy, so the 216-entry colour cube is returned
    // instead.
    EXPECT_EQ(CreateBIPalette(rgb).entries.size(), 216u);
    DisposeDIBInfo(rgb);
    BITMAPINFO* grey = CreateDIBInfo(4, 4, 8, 0, 0);
    const LogPalette ramp = CreateBIPalette(grey);
    ASSERT_EQ(ramp.entries.size(), 256u);
    EXPECT_EQ(ramp.entries[200].peGreen, 200);
    DisposeDIBInfo(grey);
    EXPECT_TRUE(CreateBIPalette(nullptr).empty());
}

TEST(DibInfo, NamesAndColourFormats) {
    const struct {
        const char* path;
        int32_t tiff;
    } names[] = {{"a.tif", 1}, {"dir/A.TIF", 1}, {"x.Tif", 1},    {"a.tiff", 0}, {"a.bmp", 0},
                 {"tif", 0},   {"a.tif/b", 0},   {"a.tif\\b", 0}, {nullptr, 0}};
    // The match ignores case but needs the dot and the end of the path: "tif" fails, and so does
    // ".tif" on a directory before either kind of slash. Only zero or nonzero matters in the
    // result.
    for (const auto& n : names)
        EXPECT_EQ(IsTIFFName(n.path) != 0, n.tiff != 0) << (n.path ? n.path : "null");

    const struct {
        const char* name;
        int32_t format;
    } formats[] = {{"MONO", 0}, {"cmyk", 1}, {"Rgb", 2}, {"c", 3}, {"M", 4}, {"y", 5},    {"K", 6},
                   {"r", 7},    {"G", 8},    {"b", 9},   {"X", 2}, {"", 2},  {nullptr, 2}};
    // The whole name decides, not its first letter: "MONO" is 0 but "M" is 4, and "cmyk" is 1 but
    // "c" is 3. Unknown, empty and null names all give 2, the same as "Rgb".
    for (const auto& f : formats)
        EXPECT_EQ(ColorFmtFromStr(f.name), f.format) << (f.name ? f.name : "null");
}

namespace {
// These counters are never reset, so the expected values in the test below are running totals.
int g_allocations = 0;
int g_frees = 0;
void* CountingAlloc(uint32_t size) {
    ++g_allocations;
    return std::malloc(size);
}
std::string g_format;
unsigned g_argument = 0;
// Keeps the format and its first argument as the library hands them over.
void RecordFormat(int32_t, const char* format, ...) {
    // Copying into a string keeps the text comparable after the library call has returned.
    g_format = format;
    va_list args;
    va_start(args, format);
    // Reading an unsigned is valid only if the caller passed at least one argument of a matching
    // type, so this routine suits only messages like the one provoked below.
    g_argument = va_arg(args, unsigned);
    va_end(args);
}
void CountingFree(void* block) {
    ++g_frees;
    std::free(block);
}
} // namespace

// InitDibkits replaces routines used by later library calls, so the order matters: blocks made
// with the counting pair are disposed of before the pair is changed, and the capturing log is put
// back at the end.
TEST(DibInfo, CallerRoutinesAndHandleChecks) {
    EXPECT_EQ(InitDibkits(CountingAlloc, CountingFree, dibtest::CaptureLog), dibtest::CaptureLog);
    BITMAPINFO* info = CreateDIBInfo(8, 8, 1, 0, 0);
    HKXDIB dib = CreateKxDIB(info, nullptr, nullptr);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->Magic, DIBPrivMagic);
    EXPECT_EQ(DibNumColors(&dib->bmi.bmiHeader), 2u);
    DisposeKxDIB(dib);
    DisposeDIBInfo(info);
    // One allocation for the info and one for the handle, each matched by one free.
    EXPECT_EQ(g_allocations, 2);
    EXPECT_EQ(g_frees, 2);

    // Only one of the two routines: refused, the caller's pair stays.
    EXPECT_EQ(InitDibkits(nullptr, std::free, nullptr), nullptr);
    // The refused call passed a null log routine, yet its message arrives in the captured log, so
    // the earlier log routine stayed in place too.
    EXPECT_NE(dibtest::CapturedLog().find("(aFn && fFn) || (!aFn && !fFn)"), std::string::npos);
    DisposeDIBInfo(CreateDIBInfo(1, 1, 1, 0, 0));
    // The third free shows that CountingFree is still the routine in use.
    EXPECT_EQ(g_frees, 3);

    // A block that is not a handle is refused, not used.
    KxDIBPrivT fake{};
    // Emptying the log first makes the checks below see only the message from this refusal.
    dibtest::CapturedLog().clear();
    EXPECT_EQ(SaveDIB(dibtest::Path("never.bmp").c_str(), &fake, DIB_SAVE_BMP), 0);
    EXPECT_NE(dibtest::CapturedLog().find("DIBPrivMagic"), std::string::npos);
    EXPECT_NE(dibtest::CapturedLog().back(), '\n') << "the caller's log function ends its lines";
    EXPECT_FALSE(std::ifstream(dibtest::Path("never.bmp")).good());

    // A file that cannot be loaded, and a save that fails, are told by
    // their results alone.
    dibtest::CapturedLog().clear();
    // Removing any leftover file makes sure that the load fails; it is then tried twice, so a
    // repeated failure must be silent as well.
    std::remove(dibtest::Path("nothing.bmp").c_str());
    EXPECT_EQ(LoadDIB(dibtest::Path("nothing.bmp").c_str(), nullptr), nullptr);
    EXPECT_EQ(LoadDIB(dibtest::Path("nothing.bmp").c_str(), nullptr), nullptr);
    BITMAPINFO* empty = CreateDIBInfo(8, 8, 1, 0, 0);
    HKXDIB bare = CreateKxDIB(empty, nullptr, nullptr);
    EXPECT_EQ(SaveDIB(dibtest::Path("bare.bmp").c_str(), bare, DIB_SAVE_BMP), 0);
    DisposeKxDIB(bare);
    DisposeDIBInfo(empty);
    EXPECT_EQ(dibtest::CapturedLog(), "");

    // The caller's routine is handed the format and its arguments as they
    // are, not a text formatted beforehand.
    InitDibkits(nullptr, nullptr, RecordFormat);
    // A valid 1-bit image leaves the unsupported format code as the reason for the failure.
    HKXDIB small = dibtest::MakeDib(2, 2, 1, [](int, int) { return 0u; });
    EXPECT_EQ(SaveDIB(dibtest::Path("format.bmp").c_str(), small, 0x2A), 0);
    DisposeKxDIB(small);
    InitDibkits(nullptr, nullptr, dibtest::CaptureLog);
    EXPECT_EQ(g_format, "SaveDIB Unsupported DIB Save format %02X");
    // The argument arrives as the number 0x2A, still separate from the %02X that would print it.
    EXPECT_EQ(g_argument, 0x2Au);
}
