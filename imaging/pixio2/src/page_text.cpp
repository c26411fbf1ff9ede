#include "page_text.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/file_io.h"

namespace pixio2 {
namespace {

// UTF-8 into a fixed narrow field; false when it does not fit.
bool NarrowInto(char* out, std::size_t capacity, const wchar_t* text) {
    const std::string narrow = plat::to_utf8(text);
    if (narrow.size() >= capacity) return false;
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return true;
}

} // namespace

void WidenInto(wchar_t* out, std::size_t capacity, const char* text, std::size_t size) {
    std::size_t length = 0;
    while (length < size && text[length])
        ++length;
    const std::wstring wide = plat::from_utf8(std::string(text, length));
    const std::size_t n = std::min(wide.size(), capacity - 1);
    std::wmemcpy(out, wide.c_str(), n);
    out[n] = 0;
}

const HeaderTextA* PageText::Narrow() {
    // Mend: memory running out while the copy is made gives null, as a copy
    // that cannot be made does; the exception would leave the library and
    // end the caller's program. Nothing is kept of a copy not finished.
    try {
        return MakeNarrow();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const HeaderTextA* PageText::MakeNarrow() {
    if (haveNarrow) return &narrow;
    HeaderTextA made{};
    std::vector<SeparationInfoA> madeSeparations(separations.size());
    if (!NarrowInto(made.Text, sizeof made.Text, wide.Text)) return nullptr;
    made.First = wide.First;
    made.Second = wide.Second;
    for (std::size_t i = 0; i < separations.size(); ++i) {
        const SeparationInfoW& from = separations[i];
        SeparationInfoA& to = madeSeparations[i];
        to.Channel = from.Channel;
        if (!NarrowInto(to.ColorantName, sizeof to.ColorantName, from.ColorantName)) return nullptr;
        std::memcpy(to.sRGBOriginal, from.sRGBOriginal, sizeof to.sRGBOriginal);
        std::memcpy(to.sRGBEquivalent, from.sRGBEquivalent, sizeof to.sRGBEquivalent);
        to.SpecialHandling = from.SpecialHandling;
        std::memcpy(to.CMYKEquivalent, from.CMYKEquivalent, sizeof to.CMYKEquivalent);
        to.NeutralDensity = from.NeutralDensity;
    }
    narrow = made;
    separationsA.swap(madeSeparations);
    narrow.SeparationCount = static_cast<int32_t>(separationsA.size());
    narrow.Separations = separationsA.empty() ? nullptr : separationsA.data();
    haveNarrow = true;
    return &narrow;
}

} // namespace pixio2
