#pragma once
// The imager control file reader: an ini-style file with the plate
// geometry, the exposure window, the laser power and the engine switches of
// one job, read into the job's control record. Absent keys leave the record
// as it was (flags read as 0); the reader always succeeds.
#include <cstdint>

// The control record: the imager's settings followed by what the control
// file gives. Lengths in millimetres.
struct ControlRecordT {
    int32_t deviceId = 0;
    // Imager settings (from the settings file).
    int32_t toFile = 0;
    uint32_t maxXferSize = 1048576;
    uint32_t maxXferBlocks = 20;
    uint32_t numReaderBuffs = 5;
    int32_t readerPriority = 3;
    int32_t imagerPriority = 3;
    int32_t listenerPriority = 3;
    uint32_t maxActiveJobs = 1;
    // Control file values.
    int32_t packLastByte = 0;
    int32_t marginColour = 0;
    int32_t NoArmClamp = 0, NoAutoUnloader = 0, NoBallScrew = 0, NoBridge = 0, NoCrossBar = 0,
            NoLaser = 0, NoOffsetTimer = 0, NoPlateHandler = 0, NoRoller = 0, NoPws = 0,
            NoShutter = 0, NoSpinner = 0, NoTiltTable = 0, NoVacuum = 0, NoVacuumSequencer = 0;
    int32_t positivePlate = 0;
    int32_t plateTypeId = 0;
    double plateThickness = 0, plateSizeF = 0, plateSizeS = 0;
    double extraScrubDistance = 0;
    int32_t noLoadPlate = 0, noUnloadPlate = 0, noNewPlate = 0, ignoreUserPlateLoad = 0;
    double laserPower = 0;
    double windowStartF = 0, windowStartS = 0, windowEndF = 0, windowEndS = 0;
    double exposeStartF = 0, exposeStartS = 0, exposeEndF = 0, exposeEndS = 0;
    int32_t alignTop = 0, alignLeft = 0, alignBottom = 0, alignRight = 0;
    int32_t centreWindowF = 0, centreWindowS = 0;
    int32_t trueRightMargin = 0, noFlyBack = 0;
    int32_t forceMarginColour = 0, invertImage = 0;
    uint8_t ignoreUnknownLimits = 0, ignoreSizeChecking = 0, ignoreSpuriousExposeErrors = 0,
            noRecoverEngine = 0, ignoreClamp = 0, alwaysCycleVacSequencer = 0, alwaysCycleClamp = 0;
    char layoutName[260] = {};
    char plateName[260] = {};
};

constexpr const char* kEngineSection = "VeDAvozur";

// The line sink of the parameter dump (level, text with line end).
using IcfLogFn = void (*)(int level, const char* text);
void SetIcfLog(IcfLogFn fn);

int32_t ReadICF(const char* path, ControlRecordT* record, uint32_t* debugLevel);
int32_t ReadICFKeys(const char* engineSection, const char* path, ControlRecordT* record,
                    uint32_t* debugLevel);
void StrLower(char* text);
