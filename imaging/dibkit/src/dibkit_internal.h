#pragma once
// What the parts of dibkit share: the library state (memory and log
// routines), handle checks, the codec library and small byte helpers.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "KxErrors.h"
#include "dibkit/dibkit.h"
#include "platform/error.h"
#include "squeeze2/squeeze2.h"

namespace dibkit {

// The log routine in use (the default, or the one given to InitDibkits).
DibLogFn LogRoutine();
// Hands the format and its arguments to the log routine as they are.
template <typename... Args> void Log(const char* format, Args... args) {
    LogRoutine()(0, format, args...);
}
void* DIBAlloc(uint64_t size);
void DIBFree(void* block);

// False (logged) for a null handle or one whose magic is wrong.
bool CheckDIB(const KxDIBPrivT* dib, const char* caller);
// Colour-table entries that a handle's block holds.
uint32_t HandleColors(const dib::BITMAPINFOHEADER& header);
// A new handle over a copy of the header and `colors` entries of its table.
HKXDIB NewKxDIB(const dib::BITMAPINFOHEADER& header, const dib::RGBQUAD* colors, void* bits,
                dib::DibSection* bitmap);

// The codec library, loaded by name on first use and kept for the process.
struct Codec {
    Squeeze2InitFn init;
    Squeeze2Fn code;
    Squeeze2CloseFn close;
};
// Null (logged) when the library or one of its functions is missing.
const Codec* LoadCodec();
// The codec's memory routines (the C heap).
void* CodecAlloc(uint32_t size);
void CodecFree(void* block, uint32_t size);

// Little-endian stores.
inline void Put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes all bytes; false on a short or failed write.
bool WriteAll(kxsup::KxFileHandle file, const void* data, uint64_t size);
// Reads exactly `size` bytes; false when the file ends first or a read fails, which
// `readError` (when given) tells apart.
bool ReadAll(kxsup::KxFileHandle file, void* data, uint32_t size, bool* readError = nullptr);

// The nearest entry of a colour table to white.
uint32_t WhiteIndex(const dib::RGBQUAD* colors, uint32_t count);

} // namespace dibkit
