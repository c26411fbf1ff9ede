// CKxImage loading: the DIB, its colour table and the colour conversions of
// TIFF, PageBuffer and raw files; bitmaps; names, change checks and
// densities.
#include <filesystem>
#include <gtest/gtest.h>
#include <QPainter>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "dib_test_support.h"
#include "platform/named.h"
#include "picture_test_support.h"
#include "showpicture/KxBitmap.h"

using namespace dib;

namespace {

// Writes small image files with known pixels, opens them through CKxImage or the KxBitmap
// functions, and compares the drawn pixels, raw bytes, info fields and densities with values
// worked out by hand. Files go to fixed names under dibtest::Path, so a later write replaces an
// earlier one and each must be complete before it is opened. Opens through CKxImage pass
// KXIMAGE_KEEP_DIB where the test draws, and KXIMAGE_KEEP_RAW where it reads raw bytes or
// densities. The same object may be opened again after a failed or a successful open, which the
// later tests rely on.
struct Picture {
    CKxImage image{pictest::Alloc, pictest::Free};
};

// A chunky 8-bit TIFF of the samples given per pixel.
std::string WriteColourTiff(const std::string& name, uint32_t width, uint32_t height,
                            uint32_t samples, uint32_t photometric,
                            const std::vector<uint8_t>& pixels, bool planar = false) {
    // The pixels come in chunky order even when planar is set, and must hold width x height x
    // samples bytes; the loops below pick the planes out of them.
    const std::string path = dibtest::Path(name);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // One strip holds all rows, so a chunky file has a single strip and a planar one a strip for
    // each sample.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(width * (planar ? 1 : samples));
    // Planes are the outer loop, so each plane is written whole before the next one starts. A
    // chunky file makes a single pass with p = 0 and takes all its samples from the s loop.
    for (uint32_t p = 0; p < (planar ? samples : 1); ++p)
        for (uint32_t y = 0; y < height; ++y) {
            // Planar example with 3 samples: for p = 1, x = 1, y = 0 the source index is 1 x 3 + 1
            // = 4, and that byte goes to row[1]. Chunky, s = 1 reads the same byte but stores it
            // in row[4].
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t s = 0; s < (planar ? 1 : samples); ++s)
                    row[x * (planar ? 1 : samples) + s] =
                        pixels[(y * width + x) * samples + (planar ? p : s)];
            // libtiff looks at the last argument only for separate planes; for chunky data it is 0
            // and has no effect.
            TIFFWriteScanline(t, row.data(), y, uint16_t(p));
        }
    // Closing flushes the data and writes the directory; before that the file cannot be read back
    // as a TIFF.
    TIFFClose(t);
    return path;
}

// Draws the whole image at 100 % into a white RGB image of its size.
QImage Shown(CKxImage& image, int width, int height) {
    QImage out(width, height, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so without the fill anything Draw leaves untouched would
    // be random.
    out.fill(Qt::white);
    QPainter painter(&out);
    // At 100 % and with a rectangle of the image's own size, one image pixel covers one output
    // pixel. The tests depend on this when they read pixel(x, y) as the image's pixel at x, y.
    image.Draw(&painter, 100.0, 0.0, dib::Point{}, dib::Rect{0, 0, width, height}, 0, KXCOLOR_KEEP,
               nullptr);
    return out;
}

} // namespace

TEST(Picture, NamesToColours) {
    // The results fit one rule: the last letter in the name that is one of C, M, Y, K, R, G, B
    // counts, in either case and in the extension too. So job_m gives M, but job_m.pgb gives B
    // from its final b. Names without such a letter, empty names and null give 0.
    const struct {
        const char* name;
        int32_t color;
    } cases[] = {{"scan_C.tif", 'C'}, {"plate.bin", 'B'}, {"job_m", 'M'}, {"job_m.pgb", 'B'},
                 {"x_Y", 'Y'},        {"tif", 0},         {"", 0},        {nullptr, 0},
                 {"K.tif", 'K'},      {"g", 'G'},         {"Red", 'R'}};
    for (const auto& c : cases)
        EXPECT_EQ(CKxImage::NameToColor(c.name), c.color) << (c.name ? c.name : "null");
}

