// Reads arbitrary bytes as a profile file, and decodes them as a coded
// stream; coding what was decoded must decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "KxGUIDEncrypt.h"
#include "KxLogStream.h"
#include "platform/profile.h"

namespace {
void quiet(unsigned, int, char*) {}
unsigned level() {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KxLogStreamC hooks(&quiet, nullptr, nullptr, &level);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string value;
    for (const char* section : {"mail", "manufacturer", ""})
        for (const char* key : {"subject", "product", ""})
            (void)plat::profile_find(text, section, key, value);

    const GUID key = KxGUIDEncryptC::GetPublicKey();
    std::stringstream coded(text), plain;
    const KxErrors::KxErrorT rc = KxGUIDEncryptC::Decode(coded, plain, key);
    if (rc == 0 || rc == KxErrors::KxErrorT(33537)) {
        std::stringstream source(plain.str()), recoded, back;
        if (KxGUIDEncryptC::Encode(source, recoded, key) != 0) std::abort();
        if (KxGUIDEncryptC::Decode(recoded, back, key) != 0) std::abort();
        if (back.str() != plain.str()) std::abort();
    }
    return 0;
}
