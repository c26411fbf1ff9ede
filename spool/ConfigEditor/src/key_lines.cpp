/*
 * Tells a setting line from stray text, testing the key first and then the whole line.
 */
#include "key_lines.h"

namespace spoolcfg::detail {

bool IsKeyLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    const std::size_t start = i;
    while (i < line.size()) {
        const char c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            break;
        ++i;
    }
    // The key must end at a blank, a tab or the line's end, so "KEY=1" is refused.
    if (i == start || (i < line.size() && line[i] != ' ' && line[i] != '\t')) return false;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

} // namespace spoolcfg::detail
