#pragma once
// "OEMApps.cfg" in the spool home: which program edits the parameter files
// of a process. One "key : program" line per association, in the order they
// were stored.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace spoolcfg {

class Associations {
public:
    Associations(std::string home, std::string caption);

    // The first line that belongs to the key (it begins with the key's
    // characters). Found only when its program exists; `line` is that line
    // (even when its program is gone) or -1 when no line belongs to the key.
    bool Lookup(std::string_view key, int& line, std::string& program) const;
    // Rewrites the file with line `line` replaced by the association, or the
    // association appended when `line` is -1 or there is no file. Empty lines
    // are dropped. The text is written whole to "OEMApps.new", which then
    // takes the old file's place. False (with a box) when the new file cannot
    // be written; a failed move is told in a box and the old file stays.
    bool Store(std::string_view key, int line, std::string_view program);

    std::string Path() const;

private:
    std::string home_;
    std::string caption_;
};

// The program path of a line that belongs to `key`, or nothing.
std::optional<std::string> AssociationProgram(std::string_view line, std::string_view key);

// Starts a program from its argument vector; null when it could not start.
std::shared_ptr<plat::ProcessHandle> StartProgram(const std::vector<std::string>& argv);

} // namespace spoolcfg
