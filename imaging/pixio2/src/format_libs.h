#pragma once
// The format libraries that the library loads by name at run time: the strip
// codec "squeeze2", the page-buffer library "pagebufio" and the outside
// raster decoder "rasdecode". Each is loaded by its first user, counted per
// user and unloaded with its last one.
#include <cstdint>

// The libraries' own record types: the function pointers below have the very
// types the libraries export.
#include "pagebufio/pgb_records.h"
#include "squeeze2/squeeze2.h"

namespace pixio2 {

// --- squeeze2 ------------------------------------------------------------
constexpr uint32_t kSqueeze2Magic = SQUEEZE2_MAGIC;
constexpr uint32_t kSqueeze2Encode = 0x1;

// The codec parameter record, as the codec library declares it.
using Squeeze2Params = ::Squeeze2Params;

using Squeeze2State = ::Squeeze2State;

struct Squeeze2Api {
    Squeeze2State* (*initFn)(const ::Squeeze2Params* params, int32_t* result, uint32_t flags);
    int32_t (*codeFn)(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount,
                      uint8_t* output, uint32_t* outputCount);
    int32_t (*closeFn)(Squeeze2State* state);

    Squeeze2State* init(const Squeeze2Params* params, int32_t* result, uint32_t flags) const {
        return initFn(params, result, flags);
    }
    int32_t code(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount, uint8_t* output,
                 uint32_t* outputCount) const {
        return codeFn(state, input, inputCount, output, outputCount);
    }
    int32_t close(Squeeze2State* state) const { return closeFn(state); }
};

[[nodiscard]] int32_t Squeeze2_AddDLLUser(Squeeze2Api* api);
void Squeeze2_RemoveDLLUser();

// --- pagebufio -----------------------------------------------------------
namespace pgb {

// The records as the page-buffer library declares them.
using ColorantRecord = ::ColorantRecord;
using PageHeader = ::PageHeader;
using BandLayout = ::BandLayout;
using HeaderDescriptor = ::PgbHeaderDescriptor;

constexpr int32_t kOk = 1;

struct Api {
    int32_t (*initialise)();
    int32_t (*fileOpenFn)(const char* name, int32_t mode, ::PgbHeaderDescriptor* descriptor,
                          int32_t* handle);
    int32_t (*fileSeek)(int32_t handle, int32_t band);
    int32_t (*fileRead)(int32_t handle, void* buffer, int32_t* size);
    int32_t (*fileClose)(int32_t handle);
    int32_t (*shutdown)();

    int32_t fileOpen(const char* name, int32_t mode, HeaderDescriptor* descriptor,
                     int32_t* handle) const {
        return fileOpenFn(name, mode, descriptor, handle);
    }
};

} // namespace pgb

[[nodiscard]] int32_t PGB_AddDLLUser(pgb::Api* api);
void PGB_RemoveDLLUser();

// --- rasdecode -----------------------------------------------------------
namespace ras {

struct Api {
    // records: information, colour and separation record addresses, filled
    // by the decoder; null result when the file cannot be decoded.
    void* (*create)(const char* fileName, void** records);
    int32_t (*output)(void* object, void* buffer, int32_t count);
    void (*close)(void* object);
    void* setColor; // looked up, never called
};

} // namespace ras

[[nodiscard]] int32_t RAS_AddDLLUser(ras::Api* api);
void RAS_RemoveDLLUser();

} // namespace pixio2
