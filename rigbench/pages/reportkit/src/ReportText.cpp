/*
 * Turns result text into report items, and report items back into text. AddResultText() scans
 * names, values and brace groups from a position that it moves forward, inserting items below a
 * given parent. In the other direction WriteTree() and WriteItems() draw items as lines with "+-"
 * branches, in a results or a status layout, and TreeText() and ItemText() collect that output in
 * a string. The writers hold the tree's lock for the whole walk, since their helpers follow child
 * lists without locking. FormatSize() stands apart and words a byte count.
 */
#include "reportkit/ReportText.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace reportkit {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The scan keeps the stack of open groups in place of recursion, so that a
// text with many nested groups cannot exhaust the stack. Each level starts
// without a pending name; the "=" state belongs to the innermost level.
CReportItem* AddResultText(CReportTree& tree, CReportItem* parent, const std::string& text,
                           std::size_t& position, bool marked, const ParseStyle& style) {
    // Mend: "<" and ">" are not delimiters; having no action of their own,
    // the scan would stop at them for ever.
    static const char kDelimiters[] = "=,{}";
    const std::size_t end = text.size();
    // substr() throws for a start beyond the end, so a position that is too large counts as the
    // end of the text.
    if (position > end) position = end;

    // Held for the whole scan, so that a reader using Lock() sees the finished result and not half
    // of it; InsertItem() takes the recursive lock again.
    auto lock = tree.Lock();
    std::vector<CReportItem*> levels{parent};
    std::string name;
    bool equals = false;

    auto add = [&](const std::string& itemText, int image, int selected) {
        CReportItem* item = tree.InsertItem(itemText, image, selected, levels.back());
        // Only items directly below `parent` turn red; those inside groups keep the default
        // colour.
        if (marked && levels.size() == 1) tree.SetItemColor(item, kRed);
        return item;
    };
    auto addValue = [&](const std::string& value) {
        add(name + " = " + value, style.valueImage, style.valueImage);
    };
    auto between = [&](std::size_t from, std::size_t to) {
        return Trim(text.substr(from, to - from));
    };
    // A level whose text holds no delimiter at all.
    auto wholeRest = [&](bool trimmed) {
        if (style.wholeTextAsItem) {
            const std::string rest = trimmed ? Trim(text.substr(position)) : text.substr(position);
            if (!rest.empty()) add(rest, style.valueImage, style.valueImage);
        }
        position = end;
    };

    std::size_t d = text.find_first_of(kDelimiters, position);
    if (d == std::string::npos) {
        wholeRest(false);
        return parent;
    }
    // For "A{x=1,y=2}" the "{" adds group A and opens its level, "=" stores the name x, "," adds
    // "x = 1" below A, the next "=" stores y, and "}" adds "y = 2" and closes the level. The
    // position is then at the end and the scan returns.
    for (;;) {
        switch (text[d]) {
        case '=':
            name = between(position, d);
            equals = true;
            position = d + 1;
            break;
        case ',':
            if (equals) addValue(between(position, d));
            equals = false;
            position = d + 1;
            break;
        case '{':
            if (equals) {
                equals = false;
                // After "=" a brace opens a value, not a group: "v={1,2}" becomes the single item
                // "v = {1,2}", its comma being passed over by the search for "}".
                const std::size_t e = text.find('}', d + 1);
                if (e != std::string::npos) {
                    addValue(between(d, e + 1));
                    // Past the "}" and the separator after it, never past the end.
                    position = std::min(e + 2, end);
                } else {
                    position = d + 1;
                }
            } else {
                CReportItem* group =
                    add(between(position, d), style.groupImage, style.groupSelectedImage);
                position = d + 1;
                levels.push_back(group);
                if (text.find_first_of(kDelimiters, position) == std::string::npos) {
                    wholeRest(true);
                    return parent;
                }
            }
            break;
        case '}':
            if (equals) addValue(between(position, d));
            equals = false;
            position = d + 1;
            // A "}" with no group open ends the scan just behind it, so the caller can go on from
            // `position`.
            if (levels.size() == 1) return parent;
            levels.pop_back();
            break;
        }
        if (position >= end) return parent;
        d = text.find_first_of(kDelimiters, position);
        if (d == std::string::npos) {
            // The last value needs no comma after it: "a=1" still gives "a = 1".
            if (equals) addValue(Trim(text.substr(position)));
            position = end;
            return parent;
        }
    }
}