TEST(Picture, OneBitTiffTakesItsColourTableFromThePhotometric) {
    for (uint32_t photometric : {0u, 1u}) {
        dibtest::TiffSource src;
        src.width = 16;
        src.height = 2;
        src.photometric = photometric;
        // Two bytes a row, the leftmost pixel in the top bit: row 0 has pixels 0 to 3 and 12 to 15
        // set, row 1 has pixels 8 to 15 set. The four points checked below fall in set and clear
        // runs accordingly.
        src.rows = {0xF0, 0x0F, 0x00, 0xFF};
        const std::string path = dibtest::Path("mono.tif");
        ASSERT_TRUE(dibtest::WriteTiff(path, src));
        Picture p;
        ASSERT_EQ(p.image.Open(path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0), KxErrors::e_NoError);
        const kxsup::tiff* info = p.image.GetInfo();
        EXPECT_EQ(info->width, 16);
        EXPECT_EQ(info->length, 2);
        EXPECT_EQ(info->bits_per_sample, 1);
        EXPECT_EQ(info->photometric, int32_t(photometric));
        dib::Rect r;
        p.image.GetRect(&r);
        EXPECT_EQ(r, (dib::Rect{0, 0, 16, 2}));
        const QImage shown = Shown(p.image, 16, 2);
        // Photometric 0: set bits are black; photometric 1: white.
        const QRgb set = photometric ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
        const QRgb clear = photometric ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        // The mask drops the top byte, which pixel() returns as opaque alpha and which says
        // nothing about the colour.
        EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, set & 0xFFFFFF);
        EXPECT_EQ(shown.pixel(4, 0) & 0xFFFFFF, clear & 0xFFFFFF);
        EXPECT_EQ(shown.pixel(12, 0) & 0xFFFFFF, set & 0xFFFFFF);
        EXPECT_EQ(shown.pixel(3, 1) & 0xFFFFFF, clear & 0xFFFFFF);
        double x = 0, y = 0;
        EXPECT_EQ(p.image.GetResolutionDPI(&x, &y), 1);
        EXPECT_DOUBLE_EQ(x, 300.0);
    }
}

TEST(Picture, GreyTiffRampFollowsThePhotometric) {
    // Column x holds the value x, so a drawn grey is x itself for photometric 1 and 255 - x for
    // photometric 0; column 100 then reads 100 or 155.
    std::vector<uint8_t> pixels(256);
    for (int i = 0; i < 256; ++i)
        pixels[i] = uint8_t(i);
    for (uint32_t photometric : {0u, 1u}) {
        const std::string path = WriteColourTiff("grey.tif", 256, 1, 1, photometric, pixels);
        Picture p;
        ASSERT_EQ(p.image.Open(path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0), KxErrors::e_NoError);
        const QImage shown = Shown(p.image, 256, 1);
        EXPECT_EQ(qGray(shown.pixel(255, 0)), photometric ? 255 : 0);
        EXPECT_EQ(qGray(shown.pixel(0, 0)), photometric ? 0 : 255);
        EXPECT_EQ(qGray(shown.pixel(100, 0)), photometric ? 100 : 155);
    }
}

TEST(Picture, ColourConversions) {
    // RGB pixels: red, a dark orange, white.
    const std::vector<uint8_t> rgb = {255, 0, 0, 200, 100, 50, 255, 255, 255};
    const std::string rgbPath = WriteColourTiff("rgb.tif", 3, 1, 3, 2, rgb);
    {
        Picture p;
        ASSERT_EQ(p.image.Open(rgbPath.c_str(), KXIMAGE_KEEP_DIB | KXIMAGE_KEEP_RAW, nullptr, 0),
                  KxErrors::e_NoError);
        const QImage shown = Shown(p.image, 3, 1);
        EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
        EXPECT_EQ(shown.pixel(1, 0) & 0xFFFFFF, 0xC86432u);
        // One row of 3 pixels with 3 samples is 9 bytes, in the file's red, green, blue order and
        // not in the order of a DIB.
        EXPECT_EQ(std::vector<uint8_t>(p.image.GetRawBits(), p.image.GetRawBits() + 9), rgb)
            << "raw lines as the file has them";
    }
    // Planar RGB gives the same pixels as chunky.
    const std::string planarPath = WriteColourTiff("planar.tif", 3, 1, 3, 2, rgb, true);
    {
        Picture p;
        ASSERT_EQ(p.image.Open(planarPath.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
                  KxErrors::e_NoError);
        const QImage shown = Shown(p.image, 3, 1);
        EXPECT_EQ(shown.pixel(1, 0) & 0xFFFFFF, 0xC86432u);
        // 2 is PLANARCONFIG_SEPARATE: the info keeps the layout of the file although the drawn
        // pixels match the chunky ones.
        EXPECT_EQ(p.image.GetInfo()->planar, 2);
    }
    // CMYK: no ink is 253 in each component (255 x 65025 div 65536).
    const std::vector<uint8_t> cmyk = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255};
    // Photometric 5 is separated colour; the three pixels are no ink, full cyan and full black.
    const std::string cmykPath = WriteColourTiff("cmyk.tif", 3, 1, 4, 5, cmyk);
    {
        Picture p;
        ASSERT_EQ(p.image.Open(cmykPath.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
                  KxErrors::e_NoError);
        const QImage shown = Shown(p.image, 3, 1);
        EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0xFDFDFDu);
        const QRgb cyan = shown.pixel(1, 0);
        EXPECT_LT(qRed(cyan), 30);
        EXPECT_GT(qBlue(cyan), 100);
        EXPECT_EQ(shown.pixel(2, 0) & 0xFFFFFF, 0u);
    }
}

