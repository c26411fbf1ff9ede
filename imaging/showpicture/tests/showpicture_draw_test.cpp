// Drawing: reductions that match an independent box filter (1-bit TIFF and
// PageBuffer sources), turned, mirrored, centred, panned and inverted
// drawings, the fit scale and the kept scaled image.
#include <cstdarg>
#include <cstdio>

#include <QPainter>
#include <gtest/gtest.h>
#include <tiffio.h>

#include "dib_test_support.h"
#include "picture_test_support.h"
#include "platform/notify.h"
#include "showpicture/KxBitmap.h"

namespace {

QImage White(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// Draws through the flat interface into a white image.
QImage DrawInto(KxBitmapT bitmap, int width, int height, double scale, double angle, uint32_t flags,
                dib::Point origin = {}, int32_t color = KXCOLOR_NONE,
                const QBrush* brush = nullptr) {
    QImage out = White(width, height);
    QPainter painter(&out);
    KxBitmapDraw(bitmap, &painter, scale, angle, origin, dib::Rect{0, 0, width, height}, flags,
                 color, brush);
    return out;
}

// The bounds of the pixels darker than mid grey.
QRect Dark(const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// A 1-bit image: rows of (width + 7) / 8 bytes, bit set = ink.
struct Bits {
    uint32_t width, height;
    std::vector<uint8_t> rows;
    bool at(uint32_t x, uint32_t y) const {
        return rows[y * ((width + 7) / 8) + x / 8] & (0x80 >> (x % 8));
    }
};

Bits MakeBits(uint32_t width, uint32_t height, const std::function<bool(int, int)>& ink) {
    Bits b{width, height, std::vector<uint8_t>(((width + 7) / 8) * height, 0)};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (ink(int(x), int(y)))
                b.rows[y * ((width + 7) / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
    return b;
}

std::string WriteBits(const std::string& name, const Bits& b, uint32_t compression = 1,
                      uint32_t photometric = 0) {
    dibtest::TiffSource src;
    src.width = b.width;
    src.height = b.height;
    src.photometric = photometric;
    src.compression = compression;
    src.rows = b.rows;
    const std::string path = dibtest::Path(name);
    EXPECT_TRUE(dibtest::WriteTiff(path, src));
    return path;
}

// The box-filter reduction of a 1-bit image by `block`: white where no ink.
int BoxGrey(const Bits& b, int x, int y, int block) {
    int set = 0;
    for (int j = 0; j < block; ++j)
        for (int i = 0; i < block; ++i)
            set += b.at(uint32_t(x * block + i), uint32_t(y * block + j));
    return 255 - 255 * set / (block * block);
}

struct Bitmap {
    KxBitmapT handle = KxBitmapCreate(pictest::Alloc, pictest::Free);
    ~Bitmap() { KxBitmapClose(handle); }
};

} // namespace

TEST(Draw, OneBitTiffReductionIsABoxFilter) {
    const Bits bits = MakeBits(400, 300, [](int x, int y) { return dibtest::PatternBit(x, y, 5); });
    // A set bit averages as black whatever the file's photometric.
    for (uint32_t compression : {1u, 4u, 0x10001u}) {
        SCOPED_TRACE(compression);
        const std::string path =
            WriteBits("plate.tif", bits, compression & 0xFFFF, compression >> 16);
        Bitmap b;
        ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_RAW, nullptr, 0),
                  KxErrors::e_NoError);
        const QImage out = DrawInto(b.handle, 100, 75, 25.0, 0.0, KXDRAW_ANTIALIAS);
        int worst = 0;
        for (int y = 0; y < 75; ++y)
            for (int x = 0; x < 100; ++x) {
                const QRgb got = out.pixel(x, y);
                ASSERT_EQ(qRed(got), qBlue(got));
                worst = std::max(worst, std::abs(qGray(got) - BoxGrey(bits, x, y, 4)));
            }
        EXPECT_LE(worst, 1);
    }
}

TEST(Draw, PageBufferReductionIsABoxFilter) {
    // 1 bit: words in the file, first pixel in the top bit of each word.
    const Bits bits = MakeBits(256, 96, [](int x, int y) { return dibtest::PatternBit(x, y, 11); });
    PageHeader page{};
    page.PageHeaderVersion = 17;
    page.ImageWidth = 256;
    page.ImageHeight = 96;
    page.XResolution = page.YResolution = 600;
    page.ColorType = 1;
    BandLayout layout{};
    layout.BytesInLine = 32;
    layout.BandHeight = 32;
    layout.BytesInBand = 32 * 32;
    layout.MaxBand = 3;
    std::vector<uint8_t> file(bits.rows.size());
    for (std::size_t i = 0; i < file.size(); i += 4)
        for (int k = 0; k < 4; ++k)
            file[i + k] = bits.rows[i + 3 - k];
    const std::string path = dibtest::Path("plate.pgb");
    std::string why;
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, file, &why)) << why;
    {
        Bitmap b;
        ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_RAW, nullptr, 0),
                  KxErrors::e_NoError);
        const QImage out = DrawInto(b.handle, 64, 24, 25.0, 0.0, KXDRAW_ANTIALIAS);
        int worst = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 64; ++x)
                worst = std::max(worst, std::abs(qGray(out.pixel(x, y)) - BoxGrey(bits, x, y, 4)));
        EXPECT_LE(worst, 1);
    }

    // 8-bit ink amounts: shown as 255 minus the mean ink of each block.
    page.ColorType = 2;
    page.ImageWidth = 120;
    page.ImageHeight = 60;
    layout.BytesInLine = 120;
    layout.BandHeight = 20;
    layout.BytesInBand = 120 * 20;
    layout.MaxBand = 3;
    std::vector<uint8_t> ink(120 * 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 120; ++x)
            ink[y * 120 + x] = uint8_t((x * 37 + y * 11 + (x * y) % 13) % 256);
    ASSERT_TRUE(pictest::WritePageBuffer(path, page, layout, ink, &why)) << why;
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_RAW, nullptr, 0),
              KxErrors::e_NoError);
    const QImage out = DrawInto(b.handle, 30, 15, 25.0, 0.0, KXDRAW_ANTIALIAS);
    int worst = 0;
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 30; ++x) {
            int sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += ink[(y * 4 + j) * 120 + x * 4 + i];
            // The mean byte, whatever the colour table shows.
            worst = std::max(worst, std::abs(qGray(out.pixel(x, y)) - sum / 16));
        }
    EXPECT_LE(worst, 1);
}

