// Bitmap drawing, window placement and progress bars, painted into images.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <vector>

#include "KxProgressBar.h"
#include "KxQtWindow.h"
#include "KxWindowUtils.h"
#include "ui_support.h"

using namespace kxsup;

namespace {

// Paints into in-memory images and compares single pixels with computed expectations, and checks
// window placement on real widgets. The progress bar tests rest on a bitmap whose colours encode
// their own column and row, so a painted pixel tells which piece of the bitmap it came from.
// ExpectedColumns works out that origin for a whole bar, and the test compares it with the canvas
// pixel by pixel. Painting ends before a canvas is read.
constexpr uint16_t kBarBitmap = 201;

// The fill is needed because a new QImage of a given size has uninitialised pixels.
QImage Canvas(int w, int h, QColor colour = Qt::white) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Columns of the image (on row y) that have the colour.
int ColumnsOf(const QImage& image, int y, QColor colour) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)) == colour) ++n;
    return n;
}

// The bar bitmap's pixel (column c, row r) has red c * 3, green r * 17,
// blue 0x80.
QColor BarPixel(int column, int row) {
    // Column 84 gives red 252 and row 14 gives green 238, so the values used here stay within 255
    // and no two pixels share a colour.
    return QColor(column * 3, row * 17, 0x80);
}

// Where each column of a bar of this width and done width comes from: the
// ends, the first and last done column, the first rest column, and tiles of
// up to 40 columns of the two middles.
std::vector<int> ExpectedColumns(int width, int done) {
    // For width 100 and done 49, column 0 comes from 0, column 1 from 1, columns 2 to 41 from 2 to
    // 41, columns 42 to 48 from 2 to 8 again, and column 49 from 42. The rest starts at column 50
    // from 43, tiles 44 to 83 from column 51, and column 99 comes from 84.
    std::vector<int> source(static_cast<std::size_t>(width));
    source[0] = 0;
    // The two end columns belong to neither part. Width 4 with done 2 leaves a rest of 0, giving
    // the columns 0, 1, 42, 84.
    const int rest = width - 2 - done;
    for (int x = 1; x <= done; ++x)
        source[x] = x == 1 ? 1 : x == done ? 42 : 2 + (x - 2) % 40;
    for (int i = 0; i < rest; ++i)
        source[1 + done + i] = i == 0 ? 43 : 44 + (i - 1) % 40;
    source[width - 1] = 84;
    return source;
}

} // namespace

TEST(Drawing, BitmapsAreLimitedToTheLargestSizeGiven) {
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    HBITMAP bitmap = KxCreateBitmap(red);
    // A limit of 0 or less means no limit in that direction, and a limit above the bitmap's size
    // does not stretch it. So {10, 0} cuts the 40 x 20 bitmap to 10 x 20, and {100, 100} leaves it
    // whole.
    struct Case {
        int largestWidth, largestHeight, columns, rows;
    } cases[] = {{10, 0, 10, 20}, {100, 100, 40, 20}, {0, 5, 40, 5}, {-1, -1, 40, 20}};
    for (const Case& c : cases) {
        QImage canvas = Canvas(100, 100);
        {
            // The inner block destroys the painter, which finishes the painting before the pixels
            // are read.
            QPainter painter(&canvas);
            DrawBitmapEx(&painter, bitmap, 5, 7, c.largestWidth, c.largestHeight);
        }
        EXPECT_EQ(ColumnsOf(canvas, 7, Qt::red), c.columns) << c.largestWidth;
        int rows = 0;
        for (int y = 0; y < 100; ++y)
            if (QColor(canvas.pixel(5, y)) == QColor(Qt::red)) ++rows;
        EXPECT_EQ(rows, c.rows) << c.largestHeight;
        EXPECT_EQ(QColor(canvas.pixel(4, 7)), QColor(Qt::white));
    }

    QImage framed = Canvas(100, 100);
    {
        QPainter painter(&framed);
        // The limit of 20 cuts the bitmap to 20 x 20. The frame adds one pixel on each side, so
        // the picture covers 11 to 30 and the frame lies on 10 and 31 in both directions.
        DrawFramedBitmapEx(&painter, bitmap, 10, 10, 20, 0);
    }
    const QPalette palette = QGuiApplication::palette();
    const QRgb shadow = palette.color(QPalette::Dark).rgb();
    const QRgb light = palette.color(QPalette::Light).rgb();
    EXPECT_EQ(framed.pixel(10, 10), shadow); // top-left corner
    EXPECT_EQ(framed.pixel(10, 25), shadow); // left edge
    EXPECT_EQ(framed.pixel(20, 10), shadow); // top edge
    EXPECT_EQ(framed.pixel(31, 15), light);  // right edge
    EXPECT_EQ(framed.pixel(20, 31), light);  // bottom edge
    EXPECT_EQ(QColor(framed.pixel(11, 11)), QColor(Qt::red));
    EXPECT_EQ(QColor(framed.pixel(30, 30)), QColor(Qt::red));
    EXPECT_EQ(QColor(framed.pixel(32, 15)), QColor(Qt::white));
    KxDeleteBitmap(bitmap);
}

