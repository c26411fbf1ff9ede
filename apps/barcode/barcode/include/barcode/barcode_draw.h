#pragma once
// BarCodeInDIB: paints a barcode and its printable line into a 1-bit DIB.
//
// The text is sized from its point size and the DIB's vertical resolution
// and, without a bar point size, scaled to the width of the bars; the text
// goes below the bars or to their right; bars, spaces and text turn together
// about the bars' top-left corner. A DIB without a size is sized to the
// turned drawing (its width rounded up to 32 pixels) plus the margins; a
// DIB with a size clips the drawing. Bars and text are 1 bits (white in the
// DIB's palette), merged by OR; negative inverts the whole image.
#include <cstdint>
#include <string>

#include "dibkit/dibkit.h"

class QPainter;

namespace barcode {

struct BarcodeOptions {
    int32_t marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0; // pixels
    double barPoints = 0; // 0: the bars take their size from the text
    bool negative = false;
    bool linear = false; // text to the right of the bars, else below
};

// What the drawing worked out, for callers that want to see it.
struct BarcodeLayout {
    std::string face;       // the font's family
    int32_t fontHeight = 0; // character height of the first font, pixels
    int32_t textHeight = 0; // of the font the text is drawn with
    int32_t moduleWidth = 0;
    int32_t barHeight = 0;
    int32_t barcodeWidth = 0; // pixels, unturned
    int32_t symbols = 0;
    int32_t originX = 0, originY = 0; // where the bars' top-left corner lies in the image
};

// Log lines of the drawing (each ends in "\r\n"); null restores printing to
// the standard output.
using BarcodeLogFn = void (*)(const char* line);
void SetBarcodeLog(BarcodeLogFn log);

// 1 on success, 0 on failure (logged as "BarCodeInDIB ERROR: <reason>").
// `rotation` is in tenths of a degree, anticlockwise; `dotsPerMm` holds x
// then y. The text box, text position and `unused` take no part.
int32_t BarCodeInDIB(QPainter* dc, HKXDIB dib, bool code128, const char* text, int32_t points,
                     int32_t blackGain, int32_t rotation, const dib::Rect* textBox,
                     const dib::Point* textPosition, int32_t unused, bool startStop, bool check,
                     const BarcodeOptions* options, const double* dotsPerMm,
                     BarcodeLayout* layout = nullptr);

} // namespace barcode
