#pragma once
// Filters as the pages edit them and the Filter command applies them, the
// toolbar's filter selector, and the lists of the Find and Search Strings
// dialogs. Plain functions over the settings: the windows only show them.
#include <string>
#include <vector>

#include "logpad/document_text.h"
#include "logpad/settings.h"

namespace logpad {

inline constexpr const char* kCombineTexts[] = {"<None>", "And", "Or", "Ignore"};
inline constexpr const char* kOperatorTexts[] = {"Contains", "Does Not Contain"};

// How many rows a page shows: row 1 always, each further row while every
// row above it combines with something other than "<None>".
int RowsShown(const FilterSection& filter);
// The name built from the rows: "ERROR & !timeout", "(a & b) + c".
std::string AutoFilterName(const FilterSection& filter);
// Whether every row that a combine asks for has a search text.
bool FilterIsValid(const FilterSection& filter);
// The conditions of the Filter command: rows up to the first empty search
// text or the first "<None>" combine.
std::vector<Condition> FilterConditions(const FilterSection& filter);

// The filter selector: the names of the valid filters (the section name for
// an unnamed one) and the entry to select.
struct SelectorContents {
    std::vector<std::string> names;
    int selected = -1;
    bool makeCurrent = false; // SelectCurrentFilter(names[selected]) is due
};
SelectorContents FillFilterSelector(int previousIndex);

// What the Filter command does with the current filter: none is current
// (no valid filter is defined), the current one is not valid, or search.
enum class FilterCommand { NoFilter, NotValid, Search };
FilterCommand PrepareFilterCommand(std::vector<Condition>& conditions);

// The text the Find dialog starts with: the text pane's selection unless it
// holds a line end, else the result pane's selection.
std::string FindDialogText(const std::string& textSelection, const std::string& resultSelection);
// The Current list after a Find: the chosen text first, then the others.
std::vector<std::string> CurrentAfterFind(const std::string& chosen,
                                          const std::vector<std::string>& listed);
// Puts `text` in front of the Current strings (a filter row's history).
void PutInFrontOfCurrent(const std::string& text);

// The Search Strings lists: adds unless an entry equal but for letter case
// is there; true when added.
bool AddIgnoringCase(std::vector<std::string>& list, const std::string& text);

} // namespace logpad
