// Text stamped into DIBs lands in the box its placement rules give, turned
// the right way, merged as white into the pixels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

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

namespace {
// A blank 120 x 60 DIB of the depth, compression and colour count given,
// with `table` (masks and colours as a BMP holds them) behind its header.
HKXDIB BlankDib(uint16_t bits, uint32_t compression, uint32_t used,
                const std::vector<uint8_t>& table) {
    std::vector<uint8_t> block(40 + table.size(), 0);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 120;
    h.biHeight = 60;
    h.biPlanes = 1;
    h.biBitCount = bits;
    h.biCompression = compression;
    h.biClrUsed = used;
    std::memcpy(block.data(), &h, sizeof h);
    std::copy(table.begin(), table.end(), block.begin() + 40);
    const auto* info = reinterpret_cast<const BITMAPINFO*>(block.data());
    std::unique_ptr<DibSection> section = DibSection::Create(info);
    if (!section) return nullptr;
    HKXDIB dib = CreateKxDIB(info, section->bits(), section.get());
    if (dib) section.release();
    return dib;
}

// "Mark" stamped into a blank DIB: every pixel it covers holds `pen`.
void ExpectStampedWith(uint16_t bits, uint32_t compression, uint32_t used,
                       const std::vector<uint8_t>& table, uint32_t pen) {
    HKXDIB dib = BlankDib(bits, compression, used, table);
    ASSERT_NE(dib, nullptr);
    ASSERT_EQ(TextInDIB(nullptr, dib, "Mark", 6, 0, nullptr, nullptr, 0), 1);
    EXPECT_GT(FindInk(dib, pen).count, 30);
    EXPECT_EQ(FindInk(dib, 0).count + FindInk(dib, pen).count, 120 * 60)
        << "every stamped pixel holds the pen";
    DisposeKxDIB(dib);
}
} // namespace

