// The twelve exports of the personality interface and KxGetMagic. Each
// zeroes the caller's error record, creates the engine object on first use,
// calls its member and turns the returned error object into the result.
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include "KxErrorC.h"
#include "KxLibrary.h"
#include "KxLogStream.h"
#include "KxMagic.h"
#include "Personality.h"
#include "SerratDll.h"
#include "platform/clock.h"

// C linkage keeps the names unmangled, so a host can look the exports up by name. The visibility
// attribute keeps them exported even when the module is built with hidden symbols.
#define SETTERDRIVE_EXPORT extern "C" __attribute__((visibility("default")))

using KxErrors::KxErrorT;

namespace {

// The small numbers are results handed to the host, one failure code per kind of call. The
// exception is 3, which is used as the inner code of an error record; the five-digit codes tell
// the outer reason.
constexpr int32_t kDeviceError = 1;
constexpr int32_t kErrorCallingPersonality = 3;
constexpr int32_t kImagingError = 6;
constexpr int32_t kTransferInProgress = 7;
constexpr int32_t kCommsError = 8;
constexpr int32_t kConfigureFailed = 71;
constexpr int32_t kInitFailed = 85;
constexpr int32_t kDeinitFailed = 86;
constexpr int32_t kDeviceBusy = 143;
constexpr int32_t kVersionFailed = 157;
constexpr int32_t kCreateFailed = 33326;
constexpr int32_t kNoReason = 33335;
constexpr int32_t kUndetermined = 33343;
constexpr int32_t kFixedUp = 33345;

// The single engine object behind all exports. Instance makes it and DeinitPersonality frees it,
// so the next export that needs one after that starts with a new object.
std::unique_ptr<KxSerratDllC> g_Instance;

void Zero(PERSONALITY_ERROR_ST* error) {
    if (error) std::memset(static_cast<void*>(error), 0, sizeof(*error));
}

// Fills a record for a failure found in this layer, where no engine error object exists. The outer
// code is written after KxFillError so that it is what stands in firstError, with the inner code
// as the cause.
void FillLocal(PERSONALITY_ERROR_ST* error, int32_t outer, int32_t inner, int line) {
    if (!error) return;
    KxFillError(&error->record, static_cast<KxErrorT>(inner), 0, __FILE__, line);
    error->record.firstError = static_cast<KxErrorT>(outer);
    error->record.time = plat::local_time();
}

// The engine object, created on first use; none (with the record filled)
// when it cannot be made.
KxSerratDllC* Instance(PERSONALITY_ERROR_ST* error) {
    if (!g_Instance) {
        g_Instance.reset(new (std::nothrow) KxSerratDllC());
        if (!g_Instance) {
            KxDBprintf(0, 0, "Failed to create Instance object\r\n");
            FillLocal(error, kCreateFailed, kErrorCallingPersonality, __LINE__);
        }
    }
    return g_Instance.get();
}

// Turns a member's error object into a result and takes over the object: both paths dispose of it,
// so callers must not use it afterwards. The code is read first for that reason.
int32_t FixupError(KxSerratDllC* self, KxErrorC* object, PERSONALITY_ERROR_ST* error) {
    const KxErrorT code = KxErrorC::ToError(object).GetError();
    // These codes are not treated as faults: the error stack and the caller's record are cleared,
    // so nothing stale is left to be taken for an error.
    if (code == KxErrors::e_NoError || code == kTransferInProgress || code == kDeviceBusy) {
        KxErrorC::DisposeHandle(object);
        KxErrorC::ClearStack();
        Zero(error);
        return code;
    }
    // Opens the error report that MarkErrorEnd closes below. The answer must be handed on to that
    // call, so the two belong together on this path.
    const bool started = self->MarkErrorStart();
    (void)KxErrorC::Stack(object);
    KxErrorC::DisposeHandle(object);
    // A member may already have written a more exact outer code. Only an empty field is filled, so
    // that code survives.
    if (error && error->record.firstError == KxErrors::e_NoError) error->record.firstError = code;
    KxLogStreamC log;
    if (error) {
        std::ostringstream text;
        text << "FixupError: " << error->record;
        log.Format(5, 1, "%s", text.str().c_str());
    }
    // The text comes as an array that this code owns, hence delete[].
    if (char* stack = KxErrorC::GetStack()->ToString(false, false)) {
        log.Format(0, 1, "%s", stack);
        delete[] stack;
    }
    self->MarkErrorEnd(error, started);
    return kFixedUp;
}

// Reduces the outcome to what the host expects: 0 for success, and for any other code the failure
// number of the calling export. The detail is in the error record.
int32_t Result(KxSerratDllC* self, KxErrorC* object, PERSONALITY_ERROR_ST* error, int32_t failure) {
    return FixupError(self, object, error) == 0 ? 0 : failure;
}

void LogName(const char* name) {
    KxDBprintf(2, 0, "%s()%s", name, "\r\n");
}

} // namespace

