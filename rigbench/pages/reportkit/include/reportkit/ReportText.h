#pragma once
// The text side of the pages' reports: structured result texts turned into
// items, the tree written as an indented text drawing, and the size format.
//
// Structured text: pairs of a name, "=" and a value separated by ",", and
// groups "name { ... }" that nest. "name = { ... }" is one value item whose
// value is the braced text. Items of a name and a value read
// "name = value". The scan never reads past the end of the text, also when
// the text ends in "}" right after a braced value.
#include <cstddef>
#include <ostream>
#include <string>

#include "reportkit/ReportTree.h"

namespace reportkit {

// How parsed items look.
struct ParseStyle {
    int valueImage;         // name and value items
    int groupImage;         // group items, normal
    int groupSelectedImage; // group items, selected
    bool wholeTextAsItem;   // a text without any delimiter becomes one item
};
// The disk profile's results: values image 3, groups 2 / 1; a text without
// delimiters (a plain message) is one item.
constexpr ParseStyle kResultStyle{3, 2, 1, true};
// The status page's device texts: values image 7, groups 1 / 0; only
// structured text makes items.
constexpr ParseStyle kStatusStyle{7, 1, 0, false};

// Parses `text` from `position` (advanced to where the scan stopped: after
// the "}" that ended the level, or the end) into items under `parent`
// (null: the top level). Items made at the level of `parent` are coloured
// red when `marked`; items inside groups are not. Returns `parent`.
CReportItem* AddResultText(CReportTree& tree, CReportItem* parent, const std::string& text,
                           std::size_t& position, bool marked,
                           const ParseStyle& style = kResultStyle);

// The two layouts of the text drawing. Both draw an item as the prefix,
// "+-", then "+- " (with children) or "-- " (without), then its text; a
// child level's prefix is the parent's extended by "| " when the parent has
// a following sibling, else by two blanks; a child level has the line
// prefix + "|" before each of its items.
enum class TreeLayout {
    // The results tree: no lines between top-level items.
    Results,
    // The status report: between top-level items the line "|", and " "
    // before the last of them.
    Status,
};

// Writes the whole tree; an empty tree writes the line "No items in view!".
void WriteTree(std::ostream& out, const CReportTree& tree, TreeLayout layout = TreeLayout::Results);
// The results layout from `item`: with `siblings` also its following
// siblings. `prefix` null: the item's level is drawn as top level (and a
// null item writes "No items in view!"); otherwise the item's level is a
// child level with that prefix.
void WriteItems(std::ostream& out, const CReportTree& tree, const CReportItem* item,
                const char* prefix, bool siblings);
// The drawing as one text.
std::string TreeText(const CReportTree& tree, TreeLayout layout = TreeLayout::Results);
std::string ItemText(const CReportTree& tree, const CReportItem* item);

// A byte count or rate: "Unknown" for -1 or not a number; otherwise the
// value divided by 1024 while above 1024 (at most five times; a sixth
// division gives "too large to determine"), right-aligned in 6 characters:
// a whole number with " bytes", or 2 decimals with " Kb", " Mb", " Gb", " Tb"
// or " Pb". 1024 -> "  1024 bytes", 1536 -> "  1.50 Kb".
std::string FormatSize(double bytes);

// The text without blanks, tabs and line ends at either end.
std::string Trim(const std::string& text);

} // namespace reportkit
