// Workflow.cfg in both grammars and the workflow model's queries.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "debug_capture.h"
#include "sgui/EventApply.h"
#include "sgui/Workflow.h"

namespace {

// The base text that the tests edit through Replace: workflow 1, its elements 10 and 11, and one
// link from 10 to 11. The exact blanks matter. The blank after "1," reappears in the expected
// workflow name, and the edits search for literal pieces of this text, so a change of spacing here
// has to be carried into every search string below.
const std::string kMinimal = "WF_VERSION 1.3\n"
                             "{\n"
                             "WORKFLOW_NAMES\n"
                             "1, Day, shift\n"
                             "}\n"
                             "{\n"
                             "WORKFLOW_ELEMENTS\n"
                             "10, 1, 5, 6,Plate\n"
                             "11, 1, 7, 8,HOLDER waiting room\n"
                             "}\n"
                             "{\n"
                             "ELEMENT_CONNECTIONS\n"
                             "[10, 11]\n"
                             "}\n";

// Changes the first occurrence only, so "{\n" touches just the brace of WORKFLOW_NAMES and leaves
// the other two. When the searched piece is absent the text comes back unchanged and without a
// sign, so a stale search string would leave a case running on the unedited text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(WorkflowFile, TheMinimalFile) {
    auto list = sgui::ReadWorkFlowText(kMinimal);
    ASSERT_TRUE(list);
    // Three entries: the workflow itself sits in the same list as its two steps, which is why
    // FindById(1) finds it too.
    ASSERT_EQ(list->size(), 3u);
    const sgui::WorkflowElement* day = list->FindById(1);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->kind, sgui::kWfWorkflow);
    EXPECT_EQ(day->name, " Day, shift") << "the name keeps its commas and leading blank";
    sgui::WorkflowElement* plate = list->FindById(10);
    sgui::WorkflowElement* holder = list->FindById(11);
    ASSERT_TRUE(plate && holder);
    EXPECT_EQ(plate->kind, sgui::kWfProcess);
    EXPECT_EQ(plate->name, "Plate");
    EXPECT_EQ(plate->workflow_name, " Day, shift");
    EXPECT_EQ(holder->kind, sgui::kWfHolder);
    EXPECT_EQ(holder->name, "HOLDER waiting room");
    // ASSERT rather than EXPECT, because indexing an empty outputs would be undefined behaviour.
    ASSERT_EQ(plate->output_count(), 1);
    // Links are pointers to the list's own elements and are kept at both ends, so one "[10, 11]"
    // row yields an output on 10 and an input on 11.
    EXPECT_EQ(plate->outputs[0], holder);
    ASSERT_EQ(holder->input_count(), 1);
    EXPECT_EQ(holder->inputs[0], plate);
    // -1 marks a slot without a queue, and this file names none.
    EXPECT_EQ(plate->target_queues, (std::array<int32_t, 3>{-1, -1, -1}));

    // The action text is taken as it stands: a blank after the comma stays
    // in the step's name, and the keyword is still found.
    auto spaced = sgui::ReadWorkFlowText(
        Replace(Replace(kMinimal, "6,Plate", "6, Plate"), "8,HOLDER", "8,  HOLDER"));
    ASSERT_TRUE(spaced);
    ASSERT_TRUE(spaced->FindById(10) && spaced->FindById(11));
    EXPECT_EQ(spaced->FindById(10)->name, " Plate");
    EXPECT_EQ(spaced->FindById(11)->name, "  HOLDER waiting room");
    EXPECT_EQ(spaced->FindById(11)->kind, sgui::kWfHolder);
}