TEST(Draw, SampleCountFollowsTheBudget) {
    // Ink only in the last column of every 4-column block: a 3 x 3 sample
    // grid never sees it, the whole block does.
    const Bits bits = MakeBits(2400, 2400, [](int x, int) { return x % 4 == 3; });
    const std::string path = WriteBits("columns.tif", bits);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_RAW | KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);
    // 100 x 100: trunc(sqrt(250)) = 15, so the whole 4 x 4 block.
    const QImage small = DrawInto(b.handle, 100, 100, 25.0, 0.0, KXDRAW_ANTIALIAS);
    EXPECT_EQ(qGray(small.pixel(10, 10)), 255 - 255 * 4 / 16);
    // 600 x 600 (a larger destination makes a new scaled image): 2500000
    // div 360000 = 6, whose root truncates to 2, below 3.
    const QImage large = DrawInto(b.handle, 600, 600, 25.0, 0.0, KXDRAW_ANTIALIAS);
    EXPECT_EQ(qGray(large.pixel(10, 10)), 255);
    EXPECT_EQ(qGray(large.pixel(599, 599)), 255);
    // Without the flag: nearest pixel (never column 3 at this phase).
    const QImage plain = DrawInto(b.handle, 100, 100, 25.0, 0.0, 0);
    EXPECT_EQ(qGray(plain.pixel(10, 10)), 255);
}

