#include "EngineLibrary.h"

#include <cstring>

#include "BrakkaManualRegister.h"
#include "KxMagic.h"
#include "KxRegistry.h"
#include "LogMod.h"

using KxErrors::KxErrorT;

extern "C" KxErrorT KxGetMagic(const char* /*subsystemId*/, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kEngineLink;
    return KxErrors::e_NoError;
}

namespace EngineSettingsNS {

namespace {

KxErrorT ReadMS(const char* value, unsigned long& ms, const char* where) {
    ms = 0;
    HKEY key = nullptr;
    KxErrorT r = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kVessikKey, 0, &key);
    if (r) {
        std::string text = std::string("unable to open ") + value;
        LogModNS::LogWarning(where, text.c_str());
        return r;
    }
    unsigned char* data = nullptr;
    unsigned long size = 0;
    r = KxRegistryC::GetKeyData(key, value, &data, &size, nullptr);
    if (r == KxErrors::e_NoError && data && size >= 4) {
        uint32_t word = 0;
        std::memcpy(&word, data, 4);
        ms = word;
    } else if (r) {
        std::string text = std::string("unable to read ") + value;
        LogModNS::LogWarning(where, text.c_str());
    }
    delete[] data;
    return KxRegistryC::CloseKey(key, 0);
}

} // namespace

KxErrorT GetRegisterBarDwellTimeMS(unsigned long& ms) {
    return ReadMS("RegisterBarDwellMS", ms, "KxExposerC::GetRegisterBarDwellTimeMS()");
}

KxErrorT GetRegisterBarFixingTimeMS(unsigned long& ms) {
    return ReadMS("RegisterBarFixingMS", ms, "KxExposerC::GetRegisterBarFixingTimeMS()");
}

void ApplyRegisterBarTimes(BrakkaManualRegisterC& manualRegister) {
    unsigned long ms = 0;
    if (GetRegisterBarDwellTimeMS(ms) == KxErrors::e_NoError && ms != 0)
        manualRegister.SetDwellTimeout(ms);
    if (GetRegisterBarFixingTimeMS(ms) == KxErrors::e_NoError && ms != 0)
        manualRegister.SetFixingTimeout(ms);
}

} // namespace EngineSettingsNS
