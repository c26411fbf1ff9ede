// Reads arbitrary bytes as a sound file and as a themes file. A sound file
// that reads must write back into a document that reads to the same sounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "EngineStatsFolder.h"
#include "KxLogStream.h"
#include "KxRegistry.h"
#include "KxXml.h"
#include "ZadBeep.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
} // nothing passes the level rule

// A registry of the fuzzer's own naming a sounds folder that is never written.
void SetUpRegistry() {
    char folder[] = "/tmp/engine-sounds-fuzz.XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("PLATE_REGISTRY_DIR", folder, 1);
    HKEY key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, EngineStatsFolder::kCalibrationsKey, 1, &key))
        std::abort();
    (void)KxRegistryC::SaveKeyData(key, EngineStatsFolder::kValueName,
                                   (std::string(folder) + "/data").c_str());
    (void)KxRegistryC::CloseKey(key, 1);
}

bool SameSounds(ZadBeepC& a, ZadBeepC& b) {
    for (uint32_t c = ZadBeepC::BAD_PLATE_REGISTER; c <= ZadBeepC::CAL_CHANGE_STRIP; ++c) {
        const auto* x = a.GetSound(static_cast<ZadBeepC::BeepCmdT>(c));
        const auto* y = b.GetSound(static_cast<ZadBeepC::BeepCmdT>(c));
        if (!x || !y) return x == y;
        if (std::strcmp(x->m_pSound ? x->m_pSound : "", y->m_pSound ? y->m_pSound : "") != 0 ||
            x->m_nRepeats != y->m_nRepeats || x->m_AltBeepFreq != y->m_AltBeepFreq ||
            x->m_AltBeepMark != y->m_AltBeepMark || x->m_AltBeepSpace != y->m_AltBeepSpace ||
            x->m_bEnabled != y->m_bEnabled || x->m_bStopOnKbHit != y->m_bStopOnKbHit)
            return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    static const bool ready = (SetUpRegistry(), true);
    (void)ready;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    KxXmlC document;
    in >> document;

    // The sound file reader. The readers are made once: each input replaces
    // every sound it names, and the check compares the two readers whole.
    static ZadBeepC beep;
    static ZadBeepC second;
    if (beep.LoadFromDocument(document, "fuzz") == KxErrors::e_NoError) {
        KxXmlC written("ZadBeepC");
        for (const char* name : {"m_Version", "m_bNoSounds", "m_bSilent", "m_bLocked"})
            (void)written.AddProperty(name, "0");
        for (uint32_t c = ZadBeepC::BAD_PLATE_REGISTER; c <= ZadBeepC::CAL_CHANGE_STRIP; ++c)
            if (const auto* sound = beep.GetSound(static_cast<ZadBeepC::BeepCmdT>(c)))
                if (sound->ToXML(written) != KxErrors::e_NoError) std::abort();
        std::ostringstream text;
        if (written.ToStream(text, 0) != KxErrors::e_NoError) std::abort();
        std::istringstream again(text.str());
        KxXmlC reread;
        again >> reread;
        if (second.LoadFromDocument(reread, "again") != KxErrors::e_NoError) std::abort();
        if (!SameSounds(beep, second)) std::abort();
    }

    // The themes file reader.
    std::string soundsFile = "default";
    (void)beep.CurrentThemeFile(document, soundsFile);
    return 0;
}
