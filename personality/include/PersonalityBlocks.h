#pragma once
// The blocks of the personality interface that a host fills and a module
// reads (see Personality.h for the functions that take them).
//
// Blocks without a pointer are byte-exact (little-endian, fixed widths).
// Blocks that carry a pointer or a function keep their field order with
// native widths.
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
