// The strings of the calibration strip page.
#include "StripStrings.h"

#include <iterator>

namespace strippage {

namespace {

struct Entry {
    unsigned id;
    const char* text;
};

constexpr Entry kStrings[] = {
    {exposekit::kStrImageExposeFailed, nullptr},
    {kStrNoneSelected, "<None selected>"},
    {kStrPreparingText, "Preparing text..."},
    {kStrStripProgress, "Strip %d of %d, power = %3.2f %%"},
    {kStrNoStrips, "There are zero strips to output."},
    {kStrBadBanner, "The banner parameters are invalid."},
    {kStrBadStrips, "The strip parameters are invalid."},
    {kStrBadPlate, "The plate parameters are invalid."},
    {exposekit::kStrNoDeviceIndex, nullptr},
    {exposekit::kStrNoImager, nullptr},
    {exposekit::kStrImagerDied, nullptr},
    {exposekit::kStrImagerError, nullptr},
    {exposekit::kStrProgramError, nullptr},
    {kStrTextFailed, "An error occured preparing the text."},
    {exposekit::kStrImagerText, nullptr},
    {exposekit::kStrStartingExposure, nullptr},
    {kStrBadMachine, "The machine parameters are invalid."},
    {kStrStartingImager, "Starting Imager, please wait..."},
    {kStrStoppingImager, "Imager is stopping, please wait..."},
    {kStrTestFailed, "Test failed."},
    {kStrTestCompleted, "Test Completed OK."},
    {kStrSelectPlate, "Select a plate from the Plate Parameters tab."},
};

} // namespace

const char* StripString(unsigned id) {
    for (const Entry& entry : kStrings)
        if (entry.id == id) return entry.text ? entry.text : exposekit::CommonString(id);
    return "";
}

const unsigned* StripStringIds(unsigned* count) {
    static unsigned ids[std::size(kStrings)];
    for (std::size_t i = 0; i < std::size(kStrings); ++i)
        ids[i] = kStrings[i].id;
    if (count) *count = unsigned(std::size(kStrings));
    return ids;
}

} // namespace strippage
