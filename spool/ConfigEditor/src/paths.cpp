/*
 * Brings configured paths to one form, through NormalisePath, before testing them against the file
 * system.
 */
#include "paths.h"

#include <filesystem>

#include "platform/process.h"

namespace spoolcfg::detail {

std::string NormalisePath(std::string_view path) {
    std::string out;
    for (char c : path) {
        // Quotes are dropped wherever they stand, so "in\job.tif" with its quotes becomes
        // in/job.tif.
        if (c == '"') continue;
        out += c == '\\' ? '/' : c;
    }
    return out;
}

bool FileExists(std::string_view path) {
    const std::string p = NormalisePath(path);
    if (p.empty()) return false;
    // With an error code passed in, a failed lookup gives false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

bool ProgramExists(std::string_view path) {
    return FileExists(path) || !plat::find_program(NormalisePath(path)).empty();
}

bool DirExists(std::string_view path) {
    const std::string p = NormalisePath(path);
    if (p.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

bool IsAbsolutePath(std::string_view path) {
    const std::string p = NormalisePath(path);
    // Tested after the separators are turned, so "\jobs" counts as absolute too.
    return !p.empty() && p[0] == '/';
}

std::string HomeFolder(const std::string& home, const char* name) {
    if (home.empty()) return {};
    return home + "/" + name;
}

} // namespace spoolcfg::detail
