// Arbitrary bytes as a log: repaired with both answers to the blank-lines
// question (the result must hold no lone carriage return), then searched
// line by line with a condition list built from the first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logpad/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool remove : {false, true}) {
        const logpad::RepairOutcome r = logpad::RepairLineEnds(
            bytes, [] {}, [remove] { return remove; });
        if (r.repaired)
            for (std::size_t i = 0; i < r.text.size(); ++i)
                if (r.text[i] == '\r' && (i + 1 >= r.text.size() || r.text[i + 1] != '\n'))
                    std::abort();
    }
    const std::size_t split = size > 0 ? data[0] % 8 : 0;
    const std::string needle(bytes.substr(size > 0 ? 1 : 0, split));
    std::vector<logpad::Condition> conditions = {
        logpad::BuildCondition("Contains", needle, "Ignore"),
        logpad::BuildCondition("Does Not Contain", needle, "Or")};
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i)
        if (i == size || bytes[i] == '\n') {
            lines.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    for (const std::string& line : lines)
        logpad::Evaluate(line, conditions, unsigned(size % 4));
    logpad::FindInLines(lines, needle, unsigned(size % 4));
    return 0;
}
