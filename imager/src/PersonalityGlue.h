#pragma once
// The personality loader and glue: loads a personality module by name,
// binds its twelve functions, keeps one table entry per device (0 .. 31)
// and calls the bound functions for a device reference (the bitwise
// complement of the device index). The interface tag check of the suite's
// libraries (KxDLLTestMagic) is the foundation's (KxLibrary.h).
//
// Main thread only; the table has no lock.
#include <cstdint>
#include <memory>

#include "PersonalityApi.h"
#include "platform/module.h"

constexpr int kMaxPersonalities = 32;
constexpr uint32_t kPersonalityApiRevision = 4;
constexpr const char* kDefaultPersonality = "setterdrive";

struct PERSONALITY_ENTRY_ST {
    uint8_t loaded = 0;
    std::unique_ptr<plat::Module> library;
    uint32_t deviceRef = 0;
    uint32_t revision = 0;
    char name[260] = {};
    PersonalityHookFn startup = nullptr;
    PersonalityHookFn shutdown = nullptr;
    PFN_RegisterCallbacks RegisterCallbacks = nullptr;
    PFN_InitialiseRecord InitialiseRecord = nullptr;
    PFN_RecordData RecordData = nullptr;
    PFN_DeInitialiseRecord DeInitialiseRecord = nullptr;
    PFN_AbortRecord AbortRecord = nullptr;
    PFN_RecordDataComplete RecordDataComplete = nullptr;
    PFN_GetRecordError GetRecordError = nullptr;
    PFN_SerialCmd SerialCmd = nullptr;
    PFN_ConfigurePersonality ConfigurePersonality = nullptr;
    PFN_GetVersionInformation GetVersionInformation = nullptr;
    PFN_InitPersonality InitPersonality = nullptr;
    PFN_DeinitPersonality DeinitPersonality = nullptr;
};

// The log sink of the glue (level, text); the imager routes it into its log.
using GlueLogFn = void (*)(int level, const char* text);
void SetGlueLog(GlueLogFn fn);

int32_t LoadPersonalityEx(char* name, uint32_t* deviceRef, void* callbackArg,
                          KxDBCallbackT debugPrint, uint32_t debugLevel, PersonalityHookFn startup,
                          PersonalityHookFn shutdown, PERSONALITY_ERROR_ST* error);
int32_t LoadPersonality(PERSONALITY_ENTRY_ST& entry, const char* path, PERSONALITY_ERROR_ST* error);
int32_t UnloadPersonality(uint32_t* deviceRef, PERSONALITY_ERROR_ST* error);
int32_t GetPersonalityAPIRevisionEx(uint32_t deviceRef, PERSONALITY_ERROR_ST* error);
// The entry of a device reference, or null.
PERSONALITY_ENTRY_ST* FindPersonality(uint32_t deviceRef);

// The glue functions, one per interface function.
namespace PersonalityGlue {
int32_t RegisterCallbacks(uint32_t device, void* arg, KxDBCallbackT print,
                          PERSONALITY_ERROR_ST* error);
int32_t InitialiseRecord(uint32_t device, RECORD_INFO_ST* info, PERSONALITY_ERROR_ST* error);
int32_t RecordData(uint32_t device, RECORD_DATA_ST* data, uint32_t unused,
                   PERSONALITY_ERROR_ST* error);
int32_t DeInitialiseRecord(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t AbortRecord(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t RecordDataComplete(uint32_t device, RECORD_DATA_ST* data, PERSONALITY_ERROR_ST* error);
int32_t GetRecordError(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t SerialCmd(uint32_t device, uint32_t code, void* block, PERSONALITY_ERROR_ST* error);
int32_t ConfigurePersonality(uint32_t device, CONFIGURE_INFO_ST* info, uint32_t length,
                             PERSONALITY_ERROR_ST* error);
int32_t GetVersionInformation(uint32_t device, VERSION_INFO_ST* info, PERSONALITY_ERROR_ST* error);
int32_t InitPersonality(uint32_t device, uint32_t level, PERSONALITY_ERROR_ST* error);
int32_t DeinitPersonality(uint32_t device, PERSONALITY_ERROR_ST* error);
} // namespace PersonalityGlue
