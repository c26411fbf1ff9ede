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

// The error record: the foundation's error record (142 bytes) padded to 160.
struct PERSONALITY_ERROR_ST {
    KxErrors::KxERROR_ST record;
};
static_assert(offsetof(KxErrors::KxERROR_ST, error) == 4);
static_assert(offsetof(KxErrors::KxERROR_ST, value) == 8);
static_assert(offsetof(KxErrors::KxERROR_ST, line) == 12);
static_assert(offsetof(KxErrors::KxERROR_ST, file) == 14);
static_assert(offsetof(KxErrors::KxERROR_ST, time) == 142);
static_assert(sizeof(PERSONALITY_ERROR_ST) == 160);

// The configuration block of ConfigurePersonality (1016 bytes on a 32-bit
// build; here the callback has its native width).
struct CONFIGURE_INFO_ST {
    uint32_t version;
    uint32_t reserved0;
    KxDBCallbackT debugCallback;
    char setterName[34];
    uint8_t bitOrder;
    uint8_t bigEndian;
    uint8_t reserved1[8];
    uint32_t debugLevel;
    uint8_t reserved2[72];
    double imageWidth;
    uint8_t reserved3[880];
};
static_assert(offsetof(CONFIGURE_INFO_ST, debugCallback) == 8);
static_assert(offsetof(CONFIGURE_INFO_ST, bitOrder) ==
              offsetof(CONFIGURE_INFO_ST, setterName) + 34);
static_assert(offsetof(CONFIGURE_INFO_ST, imageWidth) % 8 == 0);

struct RECORD_INFO_ST {
    uint32_t reserved0;
    uint32_t pixelsPerLine;
    uint32_t lines;
    uint32_t samplesPerPixel;
    uint32_t bitsPerSample;
    uint32_t bytesPerLine;
    uint32_t imageSize;
    uint32_t inverseVideo;
    uint32_t xResNumerator;
    uint32_t xResDenominator;
    uint32_t yResNumerator;
    uint32_t yResDenominator;
    int32_t topMargin;
    int32_t leftMargin;
    int32_t rightMargin;
    int32_t bottomMargin;
    uint32_t marginColour;
    uint32_t reserved1;
    uint32_t trueRightMargin;
    char imageFileName[257];
    char displayName[257];
    char lowResPath[257];
    char layoutName[257];
};
static_assert(sizeof(RECORD_INFO_ST) == 1104);
static_assert(offsetof(RECORD_INFO_ST, inverseVideo) == 28);
static_assert(offsetof(RECORD_INFO_ST, xResNumerator) == 32);
static_assert(offsetof(RECORD_INFO_ST, marginColour) == 64);
static_assert(offsetof(RECORD_INFO_ST, trueRightMargin) == 72);
static_assert(offsetof(RECORD_INFO_ST, displayName) == 333);
static_assert(offsetof(RECORD_INFO_ST, layoutName) == 847);

// The data block of RecordData and RecordDataComplete; the host owns the
// completion record's event.
struct RECORD_DATA_ST {
    uint8_t* buffer;
    uint32_t byteCount;
    plat::Completion overlapped;
};

struct VERSION_INFO_ST {
    char softwareVersion[11];
    char driverVersion[13];
    uint32_t dmaHardwareVersion;
    uint32_t personalityHardwareVersion;
};
static_assert(sizeof(VERSION_INFO_ST) == 32);

struct PLATE_INFO_ST {
    uint32_t version;
    int32_t plateTypeId;
    uint32_t positivePlate;
    uint32_t reserved0;
    double plateThicknessMM;
    double fastScanSizeMM;
    double slowScanSizeMM;
    double extraScrubMM;
    uint32_t NoLoadPlate;
    uint32_t NoUnloadPlate;
    uint32_t NoNewPlate;
    uint32_t IgnoreUserLoadPlate;
    uint32_t NoFlyback;
    uint32_t reserved1;
    double laserPowerPercent;
    uint32_t NoArmClamp;
    uint32_t NoAutoUnloader;
    uint32_t NoBallScrew;
    uint32_t NoBridge;
    uint32_t NoCrossBar;
    uint32_t NoLaser;
    uint32_t NoOffsetTimer;
    uint32_t NoPlateHandler;
    uint32_t NoRoller;
    uint32_t NoPws;
    uint32_t NoShutter;
    uint32_t NoSpinner;
    uint32_t NoTiltTable;
    uint32_t NoVacuum;
    uint32_t NoVacuumSequencer;
    uint32_t IgnoreUnknownLimits;
    uint32_t IgnoreSizeChecking;
    uint32_t IgnoreSpuriousErrors;
    uint32_t NoRecoverEngine;
    uint32_t IgnoreClamp;
    uint32_t AlwaysCycleVacSequencer;
    uint32_t AlwaysCycleClamp;
    uint8_t reserved2[16];
};
static_assert(sizeof(PLATE_INFO_ST) == 184);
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
using PFN_KxGetMagic = int32_t (*)(const char* subsystemId, uint64_t* tag);

// Start-up and shutdown functions of LoadPersonalityEx.
using PersonalityHookFn = int32_t (*)(uint32_t device, PERSONALITY_ERROR_ST* error);