TEST(WorkflowFile, RefusedAndAcceptedVariants) {
    struct Case {
        std::string what;
        std::string text;
        bool ok;
    };
    // Apart from the empty text, the cases are built from kMinimal, so a different outcome can be
    // traced to the edit. Compare the two with element 12, which does not exist: "[10, 12]" is
    // refused, while "[10, -1, 12]" is accepted because the list ends at -1 and 12 is never looked
    // up. Likewise, a further table after the connections passes as STEERING_CONNECTIONS but not
    // as OTHER.
    const std::vector<Case> cases = {
        {"CR LF and comments", "# head\r\n" + Replace(kMinimal, "{\n", "  # note\r\n{\r\n"), true},
        {"version 2.0 is the table format", Replace(kMinimal, "1.3", "2.0"), true},
        {"last table WORKFLOW_ELEMENTS",
         kMinimal.substr(0, kMinimal.find("{\nELEMENT_CONNECTIONS")), false},
        {"an unknown table after the connections", kMinimal + "{\nOTHER\n}\n", false},
        {"a steering table last", kMinimal + "{\nSTEERING_CONNECTIONS\n}\n", true},
        {"indented header", "  " + kMinimal, false},
        {"no header", kMinimal.substr(kMinimal.find('\n') + 1), false},
        {"data before the first table",
         Replace(kMinimal, "{\nWORKFLOW_NAMES", "1, x\n{\nWORKFLOW_NAMES"), false},
        {"table name on the brace line",
         Replace(kMinimal, "{\nWORKFLOW_NAMES\n", "{ WORKFLOW_NAMES\n"), false},
        {"unknown workflow id", Replace(kMinimal, "11, 1, 7", "11, 4, 7"), false},
        {"unknown connection target", Replace(kMinimal, "[10, 11]", "[10, 12]"), false},
        {"connection list ended by -1", Replace(kMinimal, "[10, 11]", "[10, -1, 12]"), true},
        {"element without action", Replace(kMinimal, "7, 8,HOLDER waiting room", "7, 8"), false},
        {"JOB_DETAILS ignored",
         Replace(kMinimal, "{\nWORKFLOW_ELEMENTS", "JOB_DETAILS x\n{\nWORKFLOW_ELEMENTS"), true},
        {"FILE_FILTER makes no element",
         Replace(kMinimal, "11, 1, 7, 8,HOLDER waiting room",
                 "11, 1, 7, 8,HOLDER waiting room\n12, 1, 0, 0, FILE_FILTER *.tif"),
         true},
        {"empty", "", false},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing case by its
    // label.
    for (const auto& c : cases)
        EXPECT_EQ(sgui::ReadWorkFlowText(c.text) != nullptr, c.ok) << c.what;
}

TEST(WorkflowFile, RepeatedIdsAreRefused) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    const std::string path = h.home + "/Workflow.cfg";
    // Workflow 11 and element 11 share an id.
    consoletest::WriteFile(path,
                           Replace(kMinimal, "1, Day, shift\n", "1, Day, shift\n11, Night\n"));
    EXPECT_TRUE(sgui::FetchWorkFlows(path)) << "the reader itself takes it";
    // Ids must be unique across workflows and elements together. Only the checked fetch enforces
    // this; the plain fetch above accepts the same file.
    EXPECT_FALSE(sgui::FetchCheckedWorkFlows(path));
    consoletest::WriteFile(path, kMinimal);
    EXPECT_TRUE(sgui::FetchCheckedWorkFlows(path));
    std::filesystem::remove(path);
    // A missing file gives a null result, just as a refused one does.
    EXPECT_FALSE(sgui::FetchWorkFlows(path));
    EXPECT_TRUE(boxes.Saw("The file is either blank, corrupt or does not exist."));
}

