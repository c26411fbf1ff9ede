// KxExposerC: the machine-wide settings under "SOFTWARE\Corvane Designs\Vessik":
// "FileVideo" (write the video to a file; off when missing), and the
// register-bar dwell and fixing times in milliseconds (unchanged when
// missing).
#include <memory>

#include "KxExposer.h"
#include "KxRegistry.h"
#include "LogMod.h"

using KxErrors::KxErrorT;

namespace {

const char* const kKey = "SOFTWARE\\Corvane Designs\\Vessik";

// The value's bytes, or an empty block when the key or value is missing.
KxErrorT ReadValue(const char* name, std::unique_ptr<unsigned char[]>& data, unsigned long& size,
                   HKEY& key) {
    size = 0;
    KxErrorT r = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kKey, 0, &key);
    if (r) return r;
    unsigned char* raw = nullptr;
    r = KxRegistryC::GetKeyData(key, name, &raw, &size, nullptr);
    data.reset(raw);
    return r;
}

KxErrorT ReadMS(const char* where, const char* name, const char* openText, const char* readText,
                unsigned long& ms) {
    ms = 0;
    HKEY key = nullptr;
    std::unique_ptr<unsigned char[]> data;
    unsigned long size = 0;
    KxErrorT r = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kKey, 0, &key);
    if (r) {
        LogModNS::LogWarning(where, openText);
        return r;
    }
    unsigned char* raw = nullptr;
    r = KxRegistryC::GetKeyData(key, name, &raw, &size, nullptr);
    data.reset(raw);
    // The first 32-bit word is read only when the value holds four bytes: a
    // shorter value is reported as unreadable rather than read past its end.
    if (r == 0 && data && size >= 4)
        ms = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
             uint32_t{data[3]} << 24;
    else
        LogModNS::LogWarning(where, readText);
    return KxRegistryC::CloseKey(key, 0);
}

} // namespace

int KxExposerC::bWriteToFile() {
    HKEY key = nullptr;
    std::unique_ptr<unsigned char[]> data;
    unsigned long size = 0;
    const KxErrorT r = ReadValue("FileVideo", data, size, key);
    int on = 0;
    if (r == 0 && data && size >= 1)
        on = data[0] != 0 ? 1 : 0;
    else
        LogModNS::LogWarning("KxExposerC::bWriteToFile()", "unable to read FileVideo");
    if (key) KxRegistryC::CloseKey(key, 0);
    return on;
}

KxErrorT KxExposerC::GetRegisterBarDwellTimeMS(unsigned long& ms) {
    return ReadMS("KxExposerC::GetRegisterBarDwellTimeMS()", "RegisterBarDwellMS",
                  "unable to open RegisterBarDwellMS", "unable to read RegisterBarDwellMS", ms);
}

KxErrorT KxExposerC::GetRegisterBarFixingTimeMS(unsigned long& ms) {
    return ReadMS("KxExposerC::GetRegisterBarFixingTimeMS()", "RegisterBarFixingMS",
                  "unable to open RegisterBarFixingMS", "unable to read RegisterBarFixingMS", ms);
}
