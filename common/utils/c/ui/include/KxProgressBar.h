#pragma once
// Progress drawn inside a window's own painting, without a progress control.
#include <cstdint>

#include "KxUiHandles.h"

namespace kxsup {

// The bar bitmap of a program: the Qt resource ":/bitmap/<number>" (the
// program's resource file lists the bitmap under its number). The instance
// is the program's, as resources are. Null image when there is none.
QImage KxLoadBitmapResource(HINSTANCE instance, uint16_t number);

// Composes a bar 13 pixels high at top + 2, from left to right - 1, out of
// the pieces of the bar bitmap (at least 85 x 15; rows 2 to 14 are used):
// column 0 the left end, 1 / 2-41 / 42 the first, middle and last column of
// the done part, 43 / 44-83 the first and middle of the rest, 84 the right
// end. Middles are repeated in tiles of up to 40 columns. Nothing is drawn
// for a total of 0, a width below 4 or a missing bitmap; `bottom` is unused.
void DrawBitmapProgressBar(HINSTANCE instance, HDC dc, uint16_t bitmap, int32_t left, int32_t top,
                           int32_t right, int32_t bottom, int32_t total, int32_t done);

// Fills the rectangle with the painter's background colour and draws the
// done part as a band (top + 3 to bottom - 3) in the bar colour (the
// palette's highlight while the window is enabled, else the painter's pen
// colour), with the percentage "n%" centred at top + 2 and shown inverted
// over the band, and 2-pixel marks at both ends. Nothing for a total of 0.
void DrawPercentBar(HWND window, HDC dc, const KxRect* rect, int32_t total, int32_t done);

} // namespace kxsup
