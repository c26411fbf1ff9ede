// The process's run parameters record.
#include "ptrun.h"

namespace prun {

namespace {
RunParams* g_params = nullptr;
}

void ptInitRunParams(RunParams* params) {
    *params = RunParams{};
    g_params = params;
}

RunParams* ptRunParams() {
    return g_params;
}

} // namespace prun