TEST(Placement, CentresAndFindsDialogItems) {
    QWidget dialog;
    dialog.resize(300, 200);
    CentreWindow(&dialog);
    // The expected position uses the available area of the screen and the size with the window
    // frame, not the 300 x 200 of the contents.
    const QRect work = dialog.screen()->availableGeometry();
    const QSize size = dialog.frameGeometry().size();
    EXPECT_EQ(dialog.pos(), QPoint(work.left() + (work.width() - size.width()) / 2,
                                   work.top() + (work.height() - size.height()) / 2));
    dialog.move(0, 0);
    // A message other than kKxInitDialog returns 0 and leaves the dialog where it was put.
    EXPECT_EQ(CentreDialogProc(&dialog, 0x0111, 0, 0), 0);
    EXPECT_EQ(dialog.pos(), QPoint(0, 0));
    EXPECT_EQ(CentreDialogProc(&dialog, kKxInitDialog, 0, 0), 1);
    EXPECT_NE(dialog.pos(), QPoint(0, 0));

    auto* frame = new QWidget(&dialog);
    frame->setGeometry(5, 6, 200, 100);
    auto* label = new QLabel(QStringLiteral("x"), frame);
    label->setGeometry(10, 20, 50, 15);
    KxSetDlgCtrlID(label, 1042);
    KxPoint point{};
    ASSERT_EQ(GetDlgItemPosition(&dialog, 1042, &point), 1);
    // Positions are relative to the dialog, not to the item's parent: 5 + 10 across and 6 + 20
    // down.
    EXPECT_EQ(point.x, 15);
    EXPECT_EQ(point.y, 26);
    KxRect rect{};
    ASSERT_EQ(GetDlgItemRect(&dialog, 1042, &rect), 1);
    // Right and bottom lie one past the last pixel: 15 + 50 = 65 and 26 + 15 = 41.
    EXPECT_EQ(rect.right, 65);
    EXPECT_EQ(rect.bottom, 41);
    EXPECT_EQ(GetDlgItemRect(&dialog, 9999, &rect), 0);

    auto* other = new QWidget(&dialog);
    DisableChildWindows(&dialog);
    EXPECT_FALSE(frame->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    EXPECT_TRUE(dialog.isEnabled());
    EnableChildWindows(&dialog);
    EXPECT_TRUE(frame->isEnabled());
    // The label sits inside the frame, and Qt treats a widget as disabled while its parent is, so
    // it comes back together with the frame.
    EXPECT_TRUE(label->isEnabled());
}

TEST(ProgressBar, ComposesTheBarFromTheBitmapPieces) {
    ASSERT_FALSE(KxLoadBitmapResource(nullptr, kBarBitmap).isNull());
    // The done width is (width - 2) * done / total, rounded down and held to width - 2. For width
    // 100, 3 of 100 gives 2.94, so 2. For 2 of 100 the result would be 1, too narrow for both a
    // first and a last done column, and 0 is expected. With 9 of 7 at width 130 it stops at 128.
    struct Case {
        int width, total, done, doneWidth;
    } cases[] = {
        {100, 100, 0, 0},   {100, 100, 1, 0},    {100, 100, 2, 0}, {100, 100, 3, 2},
        {100, 100, 50, 49}, {100, 100, 100, 98}, {130, 7, 9, 128}, {4, 1, 1, 2},
    };
    const int left = 10, top = 20;
    for (const Case& c : cases) {
        QImage canvas = Canvas(200, 60, Qt::black);
        {
            QPainter painter(&canvas);
            DrawBitmapProgressBar(nullptr, &painter, kBarBitmap, left, top, left + c.width, 99,
                                  c.total, c.done);
        }
        const std::vector<int> source = ExpectedColumns(c.width, c.doneWidth);
        for (int x = 0; x < c.width; ++x) {
            for (int row = 0; row < 13; ++row) {
                // Only bitmap rows 2 to 14 are painted, at the same offset from the top of the
                // bar. The bottom of 99 passed above does not stretch them.
                ASSERT_EQ(QColor(canvas.pixel(left + x, top + 2 + row)),
                          BarPixel(source[x], 2 + row))
                    << "width " << c.width << " done " << c.done << " column " << x;
            }
        }
        // The rows just above and below the 13 painted ones keep the canvas colour over their full
        // width.
        EXPECT_EQ(ColumnsOf(canvas, top + 1, Qt::black), 200);
        EXPECT_EQ(ColumnsOf(canvas, top + 15, Qt::black), 200);
        EXPECT_EQ(QColor(canvas.pixel(left + c.width, top + 2)), QColor(Qt::black));
    }

    // Nothing for a total of 0, a width below 4, or a bitmap that is missing.
    for (const Case& c : {Case{100, 0, 0, 0}, Case{3, 10, 5, 0}}) {
        QImage canvas = Canvas(200, 60, Qt::black);
        {
            QPainter painter(&canvas);
            DrawBitmapProgressBar(nullptr, &painter, kBarBitmap, left, top, left + c.width, 99,
                                  c.total, c.done);
            DrawBitmapProgressBar(nullptr, &painter, 7, left, top, left + 100, 99, 10, 5);
        }
        EXPECT_EQ(ColumnsOf(canvas, top + 2, Qt::black), 200);
    }
}

TEST(ProgressBar, PercentBarsFillTheDonePartAndMarkTheEnds) {
    const KxRect rect{20, 10, 220, 40};
    // Going through rgb() gives a plain RGB colour, the form in which the pixels are compared.
    const QColor bar =
        QColor(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight).rgb());
    auto paint = [&](QWidget* window, int total, int done, QColor pen) {
        QImage canvas = Canvas(240, 50, Qt::gray);
        QPainter painter(&canvas);
        // The background brush is what shows inside the rectangle where the bar is not filled.
        painter.setBackground(Qt::white);
        painter.setPen(pen);
        DrawPercentBar(window, &painter, &rect, total, done);
        // The painter has to let go of the canvas before it is returned.
        painter.end();
        return canvas;
    };
    // A total of 0 draws nothing, not even the background, and so avoids a division by zero.
    const QImage untouched = paint(nullptr, 0, 5, Qt::black);
    EXPECT_EQ(ColumnsOf(untouched, 20, Qt::gray), 240);

    const QImage full = paint(nullptr, 10, 10, Qt::black);
    EXPECT_EQ(QColor(full.pixel(25, 13)), bar);               // band, left part
    // The rectangle's right edge of 220 is exclusive, so 219 is its last column. The band stops at
    // row 36, and rows 37 to 39 stay background.
    EXPECT_EQ(QColor(full.pixel(219, 36)), bar);              // band, last row and column
    EXPECT_EQ(QColor(full.pixel(25, 37)), QColor(Qt::white)); // below the band
    EXPECT_EQ(QColor(full.pixel(19, 20)), QColor(Qt::gray));  // outside the rectangle

    const QImage none = paint(nullptr, 10, 0, Qt::black);
    // With nothing done, a mark two pixels wide still shows at each end: columns 20 and 21, and
    // 218 and 219.
    EXPECT_EQ(QColor(none.pixel(20, 20)), bar); // left mark
    EXPECT_EQ(QColor(none.pixel(21, 20)), bar);
    EXPECT_EQ(QColor(none.pixel(218, 20)), bar); // right mark
    EXPECT_EQ(QColor(none.pixel(219, 20)), bar);
    EXPECT_EQ(QColor(none.pixel(25, 30)), QColor(Qt::white));

    const QImage half = paint(nullptr, 4, 2, Qt::black);
    EXPECT_EQ(QColor(half.pixel(25, 30)), bar);
    // 2 of 4 fills half of the 200 columns, 20 to 119, so column 120 is the first one left white.
    EXPECT_EQ(QColor(half.pixel(119, 36)), bar);
    EXPECT_EQ(QColor(half.pixel(120, 36)), QColor(Qt::white));

    // A disabled window draws in the pen's colour.
    QWidget disabled;
    disabled.setEnabled(false);
    const QImage grey = paint(&disabled, 4, 2, Qt::darkGreen);
    EXPECT_EQ(QColor(grey.pixel(25, 30)), QColor(Qt::darkGreen));
}
