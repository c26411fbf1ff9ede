#include "spoolcfg/associations.h"

#include <filesystem>

#include "paths.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "spool/fields.h"
#include "spool/textfile.h"

namespace spoolcfg {

Associations::Associations(std::string home, std::string caption)
    : home_(std::move(home)), caption_(std::move(caption)) {}

std::string Associations::Path() const {
    return home_ + "/OEMApps.cfg";
}

std::optional<std::string> AssociationProgram(std::string_view line, std::string_view key) {
    if (key.empty() || line.substr(0, key.size()) != key) return std::nullopt;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest[0] == ':' || rest[0] == ' '))
        rest.remove_prefix(1);
    return std::string(rest);
}

namespace {

// The system's text for an error number, without its line end.
std::string SystemText(uint32_t error) {
    std::string reason;
    if (!plat::error_message(error, reason)) reason = "unknown error";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

} // namespace

bool Associations::Lookup(std::string_view key, int& line, std::string& program) const {
    line = -1;
    if (key.empty()) return false;
    const auto text = spool::ReadWholeFile(Path());
    if (!text) return false;
    const auto lines = spool::SplitLines(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto found = AssociationProgram(lines[i], key);
        if (!found) continue;
        // The key's line is reported even when its program is gone, so that
        // storing a new program replaces that line: appended after it, the
        // stale line would still come first in every later lookup.
        line = static_cast<int>(i);
        if (!detail::FileExists(*found)) return false;
        program = *found;
        return true;
    }
    return false;
}

bool Associations::Store(std::string_view key, int line, std::string_view program) {
    const std::string association = std::string(key) + " : " + std::string(program);
    std::string text;
    bool replaced = false;
    if (const auto old = spool::ReadWholeFile(Path())) {
        const auto lines = spool::SplitLines(*old);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (static_cast<int>(i) == line) {
                text += association + "\r\n";
                replaced = true;
            } else if (!lines[i].empty()) {
                text += std::string(lines[i]) + "\r\n";
            }
        }
    }
    if (!replaced) text += association + "\r\n";
    // The new text goes whole into "OEMApps.new" first; a failure there leaves
    // the associations as they were.
    const std::string fresh = home_ + "/OEMApps.new";
    if (spool::ReplaceFile(fresh, text) != 0) {
        plat::message_box("Could not open a new system setup file <" + fresh +
                              "> for writing. Changes to Editor setup will not be saved. Error: " +
                              SystemText(plat::last_error()),
                          caption_, plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
        return false;
    }
    std::error_code ec;
    // The file keeps its mode when it is replaced.
    if (const auto old = std::filesystem::status(Path(), ec); !ec && std::filesystem::exists(old))
        std::filesystem::permissions(fresh, old.permissions(), ec);
    std::filesystem::rename(fresh, Path(), ec);
    if (ec) {
        plat::message_box("Could not save changes made to associations setup. Copying new setup "
                          "file over old was not successful.  " +
                              ec.message(),
                          caption_, plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
        std::filesystem::remove(fresh, ec);
    }
    return true;
}

std::shared_ptr<plat::ProcessHandle> StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return nullptr;
    std::vector<std::string> args = argv;
    args[0] = detail::NormalisePath(args[0]);
    return plat::start_process(args);
}

} // namespace spoolcfg