TEST(Draw, TurnsMirrorsCentresAndPans) {
    // 100 x 50, all ink, with a white notch at the top-left corner.
    const Bits bits = MakeBits(100, 50, [](int x, int y) { return !(x < 10 && y < 10); });
    const std::string path = WriteBits("notch.tif", bits);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);

    const QImage flat = DrawInto(b.handle, 200, 200, 100.0, 0.0, 0);
    EXPECT_EQ(Dark(flat), QRect(0, 0, 100, 50));
    EXPECT_EQ(qGray(flat.pixel(5, 5)), 255);

    // A quarter turn draws 50 x 100; the notch goes to the top-right corner.
    const QImage turned = DrawInto(b.handle, 200, 200, 100.0, 90.0, 0);
    EXPECT_EQ(Dark(turned), QRect(0, 0, 50, 100));
    EXPECT_EQ(qGray(turned.pixel(45, 5)), 255);
    EXPECT_EQ(qGray(turned.pixel(5, 5)), 0);
    // 360.05 degrees is 3600 tenths, that is no turn.
    EXPECT_EQ(DrawInto(b.handle, 200, 200, 100.0, 360.05, 0), flat);
    const QImage half = DrawInto(b.handle, 200, 200, 100.0, 180.0, 0);
    EXPECT_EQ(Dark(half), QRect(0, 0, 100, 50));
    EXPECT_EQ(qGray(half.pixel(95, 45)), 255);

    const QImage mirrored = DrawInto(b.handle, 200, 200, 100.0, 0.0, KXDRAW_MIRROR_X);
    EXPECT_EQ(qGray(mirrored.pixel(95, 5)), 255);
    EXPECT_EQ(qGray(mirrored.pixel(5, 5)), 0);
    const QImage flipped = DrawInto(b.handle, 200, 200, 100.0, 0.0, KXDRAW_MIRROR_Y);
    EXPECT_EQ(qGray(flipped.pixel(5, 45)), 255);

    const QImage centred = DrawInto(b.handle, 200, 200, 100.0, 0.0, KXDRAW_CENTRE);
    EXPECT_EQ(Dark(centred), QRect(50, 75, 100, 50));

    // Panning: the window starts at the origin point of the image.
    const QImage panned = DrawInto(b.handle, 60, 30, 100.0, 0.0, KXDRAW_PAN, dib::Point{5, 5});
    EXPECT_EQ(qGray(panned.pixel(0, 0)), 255) << "image pixel (5, 5) is in the notch";
    EXPECT_EQ(qGray(panned.pixel(6, 6)), 0) << "image pixel (11, 11) is ink";

    const QImage inverted = DrawInto(b.handle, 200, 200, 100.0, 0.0, KXDRAW_INVERT);
    EXPECT_EQ(qGray(inverted.pixel(50, 25)), 255);
    EXPECT_EQ(qGray(inverted.pixel(5, 5)), 0);

    const QBrush grey(QColor(128, 128, 128));
    const QImage filled =
        DrawInto(b.handle, 200, 200, 100.0, 0.0, KXDRAW_FILL, {}, KXCOLOR_NONE, &grey);
    EXPECT_EQ(qGray(filled.pixel(150, 150)), 128);
}

TEST(Draw, TurnedCornersAreBlack) {
    // A blank (white) page turned by 45 degrees: where the turned page does
    // not reach, the new bitmap's zeros show, never the memory it came with.
    const Bits bits = MakeBits(100, 50, [](int, int) { return false; });
    const std::string path = WriteBits("blank.tif", bits);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);
    for (double angle : {45.0, 30.0, 315.0}) {
        const QImage out = DrawInto(b.handle, 200, 200, 100.0, angle, 0);
        EXPECT_EQ(out.pixel(0, 0), qRgb(0, 0, 0)) << angle;
        const QRect dark = Dark(out);
        EXPECT_EQ(dark.topLeft(), QPoint(0, 0)) << angle;
        // The page itself stays white in the middle of the turned bounds.
        EXPECT_EQ(qGray(out.pixel(dark.width() / 2, dark.height() / 2)), 255) << angle;
    }
}

TEST(Draw, FitScaleKeptImageAndCoordinates) {
    const Bits bits = MakeBits(1000, 500, [](int x, int y) { return (x + y) % 7 == 0; });
    const std::string path = WriteBits("wide.tif", bits);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), 0, nullptr, 0), KxErrors::e_NoError);
    DrawInto(b.handle, 200, 200, 77.0, 0.0, KXDRAW_FIT);
    EXPECT_DOUBLE_EQ(b.handle->GetScale(), 20.0);
    dib::Rect scaled;
    b.handle->GetScaledRect(&scaled, nullptr);
    EXPECT_EQ(scaled, (dib::Rect{0, 0, 200, 100}));

    // Without mode 0x04 the full-size DIB is gone after the first drawing,
    // and the kept scaled image serves later ones.
    dib::Rect rect;
    KxBitmapGetRect(b.handle, &rect);
    EXPECT_EQ(rect, dib::Rect{});
    EXPECT_EQ(KxBitmapImageValid(b.handle), 1);
    const QImage again = DrawInto(b.handle, 200, 200, 50.0, 0.0, 0);
    EXPECT_EQ(Dark(again).bottom(), 99) << "still the 20 % image";

    // Client points to image points: at 50 % on a 600 x 600 image (500, 500)
    // is the last pixel.
    const Bits square = MakeBits(600, 600, [](int, int) { return false; });
    const std::string squarePath = WriteBits("square.tif", square);
    ASSERT_EQ(KxBitmapOpen(b.handle, squarePath.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);
    KxBitmapDraw(b.handle, nullptr, 50.0, 0.0, dib::Point{}, dib::Rect{0, 0, 100, 100}, 0, 0,
                 nullptr);
    dib::Point point{500, 500};
    b.handle->ClientToImage(&point, 0);
    EXPECT_EQ(point, (dib::Point{599, 599}));
    point = dib::Point{40, 10};
    b.handle->ClientToImage(&point, 0);
    EXPECT_EQ(point, (dib::Point{80, 20}));
}

