/*
 * Draws two kinds of progress bar with the caller's painter: one pieced together from columns of a
 * bitmap resource, the other in palette colours with the percentage written across it. Both turn
 * done and total into a width in pixels, keep nothing between calls, and draw nothing without a
 * painter or with a total of 0.
 */
#include "KxProgressBar.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace kxsup {
namespace {

constexpr int kRowFirst = 2;
constexpr int kRows = 13;
constexpr int kTile = 40;
// Source columns: 0 is the left end, 1 to 42 the done part (first column, 40 middle ones, last
// column), 43 to 83 the rest (first column, 40 middle ones) and 84 the right end, 85 in all.
constexpr int kLeftEnd = 0, kDoneFirst = 1, kDoneMiddle = 2, kDoneLast = 42;
constexpr int kRestFirst = 43, kRestMiddle = 44, kRightEnd = 84;
constexpr int kBitmapWidth = 85, kBitmapHeight = 15;

class BarPainter {
public:
    BarPainter(QPainter& painter, const QImage& bitmap, int y) : p_(painter), bmp_(bitmap), y_(y) {}
    void Column(int from, int to) {
        p_.drawImage(QPoint(to, y_), bmp_, QRect(from, kRowFirst, 1, kRows));
    }
    // `columns` columns from x on, in tiles of the middle piece at `from`.
    void Tiles(int from, int x, int columns) {
        // 95 columns are drawn as 40, 40 and 15. A count of 0 or less draws nothing.
        for (int done = 0; done < columns; done += kTile) {
            const int w = std::min(kTile, columns - done);
            p_.drawImage(QPoint(x + done, y_), bmp_, QRect(from, kRowFirst, w, kRows));
        }
    }

private:
    QPainter& p_;
    const QImage& bmp_;
    int y_;
};

} // namespace

// An unknown number gives a null image of width 0, which the size check of the caller turns away.
QImage KxLoadBitmapResource(HINSTANCE, uint16_t number) {
    return QImage(QStringLiteral(":/bitmap/%1").arg(number));
}

void DrawBitmapProgressBar(HINSTANCE instance, HDC dc, uint16_t bitmap, int32_t left, int32_t top,
                           int32_t right, int32_t, int32_t total, int32_t done) {
    // Mend: the products are taken in 64 bits; in 32 bits a large done
    // value overflowed and drew a wrong bar.
    const int64_t width = int64_t(right) - left;
    if (!dc || total == 0 || width < 4) return;
    const QImage bar = KxLoadBitmapResource(instance, bitmap);
    if (bar.width() < kBitmapWidth || bar.height() < kBitmapHeight) return;
    // The two end columns are not part of the scale. With left 0, right 102, total 200 and done
    // 50, the inner width is 100, of which 25 columns are done and 75 are rest.
    int64_t doneWidth = done == total ? width - 2 : (width - 2) * done / total;
    // The done part needs its own first and last column, so a width of 1, or a negative one, is
    // dropped. The upper limit keeps the rest from going negative when done exceeds total.
    if (doneWidth < 2) doneWidth = 0;
    if (doneWidth >= width - 2) doneWidth = width - 2;
    const int64_t rest = width - 2 - doneWidth;
    const int x = left;
    const int d = static_cast<int>(doneWidth);
    BarPainter paint(*dc, bar, top + 2);
    paint.Column(kLeftEnd, x);
    if (d) {
        paint.Column(kDoneFirst, x + 1);
        // In the example above the done part takes columns 1 to 25, with its tiles on 2 to 24; the
        // rest takes 26 to 100 and the right end 101.
        paint.Tiles(kDoneMiddle, x + 2, d - 2);
        paint.Column(kDoneLast, x + d);
    }
    if (rest) {
        paint.Column(kRestFirst, x + 1 + d);
        paint.Tiles(kRestMiddle, x + 2 + d, static_cast<int>(rest) - 1);
    }
    paint.Column(kRightEnd, x + static_cast<int>(width) - 1);
}

void DrawPercentBar(HWND window, HDC dc, const KxRect* rect, int32_t total, int32_t done) {
    if (!dc || !rect || total == 0) return;
    const QPalette palette = window ? window->palette()
                             : qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                 ? QGuiApplication::palette()
                                 : QPalette();
    const bool enabled = !window || window->isEnabled();
    const QColor barColour =
        enabled ? palette.color(QPalette::Active, QPalette::Highlight) : dc->pen().color();
    const QColor background = dc->background().color();
    // Mend: the products are taken in 64 bits; in 32 bits a large done
    // value overflowed and drew a wrong bar.
    const int64_t percent = int64_t(done) * 100 / total;
    // For a rectangle 200 wide, total 8 and done 3 this gives 75 pixels, beside a text of 37%.
    const int64_t barWidth = (int64_t(rect->right) - rect->left) * done / total;
    // A QRect made from two points includes both corners, while right and bottom of the rectangle
    // passed in lie just outside, hence the - 1.
    const QRect whole(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1));
    const QString text = QStringLiteral("%1%").arg(percent);
    const QPen oldPen = dc->pen();
    const QBrush oldBackground = dc->background();
    const Qt::BGMode oldMode = dc->backgroundMode();

    dc->fillRect(whole, background);
    const QRect textBox(rect->left, rect->top + 2, rect->right - rect->left,
                        rect->bottom - rect->top - 2);
    dc->save();
    dc->setClipRect(whole);
    dc->setPen(barColour);
    // The text is drawn twice in the same box: here in the bar colour, then, once the band has
    // covered part of it, again in the background colour clipped to the band. The shared box makes
    // the two halves of a digit meet.
    dc->drawText(textBox, Qt::AlignHCenter | Qt::AlignTop, text);
    dc->restore();

    const QRect band(QPoint(rect->left, rect->top + 3),
                     QPoint(rect->left + static_cast<int>(barWidth) - 1, rect->bottom - 4));
    if (barWidth > 0 && band.height() > 0) {
        dc->fillRect(band, barColour);
        // The part of the text over the band, inverted.
        dc->save();
        dc->setClipRect(band);
        dc->setPen(background);
        dc->drawText(textBox, Qt::AlignHCenter | Qt::AlignTop, text);
        dc->restore();
    }
    // The end marks have the height of the band and are drawn even when the band is empty, so the
    // limits of the bar show at 0%.
    const int markHeight = rect->bottom - 3 - (rect->top + 3);
    if (markHeight > 0) {
        dc->fillRect(QRect(rect->right - 2, rect->top + 3, 2, markHeight), barColour);
        dc->fillRect(QRect(rect->left, rect->top + 3, 2, markHeight), barColour);
    }
    dc->setPen(oldPen);
    dc->setBackground(oldBackground);
    dc->setBackgroundMode(oldMode);
}

} // namespace kxsup