TEST(Picture, CmykModeKeepsInkBytes) {
    // A 24-bit RGB image opened in mode 2 holds C, M, Y, K bytes, K the
    // smallest inverted component.
    const std::vector<uint8_t> rgb = {200, 100, 50, 200, 100, 50};
    const std::string path = WriteColourTiff("ink.tif", 2, 1, 3, 2, rgb);
    KxBitmapT bitmap = KxBitmapCreate(pictest::Alloc, pictest::Free);
    ASSERT_EQ(KxBitmapOpen(bitmap, path.c_str(), KXIMAGE_MODE_CMYK, nullptr, 0),
              KxErrors::e_NoError);
    // The DIB of the object is 32-bit; its first pixel's bytes are the inks:
    // c = 55, m = 155, y = 205, K = 55: (0, 100, 150, 55).
    QImage out(2, 1, QImage::Format_RGB32);
    QPainter painter(&out);
    KxBitmapDraw(bitmap, &painter, 100.0, 0.0, dib::Point{}, dib::Rect{0, 0, 2, 1}, 0, KXCOLOR_BLUE,
                 nullptr);
    // Ending the painter finishes its work on the image before the pixels are read.
    painter.end();
    // Shown as blue, green, red bytes the inks read 0 (blue), 100, 150.
    EXPECT_EQ(qBlue(out.pixel(0, 0)), 0);
    // A 32-bit DIB pixel is stored blue, green, red, spare, so C lands in blue, M in green and Y
    // in red. K, the fourth byte, is not among the colours read here.
    EXPECT_EQ(qGreen(out.pixel(0, 0)), 100);
    EXPECT_EQ(qRed(out.pixel(0, 0)), 150);
    EXPECT_EQ(KxBitmapClose(bitmap), KxErrors::e_NoError);
}

TEST(Picture, PageBufferAndRawFiles) {
    // Planar CMYK PageBuffer (ColorType 6): plane bands of C, M, Y, K.
    PageHeader page{};
    page.PageHeaderVersion = 17;
    page.ImageWidth = 4;
    page.ImageHeight = 2;
    page.XResolution = 300;
    page.YResolution = 300;
    page.ColorType = 6;
    page.NumChannels = 4;
    page.InterleavingStyle = 3;
    BandLayout layout{};
    layout.BytesInLine = 4;
    layout.BandHeight = 2;
    // 4 bytes x 2 lines x 4 planes is 32, the size of the band vector; BandHeight equals the image
    // height, so one band holds the whole page.
    layout.BytesInBand = 4 * 2 * 4;
    layout.MaxBand = 1;
    std::vector<uint8_t> band(32, 0);
    // A plane takes 4 x 2 = 8 bytes, so M starts at 8 and K at 24. Within a plane a line adds 4
    // and a column adds 1.
    band[8 + 1] = 255;      // magenta ink at (1, 0)
    band[24 + 4 + 3] = 255; // black ink at (3, 1)
    const std::string pgb = dibtest::Path("page.pgb");
    std::string why;
    ASSERT_TRUE(pictest::WritePageBuffer(pgb, page, layout, band, &why)) << why;
    {
        Picture p;
        ASSERT_EQ(p.image.Open(pgb.c_str(), KXIMAGE_KEEP_DIB | KXIMAGE_KEEP_RAW, nullptr, 0),
                  KxErrors::e_NoError);
        EXPECT_EQ(p.image.GetInfo()->samples_per_pixel, 4u);
        EXPECT_EQ(p.image.GetInfo()->planar, 2);
        EXPECT_EQ(p.image.GetInfo()->compression, 10u);
        const QImage shown = Shown(p.image, 4, 2);
        EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0xFDFDFDu);
        // Full magenta: 255 x (226 x 255 + 12 x 255) div 65536 red, and so on.
        EXPECT_EQ(shown.pixel(1, 0) & 0xFFFFFF, qRgb(236, 105, 180) & 0xFFFFFF);
        EXPECT_EQ(shown.pixel(3, 1) & 0xFFFFFF, 0u);
        // Densities: 4 channels, the inks of the window.
        int channels = 0;
        // The call reports one value per channel, so a CMYK image needs room for four.
        double values[4];
        p.image.GetDensity(dib::Point{1, 0}, &channels, values);
        EXPECT_EQ(channels, 4);
    }
    // A raw grey proof: its header names no photometric, so its greys are
    // shown as photometric 0 (0 white).
    const std::string bin = dibtest::Path("proof.bin");
    pictest::WriteRaw(bin, 3, 2, 1, 200, 1, {0, 128, 255, 10, 20, 30});
    {
        Picture p;
        ASSERT_EQ(p.image.Open(bin.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0), KxErrors::e_NoError);
        const QImage shown = Shown(p.image, 3, 2);
        EXPECT_EQ(qGray(shown.pixel(0, 0)), 255);
        // 255 - 128 = 127; the last pixel of the second line is 30 in the file and so 225 below.
        EXPECT_EQ(qGray(shown.pixel(1, 0)), 127);
        EXPECT_EQ(qGray(shown.pixel(2, 1)), 225);
        double x = 0, y = 0;
        p.image.GetResolutionDPI(&x, &y);
        EXPECT_EQ(x, 200.0);
    }
}

