/*
 * Binds a personality module's entry points at run time to typed function pointers, and offers
 * helpers that look at a PERSONALITY_ERROR_ST as raw bytes. Load has to return true before any of
 * the pointers is called. Poison fills the structure with a known pattern before a call, after
 * which AllZero shows whether it was cleared completely and Word reads single fields by offset.
 */
#pragma once
// The personality interface bound by name from a module loaded by its
// Windows name, as a host binds it.
#include <cstddef>
#include <cstring>
#include <string>

#include "Personality.h"
#include "platform/module.h"

struct PersonalityApi {
    plat::Module module;
    InitPersonalityFn init = nullptr;
    DeinitPersonalityFn deinit = nullptr;
    RegisterCallbacksFn registerCallbacks = nullptr;
    ConfigurePersonalityFn configure = nullptr;
    InitialiseRecordFn initRecord = nullptr;
    RecordDataFn recordData = nullptr;
    RecordDataCompleteFn recordComplete = nullptr;
    DeInitialiseRecordFn deinitRecord = nullptr;
    AbortRecordFn abortRecord = nullptr;
    GetRecordErrorFn getRecordError = nullptr;
    SerialCmdFn serialCmd = nullptr;
    GetVersionInformationFn version = nullptr;
    KxGetMagicFn magic = nullptr;

    // False means the module didn't load or at least one name wasn't found. In the second case the
    // pointers that were found stay set, so go by the result and not by a single pointer.
    bool Load(const char* name) {
        if (!module.load(name)) return false;
        init = module.function<InitPersonalityFn>("InitPersonality");
        deinit = module.function<DeinitPersonalityFn>("DeinitPersonality");
        registerCallbacks = module.function<RegisterCallbacksFn>("RegisterCallbacks");
        configure = module.function<ConfigurePersonalityFn>("ConfigurePersonality");
        initRecord = module.function<InitialiseRecordFn>("InitialiseRecord");
        recordData = module.function<RecordDataFn>("RecordData");
        recordComplete = module.function<RecordDataCompleteFn>("RecordDataComplete");
        deinitRecord = module.function<DeInitialiseRecordFn>("DeInitialiseRecord");
        abortRecord = module.function<AbortRecordFn>("AbortRecord");
        getRecordError = module.function<GetRecordErrorFn>("GetRecordError");
        serialCmd = module.function<SerialCmdFn>("SerialCmd");
        version = module.function<GetVersionInformationFn>("GetVersionInformation");
        magic = module.function<KxGetMagicFn>("KxGetMagic");
        return init && deinit && registerCallbacks && configure && initRecord && recordData &&
               recordComplete && deinitRecord && abortRecord && getRecordError && serialCmd &&
               version && magic;
    }
};

// Compares the whole object, so padding bytes between fields must be zero as well.
inline bool AllZero(const PERSONALITY_ERROR_ST& e) {
    const auto* p = reinterpret_cast<const unsigned char*>(&e);
    for (std::size_t i = 0; i < sizeof(e); ++i)
        if (p[i]) return false;
    return true;
}

inline void Poison(PERSONALITY_ERROR_ST& e) {
    std::memset(static_cast<void*>(&e), 0xA5, sizeof(e));
}

// The record's fields as bytes at their offsets.
inline int32_t Word(const PERSONALITY_ERROR_ST& e, std::size_t offset) {
    // Copying avoids alignment and aliasing trouble at any offset. The caller must keep offset + 4
    // within sizeof(e), as nothing here checks it. A field untouched since Poison reads as
    // 0xA5A5A5A5, which is -1515870811.
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&e) + offset, 4);
    return v;
}
