#pragma once
// The personality interface as the imager sees it: the blocks it fills and
// the twelve functions it binds by name from a personality module.
//
// Blocks without a pointer are byte-exact (little-endian, fixed widths);
// blocks that carry a pointer or a function keep their field order with
// native widths.
#include <cstddef>
#include <cstdint>

#include "KxErrors.h"
#include "KxLibrary.h"
#include "platform/file_io.h"
#include "platform/sync.h"

// The blocks the personality modules and the imager share: the module
// interface's own header.
#include "PersonalityBlocks.h"
static_assert(offsetof(PLATE_INFO_ST, NoLoadPlate) == 48);
static_assert(offsetof(PLATE_INFO_ST, laserPowerPercent) == 72);
static_assert(offsetof(PLATE_INFO_ST, AlwaysCycleClamp) == 164);

// Serial commands the imager sends.
enum : uint32_t {
    kCmdStartStatusServer = 2001,
    kCmdStopStatusServer = 2002,
    kCmdHardwareDefaults = 2003,
    kCmdSetReporters = 2004,
    kCmdBroadcast = 2005,
    kCmdDebugLevel = 2006,
    kCmdChildErrorEvent = 2007,
    kCmdPlateInfo = 2008,
};

using MessageReporterFn = void (*)(uint32_t msgClass, uint32_t code, uint32_t value,
                                   const char* text, const char* qualifier);
using ProgressReporterFn = void (*)(const char* name, const char* value);
using SetErrorFlagFn = void (*)(uint32_t flag, int32_t code, const char* text);
using GetErrorFlagFn = uint32_t (*)();

struct CMD_PORT_ST {
    uint32_t port;
};
struct CMD_HARDWARE_ST {
    uint32_t NoPws;
    uint32_t NoRoller;
    uint32_t NoVacuumSequencer;
};
struct CMD_REPORTERS_ST {
    MessageReporterFn messageReporter;
    ProgressReporterFn progressReporter;
    SetErrorFlagFn setErrorFlag;
    GetErrorFlagFn getErrorFlag;
};
struct CMD_BROADCAST_ST {
    uint32_t msgClass;
    uint32_t code;
    uint32_t value;
    const char* text;
    const char* qualifier;
};
struct CMD_LEVEL_ST {
    uint32_t level;
};
// The host's child-error event: a named event of the platform layer that the
// module sets when the engine reports an error.
struct CMD_EVENT_ST {
    plat::Waitable* event;
};
struct CMD_PLATE_ST {
    PLATE_INFO_ST* info;
    uint32_t size;
};

using PFN_RegisterCallbacks = int32_t (*)(uint32_t device, void* callbackArg,
                                          KxDBCallbackT debugPrint, PERSONALITY_ERROR_ST* error);
using PFN_InitialiseRecord = int32_t (*)(uint32_t device, RECORD_INFO_ST* info,
                                         PERSONALITY_ERROR_ST* error);
using PFN_RecordData = int32_t (*)(uint32_t device, RECORD_DATA_ST* data, uint32_t unused,
                                   PERSONALITY_ERROR_ST* error);
using PFN_DeInitialiseRecord = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);
using PFN_AbortRecord = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);
using PFN_RecordDataComplete = int32_t (*)(uint32_t device, RECORD_DATA_ST* data,
                                           PERSONALITY_ERROR_ST* error);
using PFN_GetRecordError = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);
using PFN_SerialCmd = int32_t (*)(uint32_t device, uint32_t code, void* block,
                                  PERSONALITY_ERROR_ST* error);
using PFN_ConfigurePersonality = int32_t (*)(uint32_t device, CONFIGURE_INFO_ST* info,
                                             uint32_t length, PERSONALITY_ERROR_ST* error);
using PFN_GetVersionInformation = int32_t (*)(uint32_t device, VERSION_INFO_ST* info,
                                              PERSONALITY_ERROR_ST* error);
using PFN_InitPersonality = int32_t (*)(uint32_t device, uint32_t debugLevel,
                                        PERSONALITY_ERROR_ST* error);
using PFN_DeinitPersonality = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);

// Start-up and shutdown functions of LoadPersonalityEx.
using PersonalityHookFn = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);
