// The report text side: structured texts into items, the two text drawings
// of a tree, and the size format.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "reportkit/ReportText.h"

using namespace reportkit;

namespace {

// The subtree as "text" for a leaf and "text{child|child}" for a group,
// with "[image]" after each text, and "!" for a red item.
std::string Shape(const CReportItem& item) {
    std::string s = item.GetText() + "[" + std::to_string(item.GetImage());
    // The selected image is written only when it differs: "g[2/1]" has image 2 and selected image
    // 1, while "k = v[3]" has 3 for both.
    if (item.GetSelectedImage() != item.GetImage())
        s += "/" + std::to_string(item.GetSelectedImage());
    s += "]";
    if (item.GetColour() == kRed) s += "!";
    if (item.HasChildren()) {
        s += "{";
        for (std::size_t i = 0; i < item.Children().size(); ++i)
            s += (i ? "|" : "") + Shape(*item.Children()[i]);
        s += "}";
    }
    return s;
}

std::string Shape(const CReportTree& tree) {
    std::string s;
    for (std::size_t i = 0; i < tree.TopLevel().size(); ++i)
        s += (i ? " ; " : "") + Shape(*tree.TopLevel()[i]);
    return s;
}

struct ParseCase {
    // Becomes part of the gtest name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string text;
    bool marked;
    std::string shape;    // the items made (top level separated by " ; ")
    std::size_t position; // where the scan stopped (npos: the end)
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

} // namespace

TEST_P(Parse, TextBecomesItems) {
    const ParseCase& c = GetParam();
    CReportTree tree;
    std::size_t position = 0;
    EXPECT_EQ(AddResultText(tree, nullptr, c.text, position, c.marked), nullptr);
    EXPECT_EQ(Shape(tree), c.shape);
    // A row with npos expects the scan to reach the end of the text, whatever its length.
    EXPECT_EQ(position, c.position == std::string::npos ? c.text.size() : c.position);
}

// The rows turn on what ends an item. In "a = { b }, c = d" the brace follows "=", so it is part
// of the value and two leaves result; in "g { k = v" it follows a name and opens a group, kept
// even without its close. In "a = 1, }, b = 2" the stray brace at index 7 ends the scan at 8, and
// b is never made. A braced value left open, as in "a = { b, c = d", drops its own pair but not
// the next one.
INSTANTIATE_TEST_SUITE_P(
    Results, Parse,
    ::testing::Values(
        ParseCase{"BracedValueThenPair", "a = { b }, c = d", false, "a = { b }[3] ; c = d[3]",
                  std::string::npos},
        ParseCase{"NoDelimiterIsOneItem", "Disk not profiled yet", false,
                  "Disk not profiled yet[3]", std::string::npos},
        ParseCase{"EmptyMakesNothing", "", false, "", 0},
        ParseCase{"OpenBraceWithoutCloseIsSkipped", "a = { b, c = d", false, "c = d[3]",
                  std::string::npos},
        ParseCase{"FinalBraceEndsTheText", "a = { b }", false, "a = { b }[3]", 9},
        ParseCase{"EmptyBracedValueAtTheEnd", "x = {}", false, "x = {}[3]", 6},
        ParseCase{"PendingNameTakesTheRest", "k = v", false, "k = v[3]", std::string::npos},
        ParseCase{"Statistics",
                  "Write Statistics { Min Rate =   1.50 Mb/sec, Max Rate =   2.00 Mb/sec, "
                  "Ave Rate =   1.75 Mb/sec }",
                  false,
                  "Write Statistics[2/1]{Min Rate = 1.50 Mb/sec[3]|Max Rate = 2.00 "
                  "Mb/sec[3]|Ave Rate = 1.75 Mb/sec[3]}",
                  std::string::npos},
        ParseCase{"FailureIsOneRedItem",
                  "Profiling results = { Buffer size of 0 bytes is too small. }", true,
                  "Profiling results = { Buffer size of 0 bytes is too small. }[3]!",
                  std::string::npos},
        // Only the items at the parent's own level are red.
        ParseCase{"MarkedGroupKeepsItsChildrenPlain", "g { k = v }, w = 1", true,
                  "g[2/1]!{k = v[3]} ; w = 1[3]!", std::string::npos},
        ParseCase{"NestedGroups", "outer { inner { k = v }, z = 1 }, tail = 2", false,
                  "outer[2/1]{inner[2/1]{k = v[3]}|z = 1[3]} ; tail = 2[3]", std::string::npos},
        ParseCase{"UnclosedGroupKeepsItsItems", "g { k = v", false, "g[2/1]{k = v[3]}",
                  std::string::npos},
        ParseCase{"GroupWithPlainText", "g { plain words", false, "g[2/1]{plain words[3]}",
                  std::string::npos},
        // A "}" at the parent's level ends the scan just after it.
        ParseCase{"CloseAtTopLevelEnds", "a = 1, }, b = 2", false, "a = 1[3]", 8},
        ParseCase{"CommaWithoutNameIsIgnored", "loose, a = 1", false, "a = 1[3]",
                  std::string::npos},
        ParseCase{"TrailingTextWithoutNameIsDropped", "a = 1, trailing", false, "a = 1[3]",
                  std::string::npos}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseStatus, DeviceTextsUseTheStatusImagesAndNeedStructure) {
    CReportTree tree;
    CReportItem* eeprom = tree.InsertItem("Eeprom", 8, 8);
    std::size_t position = 0;
    // Guid keeps its braces as one leaf, since its brace follows "=", while the one after
    // EngineCalibrationC opens a group. Status groups carry images 1/0 and leaves 7, against 2/1
    // and 3 in the default style.
    AddResultText(tree, eeprom,
                  "EngineCalibrationC { Radius = 270.0, Travel = 688.0, Guid = { 1-2 } }", position,
                  false, kStatusStyle);
    EXPECT_EQ(Shape(tree), "Eeprom[8]{EngineCalibrationC[1/0]{Radius = 270.0[7]|Travel = "
                           "688.0[7]|Guid = { 1-2 }[7]}}");
    // Without structure the status texts make nothing.
    position = 0;
    AddResultText(tree, nullptr, "plain words", position, false, kStatusStyle);
    // Still just the Eeprom item. The default style would have made a second one from the same
    // words, as the row NoDelimiterIsOneItem shows.
    EXPECT_EQ(tree.TopLevel().size(), 1u);
}

TEST(ParseBounds, PositionsAndDepthAreBounded) {
    CReportTree tree;
    std::size_t position = 100; // beyond the text
    AddResultText(tree, nullptr, "a = b", position, false);
    // A start past the end is brought back to the text's length, 5, and no item is made.
    EXPECT_EQ(position, 5u);
    EXPECT_EQ(tree.GetCount(), 0u);

    // Deep nesting is walked without recursion.
    std::string deep;
    // Each step opens one more group inside the last and none is closed, so the parser has to keep
    // unclosed groups at every depth. The count below is 200000 groups plus the one leaf.
    for (int i = 0; i < 200000; ++i)
        deep += "g{";
    deep += "k = v";
    position = 0;
    AddResultText(tree, nullptr, deep, position, false);
    EXPECT_EQ(tree.GetCount(), 200001u);
    tree.DeleteAllItems(); // the deep subtree is freed as well
    EXPECT_EQ(tree.GetCount(), 0u);
}

namespace {

// The newline ending the last line adds no empty entry, so the expected lists hold just the drawn
// lines. A line of a single blank stays.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Drive C with write and read statistics, then drive E without results.
void TwoDrives(CReportTree& tree) {
    // C is followed by a sibling and has two groups of its own, E is last and childless: together
    // they show when a branch bar goes on and when it stops.
    CReportItem* c = tree.InsertItem("C", 0, 0);
    std::size_t p = 0;
    AddResultText(tree, c, "Write Statistics { Min Rate = 1, Max Rate = 2 }", p, false);
    p = 0;
    AddResultText(tree, c, "Read Statistics { Min Rate = 3 }", p, false);
    tree.InsertItem("E", 0, 0);
}

} // namespace

TEST(Drawing, ResultsLayout) {
    CReportTree tree;
    EXPECT_EQ(TreeText(tree), "No items in view!\n");
    TwoDrives(tree);
    // A bar is drawn in a column as long as a sibling follows there: the first column runs down
    // past C because of E, while below Read Statistics, the last child of C, the second column is
    // blank. No spacer line comes before E in this layout.
    const std::vector<std::string> expected{
        "+-+- C",
        "| |",
        "| +-+- Write Statistics",
        "| | |",
        "| | +--- Min Rate = 1",
        "| | |",
        "| | +--- Max Rate = 2",
        "| |",
        "| +-+- Read Statistics",
        "|   |",
        "|   +--- Min Rate = 3",
        "+--- E",
    };
    EXPECT_EQ(Lines(TreeText(tree)), expected);

    // One item alone: its subtree as if it had no siblings.
    const CReportItem* c = tree.GetRootItem();
    const std::vector<std::string> alone{
        "+-+- C",
        "  |",
        "  +-+- Write Statistics",
        "  | |",
        "  | +--- Min Rate = 1",
        "  | |",
        "  | +--- Max Rate = 2",
        "  |",
        "  +-+- Read Statistics",
        "    |",
        "    +--- Min Rate = 3",
    };
    // E is left out of account, so the first column is blank where the full tree has a bar.
    EXPECT_EQ(Lines(ItemText(tree, c)), alone);
    // A selected value item is one line.
    const CReportItem* min = c->GetFirstChild()->GetFirstChild();
    EXPECT_EQ(ItemText(tree, min), "+--- Min Rate = 1\n");
    // A null item with a prefix writes nothing.
    std::ostringstream out;
    WriteItems(out, tree, nullptr, "| ", true);
    EXPECT_EQ(out.str(), "");
}

TEST(Drawing, StatusLayout) {
    CReportTree tree;
    EXPECT_EQ(TreeText(tree, TreeLayout::Status), "No items in view!\n");
    CReportItem* r = tree.InsertItem("R", 7, 7);
    tree.InsertItem("A", 7, 7, r);
    tree.InsertItem("B", 7, 7, r);
    // The spacer before the last child is a bar here; only before the last top-level item does
    // this layout use a line with a blank, as the next tree shows.
    EXPECT_EQ(Lines(TreeText(tree, TreeLayout::Status)),
              (std::vector<std::string>{"+-+- R", "  |", "  +--- A", "  |", "  +--- B"}));

    CReportTree three;
    three.InsertItem("first", 7, 7);
    three.InsertItem("second", 7, 7);
    three.InsertItem("third", 7, 7);
    EXPECT_EQ(Lines(TreeText(three, TreeLayout::Status)),
              (std::vector<std::string>{"+--- first", "|", "+--- second", " ", "+--- third"}));

    CReportTree two;
    TwoDrives(two);
    // The same tree as in ResultsLayout, and the same lines but for the one of a single blank
    // before E.
    EXPECT_EQ(Lines(TreeText(two, TreeLayout::Status)),
              (std::vector<std::string>{"+-+- C", "| |", "| +-+- Write Statistics", "| | |",
                                        "| | +--- Min Rate = 1", "| | |", "| | +--- Max Rate = 2",
                                        "| |", "| +-+- Read Statistics", "|   |",
                                        "|   +--- Min Rate = 3", " ", "+--- E"}));
}

TEST(Tree, ItemsKeepOrderParentsAndData) {
    CReportTree tree;
    int changes = 0;
    tree.SetChangeHandler([&] { ++changes; });
    CReportItem* a = tree.InsertItem("a", 0, 0);
    CReportItem* b = tree.InsertItem("b", 0, 0);
    CReportItem* a1 = tree.InsertItem("a1", 3, 3, a);
    tree.SetItemData(b, 1);
    EXPECT_EQ(a->GetNextSibling(), b);
    EXPECT_EQ(b->GetNextSibling(), nullptr);
    EXPECT_EQ(a1->GetParent(), a);
    EXPECT_EQ(a->GetParent(), nullptr);
    EXPECT_EQ(b->GetData(), 1);
    EXPECT_GT(changes, 0);
    // Deletes a1 with it, so that pointer must not be used from here on.
    tree.DeleteChildren(a);
    EXPECT_FALSE(a->HasChildren());
    tree.DeleteItem(a);
    EXPECT_EQ(tree.GetRootItem(), b);
    EXPECT_EQ(tree.GetCount(), 1u);
}

TEST(SizeFormat, Table) {
    const double kLargest = std::numeric_limits<double>::max();
    // 1024 to the sixth, the largest size in the table that is still given a number: 1024 Pb.
    const double k6 = 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024;
    // The upper bound of bytes belongs to bytes: 1024 is still shown that way and 1025 is already
    // Kb, rounded to 1.00. Numbers fill six places, which 1024.00 outgrows. Infinity counts as too
    // large, while a negative size and NaN are unknown.
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "     0 bytes"},
        {1024, "  1024 bytes"},
        {1025, "  1.00 Kb"},
        {1536, "  1.50 Kb"},
        {10485760, " 10.00 Mb"},
        {524288.0 * 20, " 10.00 Mb"},
        {1.5 * 1024 * 1024 * 1024, "  1.50 Gb"},
        {4.0 * 1024 * 1024 * 1024 * 1024, "  4.00 Tb"},
        {k6, "1024.00 Pb"},
        {k6 * 1.5, "too large to determine"},
        {kLargest, "too large to determine"},
        {std::numeric_limits<double>::infinity(), "too large to determine"},
        {-1, "Unknown"},
        {std::numeric_limits<double>::quiet_NaN(), "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}
