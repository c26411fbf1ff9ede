#pragma once
// The flat interface of the drawing library: the CKxImage object is the
// handle. For callers that do not use the class directly (the spool
// console's job thumbnails).
#include "showpicture/CKxImage.h"

typedef CKxImage* KxBitmapT;

SHOWPICTURE_EXPORT KxBitmapT KxBitmapCreate(KxImageAllocFnT allocFn, KxImageFreeFnT freeFn);
SHOWPICTURE_EXPORT KxErrors::KxErrorT KxBitmapOpen(KxBitmapT bitmap, const char* fileName,
                                                   uint32_t mode, KxProgressFnT progress,
                                                   uintptr_t user);
SHOWPICTURE_EXPORT KxErrors::KxErrorT KxBitmapOpenBitmap(KxBitmapT bitmap, dib::DibSection* section,
                                                         const char* name, int32_t numerator,
                                                         int32_t denominator);
// Closes, destroys and frees the object (which must not be null); Close's
// result.
SHOWPICTURE_EXPORT KxErrors::KxErrorT KxBitmapClose(KxBitmapT bitmap);
SHOWPICTURE_EXPORT void KxBitmapDraw(KxBitmapT bitmap, QPainter* dc, double scale, double angle,
                                     dib::Point origin, dib::Rect destination, uint32_t flags,
                                     int32_t colorId, const QBrush* brush);
SHOWPICTURE_EXPORT int KxBitmapImageValid(KxBitmapT bitmap);
SHOWPICTURE_EXPORT void KxBitmapGetRect(KxBitmapT bitmap, dib::Rect* rect);
SHOWPICTURE_EXPORT const kxsup::tiff* KxBitmapGetInfo(KxBitmapT bitmap);
SHOWPICTURE_EXPORT int KxBitmapIsChanged(KxBitmapT bitmap);
SHOWPICTURE_EXPORT void KxBitmapRegisterDebugFn(KxDebugFnT debugFn);