// A scaled image that cannot be made (scale 0) is reported in a box; the
// full-size image is then released unless the mode keeps it, and no scaled
// image is left, not even one that an earlier drawing made.
TEST(Draw, FailedScalingReleasesTheImageUnlessKept) {
    const Bits bits = MakeBits(64, 32, [](int x, int) { return x < 16; });
    const std::string path = WriteBits("unscaled.tif", bits);
    std::vector<std::string> boxes;
    plat::set_message_box_handler([&](const std::string& text, const std::string& title, unsigned) {
        boxes.push_back(title + ": " + text);
        return plat::kIdOk;
    });
    const struct {
        uint32_t mode;
        bool drawnBefore; // a good drawing at 100 % comes first
        int valid;
        dib::Rect rect;
    } cases[] = {
        {0, false, 0, dib::Rect{}},
        {KXIMAGE_KEEP_DIB, false, 1, dib::Rect{0, 0, 64, 32}},
        {KXIMAGE_KEEP_DIB, true, 1, dib::Rect{0, 0, 64, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << (c.drawnBefore ? " after a drawing" : ""));
        boxes.clear();
        Bitmap b;
        ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), c.mode, nullptr, 0), KxErrors::e_NoError);
        if (c.drawnBefore) {
            ASSERT_EQ(Dark(DrawInto(b.handle, 100, 100, 100.0, 0.0, 0)), QRect(0, 0, 16, 32));
        }
        const QImage drawn = DrawInto(b.handle, 100, 100, 0.0, 0.0, 0);
        EXPECT_TRUE(Dark(drawn).isNull()) << "nothing drawn";
        EXPECT_EQ(boxes,
                  std::vector<std::string>{"showpicture.dll: Failed to create scaled image"});
        EXPECT_EQ(KxBitmapImageValid(b.handle), c.valid);
        dib::Rect rect;
        KxBitmapGetRect(b.handle, &rect);
        EXPECT_EQ(rect, c.rect);
    }
    plat::set_message_box_handler(nullptr);
}

namespace {
std::vector<std::string> g_logged;
void Logged(int, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Only the scaling's lines, without their line end.
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.find("CreateScaledImage") != std::string::npos) g_logged.push_back(line);
}
} // namespace

// A target with no pixels, or one too large for an image, has no bitmap:
// the failure is logged as such and reported in a box, and nothing is drawn.
TEST(Draw, TargetsWithNoBitmapAreLogged) {
    const Bits bits = MakeBits(64, 32, [](int x, int) { return x < 16; });
    const std::string path = WriteBits("target.tif", bits);
    std::vector<std::string> boxes;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
        boxes.push_back(text);
        return plat::kIdOk;
    });
    KxBitmapRegisterDebugFn(Logged);
    const struct {
        const char* what;
        dib::Rect destination;
        double scale;
    } cases[] = {
        {"no width", dib::Rect{0, 0, 0, 20}, 100.0},
        {"no height", dib::Rect{0, 0, 20, 0}, 100.0},
        // 100,000,000 pixels a row are more than an image can hold.
        {"too wide", dib::Rect{0, 0, 100000000, 1}, 200000000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_logged.clear();
        boxes.clear();
        Bitmap b;
        ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
                  KxErrors::e_NoError);
        KxBitmapDraw(b.handle, nullptr, c.scale, 0.0, dib::Point{}, c.destination, 0, KXCOLOR_NONE,
                     nullptr);
        EXPECT_EQ(g_logged, std::vector<std::string>{
                                "CKxImage::CreateScaledImage ERROR: failed to create hTmpBM"});
        EXPECT_EQ(boxes, std::vector<std::string>{"Failed to create scaled image"});
    }
    KxBitmapRegisterDebugFn(nullptr);
    plat::set_message_box_handler(nullptr);
}