TEST(WorkflowFile, ChainFormat) {
    const std::string text = "WF_VERSION 1.10\n"
                             "WORKFLOW_ID Day\n"
                             "WORKFLOW day-old\n"
                             "{\n"
                             "(10,20) HOT_FOLDER /in\n"
                             "FILE_FILTER *.tif\n"
                             "Plate\n"
                             "}\n";
    auto list = sgui::ReadWorkFlowText(text);
    ASSERT_TRUE(list);
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& e : list->elements)
        seen.emplace_back(e.id, e.name);
    // The "(10,20)" prefix does not become part of the step's name, and the FILE_FILTER line uses
    // up no number, so Plate is 3 and not 4.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                        {0, "Day"}, {1, "day-old"}, {2, "HOT_FOLDER /in"}, {3, "Plate"}}));
    const sgui::WorkflowElement* hot = list->FindById(2);
    EXPECT_EQ(hot->kind, sgui::kWfHotFolder);
    // Steps take their workflow name from the WORKFLOW_ID line, not from the WORKFLOW line that
    // comes after it.
    EXPECT_EQ(hot->workflow_name, "Day");
    // Each element but the old-style name is linked from the one before.
    ASSERT_EQ(hot->input_count(), 1);
    EXPECT_EQ(hot->inputs[0]->id, 1);
    ASSERT_EQ(list->FindById(3)->input_count(), 1);
    EXPECT_EQ(list->FindById(3)->inputs[0]->id, 2) << "FILE_FILTER takes no place in the chain";
    EXPECT_EQ(list->FindById(1)->input_count(), 0);

    EXPECT_FALSE(sgui::ReadWorkFlowText("WF_VERSION 1.2\nPlate\n")) << "a step before any workflow";
}

TEST(WorkflowFile, SteeringKeepsOneInputAndOneOutput) {
    // The connection rows first give element 12 the inputs 10 and 11 and the outputs 13 and 14.
    // The steering row [12,11,14] then reads as element, input to keep, output to keep, which
    // leaves 11 -> 12 -> 14.
    const std::string text = "WF_VERSION 1.3\n{\nWORKFLOW_NAMES\n1,W\n}\n{\nWORKFLOW_ELEMENTS\n"
                             "10,1,0,0,A\n11,1,0,0,B\n12,1,0,0,STEERING s\n13,1,0,0,C\n"
                             "14,1,0,0,D\n}\n{\nELEMENT_CONNECTIONS\n[10,12]\n[11,12]\n[12,13,14]\n"
                             "}\n{\nSTEERING_CONNECTIONS\n[12,11,14]\n}\n";
    auto list = sgui::ReadWorkFlowText(text);
    ASSERT_TRUE(list);
    const sgui::WorkflowElement* s = list->FindById(12);
    ASSERT_EQ(s->input_count(), 1);
    EXPECT_EQ(s->inputs[0]->id, 11);
    ASSERT_EQ(s->output_count(), 1);
    EXPECT_EQ(s->outputs[0]->id, 14);
    // A dropped link has to go at its far end too: 10 loses its output to 12, and 13 loses its
    // input from 12. Otherwise a walk from those elements would still reach the steering step.
    EXPECT_EQ(list->FindById(10)->output_count(), 0);
    EXPECT_EQ(list->FindById(13)->input_count(), 0);
}

