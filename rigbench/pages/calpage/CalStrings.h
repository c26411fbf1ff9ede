#pragma once
// The texts of the calibration page's string table, by id.
#include <functional>

namespace calpage {

// The text of a string id; "" for an id the table does not hold.
const char* CalString(unsigned id);

// Calls fn with every id of the table and its text, in the order of the ids.
void ForEachCalString(const std::function<void(unsigned id, const char* text)>& fn);

// Ids the page and the run use by name.
enum CalStringId : unsigned {
    kStrLoadError = 2,
    kStrLoading = 13,
    kStrSaving = 14,
    kStrSaveError = 15,
    kStrGuidMismatch = 19,
    kStrRetrievedAskSave = 20,
    kStrLoadedOk = 21,
    kStrSavedOk = 22,
    kStrSaveCancelled = 23,
    kStrWrongType = 24,
    kStrVersionMismatch = 25,
    kStrWriteLimit = 26,
    kStrNotLatestSave = 27,
    kStrTransformError = 28,
    kStrNotLatestLoad = 29,
    kStrGuidsInvalid = 31,
    kStrProblem = 33,
    kStrLoadingFrom = 34,
    kStrSavingTo = 35,
    kStrSavedTail = 36,
    kStrLoadedTail = 37,
    kStrSwitchTip = 38,
    kStrSideFailed = 117,
    kStrSaveDefaults = 119,
    // Calculators.
    kStrHOffset1 = 1,
    kStrHOffset2 = 30,
    kStrVOffset1 = 9,
    kStrVOffset2 = 10,
    kStrLinearity = 11,
    kStrCheckRuler = 12,
    kStrNoPlateParams = 4,
    kStrTooSmall = 16,
    kStrLessThanClamp = 17,
    kStrAngleWarning = 18,
    kStrSideLoadFailed = 128,
    kStrNoSide = 129,
    kStrUnimageable = 132,
    kStrReadCalFailed = 133,
    kStrSelectSide = 134,
    kStrBadUnimageable = 135,
};

} // namespace calpage
