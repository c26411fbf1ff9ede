#pragma once
// The strings of the calibration strip page, by id (the page's string table
// and what its tests read back).
#include <vector>

#include "exposekit/ImagerExposure.h"

namespace strippage {

enum : unsigned {
    kStrNoneSelected = 112, // the image chooser with no image
    kStrPreparingText = 114,
    kStrStripProgress = 115, // "Strip %d of %d, power = %3.2f %%"
    kStrNoStrips = 116,
    kStrBadBanner = 117,
    kStrBadStrips = 118,
    kStrBadPlate = 121,
    kStrTextFailed = 127,
    kStrBadMachine = 130,
    kStrStartingImager = 131,
    kStrStoppingImager = 132,
    kStrTestFailed = 133,
    kStrTestCompleted = 134,
    kStrSelectPlate = 135,
};

// The English text of a page string ("" for an unknown id).
const char* StripString(unsigned id);
// Every id of the table.
std::vector<unsigned> StripStringIds();

} // namespace strippage
