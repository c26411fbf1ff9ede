#pragma once
// The window-side handles of the support library's plain functions.
//
// Windows are widgets and device contexts are painters. Bitmaps and icons
// are handles to images the library keeps in a process-wide table: deleting
// a handle that is not (or no longer) in the table does nothing and returns
// false, as the system does for a stale object handle, so a handle shared
// between two owners (the profile store and a customisation record) may be
// released by both. Images need no application object; drawing them does.
#include <QImage>
#include <cstdint>

class QPainter;
class QWidget;

namespace kxsup {

using HWND = QWidget*;
using HDC = QPainter*;
// The program's instance: any non-null value that names the program (its
// module handle, plat::module_containing of one of its functions).
using HINSTANCE = void*;

struct KxBitmapObject;
struct KxIconObject;
using HBITMAP = KxBitmapObject*;
using HICON = KxIconObject*;

// The value a caller puts into a handle field to say "not wanted".
inline const HBITMAP kKxBitmapNotWanted = reinterpret_cast<HBITMAP>(static_cast<intptr_t>(-1));
inline const HICON kKxIconNotWanted = reinterpret_cast<HICON>(static_cast<intptr_t>(-1));

// A new bitmap handle for the image; null for a null image.
HBITMAP KxCreateBitmap(const QImage& image);
// The image of a live bitmap handle, else null.
const QImage* KxBitmapImage(HBITMAP bitmap);
// Releases the handle; false when it is not a live one.
bool KxDeleteBitmap(HBITMAP bitmap);

HICON KxCreateIcon(const QImage& image);
const QImage* KxIconImage(HICON icon);
bool KxDestroyIcon(HICON icon);

// A rectangle (right and bottom exclusive) and a point, in pixels.
struct KxRect {
    int32_t left, top, right, bottom;
};
struct KxPoint {
    int32_t x, y;
};

} // namespace kxsup