SETTERDRIVE_EXPORT KxErrorT KxGetMagic(const char*, uint64_t* tag) {
    // Mends a crash: a host that passes no place for the tag is refused
    // instead of written through a null pointer.
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kSetterDrive;
    return KxErrors::e_NoError;
}

SETTERDRIVE_EXPORT int32_t InitPersonality(uint32_t device, uint32_t debugLevel,
                                           PERSONALITY_ERROR_ST* error) {
    LogName("InitPersonality");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kInitFailed;
    (void)KxDBSetLevel(debugLevel);
    return Result(self, self->VeDAvozur_InitPersonality(device, debugLevel, error), error,
                  kInitFailed);
}

SETTERDRIVE_EXPORT int32_t DeinitPersonality(uint32_t, PERSONALITY_ERROR_ST* error) {
    LogName("DeinitPersonality");
    Zero(error);
    // With no engine object there is nothing to shut down, and none is created just for that. The
    // debug hook and level are still reset, and the call succeeds.
    if (!g_Instance) {
        (void)KxDBNewRegisterCallback(nullptr);
        (void)KxDBSetLevel(0);
        return 0;
    }
    KxErrorC* object = g_Instance->VeDAvozur_DeinitPersonality(error);
    // Must run before the reset below, because FixupError still calls the engine object to record
    // the error.
    const int32_t result = Result(g_Instance.get(), object, error, kDeinitFailed);
    // The object goes even when its shutdown failed. The debug callback is removed after this, so
    // messages printed during the destruction can still reach the host.
    g_Instance.reset();
    (void)KxDBNewRegisterCallback(nullptr);
    (void)KxDBSetLevel(0);
    return result;
}

SETTERDRIVE_EXPORT int32_t RegisterCallbacks(uint32_t, void* callbackArg, KxDBCallbackT debugPrint,
                                             PERSONALITY_ERROR_ST* error) {
    LogName("RegisterCallbacks");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kDeviceError;
    (void)KxDBNewRegisterCallback(debugPrint);
    return Result(self, self->VeDAvozur_RegisterCallbacks(callbackArg, debugPrint, error), error,
                  kDeviceError);
}

SETTERDRIVE_EXPORT int32_t ConfigurePersonality(uint32_t, CONFIGURE_INFO_ST* info, uint32_t length,
                                                PERSONALITY_ERROR_ST* error) {
    LogName("ConfigurePersonality");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kConfigureFailed;
    // A missing or empty block means nothing to configure and counts as success, though the engine
    // object has been created by now.
    if (!info || length == 0) return 0;
    // Mends a read past the caller's block: the level and callback fields
    // are read only when the block holds them.
    if (length >= offsetof(CONFIGURE_INFO_ST, debugLevel) + sizeof(info->debugLevel))
        (void)KxDBSetLevel(info->debugLevel);
    if (length >= offsetof(CONFIGURE_INFO_ST, debugCallback) + sizeof(info->debugCallback))
        (void)KxDBNewRegisterCallback(info->debugCallback);
    return Result(self, self->VeDAvozur_ConfigurePersonality(info, length, error), error,
                  kConfigureFailed);
}