TEST(WorkflowModel, NameTagsAndSlots) {
    struct Tag {
        std::string name;
        std::optional<std::string> tag;
    };
    // A quoted prefix and the blank after it are cut off, and a name without one comes back whole.
    // When nothing follows the prefix, or its quote is not closed, the answer is nullopt and not
    // an empty string.
    const std::vector<Tag> tags = {
        {"\"IN\" Platesetter", "Platesetter"},
        {"\"OUT\" Proofer", "Proofer"},
        {"Plain", "Plain"},
        {"\"OUT\"", std::nullopt},
        {"\"OUT", std::nullopt},
    };
    for (const auto& t : tags)
        EXPECT_EQ(sgui::GetIOENameTag(t.name), t.tag) << t.name;
    // The result is the slot number: 0 for IN, 1 for OUT, 2 for the error queue. Case does not
    // matter and further words may follow, but an empty text matches no slot.
    const std::vector<std::pair<std::string, int>> finds = {
        {"error queue", 2}, {"ERROR", 2}, {"In", 0}, {"out", 1}, {"", -1}, {"x", -1}};
    for (const auto& [text, slot] : finds)
        EXPECT_EQ(sgui::IOETypeNameFind(text), slot) << text;
    EXPECT_STREQ(sgui::IOETypeName(1), "OUT");
    // A number past the last slot gives null, so a caller must check before using the result as
    // text.
    EXPECT_EQ(sgui::IOETypeName(3), nullptr);
    // 16 counts as an extra group, while 15 and 0 do not. The tests pass 15 when they query a list
    // as it was read.
    EXPECT_FALSE(sgui::IsExtraWFGroup(15));
    EXPECT_TRUE(sgui::IsExtraWFGroup(16));
    EXPECT_FALSE(sgui::IsExtraWFGroup(0));

    auto list = sgui::ReadWorkFlowText(kMinimal);
    ASSERT_TRUE(list);
    // The lookup drops the "IN" tag and ignores case, so "plate" finds the step named "Plate".
    EXPECT_EQ(sgui::FindWFElementByQueueName(*list, "\"IN\" plate", 15), list->FindById(10));
    EXPECT_EQ(sgui::GetQueueWorkflows(*list, "\"OUT\" Plate", 15),
              std::vector<std::string>{" Day, shift"});
    // The workflow entry and the steps are counted apart: 1 and 2 make up the three elements of
    // the list.
    EXPECT_EQ(sgui::CountWFWorkflows(*list, 15), 1);
    EXPECT_EQ(sgui::CountWFSteps(*list, 15), 2);
}

TEST(WorkflowModel, GroupsAndDestinations) {
    auto list = sgui::ReadWorkFlowText(kMinimal);
    ASSERT_TRUE(list);
    // The positions are the slots of IOETypeName: queue 4 is the IN queue of step 11, queue 5 its
    // OUT queue, and it has no error queue.
    list->FindById(11)->target_queues = {4, 5, -1};
    // The destinations of step 10 are found through its output link to step 11, and only that
    // step's IN queue counts: the result holds 4 but not 5.
    EXPECT_EQ(sgui::WFGetDestTargets(*list->FindById(10)), std::vector<int16_t>{4});
    EXPECT_EQ(list->FindByTargetQueue(5), list->FindById(11));
    // The answer is the slot in which the queue stands, not the queue or the element: queue 5 is
    // in slot 1. Queue 6 belongs to no step and gives -1.
    EXPECT_EQ(sgui::WF_IOEFromTargetIndex(*list, 15, 5), 1);
    EXPECT_EQ(sgui::WF_IOEFromTargetIndex(*list, 15, 6), -1);

    // A second set read from the same file, appended and then taken away
    // again, leaves the first as it was.
    auto extra = sgui::ReadWorkFlowText(kMinimal);
    // 14 is refused as a group for a second set, while 16 is taken.
    EXPECT_FALSE(sgui::SetWFGroup(*extra, 14));
    ASSERT_TRUE(sgui::SetWFGroup(*extra, 16));
    // splice moves the list nodes without copying them, so the input and output pointers between
    // the moved elements stay valid, and extra is left with an empty list.
    list->elements.splice(list->elements.end(), extra->elements);
    EXPECT_EQ(list->size(), 6u);
    // Id 10 now occurs twice, so the group is needed to tell the appended element from the first
    // one.
    EXPECT_EQ(list->FindById(10, 16)->group, 16);
    EXPECT_TRUE(sgui::DeleteWFGroup(*list, 16));
    // The second call finds no element of group 16 left and reports that by returning false.
    EXPECT_FALSE(sgui::DeleteWFGroup(*list, 16));
    EXPECT_EQ(list->size(), 3u);
    EXPECT_EQ(list->FindById(10)->output_count(), 1);
}

