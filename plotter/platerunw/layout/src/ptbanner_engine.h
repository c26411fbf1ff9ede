#pragma once
// What the banner message asks of the engine: its product text, and the
// loaded calibration with its filter text.
#include <cstdint>
#include <string>

struct CalibrateRequest;

namespace ptlayout {
// 0 with the engine's product text, or the read's error.
int32_t PtBannerEngineIdText(std::string& text);
// 0 with the filter text of a calibration set, or the read's error.
int32_t PtBannerFilterFromCal(const char* set, std::string& text);
// Whether the request loads a calibration, and its set name.
bool PtBannerCalLoaded(const CalibrateRequest* cal);
const char* PtBannerCalName(const CalibrateRequest* cal);
// The part of a calibration's filter text that the banner shows: from after
// the first comma to before the third ("a,b,c,d" gives "b,c").
std::string PtBannerFilterPart(const std::string& filter);
} // namespace ptlayout
