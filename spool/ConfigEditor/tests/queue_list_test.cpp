// The Queue Configuration window's model and the Spreader input queue
// dialog's model on a spool home.
#include "spoolcfg/queue_list.h"

#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "spoolcfg/dataset.h"
#include "spoolcfg/spreader_dialog.h"

namespace {

using editor_test::Boxes;
using spoolcfg::DataSet;
using spoolcfg::ListFocus;
using spoolcfg::OutputQueue;
using spoolcfg::QueueListModel;
using spoolcfg::SpreaderDialogModel;

class QueueListTest : public editor_test::HomeTest {
protected:
    // Queues Q0..Q<n-1>, each with its own hot folder and no processes.
    void MakeQueues(int n) {
        // Clears the output queues but leaves any input queues, so a test that depends on those
        // sets them itself.
        data.tables.outputs.clear();
        for (int i = 0; i < n; ++i) {
            OutputQueue q;
            q.name = "Q" + std::to_string(i);
            q.hotDir = home + "/Q" + std::to_string(i);
            q.noProcesses = true;
            q.position = i;
            data.tables.outputs.push_back(q);
        }
    }
    std::string NameAt(int i) const { return data.tables.outputs.at(i).name; }
    std::vector<std::string> Names() const { return model.OutputNames(); }
    // The name of the queue that queue `i` passes its finished jobs to.
    std::string FollowOnOf(const std::string& name) const {
        // An empty text means that the queue passes its jobs to none, and "?" that no queue has
        // this name, so a lost queue is not mistaken for one without a follow-on.
        for (const OutputQueue& q : data.tables.outputs)
            if (q.name == name) return q.completionAction >= 0 ? NameAt(q.completionAction) : "";
        return "?";
    }

