// Imager control file reader (see IcfReader.h).
#include "IcfReader.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/profile.h"

namespace {

IcfLogFn g_log = nullptr;
constexpr long kIntDefault = static_cast<long>(0xFEEDFACE);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    if (!g_log) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text - 2, format, args);
    va_end(args);
    std::strcat(text, "\r\n");
    g_log(4, text);
}

// A whole decimal number as the system's profile integer read takes it:
// leading digits (with a sign), the default when there are none.
long ReadLong(const char* path, const char* section, const char* key, long fallback) {
    char value[64];
    plat::get_private_profile_string(section, key, "", value, sizeof value, path);
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    return end == value ? fallback : v;
}

bool ReadString(const char* path, const char* section, const char* key, char* out,
                std::size_t size) {
    plat::get_private_profile_string(section, key, "error", out, static_cast<uint32_t>(size), path);
    return std::strcmp(out, "error") != 0;
}

} // namespace

void SetIcfLog(IcfLogFn fn) {
    g_log = fn;
}

void StrLower(char* text) {
    for (; text && *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

static void IcfGetInt(const char* path, const char* section, const char* key, int32_t* target) {
    const long v = ReadLong(path, section, key, kIntDefault);
    if (v != kIntDefault) *target = static_cast<int32_t>(v);
}

static void IcfGetUInt(const char* path, const char* section, const char* key, uint32_t* target) {
    const long v = ReadLong(path, section, key, kIntDefault);
    if (v != kIntDefault) *target = static_cast<uint32_t>(v);
}

template <class T>
static void IcfGetBool(const char* path, const char* section, const char* key, T* target) {
    *target = ReadLong(path, section, key, 0) == 1 ? 1 : 0;
}

static void IcfGetString(const char* path, const char* section, const char* key, char* target,
                         std::size_t size) {
    char value[80];
    if (ReadString(path, section, key, value, sizeof value))
        std::snprintf(target, size, "%s", value);
}

static void IcfGetDouble(const char* path, const char* section, const char* key, double* target) {
    char value[260];
    if (ReadString(path, section, key, value, sizeof value)) *target = std::atof(value);
}

int32_t ReadICF(const char* path, ControlRecordT* record, uint32_t* debugLevel) {
    return ReadICFKeys(kEngineSection, path, record, debugLevel);
}

int32_t ReadICFKeys(const char* eng, const char* path, ControlRecordT* r, uint32_t* debugLevel) {
    IcfGetUInt(path, "Debug", "DebugLevel", debugLevel);
    IcfGetInt(path, "Target", "DeviceID", &r->deviceId);
    IcfGetInt(path, "Options", "PackLastByte", &r->packLastByte);
    IcfGetInt(path, "Margins", "Colour", &r->marginColour);
    IcfGetBool(path, eng, "NoArmClamp", &r->NoArmClamp);
    IcfGetBool(path, eng, "NoAutoUnloader", &r->NoAutoUnloader);
    IcfGetBool(path, eng, "NoBallScrew", &r->NoBallScrew);
    IcfGetBool(path, eng, "NoBridge", &r->NoBridge);
    IcfGetBool(path, eng, "NoCrossBar", &r->NoCrossBar);
    IcfGetBool(path, eng, "NoLaser", &r->NoLaser);
    IcfGetBool(path, eng, "NoOffsetTimer", &r->NoOffsetTimer);
    IcfGetBool(path, eng, "NoPlateHandler", &r->NoPlateHandler);
    IcfGetBool(path, eng, "NoRoller", &r->NoRoller);
    IcfGetBool(path, eng, "NoPws", &r->NoPws);
    IcfGetBool(path, eng, "NoShutter", &r->NoShutter);
    IcfGetBool(path, eng, "NoSpinner", &r->NoSpinner);
    IcfGetBool(path, eng, "NoTiltTable", &r->NoTiltTable);
    IcfGetBool(path, eng, "NoVacuum", &r->NoVacuum);
    IcfGetBool(path, eng, "NoVacuumSequencer", &r->NoVacuumSequencer);
    IcfGetBool(path, eng, "ForceMarginColour", &r->forceMarginColour);
    IcfGetBool(path, eng, "InvertImage", &r->invertImage);
    IcfGetBool(path, eng, "IgnoreUnknownLimits", &r->ignoreUnknownLimits);
    IcfGetBool(path, eng, "IgnoreSizeChecking", &r->ignoreSizeChecking);
    IcfGetBool(path, eng, "IgnoreSpuriousExposeErrors", &r->ignoreSpuriousExposeErrors);
    IcfGetBool(path, eng, "NoRecoverEngine", &r->noRecoverEngine);
    IcfGetBool(path, eng, "IgnoreClamp", &r->ignoreClamp);
    IcfGetBool(path, eng, "AlwaysCycleVacSequencer", &r->alwaysCycleVacSequencer);
    IcfGetBool(path, eng, "AlwaysCycleClamp", &r->alwaysCycleClamp);
    IcfGetInt(path, eng, "PlateTypeID", &r->plateTypeId);
    IcfGetDouble(path, eng, "ExtraScrubDistance", &r->extraScrubDistance);
    IcfGetBool(path, eng, "IgnoreUserPlateLoad", &r->ignoreUserPlateLoad);
    IcfGetBool(path, eng, "NoLoadPlate", &r->noLoadPlate);
    IcfGetBool(path, eng, "NoUnloadPlate", &r->noUnloadPlate);
    IcfGetBool(path, eng, "NoNewPlate", &r->noNewPlate);
    int32_t flag = 0;
    IcfGetBool(path, "ZadLayout", "NoLoadPlate", &flag);
    r->noLoadPlate |= flag;
    IcfGetBool(path, "ZadLayout", "NoUnloadPlate", &flag);
    r->noUnloadPlate |= flag;
    IcfGetBool(path, "ZadLayout", "NoNewPlate", &flag);
    r->noNewPlate |= flag;
    IcfGetDouble(path, "ZadLayout", "laserpower", &r->laserPower);
    char text[80] = {};
    IcfGetString(path, "ZadLayout", "plate", text, sizeof text);
    StrLower(text);
    r->positivePlate = std::strcmp(text, "pos") == 0 ? 1 : 0;
    IcfGetDouble(path, "ZadLayout", "platethickness", &r->plateThickness);
    IcfGetDouble(path, "ZadLayout", "platesizeF", &r->plateSizeF);
    IcfGetDouble(path, "ZadLayout", "platesizeS", &r->plateSizeS);
    IcfGetDouble(path, "ZadLayout", "windowStartF", &r->windowStartF);
    IcfGetDouble(path, "ZadLayout", "windowStartS", &r->windowStartS);
    IcfGetDouble(path, "ZadLayout", "windowEndF", &r->windowEndF);
    IcfGetDouble(path, "ZadLayout", "windowEndS", &r->windowEndS);
    IcfGetDouble(path, "ZadLayout", "exposeStartF", &r->exposeStartF);
    IcfGetDouble(path, "ZadLayout", "exposeStartS", &r->exposeStartS);
    IcfGetDouble(path, "ZadLayout", "exposeEndF", &r->exposeEndF);
    IcfGetDouble(path, "ZadLayout", "exposeEndS", &r->exposeEndS);
    std::memset(text, 0, sizeof text);
    IcfGetString(path, "ZadLayout", "align", text, sizeof text);
    r->alignTop = std::strpbrk(text, "tT") ? 1 : 0;
    r->alignLeft = std::strpbrk(text, "lL") ? 1 : 0;
    r->alignBottom = std::strpbrk(text, "bB") ? 1 : 0;
    r->alignRight = std::strpbrk(text, "rR") ? 1 : 0;
    std::memset(text, 0, sizeof text);
    IcfGetString(path, "ZadLayout", "autocentre", text, sizeof text);
    r->centreWindowF = std::strpbrk(text, "vV") ? 1 : 0;
    r->centreWindowS = std::strpbrk(text, "hH") ? 1 : 0;
    IcfGetBool(path, "ZadLayout", "TrueRightMargin", &r->trueRightMargin);
    IcfGetBool(path, "ZadLayout", "NoFlyBack", &r->noFlyBack);
    IcfGetString(path, "ZadLayout", "layoutname", r->layoutName, sizeof r->layoutName);
    IcfGetString(path, "ZadLayout", "platename", r->plateName, sizeof r->plateName);

    // Parameter dump, the "=" signs lined up.
    auto b = [](long v) { return v ? "True" : "False"; };
    Log("%-32s= %u", "Debug->DebugLevel", debugLevel ? *debugLevel : 0u);
    Log("%-32s= %d", "Target->DeviceID", r->deviceId);
    Log("%-32s= %d", "Options->PackLastByte", r->packLastByte);
    Log("%-32s= %s", "Margins->MarginColour", b(r->marginColour));
    const struct {
        const char* label;
        long value;
    } engineFlags[] = {
        {"NoArmClamp", r->NoArmClamp},
        {"NoAutoUnloader", r->NoAutoUnloader},
        {"NoBallScrew", r->NoBallScrew},
        {"NoBridge", r->NoBridge},
        {"AlwaysCycleClamp", r->alwaysCycleClamp},
        {"NoCrossBar", r->NoCrossBar},
        {"NoLaser", r->NoLaser},
        {"NoOffsetTimer", r->NoOffsetTimer},
        {"NoPlateHandler", r->NoPlateHandler},
        {"NoRoller", r->NoRoller},
        {"NoPws", r->NoPws},
        {"NoShutter", r->NoShutter},
        {"NoSpinner", r->NoSpinner},
        {"NoTiltTable", r->NoTiltTable},
        {"NoVacuum", r->NoVacuum},
        {"NoVacuumSequencer", r->NoVacuumSequencer},
        {"bAlwaysCycleVacSequencer", r->alwaysCycleVacSequencer},
    };
    char label[96];
    for (const auto& f : engineFlags) {
        std::snprintf(label, sizeof label, "%s->%s", eng, f.label);
        Log("%-32s= %s", label, b(f.value));
    }
    std::snprintf(label, sizeof label, "%s->PlateTypeID", eng);
    Log("%-32s= %d", label, r->plateTypeId);
    std::snprintf(label, sizeof label, "%s->ExtraScrubDistance", eng);
    Log("%-32s= %f", label, r->extraScrubDistance);
    const struct {
        const char* label;
        long value;
    } moreFlags[] = {
        {"NoLoadPlate", r->noLoadPlate},
        {"NoUnloadPlate", r->noUnloadPlate},
        {"NoNewPlate", r->noNewPlate},
        {"IgnoreUserPlateLoad", r->ignoreUserPlateLoad},
        {"bForceMarginColour", r->forceMarginColour},
        {"bInvertImage", r->invertImage},
        {"bIgnoreUnknownLimits", r->ignoreUnknownLimits},
        {"bIgnoreSizeChecking", r->ignoreSizeChecking},
        {"bIgnoreSpuriousExposeErrors", r->ignoreSpuriousExposeErrors},
    };
    for (const auto& f : moreFlags) {
        std::snprintf(label, sizeof label, "%s->%s", eng, f.label);
        Log("%-32s= %s", label, b(f.value));
    }
    const struct {
        const char* label;
        double value;
    } doubles[] = {
        {"ZadLayout->LaserPower", r->laserPower},
    };
    for (const auto& d : doubles)
        Log("%-32s= %f", d.label, d.value);
    Log("%-32s= %s", "ZadLayout->PosPlate", b(r->positivePlate));
    const struct {
        const char* label;
        double value;
    } sizes[] = {
        {"ZadLayout->PlateThickness", r->plateThickness},
        {"ZadLayout->PlateSizeF", r->plateSizeF},
        {"ZadLayout->PlateSizeS", r->plateSizeS},
        {"ZadLayout->WindowStartF", r->windowStartF},
        {"ZadLayout->WindowStartS", r->windowStartS},
        {"ZadLayout->WindowEndF", r->windowEndF},
        {"ZadLayout->WindowEndS", r->windowEndS},
        {"ZadLayout->ExposeStartF", r->exposeStartF},
        {"ZadLayout->ExposeStartS", r->exposeStartS},
        {"ZadLayout->ExposeEndF", r->exposeEndF},
        {"ZadLayout->ExposeEndS", r->exposeEndS},
    };
    for (const auto& d : sizes)
        Log("%-32s= %f", d.label, d.value);
    Log("%-32s= %s", "ZadLayout->CentreWindowF", b(r->centreWindowF));
    Log("%-32s= %s", "ZadLayout->CentreWindowS", b(r->centreWindowS));
    Log("%-32s= %s", "ZadLayout->TrueRightMargin", b(r->trueRightMargin));
    Log("%-32s= %s", "ZadLayout->NoFlyBack", b(r->noFlyBack));
    Log("%-32s= %s", "ZadLayout->layoutname", r->layoutName);
    Log("%-32s= %s", "ZadLayout->platename", r->plateName);
    return 0;
}
