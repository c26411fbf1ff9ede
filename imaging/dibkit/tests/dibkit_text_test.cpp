// Text stamped into DIBs lands in the box its placement rules give, turned
// the right way, merged as white into the pixels.
#include <QFont>
#include <QFontMetrics>
#include <gtest/gtest.h>

#include "dib_test_support.h"

using namespace dib;

namespace {

struct Ink {
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    double sumX = 0, sumY = 0;
    int count = 0;
    double cx() const { return sumX / count; }
    double cy() const { return sumY / count; }
};

Ink FindInk(const KxDIBPrivT* dib, uint32_t on) {
    Ink ink;
    const auto& h = dib->bmi.bmiHeader;
    for (int y = 0; y < std::abs(h.biHeight); ++y)
        for (int x = 0; x < h.biWidth; ++x)
            if (dibtest::DibPixel(dib, x, y) == on) {
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
                ink.minY = std::min(ink.minY, y);
                ink.maxY = std::max(ink.maxY, y);
                ink.sumX += x;
                ink.sumY += y;
                ++ink.count;
            }
    return ink;
}

// The text box as the library measures it: 6 points at 11811 pixels per metre is 24 pixels.
QSize Measure(const char* text) {
    EXPECT_TRUE(EnsureGuiApplication());
    QFont font;
    font.setPixelSize(24);
    font.setStyleStrategy(QFont::NoAntialias);
    const QRect r = QFontMetrics(font).boundingRect(
        QRect(0, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    return r.size();
}

} // namespace

TEST(DibText, TurnedTextLandsInItsBox) {
    const char* text = "WW..";
    const QSize box = Measure(text);
    const int W = box.width(), H = box.height();
    ASSERT_GT(W, H);
    const int L = 40, T = 30;
    const struct {
        int32_t escapement;
        int width, height;  // of the covered box
        int startX, startY; // where the heavy start of the text lies: -1 low, 1 high, 0 either
    } cases[] = {{0, W, H, -1, 0},
                 {900, H, W, 0, 1},
                 {1800, W, H, 1, 0},
                 {2700, H, W, 0, -1},
                 {-900, H, W, 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escapement);
        HKXDIB dib = dibtest::MakeDib(200, -200, 8, [](int, int) { return 0u; });
        const dib::Rect placement{L, T, 0, 0};
        ASSERT_EQ(TextInDIB(nullptr, dib, text, 6, c.escapement, &placement, nullptr,
                            DIB_TEXT_SINGLE_LINE),
                  1);
        const Ink ink = FindInk(dib, 255);
        ASSERT_GT(ink.count, 50);
        EXPECT_GE(ink.minX, L - 1);
        EXPECT_GE(ink.minY, T - 1);
        EXPECT_LE(ink.maxX, L + c.width + 1);
        EXPECT_LE(ink.maxY, T + c.height + 1);
        // The ink fills most of the long side of the box.
        EXPECT_GT(std::max(ink.maxX - ink.minX, ink.maxY - ink.minY),
                  std::max(c.width, c.height) * 3 / 5);
        const double midX = L + c.width / 2.0, midY = T + c.height / 2.0;
        if (c.startX) {
            EXPECT_EQ(ink.cx() > midX, c.startX > 0) << ink.cx() << " against " << midX;
        }
        if (c.startY) {
            EXPECT_EQ(ink.cy() > midY, c.startY > 0) << ink.cy() << " against " << midY;
        }
        // Nothing but the text changed.
        EXPECT_EQ(FindInk(dib, 0).count + ink.count, 200 * 200);
        DisposeKxDIB(dib);
    }
}

TEST(DibText, MergesWhiteIntoEachDepth) {
    for (uint16_t bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(bits);
        HKXDIB dib = dibtest::MakeDib(120, 60, bits, [](int, int) { return 0u; });
        ASSERT_EQ(TextInDIB(nullptr, dib, "Mark", 6, 0, nullptr, nullptr, 0), 1);
        const uint32_t white = bits == 1 ? 1 : bits == 4 ? 15 : bits == 8 ? 255 : 0xFFFFFF;
        const Ink ink = FindInk(dib, white);
        EXPECT_GT(ink.count, 30);
        EXPECT_LT(ink.maxY, 40) << "rows counted from the top even in a bottom-up DIB";
        DisposeKxDIB(dib);
    }
}

TEST(DibText, RepeatsOverTheImageAndMakesAMissingBitmap) {
    HKXDIB dib = dibtest::MakeDib(200, 200, 1, [](int, int) { return 0u; });
    dib::Size spacing{100, -50};
    ASSERT_EQ(TextInDIB(nullptr, dib, "X", 6, 0, nullptr, &spacing,
                        DIB_TEXT_REPEAT_X | DIB_TEXT_REPEAT_Y | DIB_TEXT_SINGLE_LINE),
              1);
    EXPECT_EQ(spacing, (dib::Size{100, 50}));
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column) {
            int found = 0;
            for (int y = row * 50; y < row * 50 + 30; ++y)
                for (int x = column * 100; x < column * 100 + 30; ++x)
                    found += dibtest::DibPixel(dib, x, y) != 0;
            EXPECT_GT(found, 10) << "copy " << row << "," << column;
        }
    DisposeKxDIB(dib);

    // A handle without size or pixels gets both from the text.
    BITMAPINFO* info = CreateDIBInfo(0, 0, 8, 11811, 11811);
    HKXDIB empty = CreateKxDIB(info, nullptr, nullptr);
    DisposeDIBInfo(info);
    ASSERT_EQ(TextInDIB(nullptr, empty, "Hello", 6, 0, nullptr, nullptr, DIB_TEXT_SINGLE_LINE), 1);
    ASSERT_NE(empty->hBitmap, nullptr);
    ASSERT_NE(empty->pBits, nullptr);
    const QSize box = Measure("Hello");
    EXPECT_EQ(empty->bmi.bmiHeader.biWidth, box.width());
    EXPECT_EQ(empty->bmi.bmiHeader.biHeight, box.height());
    EXPECT_GT(FindInk(empty, 255).count, 30);
    DisposeKxDIB(empty);
}

TEST(DibText, TextInDIB2PlacesLinesAndTurnedText) {
    HKXDIB dib = dibtest::MakeDib(300, -300, 8, [](int, int) { return 0u; });
    const dib::Rect placement{20, 20, 280, 280};
    ASSERT_EQ(TextInDIB2(nullptr, dib, "AB\r\n\r\nCD", 6, 0, &placement, nullptr, 0), 1);
    const Ink ink = FindInk(dib, 255);
    ASSERT_GT(ink.count, 50);
    EXPECT_GE(ink.minY, 19);
    // Two lines (the empty one is skipped): the second starts one font height lower.
    EXPECT_GT(ink.maxY, 20 + 25);
    EXPECT_LT(ink.maxY, 20 + 2 * 25 + 12);
    DisposeKxDIB(dib);

    HKXDIB turned = dibtest::MakeDib(300, -300, 8, [](int, int) { return 0u; });
    ASSERT_EQ(
        TextInDIB2(nullptr, turned, "ABCD", 6, 900, &placement, nullptr, DIB_TEXT_SINGLE_LINE), 1);
    const Ink up = FindInk(turned, 255);
    ASSERT_GT(up.count, 50);
    EXPECT_GE(up.minX, 19);
    EXPECT_GE(up.minY, 19);
    EXPECT_GT(up.maxY - up.minY, up.maxX - up.minX) << "the text runs upwards";
    DisposeKxDIB(turned);

    EXPECT_EQ(TextInDIB2(nullptr, turned = dibtest::MakeDib(10, 10, 8, [](int, int) { return 0u; }),
                         "A", 6, 0, nullptr, nullptr, 0),
              0)
        << "the placement is required";
    DisposeKxDIB(turned);
}