TEST(WorkflowModel, OutsideApplicationQueues) {
    // A single blank stands for an empty field here, so fields that the test does not fill count
    // as empty.
    std::vector<std::string> fields(42, " ");
    fields[0] = "Rip";
    fields[2] = "/hot/rip";
    fields[8] = "/done/rip";
    // Kind 1 makes the IN queue: the name gets the "IN" tag and the folder in field 2 stays as
    // given.
    const auto in = sgui::CreateThirdPartyProcQueue(fields, 1);
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)[0], "\"IN\" Rip");
    EXPECT_EQ((*in)[2], "/hot/rip");
    EXPECT_EQ((*in)[3], "202");
    EXPECT_EQ((*in)[33], "1");
    EXPECT_EQ((*in)[38], "0");
    // Kind 2 moves the folder of field 8 into field 2 and leaves field 8 blank, so the queue made
    // from "/done/rip" no longer carries "/hot/rip".
    const auto out = sgui::CreateThirdPartyProcQueue(fields, 2);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[2], "/done/rip");
    EXPECT_EQ((*out)[8], " ");
    EXPECT_FALSE(sgui::CreateThirdPartyProcQueue(fields, 3)) << "field 35 is empty";
    // 4 lies outside the kinds 1 to 3 used here and is refused.
    EXPECT_FALSE(sgui::CreateThirdPartyProcQueue(fields, 4));
}

TEST(WorkflowModel, ReReadKeepsFlagsWhenTheFileIsBroken) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    consoletest::WriteFile(h.home + "/Preferences.cfg", "SPOOLER_WORKFLOW_MANAGEMENT TRUE\n");
    consoletest::WriteFile(h.home + "/Workflow.cfg", kMinimal);
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    ASSERT_TRUE(book.workflow);
    // Every queue starts hidden; no step names target queues.
    EXPECT_EQ(book.targets[0].hidden, 1);
    EXPECT_EQ(book.targets[1].hidden, 1);
    EXPECT_EQ(book.targets[1].workflows, std::vector<std::string>{" Day, shift"});

    // The text breaks off inside the first table, so the fetch fails. The re-read must then return
    // 0 and leave the hidden flags of the loaded book at 1.
    consoletest::WriteFile(h.home + "/Workflow.cfg", "WF_VERSION 1.3\n{\nWORKFLOW_NAMES\n");
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", 0, 0), 0);
    EXPECT_EQ(book.targets[0].hidden, 1);

    consoletest::WriteFile(h.home + "/Workflow.cfg", kMinimal);
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", 0, 0), 1);
    // The file holds the same text as at start-up, yet the flag goes from 1 to 0. It is the
    // successful re-read that clears it, not a difference in content.
    EXPECT_EQ(book.targets[0].hidden, 0);
    EXPECT_EQ(book.targets[1].hidden, 0);

    // A file that repeats ids fails start-up.
    consoletest::WriteFile(h.home + "/Workflow.cfg",
                           Replace(kMinimal, "1, Day, shift\n", "1, Day, shift\n11, Night\n"));
    // A fresh book, so that the result depends on this start-up alone and not on the list loaded
    // before.
    sgui::QueueBook again;
    EXPECT_FALSE(h.Load(again));
}

// Only a re-read traces a file it cannot fetch; repeated ids are refused
// without a text of their own.
TEST(WorkflowModel, OnlyTheReReadTracesAFailedFetch) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    consoletest::WriteFile(h.home + "/Preferences.cfg", "SPOOLER_WORKFLOW_MANAGEMENT TRUE\n");
    consoletest::WriteFile(h.home + "/Workflow.cfg", "WF_VERSION 1.3\n{\nWORKFLOW_NAMES\n");
    // Set up before the load, so that a trace written during start-up would be caught.
    consoletest::DebugCapture debug;
    sgui::QueueBook failed;
    EXPECT_FALSE(h.Load(failed));
    EXPECT_FALSE(debug.Has("Failed to fetch new workflow")) << debug.Text();

    consoletest::WriteFile(h.home + "/Workflow.cfg", kMinimal);
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    consoletest::WriteFile(h.home + "/Workflow.cfg", "WF_VERSION 1.3\n{\nWORKFLOW_NAMES\n");
    // Empties the capture, so that the checks below see only what the re-read writes.
    debug.Clear();
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", 0, 0), 0);
    EXPECT_TRUE(debug.Has("ReInitWorkFlow: Failed to fetch new workflow from file \"" + h.home +
                          "/Workflow.cfg\"\n"))
        << debug.Text();

    consoletest::WriteFile(h.home + "/Workflow.cfg",
                           Replace(kMinimal, "1, Day, shift\n", "1, Day, shift\n11, Night\n"));
    debug.Clear();
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", 0, 0), 0);
    // The re-read returns 0 as it does for an unreadable file, but neither a text about repeats
    // nor the fetch trace may appear.
    EXPECT_FALSE(debug.Has("repeat")) << debug.Text();
    EXPECT_FALSE(debug.Has("Failed to fetch")) << debug.Text();
}