SETTERDRIVE_EXPORT int32_t InitialiseRecord(uint32_t, RECORD_INFO_ST* info,
                                            PERSONALITY_ERROR_ST* error) {
    LogName("InitialiseRecord");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kDeviceError;
    return Result(self, self->VeDAvozur_InitialiseRecord(info, error), error, kDeviceError);
}

// Zero means that the block was accepted, not that it is finished. The host then calls
// RecordDataComplete with the same data until the answer is no longer 7.
SETTERDRIVE_EXPORT int32_t RecordData(uint32_t, RECORD_DATA_ST* data, uint32_t,
                                      PERSONALITY_ERROR_ST* error) {
    LogName("RecordData");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kImagingError;
    return Result(self, self->VeDAvozur_RecordData(data, error), error, kImagingError);
}

SETTERDRIVE_EXPORT int32_t RecordDataComplete(uint32_t, RECORD_DATA_ST* data,
                                              PERSONALITY_ERROR_ST* error) {
    LogName("RecordDataComplete");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kImagingError;
    int inProgress = 0;
    KxErrorC* object = self->VeDAvozur_RecordDataComplete(data, &inProgress, error);
    // Answered directly because Result would turn this into the imaging failure, 6, and the host
    // would give up instead of asking again. The error object still has to be disposed of here.
    if (inProgress) {
        KxErrorC::DisposeHandle(object);
        return kTransferInProgress;
    }
    return Result(self, object, error, kImagingError);
}

// The normal end of a record. When it fails, the host can still call AbortRecord.
SETTERDRIVE_EXPORT int32_t DeInitialiseRecord(uint32_t, PERSONALITY_ERROR_ST* error) {
    LogName("DeInitialiseRecord");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kDeviceError;
    return Result(self, self->VeDAvozur_DeInitialiseRecord(error), error, kDeviceError);
}

SETTERDRIVE_EXPORT int32_t AbortRecord(uint32_t, PERSONALITY_ERROR_ST* error) {
    LogName("AbortRecord");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kDeviceError;
    return Result(self, self->VeDAvozur_AbortRecord(error), error, kDeviceError);
}

// Here 0 means that a stored error was found and is now in the caller's record. Result is not used
// because FixupError zeroes the record on success, which would wipe the very error just fetched.
SETTERDRIVE_EXPORT int32_t GetRecordError(uint32_t, PERSONALITY_ERROR_ST* error) {
    LogName("GetRecordError");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (self) {
        KxErrorC* object = self->VeDAvozur_GetRecordError(error);
        const bool ok = KxErrorC::ToError(object).GetError() == KxErrors::e_NoError;
        KxErrorC::DisposeHandle(object);
        if (ok) return 0;
    }
    // Clears whatever the failed fetch may have left, then reports 33343 with inner code 33335, so
    // the host gets a filled record even when no error could be fetched.
    Zero(error);
    FillLocal(error, kUndetermined, kNoReason, __LINE__);
    return kNoReason;
}

// The code decides which structure block must point to, for example a port for starting the status
// server or a set of reporters. The pointer carries no type, so the host has to match the two.
SETTERDRIVE_EXPORT int32_t SerialCmd(uint32_t, uint32_t code, void* block,
                                     PERSONALITY_ERROR_ST* error) {
    LogName("SerialCmd");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kCommsError;
    return Result(self, self->VeDAvozur_SerialCmd(code, block, error), error, kCommsError);
}

SETTERDRIVE_EXPORT int32_t GetVersionInformation(uint32_t, VERSION_INFO_ST* info,
                                                 PERSONALITY_ERROR_ST* error) {
    LogName("GetVersionInformation");
    Zero(error);
    KxSerratDllC* self = Instance(error);
    if (!self) return kVersionFailed;
    return Result(self, self->VeDAvozur_GetVersionInformation(info, error), error, kVersionFailed);
}
