#pragma once
// The BMP reader and writer behind LoadDIB and SaveDIB2.
#include "dibkit/dibkit.h"

namespace dibkit {

// Reads a BMP (or header-less DIB) from the start of the file.
HKXDIB ReadBmp(kxsup::KxFileHandle file, uint64_t fileSize);
// Writes the handle as a BMP file from the current position.
bool WriteBmp(kxsup::KxFileHandle file, const KxDIBPrivT* dib);
// Rewrites the handle's colour table by the colour format of the name.
void TintColorTable(KxDIBPrivT* dib, const char* colorName, uint32_t value);

} // namespace dibkit
