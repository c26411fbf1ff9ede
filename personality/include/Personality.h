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

// The error record: a KxERROR_ST (142 bytes) with the local time, padded to
// 160 bytes.
struct PERSONALITY_ERROR_ST {
    KxErrors::KxERROR_ST record;
};
static_assert(offsetof(KxErrors::KxERROR_ST, firstError) == 0);
static_assert(offsetof(KxErrors::KxERROR_ST, error) == 4);
static_assert(offsetof(KxErrors::KxERROR_ST, value) == 8);
static_assert(offsetof(KxErrors::KxERROR_ST, line) == 12);
static_assert(offsetof(KxErrors::KxERROR_ST, file) == 14);
static_assert(offsetof(KxErrors::KxERROR_ST, time) == 142);
static_assert(sizeof(PERSONALITY_ERROR_ST) == 160);

// The configuration block of ConfigurePersonality. It carries the host's
// debug-print callback, so it has native widths: the fields after the
// callback lie 4 bytes (plus alignment) further on than in a 32-bit build.
// The module keeps at most kConfigureInfoSize bytes of it; hosts send zeros
// in the regions that are not read.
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
constexpr std::size_t kConfigureInfoSize = sizeof(CONFIGURE_INFO_ST);
constexpr uint32_t kConfigureInfoVersion = 10;
static_assert(offsetof(CONFIGURE_INFO_ST, debugCallback) == 8);
static_assert(offsetof(CONFIGURE_INFO_ST, setterName) == 8 + sizeof(KxDBCallbackT));
static_assert(offsetof(CONFIGURE_INFO_ST, bitOrder) ==
              offsetof(CONFIGURE_INFO_ST, setterName) + 34);
static_assert(offsetof(CONFIGURE_INFO_ST, debugLevel) % 4 == 0);
static_assert(offsetof(CONFIGURE_INFO_ST, imageWidth) % 8 == 0);

// The image description of InitialiseRecord.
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
static_assert(offsetof(RECORD_INFO_ST, topMargin) == 48);
static_assert(offsetof(RECORD_INFO_ST, marginColour) == 64);
static_assert(offsetof(RECORD_INFO_ST, trueRightMargin) == 72);
static_assert(offsetof(RECORD_INFO_ST, imageFileName) == 76);
static_assert(offsetof(RECORD_INFO_ST, displayName) == 333);
static_assert(offsetof(RECORD_INFO_ST, lowResPath) == 590);
static_assert(offsetof(RECORD_INFO_ST, layoutName) == 847);

// The data block of RecordData and RecordDataComplete. The host creates the
// completion record's event; the write is overlapped on it.
struct RECORD_DATA_ST {
    uint8_t* buffer;
    uint32_t byteCount;
    plat::Completion overlapped;
};

// The version block of GetVersionInformation.
struct VERSION_INFO_ST {
    char softwareVersion[11];
    char driverVersion[13];
    uint32_t dmaHardwareVersion;
    uint32_t personalityHardwareVersion;
};
static_assert(sizeof(VERSION_INFO_ST) == 32);
static_assert(offsetof(VERSION_INFO_ST, dmaHardwareVersion) == 24);

// The plate and engine options of command 2008, version 1.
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
constexpr uint32_t kPlateInfoVersion = 1;
static_assert(sizeof(PLATE_INFO_ST) == 184);
static_assert(offsetof(PLATE_INFO_ST, plateThicknessMM) == 16);
static_assert(offsetof(PLATE_INFO_ST, NoLoadPlate) == 48);
static_assert(offsetof(PLATE_INFO_ST, laserPowerPercent) == 72);
static_assert(offsetof(PLATE_INFO_ST, NoArmClamp) == 80);
static_assert(offsetof(PLATE_INFO_ST, NoRoller) == 112);
static_assert(offsetof(PLATE_INFO_ST, AlwaysCycleClamp) == 164);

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
