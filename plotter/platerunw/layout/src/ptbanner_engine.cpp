// The banner's engine questions. The engine requests are not part of this
// build: the product text reads as unknown and no calibration is loaded.
#include "ptbanner_engine.h"

namespace ptlayout {
int32_t PtBannerEngineIdText(std::string& text) {
    text.clear();
    return 20;
}
int32_t PtBannerFilterFromCal(const char*, std::string& text) {
    text.clear();
    return 20;
}
bool PtBannerCalLoaded(const CalibrateRequest*) {
    return false;
}
const char* PtBannerCalName(const CalibrateRequest*) {
    return "";
}
} // namespace ptlayout
