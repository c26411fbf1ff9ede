// The banner's engine questions, answered by the engine requests.
#include "ptbanner_engine.h"

#include <cstring>

#include "ptengine.h"

namespace ptlayout {

int32_t PtBannerEngineIdText(std::string& text) {
    char buffer[256] = "";
    uint32_t length = sizeof(buffer);
    const uint32_t rc = GetEngineIdText(buffer, &length);
    text = rc == 0 ? std::string(buffer, strnlen(buffer, sizeof(buffer))) : std::string();
    return static_cast<int32_t>(rc);
}

int32_t PtBannerFilterFromCal(const char* set, std::string& text) {
    char buffer[256] = "";
    const uint32_t rc = GetFilterFromCal(set, buffer, sizeof(buffer));
    text = rc == 0 ? std::string(buffer, strnlen(buffer, sizeof(buffer))) : std::string();
    return static_cast<int32_t>(rc);
}

// Action codes 2 and 3 load a calibration (bit 1 of the action).
bool PtBannerCalLoaded(const CalibrateRequest* cal) {
    return cal && (cal->action & 2) != 0;
}

const char* PtBannerCalName(const CalibrateRequest* cal) {
    return cal ? cal->text1 : "";
}

} // namespace ptlayout
