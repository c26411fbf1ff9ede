// TIFF, timing-dummy and blank images: handlers over the legacy TIFF
// library pixio1. This generation has no line cache and no read thread: a
// line is fetched by one read into a one-line buffer, then mirrored (reversed
// reading) and inverted through the lookup table as pixio1 does it.
#include <cstdio>
#include <cstring>

#include "KxLegacy.h"
#include "image_layer.h"

namespace showpic {
namespace {

// The kind's name in messages.
const char* KindName(const _KxImageT* image) {
    switch (image->type) {
    case kTypeDummy:
        return "Dummy";
    case kTypeBlank:
        return "Blank";
    default:
        return "TIFF";
    }
}

// `operation` followed by "_" and the kind's name, then a space.
struct KindPrefix {
    char text[48];
    KindPrefix(const char* operation, const char* kind) {
        std::snprintf(text, sizeof text, "%s_%s ", operation, kind);
    }
};

// Geometry from the TIFF record of the pixio1 handle.
void TakeGeometry(_KxImageT* image) {
    const KxImageT pixio = image->tiff.pixio;
    const KxImageHeaderT* header = KxImageGetHeader(pixio);
    if (!header) return;
    const kxsup::tiff& t = header->tif;
    image->width = uint32_t(t.width);
    image->length = uint32_t(t.length);
    image->fillOrder = t.fill_order;
    image->compression = t.compression;
    image->photometric = t.photometric;
    SetGeometry(image, uint32_t(t.bits_per_sample), t.samples_per_pixel, t.planar == 2);
}

// The inverting table of modes 0x80 and 0x100 is the one pixio1's open
// made (and logged, or refused with 2001): lines read here go through it,
// and pixio1 releases it with its handle.
void SetLookupTable(_KxImageT* image) {
    image->tiff.lut = (image->mode & KX_IMAGE_WRITE) ? nullptr : image->tiff.pixio->pLUT;
}

int32_t OpenKind(_KxImageT* image, const char* name, uint32_t type, const char* kind) {
    image->tiff.pixio = KxImageCreate(image->allocFn, image->freeFn);
    if (!image->tiff.pixio) {
        Debug(0, "KxImageOpen_%s ERROR: Failed to get Image Header for %s", kind, name);
        return kUnknownError;
    }
    int32_t rc;
    {
        // pixio1's open messages (the failed file open, the output
        // photometric, reversed reading, the codec) under the kind's name.
        const KindPrefix prefix("KxImageOpen", kind);
        const PixioMessageNames names("KxImageOpen ", prefix.text);
        rc = KxImageOpen(image->tiff.pixio, name, image->mode, type, 0);
    }
    if (rc == kOk && !KxImageGetHeader(image->tiff.pixio)) {
        Debug(0, "KxImageOpen_%s ERROR: Failed to get Image Tiff Header for %s", kind, name);
        rc = kUnknownError;
    }
    if (rc != kOk) {
        const KindPrefix prefix("KxImageClose", kind);
        const PixioMessageNames names("KxImageClose ", prefix.text);
        KxImageCloseHandle(image->tiff.pixio);
        image->tiff.pixio = nullptr;
        return rc;
    }
    TakeGeometry(image);
    if (type == kTypeTiff) SetLookupTable(image);
    return kOk;
}

int32_t OpenTiff(_KxImageT* image, const char* name) {
    return OpenKind(image, name, kTypeTiff, "TIFF");
}
int32_t OpenDummy(_KxImageT* image, const char* name) {
    return OpenKind(image, name, kTypeDummy, "Dummy");
}
int32_t OpenBlank(_KxImageT* image, const char* name) {
    return OpenKind(image, name, kTypeBlank, "Blank");
}

int32_t OpenExKind(_KxImageT* image, const char* name, uint32_t compression, _KxImageT* templ,
                   uint32_t type, const char* kind) {
    image->tiff.pixio = KxImageCreate(image->allocFn, image->freeFn);
    if (!image->tiff.pixio) return kUnknownError;
    int32_t rc;
    {
        const KindPrefix prefix("KxImageOpenEx", kind);
        const PixioMessageNames names("KxImageOpenEx ", prefix.text);
        rc = KxImageOpenEx(image->tiff.pixio, name, image->mode, type, 0, compression,
                           templ->tiff.pixio);
    }
    if (rc != kOk) {
        KxImageCloseHandle(image->tiff.pixio);
        image->tiff.pixio = nullptr;
        return rc;
    }
    TakeGeometry(image);
    return kOk;
}

int32_t OpenExTiff(_KxImageT* image, const char* name, uint32_t compression, _KxImageT* templ) {
    return OpenExKind(image, name, compression, templ, kTypeTiff, "TIFF");
}
int32_t OpenExDummy(_KxImageT* image, const char* name, uint32_t compression, _KxImageT* templ) {
    return OpenExKind(image, name, compression, templ, kTypeDummy, "TIFF");
}
int32_t OpenExBlank(_KxImageT* image, const char* name, uint32_t compression, _KxImageT* templ) {
    return OpenExKind(image, name, compression, templ, kTypeBlank, "Blank");
}

// The line buffers are made at the line size: they go whenever it changes.
void FreeLineBuffers(_KxImageT* image) {
    Release(image, image->tiff.lineData, image->bytesPerLine);
    Release(image, image->tiff.reverseLine, image->bytesPerLine);
    image->tiff.lineData = image->tiff.reverseLine = nullptr;
}

// A geometry change taken from pixio1, with the line buffers made again at
// the new line size.
void TakeNewGeometry(_KxImageT* image) {
    FreeLineBuffers(image);
    TakeGeometry(image);
}

void FreeBuffers(_KxImageT* image) {
    FreeLineBuffers(image);
    image->tiff.lut = nullptr; // pixio1's
}

int32_t CloseKind(_KxImageT* image, const char* kind) {
    FreeBuffers(image);
    // pixio1 tells of the close, starting with "INFO:Entered for" the name.
    const KindPrefix prefix("KxImageClose", kind);
    const PixioMessageNames names("KxImageClose ", prefix.text);
    const int32_t rc = KxImageCloseHandle(image->tiff.pixio);
    image->tiff.pixio = nullptr;
    return rc;
}
int32_t CloseTiff(_KxImageT* image) {
    return CloseKind(image, "TIFF");
}
int32_t CloseDummy(_KxImageT* image) {
    return CloseKind(image, "Dummy");
}
int32_t CloseBlank(_KxImageT* image) {
    return CloseKind(image, "Blank");
}

int32_t ReadPixio(_KxImageT* image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    return KxImageRead(image->tiff.pixio, buffer, length, bytesRead);
}
int32_t WritePixio(_KxImageT* image, const void* buffer, uint32_t length, uint32_t* bytesWritten) {
    const PixioMessageNames names("KxImageWrite ", "KxImageWrite_TIFF ");
    return KxImageWrite(image->tiff.pixio, buffer, length, bytesWritten);
}
int32_t SeekPixio(_KxImageT* image, int64_t offset, int32_t whence) {
    const PixioMessageNames names("KxImageSeekTiffERROR:", "KxImageSeek_TIFFERROR:");
    return KxImageSeek(image->tiff.pixio, offset, whence);
}

// Mirrors a 1-bit line left to right in place.
int32_t ReverseLine(_KxImageT* image, uint8_t* line) {
    if (image->bitsPerPixel != 1) {
        Debug(0, "KxImageReverseLineData ERROR: Cannot reverse data for this kind of image %s",
              image->name);
        return kUnknownError;
    }
    const uint32_t bytes = image->bytesPerLine;
    if (!image->tiff.reverseLine) {
        image->tiff.reverseLine = static_cast<uint8_t*>(Allocate(image, bytes));
        if (!image->tiff.reverseLine) {
            Debug(0, "KxImageReverseLineData ERROR: allocating buffer");
            return kNoMemory;
        }
    }
    // The bits go into least-significant-first order at the offset that puts
    // the mirrored first pixel at bit 0; reversing the bytes then finishes it.
    std::memset(image->tiff.reverseLine, 0, bytes);
    const uint32_t offset = (8 - image->width % 8) % 8;
    kxlegacy::CopyBitsTranslated(image->tiff.reverseLine, offset, line, 0, image->width,
                                 kxlegacy::kBitReverse);
    kxlegacy::ReverseBytes(line, image->tiff.reverseLine, bytes);
    return kOk;
}

int32_t NextLineTiff(_KxImageT* image, uint8_t** line) {
    if (line) *line = nullptr;
    const uint32_t bytes = image->bytesPerLine;
    if (!image->tiff.lineData) {
        image->tiff.lineData = static_cast<uint8_t*>(Allocate(image, bytes));
        if (!image->tiff.lineData) {
            Debug(0, "KxImageGetNextLine_TIFF ERROR: failed to allocate m_pLineData");
            return kNoMemory;
        }
    }
    uint32_t got = 0;
    const int32_t rc = KxImageRead(image->tiff.pixio, image->tiff.lineData, bytes, &got);
    if (rc != kOk) return rc;
    if (got != bytes) {
        Debug(
            0,
            "KxImageGetNextLine_TIFF ERROR: Insufficient bytes read into line buffer for image %s",
            image->name);
        Debug(0, "KxImageGetNextLine_TIFF INFO: %ld bytesRead != %ld BytesPerLine",
              static_cast<long>(got), static_cast<long>(bytes));
        return kPrematureEnd;
    }
    if (image->mode & KX_IMAGE_REVERSED)
        if (const int32_t r = ReverseLine(image, image->tiff.lineData); r != kOk) return r;
    if (image->tiff.lut)
        for (uint32_t i = 0; i < bytes; ++i)
            image->tiff.lineData[i] = image->tiff.lut[image->tiff.lineData[i]];
    if (line) *line = image->tiff.lineData;
    return kOk;
}

int32_t NextLineSynthetic(_KxImageT* image, uint8_t** line) {
    if (image->type == kTypeDummy && image->bytesPerLine == 0) {
        Debug(0, "KxImageGetNextLine_Dummy ERROR: hIm->m_BytesPerLine == 0");
        return kNoMemory;
    }
    const PixioMessageNames names("KxImageDummyGetNextLine ", "KxImageGetNextLine_Dummy ");
    return KxImageGetNextLine(image->tiff.pixio, line);
}

int32_t ResetLine(_KxImageT* image) {
    Release(image, image->tiff.lineData, image->bytesPerLine);
    image->tiff.lineData = nullptr;
    return kOk;
}

int32_t SetWidthPixio(_KxImageT* image, uint32_t width) {
    const KindPrefix prefix("KxImageSetWidth", KindName(image));
    const PixioMessageNames names("KxImageSetWidth ", prefix.text);
    const int32_t rc = KxImageSetWidth(image->tiff.pixio, width);
    // Mend: the line buffers go only once the new width is taken; freed
    // before a refused change, the lookup table went with them and the
    // lines of an inverted image came out plain. The table does not depend
    // on the width and stays.
    if (rc == kOk) TakeNewGeometry(image);
    return rc;
}
int32_t SetDepthPixio(_KxImageT* image, uint32_t depth) {
    const KindPrefix prefix("KxImageSetDepth", KindName(image));
    const PixioMessageNames names("KxImageSetDepth ", prefix.text);
    const int32_t rc = KxImageSetDepth(image->tiff.pixio, depth);
    // Mend: a deeper line no longer fits the line buffers made before.
    if (rc == kOk) TakeNewGeometry(image);
    return rc;
}

int32_t GetResPixio(_KxImageT* image, int32_t* xn, int32_t* xd, int32_t* yn, int32_t* yd,
                    int32_t* unit) {
    return KxImageGetRes(image->tiff.pixio, xn, xd, yn, yd, unit);
}

} // namespace

const KindOps kTiffOps = {OpenTiff,      OpenExTiff,    CloseTiff,    ReadPixio,
                          WritePixio,    SeekPixio,     NextLineTiff, ResetLine,
                          SetWidthPixio, SetDepthPixio, GetResPixio};
const KindOps kDummyOps = {OpenDummy,     OpenExDummy,   CloseDummy,        ReadPixio,
                           WritePixio,    SeekPixio,     NextLineSynthetic, ResetLine,
                           SetWidthPixio, SetDepthPixio, GetResPixio};
const KindOps kBlankOps = {OpenBlank,     OpenExBlank,   CloseBlank,        ReadPixio,
                           WritePixio,    SeekPixio,     NextLineSynthetic, ResetLine,
                           SetWidthPixio, SetDepthPixio, GetResPixio};

} // namespace showpic
