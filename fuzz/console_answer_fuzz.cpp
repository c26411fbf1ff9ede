// The plate search program's answer lines and the identifier groups. Every
// value taken from a line must be a part of that line, and the identifier
// functions must keep to their four digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sguiapp/PlateSearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const sguiapp::PlateSearchLine line = sguiapp::ParsePlateSearchLine(text);
    for (const auto& f : line.files)
        if (f.size() > text.size()) std::abort();
    if (line.queue.size() > text.size() || line.error.size() > text.size() + 1) std::abort();

    const std::string group = sguiapp::CleanIdentifierGroup(text);
    if (group.size() > 4) std::abort();
    const std::string padded = sguiapp::PadIdentifierGroup(group);
    if (padded.size() != 4) std::abort();
    if (sguiapp::JoinIdentifier(padded, padded, padded).size() != 14) std::abort();
    return 0;
}