    editor_test::QuietSound quiet;
    // The model is built on this data set and works on the same tables the tests change, so the
    // data has to be declared, and so constructed, before it.
    DataSet data{dir.path()};
    QueueListModel model{data};
};

TEST_F(QueueListTest, DeletingAQueueKeepsEveryReferencePointingAtTheSameQueue) {
    MakeQueues(5);
    // Follow-ons are stored as places in the table, not as names. Removing a line therefore means
    // lowering each place behind it and clearing those that named it.
    data.tables.outputs[3].completionAction = 2; // Q3 passes to Q2
    data.tables.outputs[4].completionAction = 1; // Q4 passes to the deleted Q1
    data.tables.outputs[0].timeoutAction = 1;    // Q0 sends waiting jobs to Q1
    data.tables.outputs[2].timeoutAction = 4;    // Q2 sends waiting jobs to Q4
    model.DeleteOutputs({1});

    EXPECT_EQ(Names(), (std::vector<std::string>{"Q0", "Q2", "Q3", "Q4"}));
    EXPECT_EQ(data.tables.outputs[2].completionAction, 1); // Q3 -> Q2, now at 1
    // Actions that pointed at the deleted queue fall back to their own neutral values: nothing for
    // finished jobs, never for waiting ones.
    EXPECT_EQ(data.tables.outputs[3].completionAction, spoolcfg::kActionNothing);
    EXPECT_EQ(data.tables.outputs[0].timeoutAction, spoolcfg::kTimeoutNever);
    EXPECT_EQ(data.tables.outputs[1].timeoutAction, 3); // Q2 -> Q4, now at 3
}

TEST_F(QueueListTest, DeletingSelectedLinesDeletesExactlyThoseQueues) {
    MakeQueues(5);
    model.DeleteOutputs({3, 1});
    EXPECT_EQ(Names(), (std::vector<std::string>{"Q0", "Q2", "Q4"}));
}

TEST_F(QueueListTest, MovingBlocksKeepsSelectionFollowOnsAndMemberships) {
    struct Case {
        std::vector<int> selected;
        bool up;
        std::vector<std::string> order;
        std::vector<int> selection;
    };
    // Each block of neighbouring lines moves by one place. For 1, 3 and 4 going up, Q1 passes Q0
    // and the pair Q3, Q4 passes Q2, so the selection becomes 0, 2, 3. One selected line at the
    // edge stops the whole move, the other lines included.
    const Case cases[] = {
        {{2, 3}, true, {"Q0", "Q2", "Q3", "Q1", "Q4", "Q5"}, {1, 2}},
        {{1, 3, 4}, true, {"Q1", "Q0", "Q3", "Q4", "Q2", "Q5"}, {0, 2, 3}},
        {{1, 3, 4}, false, {"Q0", "Q2", "Q1", "Q5", "Q3", "Q4"}, {2, 4, 5}},
        {{0, 2}, true, {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}, {0, 2}},  // first line: nothing
        {{2, 5}, false, {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}, {2, 5}}, // last line: nothing
    };
    for (const Case& c : cases) {
        // Builds the six queues afresh, since the case before has changed their order.
        MakeQueues(6);
        data.tables.outputs[0].completionAction = 3; // Q0 -> Q3
        data.tables.outputs[5].completionAction = 1; // Q5 -> Q1
        data.tables.outputs[2].timeoutAction = 4;    // Q2 waits -> Q4
        spoolcfg::SpreaderQueue s;
        s.name = "In";
        // Memberships are flags by output place, so they have to travel with the queues or the
        // input queue would send to the wrong outputs.
        s.members[2] = s.members[4] = true;
        data.tables.spreaders = {s};

        const std::vector<int> selection =
            c.up ? model.MoveUp(c.selected) : model.MoveDown(c.selected);
        EXPECT_EQ(Names(), c.order);
        EXPECT_EQ(selection, c.selection);
        EXPECT_EQ(FollowOnOf("Q0"), "Q3");
        EXPECT_EQ(FollowOnOf("Q5"), "Q1");
        std::vector<std::string> members;
        for (int i = 0; i < 6; ++i)
            if (data.tables.spreaders[0].members[i]) members.push_back(NameAt(i));
        // Names are collected in table order, which differs from case to case, so they are sorted
        // before comparing.
        std::sort(members.begin(), members.end());
        EXPECT_EQ(members, (std::vector<std::string>{"Q2", "Q4"}));
        // FollowOnOf looks at finished jobs only, so the target for waiting jobs is checked here,
        // on Q2 found by name.
        for (const OutputQueue& q : data.tables.outputs)
            if (q.name == "Q2") {
                EXPECT_EQ(NameAt(q.timeoutAction), "Q4");
            }
    }
}

TEST_F(QueueListTest, NamesDifferingOnlyInCaseAreRefusedAtOk) {
    Boxes boxes;
    MakeQueues(2);
    data.tables.outputs[0].name = "A";
    data.tables.outputs[1].name = "a";
    // A picture of the home folder before the refused OK, compared afterwards to show that nothing
    // was written.
    const auto before = editor_test::Take(home);
    EXPECT_FALSE(model.Accept());
    EXPECT_TRUE(boxes.Saw("The following name is being used for queue 1 and queue 2:\n\n\t\"a\""));
    EXPECT_EQ(editor_test::Take(home), before);
}

TEST_F(QueueListTest, BalancingWithTooFewMembersBlocksOkUnlessDisabled) {
    Boxes boxes;
    MakeQueues(2);
    spoolcfg::SpreaderQueue s;
    s.name = "In";
    s.hotDir = home + "/In";
    // One member is too few for balancing, although the table holds two outputs.
    s.members[0] = true;
    data.tables.spreaders = {s};
    EXPECT_FALSE(model.Accept());
    EXPECT_TRUE(boxes.Saw("The load balanced input queue \"In\" does not have two or more output "
                          "queues configured for it to send jobs to. It currently has 1."));
    // Switching balancing off lifts the demand for two members, and the same tables are then
    // accepted and saved.
    data.tables.spreaders[0].rules.enabled = 0;
    EXPECT_TRUE(model.Accept());
    EXPECT_NE(Read("Queues.cfg").find("Q1::"), std::string::npos);
}

TEST_F(QueueListTest, FullTablesDisableAddAndCopy) {
    Boxes boxes;
    // 150 outputs and 50 input queues make 200 together. The limit is on the sum, so it blocks
    // adding to either list.
    MakeQueues(150);
    data.tables.spreaders.resize(50);
    const auto buttons = model.Buttons(ListFocus::Outputs, {3}, {});
    EXPECT_FALSE(buttons.outAdd);
    EXPECT_FALSE(buttons.outCopy);
    EXPECT_FALSE(buttons.spAdd);
    EXPECT_TRUE(buttons.outEdit);
    bool opened = false;
    // The callback stands for the dialog. The flag it sets shows that the limit is checked before
    // the dialog opens.
    EXPECT_FALSE(model.Add([&](int) { return opened = true; }));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(boxes.Saw("The maximum number of queues (200) has been reached"));
    EXPECT_EQ(model.Copy(0, [&](int) { return opened = true; }), -1);
    EXPECT_FALSE(opened);

    // 199 queues leave room for one more, so adding works again for both lists.
    data.tables.spreaders.resize(49);
    const auto room = model.Buttons(ListFocus::Spreaders, {}, {0, 1});
    EXPECT_TRUE(room.outAdd && room.outCopy && room.spAdd);
    // Two lines are selected: editing is off, while deleting accepts several lines at once.
    EXPECT_FALSE(room.spEdit);
    EXPECT_TRUE(room.spDelete);
    EXPECT_FALSE(room.outDelete);
}

TEST_F(QueueListTest, CancelledCopyLeavesTheTableAsItWas) {
    MakeQueues(3);
    data.tables.outputs[1].snapshotNumber = 2;
    // The copy is in the table while its dialog is open and is taken out again on cancel. That
    // removal must not be recorded as the deletion of a queue.
    const auto deletedBefore = data.deleted;
    int openedFor = -1;
    EXPECT_EQ(model.Copy(1,
                         [&](int index) {
                             // The callback runs while the copy is at the end of the table, at
                             // place 3, and already has its new name. Its snapshot number is -1
                             // and not the 2 of the original.
                             openedFor = index;
                             EXPECT_EQ(NameAt(index), "Copy of \"Q1\"");
                             EXPECT_EQ(data.tables.outputs[index].snapshotNumber, -1);
                             return false;
                         }),
              -1);
    EXPECT_EQ(openedFor, 3);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Q0", "Q1", "Q2"}));
    EXPECT_EQ(data.deleted, deletedBefore);
    EXPECT_EQ(model.Copy(1, [](int) { return true; }), 3);
    // The copy keeps the original's hot folder, so after a plain OK both queues name the same one.
    EXPECT_EQ(data.tables.outputs[3].hotDir, data.tables.outputs[1].hotDir);
}

// ---- Spreader input queue dialog -------------------------------------------

class SpreaderDialogTest : public QueueListTest {
protected:
    void SetUp() override {
        QueueListTest::SetUp();
        MakeQueues(3);
        // With no input queues left, place 0 lies just past the end of the list, which makes the
        // dialogs below start a new queue.
        data.tables.spreaders.clear();
    }
};

TEST_F(SpreaderDialogTest, PurgeTimeIsCutToADay) {
    Boxes boxes(plat::kIdYes);
    SpreaderDialogModel dlg(data, 0);
    dlg.name = "Input";
    // 25 hours and 70 minutes are 1570 minutes, which is cut to 1439, the last minute of a day.
    dlg.hours = "25";
    dlg.minutes = "70";
    // Two members satisfy the balancing check, so the result depends on the purge time alone.
    dlg.AddMember(0);
    dlg.AddMember(1);
    ASSERT_TRUE(dlg.Accept());
    ASSERT_EQ(data.tables.spreaders.size(), 1u);
    EXPECT_EQ(data.tables.spreaders[0].rules.purgeMinutes, 1439);
}

TEST_F(SpreaderDialogTest, CopySplitSizeFixesTheGroupingLists) {
    SpreaderDialogModel dlg(data, 0);
    // Starts both grouping rules away from 0, so that the zeros below show a reset.
    dlg.work.rules.groupIdRule = 1;
    dlg.work.rules.groupOutputRule = 1;
    dlg.split = "300";
    dlg.SplitChanged();
    EXPECT_FALSE(dlg.GroupingEnabled());
    EXPECT_EQ(dlg.work.rules.groupIdRule, 0);
    EXPECT_EQ(dlg.work.rules.groupOutputRule, 0);
    EXPECT_EQ(dlg.work.rules.minCopiesSplit, 300);
    // Zero means no splitting and gives the grouping lists back to the operator.
    dlg.split = "0";
    dlg.SplitChanged();
    EXPECT_TRUE(dlg.GroupingEnabled());
}

// The copy split size is taken as typed, when it changes and on OK; only
// an edit that holds no number stores 0, with a note.
TEST_F(SpreaderDialogTest, CopySplitSizeIsTakenAsTyped) {
    const struct {
        const char* typed;
        int taken;
        bool note;
    } cases[] = {{"300", 300, false},
                 {"20000", 20000, false},
                 {"7 copies", 7, false},
                 {"", 0, true},
                 {"x", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Boxes boxes(plat::kIdYes);
        // From the second round on, place 0 is the queue stored by the round before, so the dialog
        // edits it. Its members are already there, and the repeated AddMember calls change
        // nothing.
        SpreaderDialogModel dlg(data, 0);
        dlg.name = "Input";
        dlg.AddMember(0);
        dlg.AddMember(1);
        dlg.split = c.typed;
        dlg.SplitChanged();
        // For an edit without a number, the value is checked after OK and not here, while the
        // operator may still be typing.
        if (!c.note) {
            EXPECT_EQ(dlg.work.rules.minCopiesSplit, c.taken);
        }
        ASSERT_TRUE(dlg.Accept());
        EXPECT_EQ(data.tables.spreaders[0].rules.minCopiesSplit, c.taken);
        EXPECT_EQ(boxes.Saw("Could not retrieve the split copies value from the dialog.Saving "
                            "default value (0) instead."),
                  c.note);
    }
}

TEST_F(SpreaderDialogTest, IncompatibleRulesAreSetRightWithANote) {
    struct Case {
        int id, output, reassign;
        int wantOutput, wantReassign;
        bool note;
    };
    const Case cases[] = {
        {1, 0, 3, 0, 2, true},  // don't split groups needs the same device
        {0, 2, 1, 0, 1, true},  // no identification: output rule has no meaning
        {1, 1, 3, 1, 3, false}, // compatible: left alone
    };
    for (const Case& c : cases) {
        Boxes boxes;
        SpreaderDialogModel dlg(data, 0);
        dlg.work.rules.groupIdRule = c.id;
        dlg.work.rules.groupOutputRule = c.output;
        dlg.work.rules.reassignRule = c.reassign;
        // The correction is made on the dialog's working rules. The box appears only if a rule
        // really had to change, as the third case shows.
        dlg.RulesChanged();
        EXPECT_EQ(dlg.work.rules.groupOutputRule, c.wantOutput);
        EXPECT_EQ(dlg.work.rules.reassignRule, c.wantReassign);
        EXPECT_EQ(boxes.Saw("Please note that the menu boxes have been set to avoid incompatible "
                            "selections."),
                  c.note);
    }
}

TEST_F(SpreaderDialogTest, BalancingWithOneMemberIsStoredDisabledOnYes) {
    Boxes boxes(plat::kIdNo);
    SpreaderDialogModel dlg(data, 0);
    dlg.name = "Input";
    EXPECT_TRUE(dlg.AddMember(2));
    EXPECT_FALSE(dlg.AddMember(2)); // already a member
    // No leaves the dialog open and the table empty. Yes, given below, stores the same queue with
    // balancing switched off instead of refusing it.
    EXPECT_FALSE(dlg.Accept());
    EXPECT_TRUE(boxes.Saw("has only one output"));
    EXPECT_TRUE(data.tables.spreaders.empty());
    boxes.Answer(plat::kIdYes);
    ASSERT_TRUE(dlg.Accept());
    ASSERT_EQ(data.tables.spreaders.size(), 1u);
    EXPECT_EQ(data.tables.spreaders[0].rules.enabled, 0);
    EXPECT_EQ(data.tables.spreaders[0].MemberCount(), 1);
}

TEST_F(SpreaderDialogTest, UnnamedNewQueueIsDroppedOnYesAndKeptOpenOnNo) {
    Boxes boxes(plat::kIdNo);
    SpreaderDialogModel dlg(data, 0);
    EXPECT_FALSE(dlg.Accept());
    boxes.Answer(plat::kIdYes);
    // Accept returns true because the dialog may close, although no queue was kept. A caller has
    // to ask Stored() before using the place.
    EXPECT_TRUE(dlg.Accept());
    EXPECT_FALSE(dlg.Stored());
    EXPECT_TRUE(data.tables.spreaders.empty());
}

TEST_F(SpreaderDialogTest, SecondNewQueueProposesTheNextFolder) {
    Boxes boxes(plat::kIdYes);
    SpreaderDialogModel first(data, 0);
    EXPECT_EQ(first.work.hotDir, home + "/Spreader Inputs/Input 1");
    first.name = "One";
    first.AddMember(0);
    first.AddMember(1);
    ASSERT_TRUE(first.Accept());
    // Place 1 is past the end now that one queue is stored, so this is a new queue again. The
    // proposed folder counts on to 2, although the first queue was named "One".
    SpreaderDialogModel second(data, 1);
    EXPECT_EQ(second.work.hotDir, home + "/Spreader Inputs/Input 2");
}

TEST_F(SpreaderDialogTest, QueueChoiceNeedsASelection) {
    Boxes boxes;
    spoolcfg::QueueChoiceModel choice(data);
    EXPECT_EQ(choice.SelectionText(), "No Selection");
    // Without a selection, -1 is returned along with the box, so a caller must check the result
    // before using it as a place.
    EXPECT_EQ(choice.Accept(), -1);
    EXPECT_TRUE(boxes.Saw("You have not yet selected a queue."));
    choice.Select(2);
    EXPECT_EQ(choice.SelectionText(), "Q2");
    EXPECT_EQ(choice.Accept(), 2);
}

} // namespace
