// Bitmap drawing and window placement.
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QWidget>

#include "KxQtWindow.h"
#include "KxWindowUtils.h"

namespace kxsup {
namespace {

// The part of the bitmap to draw: its size, limited where a limit is given.
QRect DrawnPart(const QImage& image, int32_t largestWidth, int32_t largestHeight) {
    // The bitmap is cropped from its top left corner, not scaled. A limit below 1 means no limit:
    // a 100 x 50 image with limits 30 and 0 gives 30 x 50.
    int w = image.width();
    int h = image.height();
    if (largestWidth >= 1 && w > largestWidth) w = largestWidth;
    if (largestHeight >= 1 && h > largestHeight) h = largestHeight;
    return QRect(0, 0, w, h);
}

QPalette Palette() {
    // The application palette is asked for only if a GUI application exists; otherwise a default
    // palette serves.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette()
                                                                        : QPalette();
}

void SetChildrenEnabled(HWND window, bool enabled) {
    if (!window) return;
    // Direct children are enough, since Qt treats everything inside a disabled widget as disabled.
    // The window itself is left alone.
    for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        child->setEnabled(enabled);
}

} // namespace

void DrawBitmapEx(HDC dc, HBITMAP bitmap, int32_t x, int32_t y, int32_t largestWidth,
                  int32_t largestHeight) {
    const QImage* image = KxBitmapImage(bitmap);
    // A null or released handle has no image, so nothing is drawn.
    if (!dc || !image) return;
    dc->drawImage(QPoint(x, y), *image, DrawnPart(*image, largestWidth, largestHeight));
}

void DrawBitmap(HDC dc, HBITMAP bitmap, int32_t x, int32_t y) {
    DrawBitmapEx(dc, bitmap, x, y, 0, 0);
}

void DrawFramedBitmapEx(HDC dc, HBITMAP bitmap, int32_t x, int32_t y, int32_t largestWidth,
                        int32_t largestHeight) {
    const QImage* image = KxBitmapImage(bitmap);
    if (!dc || !image) return;
    const QRect part = DrawnPart(*image, largestWidth, largestHeight);
    // The frame surrounds the picture, which moves in by one pixel. A 100 x 50 part at 10, 20
    // covers columns 11 to 110 and rows 21 to 70, with the light lines at column 111 and row 71,
    // so 102 x 52 pixels are used in all.
    dc->drawImage(QPoint(x + 1, y + 1), *image, part);
    const QPalette palette = Palette();
    const int right = x + part.width() + 1;
    const int bottom = y + part.height() + 1;
    // Frame rows and columns as rectangles one pixel wide, so no pen width
    // or antialiasing can move them.
    const QColor shadow = palette.color(QPalette::Dark);
    const QColor light = palette.color(QPalette::Light);
    // Dark lines at the top and left with light ones at the bottom and right make the picture look
    // sunken. The dark lines stop one pixel short, which leaves the top right and bottom left
    // corners to the light ones.
    dc->fillRect(QRect(x, y, right - x, 1), shadow);
    dc->fillRect(QRect(x, y, 1, bottom - y), shadow);
    dc->fillRect(QRect(x, bottom, right - x + 1, 1), light);
    dc->fillRect(QRect(right, y, 1, bottom - y + 1), light);
}

void DrawFramedBitmap(HDC dc, HBITMAP bitmap, int32_t x, int32_t y) {
    DrawFramedBitmapEx(dc, bitmap, x, y, 0, 0);
}

void PaintBitmap(HWND window, HBITMAP bitmap, int32_t x, int32_t y) {
    if (!window) return;
    // Qt lets a painter work on a widget only during that widget's paint event, so this and
    // PaintFramedBitmap belong in a paint handler.
    QPainter painter(window);
    DrawBitmap(&painter, bitmap, x, y);
}

void PaintFramedBitmap(HWND window, HBITMAP bitmap, int32_t x, int32_t y) {
    if (!window) return;
    QPainter painter(window);
    DrawFramedBitmap(&painter, bitmap, x, y);
}

void CentreWindow(HWND window) {
    if (!window) return;
    QScreen* screen = window->screen();
    // The primary screen may be asked for only when a GUI application exists. If no screen is
    // found the window stays where it is.
    if (!screen && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect work = screen->availableGeometry();
    if (!work.isValid()) work = screen->geometry();
    const QSize size = window->frameGeometry().size();
    // The offsets are added to the corner of the work area, which need not be 0, 0. In an area of
    // 1920 x 1040 at the origin, a 400 x 300 window goes to 760, 370. A window larger than the
    // area gets a negative offset and overhangs equally on both sides.
    window->move(work.left() + (work.width() - size.width()) / 2,
                 work.top() + (work.height() - size.height()) / 2);
}

intptr_t CentreDialogProc(HWND dialog, uint32_t message, uintptr_t, intptr_t) {
    // The result 1 marks the one message handled here; others return 0 and cause no action.
    if (message != kKxInitDialog) return 0;
    CentreWindow(dialog);
    return 1;
}

void EnableChildWindows(HWND window) {
    SetChildrenEnabled(window, true);
}

void DisableChildWindows(HWND window) {
    SetChildrenEnabled(window, false);
}

int32_t GetDlgItemPosition(HWND dialog, uint32_t id, KxPoint* point) {
    QWidget* control = KxGetDlgItem(dialog, id);
    if (!control || !point) return 0;
    // Mapping the control's own origin gives dialog coordinates even when the control sits inside
    // another widget. On failure the point is left unchanged.
    const QPoint at = control->mapTo(dialog, QPoint(0, 0));
    *point = {at.x(), at.y()};
    return 1;
}

int32_t GetDlgItemRect(HWND dialog, uint32_t id, KxRect* rect) {
    KxPoint at{};
    // This call also proves that the control exists, so the second lookup below is used without a
    // check. Right and bottom lie just outside: a control of 80 x 24 at 10, 20 gives 10, 20, 90,
    // 44.
    if (!rect || !GetDlgItemPosition(dialog, id, &at)) return 0;
    const QWidget* control = KxGetDlgItem(dialog, id);
    *rect = {at.x, at.y, at.x + control->width(), at.y + control->height()};
    return 1;
}

} // namespace kxsup
