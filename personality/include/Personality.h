#pragma once
// The personality interface: the blocks and the twelve plain functions that
// a host (the plate imager) binds by name from a personality module such as
// setterdrive.
//
// Blocks without a pointer are byte-exact (little-endian, fixed widths).
// Blocks that carry a pointer or a function keep their field order with
// native widths; the 32-bit words of the command blocks stay 32-bit.
//
// Every function takes the device reference first (the bitwise complement
// of the device index) and the 160-byte error record last. It zeroes the
// record, returns 0 on success, and on failure returns its own failure code
// with the record filled (outer and inner codes, value, source line and file,
// local time).
#include <cstddef>
#include <cstdint>

#include "KxErrors.h"
#include "KxLibrary.h"
#include "platform/file_io.h"
#include "platform/sync.h"
#include "PersonalityBlocks.h"

// Serial command codes.
enum : uint32_t {
    kPersCmdStatus = 7,
    kPersCmdStartStatusServer = 2001,
    kPersCmdStopStatusServer = 2002,
    kPersCmdHardwareDefaults = 2003,
    kPersCmdSetReporters = 2004,
    kPersCmdBroadcast = 2005,
    kPersCmdDebugLevel = 2006,
    kPersCmdChildErrorEvent = 2007,
    kPersCmdPlateInfo = 2008,
    kPersCmdStatistics = 2009,
    kPersCmdOpenBufferProvider = 2010,
    kPersCmdCloseBufferProvider = 2011,
    kPersCmdAllocateBuffer = 2012,
    kPersCmdFreeBuffer = 2013,
};

// The host's callbacks (command 2004). They run on the engine's threads.
using PersMessageReporterFn = void (*)(uint32_t msgClass, uint32_t code, uint32_t value,
                                       const char* text, const char* qualifier);
using PersProgressReporterFn = void (*)(const char* name, const char* value);
using PersSetErrorFlagFn = void (*)(uint32_t flag, int32_t code, const char* text);
using PersGetErrorFlagFn = uint32_t (*)();
// The allocate and free functions handed to a video memory buffer provider.
using PersAllocateFn = void* (*)(unsigned size);
using PersFreeFn = int (*)(void* block, unsigned size);

// Command blocks.
struct PERS_CMD_STATUS_ST {
    uint32_t status;
};
struct PERS_CMD_PORT_ST {
    uint32_t port;
};
struct PERS_CMD_HARDWARE_ST {
    uint32_t NoPws;
    uint32_t NoRoller;
    uint32_t NoVacuumSequencer;
};
struct PERS_CMD_REPORTERS_ST {
    PersMessageReporterFn messageReporter;
    PersProgressReporterFn progressReporter;
    PersSetErrorFlagFn setErrorFlag;
    PersGetErrorFlagFn getErrorFlag;
};
struct PERS_CMD_BROADCAST_ST {
    uint32_t msgClass;
    uint32_t code;
    uint32_t value;
    const char* text;
    const char* qualifier;
};
struct PERS_CMD_LEVEL_ST {
    uint32_t level;
};
// A named or unnamed event of the host; polled, never closed, by the module.
struct PERS_CMD_EVENT_ST {
    plat::Waitable* event;
};
struct PERS_CMD_PLATE_ST {
    PLATE_INFO_ST* info;
    uint32_t size;
};
struct PERS_CMD_OPEN_PROVIDER_ST {
    PersAllocateFn allocate;
    PersFreeFn free;
    void* provider; // out
};
struct PERS_CMD_CLOSE_PROVIDER_ST {
    void* provider;
};
struct PERS_CMD_ALLOCATE_ST {
    void* provider;
    uint32_t size;
    void* buffer; // out
};
struct PERS_CMD_FREE_ST {
    void* provider;
    void* buffer;
    uint32_t size;
};

// The twelve functions, and the types a host binds them with.
extern "C" {
int32_t InitPersonality(uint32_t device, uint32_t debugLevel, PERSONALITY_ERROR_ST* error);
int32_t DeinitPersonality(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t RegisterCallbacks(uint32_t device, void* callbackArg, KxDBCallbackT debugPrint,
                          PERSONALITY_ERROR_ST* error);
int32_t ConfigurePersonality(uint32_t device, CONFIGURE_INFO_ST* info, uint32_t length,
                             PERSONALITY_ERROR_ST* error);
int32_t InitialiseRecord(uint32_t device, RECORD_INFO_ST* info, PERSONALITY_ERROR_ST* error);
int32_t RecordData(uint32_t device, RECORD_DATA_ST* data, uint32_t unused,
                   PERSONALITY_ERROR_ST* error);
int32_t RecordDataComplete(uint32_t device, RECORD_DATA_ST* data, PERSONALITY_ERROR_ST* error);
int32_t DeInitialiseRecord(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t AbortRecord(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t GetRecordError(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t SerialCmd(uint32_t device, uint32_t code, void* block, PERSONALITY_ERROR_ST* error);
int32_t GetVersionInformation(uint32_t device, VERSION_INFO_ST* info, PERSONALITY_ERROR_ST* error);
}

using InitPersonalityFn = decltype(&InitPersonality);
using DeinitPersonalityFn = decltype(&DeinitPersonality);
using RegisterCallbacksFn = decltype(&RegisterCallbacks);
using ConfigurePersonalityFn = decltype(&ConfigurePersonality);
using InitialiseRecordFn = decltype(&InitialiseRecord);
using RecordDataFn = decltype(&RecordData);
using RecordDataCompleteFn = decltype(&RecordDataComplete);
using DeInitialiseRecordFn = decltype(&DeInitialiseRecord);
using AbortRecordFn = decltype(&AbortRecord);
using GetRecordErrorFn = decltype(&GetRecordError);
using SerialCmdFn = decltype(&SerialCmd);
using GetVersionInformationFn = decltype(&GetVersionInformation);
using KxGetMagicFn = KxErrors::KxErrorT (*)(const char* subsystemId, uint64_t* tag);
