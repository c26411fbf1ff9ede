// BMP files: what SaveDIB writes is read by ImageMagick with the size, depth
// and pixels of the DIB, and loads back the same; the reader takes files
// without a file header and with a core header, refuses bad headers before
// making anything, and creates a missing file empty; saving replaces a file
// only when the new one is complete.
#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

TEST(DibBmp, BadFilesAreRefusedAndMissingOnesCreatedEmpty) {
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
        {"colour table past the end", [&](std::vector<uint8_t>& f) { put32(f, 46, 100000); }},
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

    // A missing file is created empty, and its load fails.
    for (const char* name : {"missing.bmp", "missing.tif"}) {
        SCOPED_TRACE(name);
        const std::string missing = Path(name);
        std::filesystem::remove(missing);
        EXPECT_EQ(LoadDIB(missing.c_str(), nullptr), nullptr);
        ASSERT_TRUE(std::filesystem::exists(missing));
        EXPECT_EQ(std::filesystem::file_size(missing), 0u);
        EXPECT_EQ(LoadDIB(missing.c_str(), nullptr), nullptr) << "and so does a second load";
    }
}

TEST(DibBmp, SavingReplacesOnlyWithACompleteFile) {
    const std::string path = Path("replace.bmp");
    WriteFile(path, std::vector<uint8_t>(100000, 0xAB));
    HKXDIB dib = dibtest::MakeDib(4, 4, 1, [](int x, int y) { return uint32_t(x == y); });
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_EQ(std::filesystem::file_size(path), 14u + 40 + 8 + 2 + 16)
        << "no bytes of the old file remain";
    // The header's file size is the file's length, the gap before the bits
    // included (readers refuse a file whose size is short).
    const std::vector<uint8_t> saved = ReadFile(path);
    ASSERT_GE(saved.size(), 14u);
    EXPECT_EQ(saved[2] | saved[3] << 8 | saved[4] << 16 | uint32_t(saved[5]) << 24, saved.size());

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
        files += entry.path().filename().string().rfind("replace.bmp", 0) == 0 ||
                 entry.path().filename().string().rfind(".~", 0) == 0;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";

    // A save under the name in other letters replaces the file an open of
    // that name finds, and the replaced file keeps its permissions.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    const std::string upper = Path("REPLACE.BMP");
    std::filesystem::remove(upper);
    ASSERT_EQ(SaveDIB(upper.c_str(), grey, DIB_SAVE_BMP), 1);
    EXPECT_FALSE(std::filesystem::exists(upper)) << "no second file beside the first";
    EXPECT_NE(ReadFile(path), before) << "the first file holds the new picture";
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // A symbolic link is saved through: the file it names takes the new
    // picture and the link stays. A name that is no regular file (a pipe)
    // is refused and left as it was; so is a file the caller may not write.
    const std::string link = Path("replace_link.bmp");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path, link);
    ASSERT_EQ(SaveDIB(link.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    HKXDIB through = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(through, nullptr);
    EXPECT_EQ(through->bmi.bmiHeader.biBitCount, 1) << "the linked file holds the 1-bit picture";
    DisposeKxDIB(through);
    // A link to a file not there yet makes that file, as an open would.
    const std::string dangling = Path("replace_dangling.bmp");
    const std::string named = Path("replace_named.bmp");
    std::filesystem::remove(dangling);
    std::filesystem::remove(named);
    std::filesystem::create_symlink("replace_named.bmp", dangling);
    ASSERT_EQ(SaveDIB(dangling.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_TRUE(std::filesystem::is_regular_file(named));
    // A link's relative target is taken from the link's real folder: here
    // ".." from a folder reached through a link leads to that folder's
    // parent, not to the folder the name was written in.
    namespace fs = std::filesystem;
    const fs::path base = Path("replace_links");
    fs::remove_all(base);
    fs::create_directories(base / "x" / "y");
    fs::create_directory_symlink(base / "x" / "y", base / "a");
    fs::create_symlink("../f.bmp", base / "x" / "y" / "l.bmp");
    ASSERT_EQ(SaveDIB((base / "a" / "l.bmp").c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_TRUE(fs::is_regular_file(base / "x" / "f.bmp"));
    EXPECT_FALSE(fs::exists(base / "f.bmp")) << "no other file is written";
    EXPECT_TRUE(fs::is_symlink(base / "x" / "y" / "l.bmp"));
    // A file with a second name (a hard link) is written in place: both
    // names show the new picture.
    const fs::path first = base / "first.bmp", second = base / "second.bmp";
    ASSERT_EQ(SaveDIB(first.c_str(), grey, DIB_SAVE_BMP), 1);
    fs::create_hard_link(first, second);
    ASSERT_EQ(SaveDIB(first.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_EQ(fs::hard_link_count(first), 2u);
    EXPECT_EQ(ReadFile(second.string()), ReadFile(first.string()));
    // A file its owner may write but not read is replaced whole, and keeps
    // its permissions.
    const fs::path blind = base / "blind.bmp";
    ASSERT_EQ(SaveDIB(blind.c_str(), grey, DIB_SAVE_BMP), 1);
    fs::permissions(blind, fs::perms::owner_write);
    ASSERT_EQ(SaveDIB(blind.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_EQ(fs::status(blind).permissions() & fs::perms::all, fs::perms::owner_write);
    fs::permissions(blind, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(blind.string()), ReadFile(path)) << "the 1-bit picture, whole";
    // A file with extended attributes keeps them: it is written in place.
    const fs::path tagged = base / "tagged.bmp";
    ASSERT_EQ(SaveDIB(tagged.c_str(), grey, DIB_SAVE_BMP), 1);
    if (::setxattr(tagged.c_str(), "user.plate", "7", 1, 0) == 0) {
        ASSERT_EQ(SaveDIB(tagged.c_str(), dib, DIB_SAVE_BMP), 1);
        char value[4] = {};
        EXPECT_EQ(::getxattr(tagged.c_str(), "user.plate", value, sizeof value), 1);
        EXPECT_EQ(value[0], '7');
    }
    // Links that lead round in a loop are refused and stay.
    fs::create_symlink("loop2.bmp", base / "loop1.bmp");
    fs::create_symlink("loop1.bmp", base / "loop2.bmp");
    EXPECT_EQ(SaveDIB((base / "loop1.bmp").c_str(), dib, DIB_SAVE_BMP), 0);
    EXPECT_TRUE(fs::is_symlink(base / "loop1.bmp"));
    EXPECT_TRUE(fs::is_symlink(base / "loop2.bmp"));
    // A pipe is written into, as an open for writing gives it, not replaced.
    const std::string pipe = Path("replace_pipe.bmp");
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(SaveDIB(pipe.c_str(), dib, DIB_SAVE_BMP), 1);
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
    char magic[2] = {};
    EXPECT_EQ(::read(reader, magic, 2), 2);
    EXPECT_EQ(std::string(magic, 2), "BM");
    ::close(reader);
    if (::geteuid() != 0) { // the superuser may write any file
        std::filesystem::permissions(path, std::filesystem::perms::owner_read);
        EXPECT_EQ(SaveDIB(path.c_str(), grey, DIB_SAVE_BMP), 0);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    DisposeKxDIB(grey);
    DisposeKxDIB(dib);
}

// A 16-bit bit-field BMP (5-6-5 masks) made byte by byte, with and without
// its file header: the bits are found behind the three masks, and a save
// writes the masks again, so that ImageMagick reads the saved file with the
// colours it reads in the original.
TEST(DibBmp, BitfieldMasksAreReadAndWrittenAgain) {
    const uint16_t pixels[2][4] = {{0xF800, 0x07E0, 0x001F, 0xFFFF},
                                   {0x0000, 0x8410, 0xF81F, 0x07FF}}; // top row first
    std::vector<uint8_t> dibBytes;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            dibBytes.push_back(uint8_t(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        dibBytes.push_back(uint8_t(v));
        dibBytes.push_back(uint8_t(v >> 8));
    };
    for (uint32_t v : {40u, 4u, 2u})
        put32(v);
    put16(1);
    put16(16);
    for (uint32_t v : {3u, 16u, 2835u, 2835u, 0u, 0u})
        put32(v);
    const std::vector<uint8_t> masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    dibBytes.insert(dibBytes.end(), masks.begin(), masks.end());
    for (int y = 1; y >= 0; --y) // bottom row first
        for (uint16_t v : pixels[y])
            put16(v);
    std::vector<uint8_t> bmpBytes = {'B', 'M'};
    for (uint32_t v : {uint32_t(14 + dibBytes.size()), 0u /* reserved */, 14u + 40 + 12})
        for (int i = 0; i < 4; ++i)
            bmpBytes.push_back(uint8_t(v >> (8 * i)));
    ASSERT_EQ(bmpBytes.size(), 14u);
    bmpBytes.insert(bmpBytes.end(), dibBytes.begin(), dibBytes.end());

    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
    } cases[] = {{"masks.bmp", &bmpBytes}, {"masks.dib", &dibBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        WriteFile(path, *c.bytes);
        HKXDIB dib = LoadDIB(path.c_str(), nullptr);
        ASSERT_NE(dib, nullptr);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(dibtest::DibPixel(dib, x, y), pixels[y][x]) << x << "," << y;

        const std::string saved = Path(std::string("saved_") + c.name + ".bmp");
        ASSERT_NE(SaveDIB(saved.c_str(), dib, DIB_SAVE_BMP), 0);
        DisposeKxDIB(dib);
        const std::vector<uint8_t> written = ReadFile(saved);
        ASSERT_GE(written.size(), 14u + 40 + 12);
        EXPECT_EQ(written[30], 3) << "BI_BITFIELDS";
        EXPECT_EQ(std::vector<uint8_t>(written.begin() + 54, written.begin() + 66), masks)
            << "the masks are written behind the header";
        if (!dibtest::HaveTool("convert")) continue;
        std::vector<uint8_t> original, again;
        ASSERT_TRUE(dibtest::MagickRgb(Path("masks.bmp"), original));
        ASSERT_TRUE(dibtest::MagickRgb(saved, again));
        EXPECT_EQ(again, original);
    }
}

// 16-bit BMPs marked as bit-field pictures (BI_BITFIELDS), as ImageMagick
// writes them with a 40-byte header: they load with their size and depth, and
// every pixel shows the colour of the picture they were made from. The files
// carry no masks (the bits start right behind the header; ImageMagick itself
// reads them back black), so the colours are compared with the source
// picture; masks in the file are checked on a file made byte by byte above.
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
        ASSERT_TRUE(dibtest::MagickRgb(png, rgb));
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

// Palette BMPs made by ImageMagick, their colour count and image size then
// set to 0 (the whole table of the depth, the size of the rows): the load
// fills both in, so that the file SaveDIB writes again counts 2, 16 or 256
// colours and shows the same pixels.
TEST(DibBmp, ZeroColourCountIsFilledInOnLoad) {
    if (!dibtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    const struct {
        const char* make;
        uint16_t bits;
        uint32_t colors;
    } cases[] = {
        {"-size 5x3 xc:white -fill black -draw 'point 1,1' -type bilevel", 1, 2},
        {"-size 2x16 gradient: -rotate 90 -type palette", 4, 16},
        {"-size 2x256 gradient: -rotate 90 -type palette", 8, 256},
    };
    const auto get32 = [](const std::vector<uint8_t>& f, size_t at) {
        return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
               uint32_t(f[at + 3]) << 24;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string made = Path("zero_made.bmp");
        ASSERT_EQ(
            std::system(
                (std::string("convert ") + c.make + " -compress none 'BMP3:" + made + "'").c_str()),
            0);
        std::vector<uint8_t> file = ReadFile(made);
        ASSERT_GT(file.size(), 54u);
        ASSERT_EQ(file[28], c.bits);
        ASSERT_EQ(get32(file, 46), c.colors) << "ImageMagick wrote the whole table";
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(dibtest::MagickRgb(made, rgb));
        for (size_t at : {34u, 46u}) // image size, colours used
            std::fill_n(file.begin() + long(at), 4, 0);
        const std::string zero = Path("zero.bmp");
        WriteFile(zero, file);

        HKXDIB dib = LoadDIB(zero.c_str(), nullptr);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(dib->bmi.bmiHeader.biClrUsed, c.colors);
        const std::string saved = Path("zero_saved.bmp");
        ASSERT_EQ(SaveDIB(saved.c_str(), dib, DIB_SAVE_BMP), 1);
        DisposeKxDIB(dib);
        const std::vector<uint8_t> out = ReadFile(saved);
        ASSERT_GT(out.size(), 54u);
        EXPECT_EQ(get32(out, 46), c.colors) << "colours used in the saved header";
        EXPECT_EQ(get32(out, 10), (14u + 40 + 4 * c.colors + 3) / 4 * 4) << "bits behind the table";
        std::vector<uint8_t> back;
        ASSERT_TRUE(dibtest::MagickRgb(saved, back));
        EXPECT_EQ(back, rgb);
    }
}

namespace {
uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
           uint32_t(f[at + 3]) << 24;
}
} // namespace

TEST(DibBmp, HandleHeadersAsTheCallerGaveThem) {
    HKXDIB pixels = dibtest::MakeDib(5, 3, 24, [](int x, int y) { return Pattern(x, y, 24); });
    ASSERT_NE(pixels, nullptr);
    const auto makeInfo = [&](uint16_t bits, uint32_t used, uint32_t entries) {
        // A block exactly as long as its table, so a read past it is caught.
        std::vector<uint8_t> block(40 + std::size_t{entries} * 4, 0);
        BITMAPINFOHEADER h = pixels->bmi.bmiHeader;
        h.biBitCount = bits;
        h.biClrUsed = used;
        std::memcpy(block.data(), &h, sizeof h);
        for (uint32_t i = 0; i < entries; ++i)
            block[40 + i * 4] = uint8_t(i), block[40 + i * 4 + 1] = uint8_t(i >> 8);
        return block;
    };

    // A 24-bit DIB's table of colours to draw it with is kept whole, past 256.
    const std::vector<uint8_t> deep = makeInfo(24, 300, 300);
    HKXDIB dib =
        CreateKxDIB(reinterpret_cast<const BITMAPINFO*>(deep.data()), pixels->pBits, nullptr);
    ASSERT_NE(dib, nullptr);
    ASSERT_EQ(dib->bmi.bmiHeader.biClrUsed, 300u);
    EXPECT_EQ(DibColors(&dib->bmi)[299].rgbGreen, 1);
    const LogPalette palette = CreateBIPalette(deep.data());
    ASSERT_EQ(palette.entries.size(), 300u);
    EXPECT_EQ(palette.entries[299].peBlue, uint8_t(299));
    EXPECT_EQ(palette.entries[299].peGreen, 1);
    const std::string path = Path("deep_table.bmp");
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BMP), 1);
    DisposeKxDIB(dib);
    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GE(file.size(), 54u);
    EXPECT_EQ(Get32(file, 46), 300u);
    EXPECT_EQ(Get32(file, 10), 1256u) << "the whole table is written, the bits at 4n";
    EXPECT_EQ(file.size(), 1256u + 16 * 3);
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(dibtest::MagickRgb(path, rgb));
    ASSERT_EQ(rgb.size(), 5u * 3 * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const uint32_t v = Pattern(x, y, 24);
            const uint8_t* p = &rgb[size_t(y * 5 + x) * 3];
            EXPECT_EQ(p[0], uint8_t(v >> 16)) << x << "," << y;
            EXPECT_EQ(p[1], uint8_t(v >> 8)) << x << "," << y;
            EXPECT_EQ(p[2], uint8_t(v)) << x << "," << y;
        }

    // An indexed DIB's declared table is copied whole too, even past what
    // its pixels index, and written whole by a save.
    const std::vector<uint8_t> indexed = makeInfo(8, 300, 300);
    HKXDIB whole =
        CreateKxDIB(reinterpret_cast<const BITMAPINFO*>(indexed.data()), nullptr, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->bmi.bmiHeader.biClrUsed, 300u);
    EXPECT_EQ(DibColors(&whole->bmi)[299].rgbBlue, uint8_t(299));
    EXPECT_EQ(DibColors(&whole->bmi)[299].rgbGreen, 1);
    DisposeKxDIB(whole);
    const LogPalette indexedPalette = CreateBIPalette(indexed.data());
    ASSERT_EQ(indexedPalette.entries.size(), 300u);
    EXPECT_EQ(indexedPalette.entries[299].peGreen, 1);
    DisposeKxDIB(pixels);
}

namespace {
// A BMP made byte by byte: a 40-byte header of the depth, compression and
// colour count, then `table` (masks and colours as the file holds them), then
// the bits. Without a file header when `fileHeader` is false.
std::vector<uint8_t> MakeBmp(bool fileHeader, int32_t width, int32_t height, uint16_t bits,
                             uint32_t compression, uint32_t used, const std::vector<uint8_t>& table,
                             const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> f;
    const auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    const auto put16 = [&](uint16_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    if (fileHeader) {
        put16(0x4D42);
        put32(uint32_t(14 + 40 + table.size() + pixels.size()));
        put32(0);
        put32(uint32_t(14 + 40 + table.size()));
    }
    put32(40);
    put32(uint32_t(width));
    put32(uint32_t(height));
    put16(1);
    put16(bits);
    put32(compression);
    put32(uint32_t(pixels.size()));
    put32(2835);
    put32(2835);
    put32(used);
    put32(0);
    f.insert(f.end(), table.begin(), table.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}
} // namespace

// Colour tables are read as the header counts them: an 8-bit picture with
// 300 entries and a 16-bit bit-field picture with two colours behind its
// masks. Both load (with and without a file header, so the bits are found
// behind the whole table), keep the whole table, and save it again.
TEST(DibBmp, DeclaredColourTablesAreReadWhole) {
    std::vector<uint8_t> table300;
    for (uint32_t i = 0; i < 300; ++i)
        table300.insert(table300.end(), {uint8_t(i), uint8_t(i >> 8), 7, 0});
    const std::vector<uint8_t> pixels8 = {1, 2, 3, 4, 250, 251, 252, 255}; // 4 x 2, bottom first
    const std::vector<uint8_t> masks = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    std::vector<uint8_t> maskTable = masks;
    maskTable.insert(maskTable.end(), {10, 20, 30, 0, 40, 50, 60, 0});
    const std::vector<uint8_t> pixels16 = {0x00, 0xF8, 0x1F, 0x00, 0xE0, 0x07, 0xFF, 0xFF};
    const struct {
        const char* what;
        uint16_t bits;
        uint32_t compression, used;
        const std::vector<uint8_t>* table;
        const std::vector<uint8_t>* pixels;
    } cases[] = {
        {"8-bit, 300 colours", 8, 0, 300, &table300, &pixels8},
        {"16-bit bit fields, 2 colours", 16, 3, 2, &maskTable, &pixels16},
    };
    for (const auto& c : cases) {
        for (bool fileHeader : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (fileHeader ? " with file header" : " bare"));
            const std::string path = Path(fileHeader ? "table.bmp" : "table.dib");
            WriteFile(path, MakeBmp(fileHeader, c.bits == 8 ? 4 : 2, 2, c.bits, c.compression,
                                    c.used, *c.table, *c.pixels));
            HKXDIB dib = LoadDIB(path.c_str(), nullptr);
            ASSERT_NE(dib, nullptr);
            EXPECT_EQ(dib->bmi.bmiHeader.biClrUsed, c.used);
            const auto* after = reinterpret_cast<const uint8_t*>(DibColors(&dib->bmi));
            EXPECT_EQ(std::vector<uint8_t>(after, after + c.table->size()), *c.table);
            const auto* bits = static_cast<const uint8_t*>(dib->pBits);
            EXPECT_EQ(std::vector<uint8_t>(bits, bits + c.pixels->size()), *c.pixels);
            // The palette to draw with holds the table's colours, not the
            // masks in front of them.
            const LogPalette palette = CreateBIPalette(&dib->bmi);
            ASSERT_EQ(palette.entries.size(), c.used);
            const uint8_t* first = c.table->data() + (c.compression == 3 ? 12 : 0);
            for (uint32_t i = 0; i < c.used; ++i) {
                EXPECT_EQ(palette.entries[i].peBlue, first[i * 4]) << i;
                EXPECT_EQ(palette.entries[i].peGreen, first[i * 4 + 1]) << i;
                EXPECT_EQ(palette.entries[i].peRed, first[i * 4 + 2]) << i;
            }

            const std::string saved = Path("table_saved.bmp");
            ASSERT_EQ(SaveDIB(saved.c_str(), dib, DIB_SAVE_BMP), 1);
            DisposeKxDIB(dib);
            const std::vector<uint8_t> out = ReadFile(saved);
            const uint32_t tableEnd = 54 + uint32_t(c.table->size());
            ASSERT_GE(out.size(), tableEnd);
            EXPECT_EQ(Get32(out, 46), c.used);
            EXPECT_EQ(Get32(out, 10), (tableEnd + 3) / 4 * 4) << "bits behind the whole table";
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.begin() + tableEnd), *c.table);

            // Tinted for a save, the colours change and the masks stay.
            HKXDIB again = LoadDIB(path.c_str(), nullptr);
            ASSERT_NE(again, nullptr);
            const uint32_t level = 0;
            ASSERT_EQ(SaveDIB2(saved.c_str(), again, DIB_SAVE_BMP, "K", &level, 0, 0), 1);
            DisposeKxDIB(again);
            const std::vector<uint8_t> tinted = ReadFile(saved);
            ASSERT_GE(tinted.size(), tableEnd);
            const uint32_t masks = c.compression == 3 ? 12 : 0;
            EXPECT_EQ(std::vector<uint8_t>(tinted.begin() + 54, tinted.begin() + 54 + masks),
                      std::vector<uint8_t>(c.table->begin(), c.table->begin() + masks));
            for (uint32_t i = 0; i < c.used; ++i) // "K" at level 0: (255 - c) * 0, black
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(tinted[54 + masks + i * 4 + k], 0) << i << "," << k;
        }
    }
}

// Writers often give an image size a few bytes larger than the rows (the
// bytes padded into the file behind them). The bitmap loads with its rows;
// nothing behind them is read into it.
TEST(DibBmp, AnImageSizeLargerThanTheRowsReadsTheRows) {
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE}; // 4 x 2 and 2 more
    std::vector<uint8_t> file =
        MakeBmp(true, 4, 2, 8, 0, 2, {0, 0, 0, 0, 255, 255, 255, 0}, pixels);
    ASSERT_EQ(Get32(file, 34), 10u) << "the header's image size counts the padding";
    const std::string path = Path("padded_size.bmp");
    WriteFile(path, file);
    HKXDIB dib = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->bmi.bmiHeader.biSizeImage, 8u);
    const auto* bits = static_cast<const uint8_t*>(dib->pBits);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8),
              std::vector<uint8_t>(pixels.begin(), pixels.begin() + 8));
    DisposeKxDIB(dib);
}

TEST(DibBmp, SavedPixelsDoNotHangOnTheImageSize) {
    // An uncompressed DIB may leave its image size 0; the rows are saved all
    // the same.
    HKXDIB dib = dibtest::MakeDib(6, 4, 8, [](int x, int y) { return Pattern(x, y, 8); });
    ASSERT_NE(dib, nullptr);
    dib->bmi.bmiHeader.biSizeImage = 0;
    const std::string path = Path("no_image_size.bmp");
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BMP), 1);
    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), 1080u + 8 * 4);
    EXPECT_EQ(Get32(file, 34), 32u);
    HKXDIB back = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(dibtest::DibPixel(back, x, y), Pattern(x, y, 8)) << x << "," << y;
    DisposeKxDIB(back);
    DisposeKxDIB(dib);
}

