#include "key_lines.h"

#include "spool/fields.h"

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
    if (i == start || (i < line.size() && line[i] != ' ' && line[i] != '\t')) return false;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

// Mends a loss of data: a key file with a line that is no key and value (or
// an empty one) is reported instead of read as it stands, so that a save
// does not write over the lines that could not be read.
bool CheckKeyFile(std::string_view text, const char* file,
                  const std::function<bool(std::string_view line)>& whole, LoadProblem& problem) {
    problem = {};
    problem.file = file;
    const auto lines = spool::SplitLines(text);
    auto fail = [&](std::size_t index, const char* reason) {
        problem.line = static_cast<int>(index) + 1;
        problem.reason = reason;
        for (std::size_t k = index; k < lines.size(); ++k)
            if (!lines[k].empty()) ++problem.linesNotRead;
        return false;
    };
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return fail(0, "the file is empty");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == line.npos) continue;
        if (!IsKeyLine(line)) return fail(i, "the line is no key and value");
    }
    const std::size_t last = lines.size() - 1;
    if (text.back() != '\n' && !lines[last].empty() && lines[last][0] != '#' && !whole(lines[last]))
        return fail(last, "the file ends inside this line");
    return true;
}

} // namespace spoolcfg::detail