// Queue headers name the workflows of the list in use: a re-read that is
// not installed leaves the per-queue table alone, one that is installed
// rebuilds it from the new list.
TEST(WorkflowModel, ThePerQueueTableFollowsTheInstalledList) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    consoletest::WriteFile(h.home + "/Preferences.cfg", "SPOOLER_WORKFLOW_MANAGEMENT TRUE\n");
    consoletest::WriteFile(h.home + "/Workflow.cfg", kMinimal);
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    ASSERT_EQ(book.targets[1].workflows, std::vector<std::string>{" Day, shift"});
    // Only "Day, shift" is replaced; the blank before it stays, hence the expected name " Night"
    // further down.
    consoletest::WriteFile(h.home + "/Workflow.cfg", Replace(kMinimal, "Day, shift", "Night"));
    // Kept only to compare addresses, which shows whether the book still holds the same list. It
    // must not be dereferenced after the installing re-read below, as the book may have let go of
    // that list by then.
    const sgui::WorkflowList* installed = book.workflow.get();
    // With 0 as the third argument a good file is read and reported with 1, but the book keeps its
    // list. The return value alone therefore does not tell whether the new list is in use.
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", 0, 0), 1);
    EXPECT_EQ(book.workflow.get(), installed);
    EXPECT_EQ(book.targets[1].workflows, std::vector<std::string>{" Day, shift"});
    // -1 is the value that installs the new list, and the queue's workflow names change along with
    // it.
    EXPECT_EQ(sgui::ReInitWorkFlow(book, "", -1, 0), 1);
    EXPECT_NE(book.workflow.get(), installed);
    EXPECT_EQ(book.targets[1].workflows, std::vector<std::string>{" Night"});
}

TEST(WorkflowModel, TheWorkflowTextSelectorIsNeverMinusOne) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    consoletest::WriteFile(h.home + "/Preferences.cfg", "SPOOLER_WORKFLOW_MANAGEMENT TRUE\n");
    consoletest::WriteFile(h.home + "/Workflow.cfg", kMinimal);
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    const sgui::WorkflowList* installed = book.workflow.get();
    ASSERT_TRUE(installed);
    // Engine values whose upper 16 bits are all set: the selector is 65535,
    // so the re-read list is checked but not installed.
    for (uint32_t value : {0xFFFF0000u, 0xFFFFFFFFu, 0x80000000u, 0x00010000u}) {
        sgui::GuiEvent e;
        e.message = sgui::SGUI_MESSAGE__WORKFLOW_TEXT;
        // The cast makes the first three values negative. A signed shift by 16 would turn
        // 0xFFFF0000 into -1 and install the list, so the upper half has to be taken as unsigned.
        e.lparam = int32_t(value);
        e.text = "wf";
        EXPECT_TRUE(sgui::ApplyEngineEvent(book, nullptr, e));
        // The file has not changed since the load, so names could not reveal an installed re-read;
        // the address of the list can.
        EXPECT_EQ(book.workflow.get(), installed) << std::hex << value;
    }
}

} // namespace