// Bit-field DIBs: white sets every bit of the three masks (0x7FFF would be
// a pale magenta under 5-6-5 masks; bytes 0 to 2 alone leave the red of
// masks that start at byte 3 out).
TEST(DibText, MergesWhiteIntoBitFieldDibs) {
    const struct {
        uint16_t bits;
        uint32_t masks[3];
        uint32_t white;
    } cases[] = {{16, {0xF800, 0x07E0, 0x001F}, 0xFFFF},
                 {32, {0xFF000000, 0x00FF0000, 0x0000FF00}, 0xFFFFFF00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<uint8_t> masks(12);
        std::memcpy(masks.data(), c.masks, sizeof c.masks);
        ExpectStampedWith(c.bits, 3, 0, masks, c.white);
    }
}

// An 8-bit DIB whose declared table runs past 256 entries: the pen is the
// entry nearest white among those its pixels can index (entry 299, whiter
// still, would be cut to entry 43, black).
TEST(DibText, ThePenIsAnEntryThePixelsCanIndex) {
    std::vector<uint8_t> table(300 * 4, 0);
    for (int k = 0; k < 3; ++k) {
        table[200 * 4 + k] = 250;
        table[299 * 4 + k] = 255;
    }
    ExpectStampedWith(8, 0, 300, table, 200);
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

    // Empty text gives a box of no width: no bitmap can be made, the call
    // fails and the handle stays as it was, in both forms.
    for (bool second : {false, true}) {
        info = CreateDIBInfo(0, 0, 8, 11811, 11811);
        HKXDIB none = CreateKxDIB(info, nullptr, nullptr);
        DisposeDIBInfo(info);
        const int result = second ? TextInDIB2(nullptr, none, "", 6, 0, nullptr, nullptr, 0)
                                  : TextInDIB(nullptr, none, "", 6, 0, nullptr, nullptr, 0);
        EXPECT_EQ(result, 0) << second;
        EXPECT_EQ(none->hBitmap, nullptr) << second;
        EXPECT_EQ(none->bmi.bmiHeader.biWidth, 0) << second;
        EXPECT_EQ(none->bmi.bmiHeader.biHeight, 0) << second;
        DisposeKxDIB(none);
    }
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

    // In a DIB larger than the turned box the text starts at the placement's
    // corner and runs upwards from it.
    HKXDIB turned = dibtest::MakeDib(300, -300, 8, [](int, int) { return 0u; });
    const dib::Rect low{20, 200, 280, 280};
    ASSERT_EQ(TextInDIB2(nullptr, turned, "ABCD", 6, 900, &low, nullptr, DIB_TEXT_SINGLE_LINE), 1);
    const Ink up = FindInk(turned, 255);
    const QSize box = Measure("ABCD");
    ASSERT_GT(up.count, 50);
    EXPECT_GE(up.minX, 19);
    EXPECT_LE(up.maxX, 20 + box.height() + 1);
    EXPECT_LE(up.maxY, 201) << "nothing below the corner";
    EXPECT_GE(up.minY, 200 - box.width() - 1);
    EXPECT_GT(up.maxY - up.minY, up.maxX - up.minX) << "the text runs upwards";
    DisposeKxDIB(turned);

    EXPECT_EQ(TextInDIB2(nullptr, turned = dibtest::MakeDib(10, 10, 8, [](int, int) { return 0u; }),
                         "A", 6, 0, nullptr, nullptr, 0),
              0)
        << "the placement is required";
    DisposeKxDIB(turned);
}

// Turned text in a DIB that does not hold the turned box whole at the
// corner: one sized from the box by the call, and one smaller than the box.
// Both get the box moved back into them and the text shown.
TEST(DibText, TextInDIB2TurnedIntoASmallDib) {
    const QSize box = Measure("ABCD");
    const dib::Rect placement{0, 0, 300, 300};
    for (int32_t escapement : {900, 1800, 2700}) {
        SCOPED_TRACE(escapement);
        BITMAPINFO* info = CreateDIBInfo(0, 0, 8, 11811, 11811);
        HKXDIB sized = CreateKxDIB(info, nullptr, nullptr);
        DisposeDIBInfo(info);
        ASSERT_EQ(TextInDIB2(nullptr, sized, "ABCD", 6, escapement, &placement, nullptr,
                             DIB_TEXT_SINGLE_LINE),
                  1);
        const bool upright = escapement != 1800;
        EXPECT_NEAR(sized->bmi.bmiHeader.biWidth, upright ? box.height() : box.width(), 1);
        EXPECT_NEAR(sized->bmi.bmiHeader.biHeight, upright ? box.width() : box.height(), 1);
        EXPECT_GT(FindInk(sized, 255).count, 50) << "the text is in the new DIB";
        DisposeKxDIB(sized);

        // A corner that already allows for a quarter turn upwards keeps the
        // text where it places it, in the DIB.
        if (escapement == 900) {
            BITMAPINFO* header = CreateDIBInfo(0, 0, 8, 11811, 11811);
            HKXDIB allowed = CreateKxDIB(header, nullptr, nullptr);
            DisposeDIBInfo(header);
            const dib::Rect turned{0, box.width(), 300, 300 + box.width()};
            ASSERT_EQ(TextInDIB2(nullptr, allowed, "ABCD", 6, escapement, &turned, nullptr,
                                 DIB_TEXT_SINGLE_LINE),
                      1);
            EXPECT_GT(FindInk(allowed, 255).count, 50) << "the text is where its corner put it";
            DisposeKxDIB(allowed);
        }

        HKXDIB small = dibtest::MakeDib(20, -20, 8, [](int, int) { return 0u; });
        ASSERT_EQ(TextInDIB2(nullptr, small, "ABCD", 6, escapement, &placement, nullptr,
                             DIB_TEXT_SINGLE_LINE),
                  1);
        EXPECT_GT(FindInk(small, 255).count, 10);
        DisposeKxDIB(small);
    }
}

// At a quarter turn each character steps by the box height over the length
// of the whole text, not of its line: a line of a two-line text covers well
// under half of the box.
TEST(DibText, TextInDIB2StepsCharactersByTheTextLength) {
    const char* text = "ABCD\nEFGH";
    const int along = Measure("ABCD EFGH").width();
    const int character = Measure("W").width();
    HKXDIB dib = dibtest::MakeDib(400, -400, 8, [](int, int) { return 0u; });
    const dib::Rect placement{100, 300, 399, 399};
    ASSERT_EQ(TextInDIB2(nullptr, dib, text, 6, 900, &placement, nullptr, 0), 1);
    const Ink ink = FindInk(dib, 255);
    ASSERT_GT(ink.count, 50);
    // Characters 0 to 3 of each line: three steps and one character.
    const int step = static_cast<int>(std::lround(double(along) / 9));
    EXPECT_LE(ink.maxY - ink.minY, 3 * step + character + 2);
    EXPECT_GE(ink.maxY - ink.minY, 3 * step - 2);
    DisposeKxDIB(dib);
}

// TextInDIB repeats as often as the DIB holds the step, rounded: a DIB under
// half a step wide gets no copy. TextInDIB2 draws at least one.
TEST(DibText, RepeatCountsRoundDownToNoneOnlyInTextInDIB) {
    const uint32_t flags = DIB_TEXT_REPEAT_X | DIB_TEXT_REPEAT_Y | DIB_TEXT_SINGLE_LINE;
    HKXDIB dib = dibtest::MakeDib(100, -100, 8, [](int, int) { return 0u; });
    dib::Size spacing{250, 250};
    ASSERT_EQ(TextInDIB(nullptr, dib, "X", 6, 0, nullptr, &spacing, flags), 1);
    EXPECT_EQ(FindInk(dib, 255).count, 0);
    spacing = dib::Size{250, 250};
    const dib::Rect placement{0, 0, 100, 100};
    ASSERT_EQ(TextInDIB2(nullptr, dib, "X", 6, 0, &placement, &spacing, flags), 1);
    EXPECT_GT(FindInk(dib, 255).count, 10);
    DisposeKxDIB(dib);

    // Rounded, not truncated: 1.6 steps give two copies across.
    HKXDIB wide = dibtest::MakeDib(160, -40, 8, [](int, int) { return 0u; });
    spacing = dib::Size{100, 40};
    ASSERT_EQ(TextInDIB(nullptr, wide, "X", 6, 0, nullptr, &spacing, DIB_TEXT_REPEAT_X), 1);
    const Ink ink = FindInk(wide, 255);
    EXPECT_GE(ink.maxX, 100);
    EXPECT_LT(ink.minX, 40);
    DisposeKxDIB(wide);
}

// A handle with the caller's bits and no bitmap gets a DIB section of its
// own: the caller's buffer, made for another size, is never drawn into.
TEST(DibText, CallersBitsWithoutABitmapAreLeftAlone) {
    for (int32_t size : {0, 8}) {
        SCOPED_TRACE(size);
        BITMAPINFO* info = CreateDIBInfo(size, size, 8, 11811, 11811);
        std::vector<uint8_t> caller(64, 0);
        HKXDIB dib = CreateKxDIB(info, caller.data(), nullptr);
        DisposeDIBInfo(info);
        ASSERT_EQ(TextInDIB(nullptr, dib, "Hello", 6, 0, nullptr, nullptr, DIB_TEXT_SINGLE_LINE),
                  1);
        ASSERT_NE(dib->hBitmap, nullptr);
        EXPECT_NE(dib->pBits, static_cast<void*>(caller.data()));
        EXPECT_EQ(caller, std::vector<uint8_t>(64, 0));
        if (size == 0) {
            EXPECT_GT(FindInk(dib, 255).count, 30);
        }
        DisposeKxDIB(dib);

        info = CreateDIBInfo(size, size, 8, 11811, 11811);
        dib = CreateKxDIB(info, caller.data(), nullptr);
        DisposeDIBInfo(info);
        const dib::Rect placement{0, 0, 200, 200};
        ASSERT_EQ(TextInDIB2(nullptr, dib, "Hello", 6, 0, &placement, nullptr, 0), 1);
        ASSERT_NE(dib->hBitmap, nullptr);
        EXPECT_EQ(caller, std::vector<uint8_t>(64, 0));
        DisposeKxDIB(dib);
    }
}