namespace {
// The debug callback has no user argument, so its text has to be collected in a global, which a
// test clears before it registers the function.
std::string g_debug;
void CaptureDebug(int, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // The size limit cuts a message after 511 characters and still ends it with a zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_debug += text;
}
} // namespace

TEST(Picture, OpenFailuresAndProgress) {
    Picture p;
    // A name of no known type is refused by its result alone.
    g_debug.clear();
    CKxImage::RegisterDebugFn(CaptureDebug);
    EXPECT_EQ(p.image.Open(dibtest::Path("image.jpg").c_str(), 0, nullptr, 0),
              KxErrors::KxErrorT(20));
    // The debug log serialises this process's threads only: no mutex
    // shared with other processes is made.
    EXPECT_EQ(plat::NamedMutex::open("CorvaneDebugMutex"), nullptr);
    // The registration is not tied to this test, so it is taken back here; otherwise later tests
    // would go on adding to g_debug.
    CKxImage::RegisterDebugFn(nullptr);
    EXPECT_EQ(g_debug, "");
    EXPECT_EQ(p.image.Open(dibtest::Path("none.bin").c_str(), 0, nullptr, 0),
              KxErrors::KxErrorT(20));
    EXPECT_NE(p.image.Open(dibtest::Path("none.tif").c_str(), 0, nullptr, 0), KxErrors::e_NoError);
    // Failed opens leave the object without an image but still usable: the same p opens three.bin
    // below.
    EXPECT_EQ(p.image.ImageValid(), 0);

    std::vector<std::array<uint32_t, 3>> calls;
    const std::string bin = dibtest::Path("three.bin");
    pictest::WriteRaw(bin, 2, 3, 1, 1, 1, {1, 2, 3, 4, 5, 6});
    static std::vector<std::array<uint32_t, 3>>* record;
    // The lambda must capture nothing to convert to a plain function pointer, so it reaches the
    // vector through a static. The assignment stands apart from the declaration because a static
    // initialiser runs once, and a repeated run of the test would then use the vector of the run
    // before.
    record = &calls;
    ASSERT_EQ(p.image.Open(
                  bin.c_str(), 0,
                  [](uintptr_t user, uint32_t line, uint32_t total, uint32_t phase) {
                      EXPECT_EQ(user, 77u);
                      record->push_back({line, total, phase});
                  },
                  77),
              KxErrors::e_NoError);
    // Phase 0 is reported once with the total of 3 lines; phase 1 is reported once per line, 0 to
    // 2, with a total of 0.
    EXPECT_EQ(calls,
              (std::vector<std::array<uint32_t, 3>>{{0, 3, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}}));
    EXPECT_EQ(p.image.ImageValid(), 1);
    EXPECT_EQ(p.image.Close(), KxErrors::e_NoError);
    EXPECT_EQ(p.image.ImageValid(), 0);
}

