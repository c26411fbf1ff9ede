#pragma once
// Job-name masks: a small pattern language over job file names that says
// which characters are fixed, which are free, which runs may vary in length
// and which characters are extracted.
//
//   "0"  any one character, not extracted
//   "1"  any one character, extracted
//   ">"  after "0" or "1": one or more characters of that class (with "1"
//        the whole run is extracted); the text behind it up to the next ">"
//        is a segment anchored at its first ordinary character
//   any other character stands for itself
//
// Matching ignores letter case. The current mask and the reference are
// process-wide and unguarded: one thread at a time sets and uses them.
#include <cstdint>

namespace kxsup {

constexpr int kJobNameMaxPath = 260;

enum : int32_t { kMaskMatch = 0, kMaskNoMatch = 1, kMaskBad = 2 };

void SetJobNameMask(const char* mask);
// Lower-cases `text` (room for 260 characters) and matches it against the
// current mask; on a match the extracted characters replace it.
int32_t MatchJobNameMask(char* text);
bool ExtractByJobNameMask(const char* name, const char* mask, char* output);
void SetJobNameMaskReference(const char* name);
bool MatchesJobNameMaskReference(const char* name);
bool JobNamesMatchByMask(const char* first, const char* second, const char* mask);
void LowerCaseString(char* text);

} // namespace kxsup
