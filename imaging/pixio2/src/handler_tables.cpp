// The null handler table (a closed image, or one whose type is not known yet)
// and the TIFF table, with the slots several tables share.
#include "image.h"
#include "tiff.h"

namespace pixio2 {
namespace {

int32_t NullRead(PixIO2Image*, void*, uint32_t, uint32_t* done) {
    *done = 0;
    return PIXIO2_E_NOT_OPEN_FOR_READ;
}
bool NoCompression(PixIO2Image*, uint32_t) {
    return false;
}
bool AnyPhotometricButNone(PixIO2Image*, int32_t photometric) {
    return photometric != -1;
}

// The TIFF file's handle (the TIFF table's handle slot carries this name).
int32_t GetFileHandle_BMRaw(PixIO2Image* image) {
    TiffState* state = Tiff(image);
    return state ? state->file.fd() : -1;
}

// Resetting a TIFF image needs nothing of the handler.
int32_t reset(PixIO2Image*) {
    return PIXIO2_OK;
}

} // namespace

int32_t NoOp(PixIO2Image*) {
    return PIXIO2_OK;
}
int32_t Unsuitable(PixIO2Image*) {
    return PIXIO2_E_UNSUITABLE_TYPE;
}
int32_t NotForWriting(PixIO2Image*) {
    return PIXIO2_E_NOT_OPEN_FOR_WRITE;
}
int32_t NoWrite(PixIO2Image*, const void*, uint32_t, uint32_t* done) {
    *done = 0;
    return PIXIO2_E_NOT_OPEN_FOR_WRITE;
}
int32_t NoFileHandle(PixIO2Image*) {
    return -1;
}
bool PagePhotometric(PixIO2Image*, int32_t p) {
    return p == 0 || p == 1 || p == 2 || p == 5 || p == 7;
}

const ImageOps kNullOps = {
    NoOp,     NoOp,    Unsuitable,   Unsuitable,    NoOp, NoCompression, AnyPhotometricButNone,
    NullRead, NoWrite, NoFileHandle, NotForWriting,
};

const ImageOps kTiffOps = {
    CloseRead_TIFF, CloseWrite_TIFF,     OpenRead_TIFF,      OpenWrite_TIFF,
    reset,          IsCompression_TIFF,  IsPhotometric_TIFF, Read_TIFF,
    Write_TIFF,     GetFileHandle_BMRaw, InitWrite_TIFF,
};

} // namespace pixio2
