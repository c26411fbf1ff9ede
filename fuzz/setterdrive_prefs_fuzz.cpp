// Reads arbitrary bytes as a personality preferences text, as read and
// lower-cased; every value handed on must lie within one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "KxLibrary.h"
#include "PersonalityPrefs.h"

namespace {
const PREFS_KEY_ST kTable[] = {{"rem", 1}, {"debuglevel", 2}, {"tofile", 3},
                               {"a", 4},   {"B", 5},          {"", 0xFFFF}};

uint8_t Check(const char*, const char* value, uint32_t id) {
    if (id == kPrefsRemarkId || id == kPrefsNoKeyId || std::strlen(value) > kPrefsMaxLine)
        std::abort();
    return value[0] != '!';
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KxDBNewRegisterCallback(nullptr);
    std::string text(reinterpret_cast<const char*>(data), size);
    KxErrors::KxERROR_ST err{};
    (void)PrefsNS::ReadPrefsText("fuzz", text.data(), text.size(), kTable, Check, &err);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (void)PrefsNS::ReadPrefsText("fuzz", text.data(), text.size(), kTable, Check, &err);
    return 0;
}