namespace {

constexpr const char* kNoItems = "No items in view!";

void ItemLine(std::ostream& out, const std::string& prefix, const CReportItem& item) {
    out << prefix << "+-" << (item.HasChildren() ? "+- " : "-- ") << item.GetText() << '\n';
}

using ItemList = std::vector<std::unique_ptr<CReportItem>>;

// The results layout: the items of one level from `first`.
void WriteResultsLevel(std::ostream& out, const ItemList& list, std::size_t first,
                       const char* prefix, bool siblings) {
    // A null prefix differs from an empty one: with null the "|" line before each item is left
    // out, as at the top level of the results layout.
    const std::string p = prefix ? prefix : "";
    for (std::size_t i = first; i < list.size(); ++i) {
        const CReportItem& item = *list[i];
        if (prefix) out << p << "|\n";
        ItemLine(out, p, item);
        const bool following = siblings && i + 1 < list.size();
        if (item.HasChildren()) {
            // The "| " carries the branch line past the children to the next sibling. With A
            // (child X) before B the lines are "+-+- A", "| |", "| +--- X" and "+--- B"; under a
            // last item two blanks take its place.
            const std::string childPrefix = p + (following ? "| " : "  ");
            WriteResultsLevel(out, item.Children(), 0, childPrefix.c_str(), true);
        }
        if (!siblings) break;
    }
}

// The status layout.
void WriteStatusLevel(std::ostream& out, const ItemList& list, const std::string& prefix,
                      bool top) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CReportItem& item = *list[i];
        const bool last = i + 1 == list.size();
        // Nested levels put a "|" line before each item; at the top level the first item has none.
        if (!top)
            out << prefix << "|\n";
        else if (i > 0)
            out << prefix << (last ? " " : "|") << '\n';
        ItemLine(out, prefix, item);
        if (item.HasChildren())
            WriteStatusLevel(out, item.Children(), prefix + (last ? "  " : "| "), false);
    }
}

// Finds the list that holds `item` and its index there; the index equals the list's size when it
// is not found. The list is returned by reference, so the caller must keep the tree locked while
// using it.
const ItemList& Siblings(const CReportTree& tree, const CReportItem* item, std::size_t& index) {
    const CReportItem* parent = item->GetParent();
    const ItemList& list = parent ? parent->Children() : tree.TopLevel();
    for (index = 0; index < list.size(); ++index)
        if (list[index].get() == item) break;
    return list;
}

} // namespace

void WriteTree(std::ostream& out, const CReportTree& tree, TreeLayout layout) {
    auto lock = tree.Lock();
    if (tree.TopLevel().empty()) {
        out << kNoItems << '\n';
        return;
    }
    if (layout == TreeLayout::Status)
        WriteStatusLevel(out, tree.TopLevel(), std::string(), true);
    else
        WriteResultsLevel(out, tree.TopLevel(), 0, nullptr, true);
}

void WriteItems(std::ostream& out, const CReportTree& tree, const CReportItem* item,
                const char* prefix, bool siblings) {
    auto lock = tree.Lock();
    if (!item) {
        // Only a call without a prefix prints the notice; with a prefix a null item writes
        // nothing.
        if (!prefix) out << kNoItems << '\n';
        return;
    }
    std::size_t index = 0;
    const ItemList& list = Siblings(tree, item, index);
    if (index == list.size()) return; // not an item of this tree
    WriteResultsLevel(out, list, index, prefix, siblings);
}

std::string TreeText(const CReportTree& tree, TreeLayout layout) {
    std::ostringstream out;
    WriteTree(out, tree, layout);
    return out.str();
}

std::string ItemText(const CReportTree& tree, const CReportItem* item) {
    std::ostringstream out;
    // Without siblings the output is this one item and its whole subtree.
    WriteItems(out, tree, item, nullptr, false);
    return out.str();
}

std::string FormatSize(double bytes) {
    // Both NaN and -1 stand for a size that is not known.
    if (std::isnan(bytes) || bytes == -1.0) return "Unknown";
    static const char* const kUnits[] = {" bytes", " Kb", " Mb", " Gb", " Tb", " Pb"};
    double v = bytes;
    int divisions = 0;
    // The comparison is strict, so 1024 stays "  1024 bytes" while 1536 is divided once and gives
    // "  1.50 Kb".
    while (v > 1024.0 && divisions < 6) {
        v /= 1024.0;
        ++divisions;
    }
    // Six divisions would index past the last unit, so this must come before kUnits is used;
    // infinity ends here too.
    if (divisions == 6) return "too large to determine";
    char text[64];
    if (divisions == 0)
        std::snprintf(text, sizeof text, "%6.0f%s", v, kUnits[0]);
    else
        std::snprintf(text, sizeof text, "%6.2f%s", v, kUnits[divisions]);
    return text;
}

} // namespace reportkit
