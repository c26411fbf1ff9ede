/*
 * Turns a filter of chained search rows into a name, a verdict on its validity and the conditions
 * a search takes, and picks the filter to show as selected. A row's combine says whether the next
 * row counts, and "<None>" ends the chain. Filters and search strings are read from the stored
 * settings at the time of the call; nothing is kept here in between.
 */
#include "logpad/filters.h"

#include <strings.h>

#include <algorithm>

namespace logpad {

int RowsShown(const FilterSection& f) {
    int shown = 1;
    // An empty combine counts as going on, since "<None>" alone ends the chain.
    while (shown < kFilterRows && f.rows[shown - 1].combine != "<None>")
        ++shown;
    return shown;
}

std::string AutoFilterName(const FilterSection& f) {
    std::string name, separator, previousSeparator;
    bool notMark = false;
    for (int i = 0; i < kFilterRows; ++i) {
        const FilterRow& row = f.rows[i];
        // A change of separator from the third row on puts brackets round what came before: a, b
        // and c joined by "And" and then "Or" give "(a & b) + c". At the second row
        // previousSeparator is still empty, and the test would bracket a single text.
        if (i >= 2 && previousSeparator != separator) name = "(" + name + ")";
        name += separator;
        // "Ignore" turns the next row's mark round: "Contains" then gets the "!" and "Does Not
        // Contain" loses it.
        if ((row.op == "Does Not Contain" && !notMark) || (row.op == "Contains" && notMark))
            name += "!";
        name += row.text;
        if (i == kFilterRows - 1 || row.combine == "<None>") break;
        previousSeparator = separator;
        separator = row.combine == "Or" ? " + " : " & ";
        notMark = row.combine == "Ignore";
    }
    return name;
}

bool FilterIsValid(const FilterSection& f) {
    auto combines = [&](int i) { return f.rows[i].combine != "<None>"; };
    auto has = [&](int i) { return !f.rows[i].text.empty(); };
    if (!has(0)) return false;
    if (combines(0) && !has(1)) return false;
    // The rows from the third on are checked after the second row's
    // combine, whatever the first row's combine is.
    for (int i = 1; i + 1 < kFilterRows && combines(i); ++i)
        if (!has(i + 1)) return false;
    return true;
}

std::vector<Condition> FilterConditions(const FilterSection& f) {
    std::vector<Condition> conditions;
    for (int i = 0; i < kFilterRows; ++i) {
        const FilterRow& row = f.rows[i];
        // An empty text ends the list too, so a gap drops the rows after it.
        if (row.text.empty()) break;
        conditions.push_back(BuildCondition(row.op, row.text, row.combine));
        if (row.combine == "<None>") break;
    }
    return conditions;
}

SelectorContents FillFilterSelector(int previousIndex) {
    SelectorContents c;
    for (int i = 0; i < kFilterCount; ++i) {
        const FilterSection f = LoadFilter(FilterSectionName(i), 0);
        if (f.valid) c.names.push_back(f.name.empty() ? FilterSectionName(i) : f.name);
    }
    const std::string current = GetCurrentFilter();
    if (!current.empty()) {
        const FilterSection f = LoadFilter(current, 0);
        if (f.valid) {
            const std::string wanted = f.name.empty() ? current : f.name;
            const int n = int(c.names.size());
            for (int k = 0; k < n; ++k) {
                const int i = (k + 1) % n; // from the second entry, the first last
                // A name that merely begins with the wanted one matches, ignoring case, so "Err"
                // takes "Errors". With three entries the order is 1, 2, 0.
                if (strncasecmp(c.names[i].c_str(), wanted.c_str(), wanted.size()) == 0) {
                    c.selected = i;
                    return c;
                }
            }
        }
    }
    if (c.names.empty()) return c;
    c.selected = previousIndex >= 0 && previousIndex < int(c.names.size()) ? previousIndex : 0;
    // Set when the stored current filter gave no match and selected is a fallback.
    c.makeCurrent = true;
    return c;
}

// conditions is left as it was unless Search is returned.
FilterCommand PrepareFilterCommand(std::vector<Condition>& conditions) {
    const std::string current = GetCurrentFilter();
    if (current.empty()) return FilterCommand::NoFilter;
    const FilterSection f = LoadFilter(current, kFilterRows);
    if (!f.valid) return FilterCommand::NotValid;
    conditions = FilterConditions(f);
    return FilterCommand::Search;
}

std::string FindDialogText(const std::string& textSelection, const std::string& resultSelection) {
    auto hasLineEnd = [](const std::string& s) {
        return s.find_first_of("\r\n") != std::string::npos;
    };
    // A selection over several lines gives an empty text, not the result selection.
    if (hasLineEnd(textSelection)) return "";
    if (!textSelection.empty()) return textSelection;
    return hasLineEnd(resultSelection) ? "" : resultSelection;
}

// The comparison is exact, so "Err" and "err" can both stay in the list.
std::vector<std::string> CurrentAfterFind(const std::string& chosen,
                                          const std::vector<std::string>& listed) {
    std::vector<std::string> out;
    if (!chosen.empty()) out.push_back(chosen);
    for (const std::string& s : listed)
        if (s != chosen) out.push_back(s);
    return out;
}

void PutInFrontOfCurrent(const std::string& text) {
    if (text.empty()) return;
    SaveSearchList(CurrentAfterFind(text, CurrentSearchStrings()), false);
}

bool AddIgnoringCase(std::vector<std::string>& list, const std::string& text) {
    if (text.empty()) return false;
    for (const std::string& s : list)
        if (strcasecmp(s.c_str(), text.c_str()) == 0) return false;
    list.push_back(text);
    return true;
}

} // namespace logpad