TEST(DibBmp, PlanesAreKeptAsRead) {
    HKXDIB dib = dibtest::MakeDib(4, 2, 8, [](int x, int y) { return uint32_t(x + y); });
    const std::string path = Path("planes.bmp");
    ASSERT_EQ(SaveDIB(path.c_str(), dib, DIB_SAVE_BMP), 1);
    DisposeKxDIB(dib);
    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GT(file.size(), 54u);
    EXPECT_EQ(file[26], 1);
    file[26] = 3;
    WriteFile(path, file);
    HKXDIB loaded = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->bmi.bmiHeader.biPlanes, 3);
    const std::string again = Path("planes_again.bmp");
    ASSERT_EQ(SaveDIB(again.c_str(), loaded, DIB_SAVE_BMP), 1);
    DisposeKxDIB(loaded);
    EXPECT_EQ(ReadFile(again), file);
}

// A 1-bit BMP of just over 1 GiB of rows, all of them in the (sparse) file:
// the rows are loaded, however large. The same header in a file that ends
// before its rows do is refused.
TEST(DibBmp, RowsInTheFileLoadWhateverTheirSize) {
    const int32_t width = 32768 * 8, height = 32769; // stride 32768 bytes
    const uint64_t rowBytes = uint64_t{32768} * height;
    ASSERT_GT(rowBytes, uint64_t{1} << 30);
    std::vector<uint8_t> head =
        MakeBmp(true, width, height, 1, 0, 2, {0, 0, 0, 0, 255, 255, 255, 0}, {});
    const uint32_t bitsAt = 14 + 40 + 8;
    for (int i = 0; i < 4; ++i) { // file size and image size
        head[2 + i] = uint8_t((bitsAt + rowBytes) >> (8 * i));
        head[34 + i] = uint8_t(rowBytes >> (8 * i));
    }
    const std::string path = Path("big.bmp");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        // The last bit of the bottom row (first in the file) and the first
        // bit of the top row's last byte (last in the file) are set.
        out.seekp(std::streamoff(bitsAt + 32767));
        out.put(char(0x01));
        out.seekp(std::streamoff(bitsAt + rowBytes - 1));
        out.put(char(0x80));
    }
    HKXDIB dib = LoadDIB(path.c_str(), nullptr);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dibtest::DibPixel(dib, width - 1, height - 1), 1u);
    EXPECT_EQ(dibtest::DibPixel(dib, width - 8, 0), 1u);
    EXPECT_EQ(dibtest::DibPixel(dib, width - 1, 0), 0u);
    EXPECT_EQ(dibtest::DibPixel(dib, 0, 0), 0u);
    DisposeKxDIB(dib);

    std::filesystem::resize_file(path, bitsAt + rowBytes / 2);
    EXPECT_EQ(LoadDIB(path.c_str(), nullptr), nullptr) << "rows past the end of the file";
    std::filesystem::remove(path);
}