TEST(Draw, GreyDrawingOfColourImages) {
    const std::string path = dibtest::Path("colour.bin");
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 16; ++i)
        rgb.insert(rgb.end(), {uint8_t(30 * (i % 4)), 90, uint8_t(60 + i)});
    pictest::WriteRaw(path, 4, 4, 3, 300, 1, rgb);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_RAW | KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);
    // No colour id: grey, the mean of the three bytes.
    const QImage grey = DrawInto(b.handle, 4, 4, 100.0, 0.0, 0);
    EXPECT_EQ(grey.pixel(1, 0) & 0xFFFFFF, qRgb(60, 60, 60) & 0xFFFFFF);
    // With a colour id: the colours.
    const QImage colour = DrawInto(b.handle, 4, 4, 100.0, 0.0, 0, {}, KXCOLOR_RED);
    EXPECT_EQ(colour.pixel(1, 0) & 0xFFFFFF, qRgb(30, 90, 61) & 0xFFFFFF);
}

// Without the kept DIB the scaled image is made once; a colour id changed
// between two draws with the same parameters still shows the new colour:
// every ink pixel of the first draw (cyan) is magenta in the second, and
// every other pixel (paper, the empty corners of the turn, the destination
// around the image) is as it was.
TEST(Draw, ColourChangedAfterTheFirstDrawIsShown) {
    const Bits bits = MakeBits(40, 20, [](int x, int y) { return (x + y) % 3 == 0; });
    const std::string path = WriteBits("retint.tif", bits);
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), 0, nullptr, 0), KxErrors::e_NoError);
    const QImage cyan = DrawInto(b.handle, 80, 80, 100.0, 30.0, 0, {}, KXCOLOR_CYAN);
    const QImage magenta = DrawInto(b.handle, 80, 80, 100.0, 30.0, 0, {}, KXCOLOR_MAGENTA);
    ASSERT_EQ(cyan.size(), magenta.size());
    int inked = 0, black = 0;
    for (int y = 0; y < cyan.height(); ++y)
        for (int x = 0; x < cyan.width(); ++x) {
            const QRgb before = cyan.pixel(x, y) & 0xFFFFFF, after = magenta.pixel(x, y) & 0xFFFFFF;
            if (before == (qRgb(0, 255, 255) & 0xFFFFFF)) {
                ++inked;
                EXPECT_EQ(after, qRgb(255, 0, 255) & 0xFFFFFF) << x << "," << y;
            } else {
                black += before == 0;
                EXPECT_EQ(after, before) << x << "," << y;
            }
        }
    EXPECT_GT(inked, 100);
    EXPECT_GT(black, 0) << "the turn leaves empty corners";
    // Back to the first colour: the first drawing again.
    EXPECT_EQ(DrawInto(b.handle, 80, 80, 100.0, 30.0, 0, {}, KXCOLOR_CYAN), cyan);
}

// The scaled rectangle is limited to the int32 range: before the first draw
// (scale 4294967295.0) and at a huge scale.
TEST(Draw, ScaledRectStaysInRange) {
    const std::string path =
        WriteBits("range.tif", MakeBits(100, 50, [](int, int) { return true; }));
    Bitmap b;
    ASSERT_EQ(KxBitmapOpen(b.handle, path.c_str(), KXIMAGE_KEEP_DIB, nullptr, 0),
              KxErrors::e_NoError);
    dib::Rect r{};
    b.handle->GetScaledRect(&r, nullptr);
    EXPECT_EQ(r, (dib::Rect{0, 0, INT32_MAX, INT32_MAX}));
    const double cases[][3] = {
        {1e300, INT32_MAX, INT32_MAX}, {-1e300, INT32_MIN, INT32_MIN}, {200.0, 200, 100}};
    for (const auto& c : cases) {
        b.handle->GetScaledRect(&r, &c[0]);
        EXPECT_EQ(r, (dib::Rect{0, 0, int32_t(c[1]), int32_t(c[2])})) << c[0];
    }
}