// A named pipe given as a raw proof is refused at once, with a writer at its
// other end or without one, and left where it was.
TEST(Picture, RawProofFromANamedPipeIsRefusedAtOnce) {
    const std::string fifo = dibtest::Path("pipe.bin");
    // mkfifo fails if the name exists, as it would after an earlier run.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool peer : {false, true}) {
        SCOPED_TRACE(peer ? "with a writer" : "alone");
        // On Linux, opening a FIFO for reading and writing succeeds with no other end present,
        // whereas a write-only non-blocking open would fail without a reader. A plain blocking
        // read open would wait for a writer when alone, and with this silent writer the read
        // itself would wait; the two passes cover both cases.
        const int other = peer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
        Picture p;
        EXPECT_EQ(p.image.Open(fifo.c_str(), 0, nullptr, 0), KxErrors::KxErrorT(20));
        EXPECT_EQ(p.image.ImageValid(), 0);
        if (other >= 0) ::close(other);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(Picture, BitmapsChangesAndDensities) {
    // A bitmap opened by the object becomes its DIB.
    HKXDIB made =
        dibtest::MakeDib(40, -40, 1, [](int x, int y) { return uint32_t(x < 20 && y < 20); });
    dib::DibSection* section = made->hBitmap;
    // The section is taken out of the holder before the holder is disposed of, so that it outlives
    // it; the open below hands it to the object, and the test does not free it.
    made->hBitmap = nullptr;
    DisposeKxDIB(made);
    Picture p;
    ASSERT_EQ(p.image.Open(section, "made.tif", 300, 1), KxErrors::e_NoError);
    EXPECT_EQ(p.image.GetInfo()->width, 40);
    EXPECT_EQ(p.image.GetInfo()->photometric, 0);
    EXPECT_EQ(p.image.IsChanged(), 0) << "no such file, and no time was recorded";

    // A file's change after its open is seen.
    dibtest::TiffSource src;
    src.width = 8;
    src.height = 1;
    src.rows = {0x55};
    const std::string path = dibtest::Path("changing.tif");
    ASSERT_TRUE(dibtest::WriteTiff(path, src));
    // Setting the time back an hour makes the later step to now a clear change, however coarse the
    // file system's time stamps are.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(1));
    ASSERT_EQ(p.image.Open(path.c_str(), KXIMAGE_KEEP_RAW, nullptr, 0), KxErrors::e_NoError);
    EXPECT_EQ(p.image.IsChanged(), 0);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
    EXPECT_EQ(p.image.IsChanged(), 1);
    std::filesystem::remove(path);
    EXPECT_EQ(p.image.IsChanged(), 1) << "gone: a time had been recorded";
    // The loss is reported once: with the file still missing the next call answers 0, like the
    // bitmap above that had no recorded time.
    EXPECT_EQ(p.image.IsChanged(), 0);

    // Densities over one millimetre: at 300 dpi a 12 x 12 window.
    std::vector<uint8_t> rows(8 * 100, 0);
    // Every even column is set, which makes each byte 0xAA.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 64; x += 2)
            rows[y * 8 + x / 8] |= uint8_t(0x80 >> (x % 8));
    src.width = 64;
    src.height = 100;
    src.rows = rows;
    ASSERT_TRUE(dibtest::WriteTiff(path, src));
    ASSERT_EQ(p.image.Open(path.c_str(), KXIMAGE_KEEP_RAW, nullptr, 0), KxErrors::e_NoError);
    int channels = -1;
    double values[4] = {};
    // One millimetre at 300 dpi is 11.8 pixels, rounded to 12. Any 12 neighbouring columns hold 6
    // even ones, so 72 of 144 pixels are set wherever the window starts, and this point is far
    // enough from the edges for a full window.
    p.image.GetDensity(dib::Point{30, 50}, &channels, values);
    EXPECT_EQ(channels, 1);
    EXPECT_DOUBLE_EQ(values[0], 0.5) << "half the pixels of a 12 x 12 window are set";
    // A point outside the image is answered with 0 channels, so callers must look at the count
    // before they use the values.
    p.image.GetDensity(dib::Point{-1, 5}, &channels, values);
    EXPECT_EQ(channels, 0);
    p.image.GetDensity(dib::Point{0, 0}, &channels, values);
    EXPECT_EQ(channels, 1) << "the window is cut at the image edge";
}
