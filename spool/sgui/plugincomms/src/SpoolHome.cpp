/*
 * Finds the spool home folder and reads and writes registry values under HKEY_LOCAL_MACHINE. The
 * home is worked out again on each call, from the environment or from the parent of the program's
 * folder, and kept in one static string. The registry functions fix the root key and leave the
 * work to kxsup.
 */
#include "plugincomms/SpoolHome.h"

#include <cstdlib>
#include <mutex>

#include "KxFileTools.h"
#include "KxRegValues.h"

namespace plugincomms {

// "/opt/spool/System/" loses its last slash, "System" matches in either case, and "/opt/spool" is
// returned. Another folder name gives an empty string, as does a bare "system", whose parent is
// not in the path.
std::string HomeFromProgramDir(const std::string& programDir) {
    std::string dir = programDir;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    const auto sep = dir.find_last_of("/\\");
    const std::string last = sep == std::string::npos ? dir : dir.substr(sep + 1);
    if (last.size() != 6) return {};
    static const char system[] = "system";
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = last[i] >= 'A' && last[i] <= 'Z' ? char(last[i] - 'A' + 'a') : last[i];
        if (c != system[i]) return {};
    }
    if (sep == std::string::npos) return {};
    // For "/system" the separator is at 0, and cutting there would give an empty string, which
    // means no home.
    return sep == 0 ? std::string("/") : dir.substr(0, sep);
}

const std::string& GetHomeFromProcessDir() {
    static std::mutex lock;
    static std::string home;
    std::lock_guard<std::mutex> g(lock);
    // Installed programs live in the spool home's "System" folder, but a
    // build runs them from its own output folder: $PLATE_SPOOL_HOME names the
    // home there, and wins over the program's folder when it is set.
    if (const char* env = std::getenv("PLATE_SPOOL_HOME"); env && *env) {
        home = env;
        return home;
    }
    char dir[4096];
    home = kxsup::GetProcessDirectory(dir, sizeof dir) ? HomeFromProgramDir(dir) : std::string();
    return home;
}

int32_t SetMachineDword(const char* keyPath, const char* valueName, uint32_t value) {
    return kxsup::SetRegistryDword(plat::HKEY_LOCAL_MACHINE, keyPath, valueName, value, 0);
}

int32_t SetMachineString(const char* keyPath, const char* valueName, const char* text) {
    return kxsup::SetRegistryString(plat::HKEY_LOCAL_MACHINE, keyPath, valueName, text, 0);
}

int32_t GetMachineDword(const char* keyPath, const char* valueName, uint32_t* value) {
    // Read into a local first, so a failed read leaves the caller's value as it was.
    uint32_t v = 0;
    if (!value || !kxsup::GetRegistryDword(plat::HKEY_LOCAL_MACHINE, keyPath, valueName, &v))
        return 0;
    *value = v;
    return 1;
}

int32_t GetMachineString(const char* keyPath, const char* valueName, char* buffer, uint32_t size) {
    return kxsup::GetRegistryString(plat::HKEY_LOCAL_MACHINE, keyPath, valueName, buffer, size);
}

} // namespace plugincomms
