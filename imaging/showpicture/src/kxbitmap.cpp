// The flat interface over CKxImage.
#include <new>

#include "showpicture/KxBitmap.h"

// Makes the object behind the handle; when memory for it runs out, null comes back instead of
// std::bad_alloc. The caller owns the handle until KxBitmapClose.
KxBitmapT KxBitmapCreate(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn) {
    return new (std::nothrow) CKxImage(allocFn, freeFn);
}

// Mend: a null handle is refused (20, nothing or null as each function
// returns) wherever the object would otherwise be called through a null
// pointer.
KxErrors::KxErrorT KxBitmapOpen(KxBitmapT bitmap, const char* fileName, uint32_t mode,
                                KxProgressFnT progress, uintptr_t user) {
    return bitmap ? bitmap->Open(fileName, mode, progress, user) : KxErrors::KxErrorT(20);
}

KxErrors::KxErrorT KxBitmapOpenBitmap(KxBitmapT bitmap, dib::DibSection* section, const char* name,
                                      int32_t numerator, int32_t denominator) {
    return bitmap ? bitmap->Open(section, name, numerator, denominator) : KxErrors::KxErrorT(20);
}

// Ends the handle's life: the object is deleted whatever Close returned, so the handle must not be
// used or closed again, even after an error.
KxErrors::KxErrorT KxBitmapClose(KxBitmapT bitmap) {
    if (!bitmap) return KxErrors::KxErrorT(20);
    const KxErrors::KxErrorT result = bitmap->Close();
    delete bitmap;
    return result;
}

void KxBitmapDraw(KxBitmapT bitmap, QPainter* dc, double scale, double angle, dib::Point origin,
                  dib::Rect destination, uint32_t flags, int32_t colorId, const QBrush* brush) {
    if (bitmap) bitmap->Draw(dc, scale, angle, origin, destination, flags, colorId, brush);
}

int KxBitmapImageValid(KxBitmapT bitmap) {
    return bitmap ? bitmap->ImageValid() : 0;
}

// With a null handle the rectangle is left unwritten, so a caller that may pass one sets it
// beforehand.
void KxBitmapGetRect(KxBitmapT bitmap, dib::Rect* rect) {
    if (bitmap) bitmap->GetRect(rect);
}

const kxsup::tiff* KxBitmapGetInfo(KxBitmapT bitmap) {
    return bitmap ? bitmap->GetInfo() : nullptr;
}

int KxBitmapIsChanged(KxBitmapT bitmap) {
    return bitmap ? bitmap->IsChanged() : 0;
}

// Needs no handle: the function goes to the class, so it can be registered before a bitmap is
// created.
void KxBitmapRegisterDebugFn(KxDebugFnT debugFn) {
    CKxImage::RegisterDebugFn(debugFn);
}
