// The strings of the calibration strip page.
#include "StripStrings.h"

namespace strippage {

namespace {

// Pairs the page's string ids with their English text for lookup by StripString; rows with
// exposekit's own ids give no text here, and the kStrStripProgress row is a printf format whose
// conversions must fit the arguments StripRunC::ProgressText passes.
constexpr exposekit::PageStringT kStrings[] = {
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

// The lookup table is built at the first call and kept for later ones; C++ makes that first call
// safe when two threads arrive together.
const char* StripString(unsigned id) {
    static const exposekit::PageStringsC strings(kStrings);
    return strings.Text(id);
}

// Builds a table of its own for the call, apart from StripString's, from the same rows.
std::vector<unsigned> StripStringIds() {
    return exposekit::PageStringsC(kStrings).Ids();
}

} // namespace strippage
