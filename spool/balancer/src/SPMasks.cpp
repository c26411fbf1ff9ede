// The job-name group mask of Preferences.cfg and the "*C*" job-group test.
#include <cstring>
#include <string>

#include "KxFileTools.h"
#include "KxJobNameMask.h"
#include "balancer/SPJobGroups.h"
#include "balancer/SPLog.h"
#include "balancer/SPPipeEnd.h"

namespace spreader {

namespace {

// Written while the job-group database loads and read by the balancer, both
// under the world lock.
char g_groupMask[kxsup::kJobNameMaxPath] = "";
bool g_groupMaskValid = false;

} // namespace

void SPReadJobNameMasks() {
    const std::string& home = SPSpoolHome();
    if (home.empty()) {
        g_groupMaskValid = false;
        return;
    }
    const std::string path = home + "/Preferences.cfg";
    char value[kxsup::kJobNameMaxPath] = "";
    const int16_t n = kxsup::GetConfigString_File("SPOOLER_JOBNAME_GROUPMASK", value, sizeof value,
                                                  path.c_str(), nullptr, 0);
    if (n <= 0 || value[0] == '\0') {
        g_groupMaskValid = false;
        return;
    }
    if (std::strcmp(value, g_groupMask) != 0) std::memcpy(g_groupMask, value, sizeof value);
    g_groupMaskValid = true;
}

int32_t SPJobNamesMatchByMask(int32_t /*ignored*/, const char* name1, const char* name2) {
    if (!g_groupMaskValid || !name1 || !name2) return 0;
    return kxsup::JobNamesMatchByMask(name1, name2, g_groupMask) ? 1 : 0;
}

void SPInstallJobNameMasks() {
    SPSetJobNameMaskTest(&SPReadJobNameMasks, [](const char* name1, const char* name2) {
        return SPJobNamesMatchByMask(0, name1, name2);
    });
}

void SPResetJobNameMasks() {
    g_groupMask[0] = '\0';
    g_groupMaskValid = false;
}

} // namespace spreader
