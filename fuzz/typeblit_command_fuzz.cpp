// Arbitrary bytes as the banner renderer's command file: every option read
// has its table's number of values, the record of each is one line, and the
// settings are made or refused without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_file.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const typeblit::ParseResult parsed = typeblit::ParseCommandText(text);
    for (const typeblit::Option& option : parsed.options) {
        const auto count = typeblit::ValueCount(option.name);
        if (!count || static_cast<size_t>(*count) != option.values.size()) std::abort();
        const std::string line = typeblit::RecordLine(option);
        if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
    }
    typeblit::Settings settings;
    std::string error;
    if (!typeblit::MakeSettings(parsed.options, settings, error) && error.empty()) std::abort();
    return 0;
}
