/*
 * Backs two dialogs of the editor: one edits a load balancing input queue, the other picks an
 * output queue from a list. The first works on a private copy of the queue plus a few text fields,
 * so edits reach the shared tables at Accept and closing without it leaves them as they were. Its
 * handlers keep the rules in the copy compatible while the user edits, and Accept reads the texts,
 * checks the result and writes it back. The second yields an index into the output queues, the
 * same numbering AddMember takes.
 */
#include "spoolcfg/spreader_dialog.h"

#include <algorithm>
#include <cstdlib>

#include "KxMonitor.h"
#include "paths.h"
#include "platform/notify.h"
#include "spoolcfg/field_check.h"
#include "spoolcfg/queue_pages.h"

namespace spoolcfg {

namespace {

// Reads a decimal number; false when the text holds none.
bool ReadNumber(const std::string& text, int& value) {
    // Empty or blank text has no digit to find and fails here. On every failure value stays as the
    // caller set it, which the callers use as their default.
    const auto at = text.find_first_not_of(" \t");
    if (at == std::string::npos) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str() + at, &end, 10);
    // strtol leaves end at its start when no digits were read. Text after the digits is accepted:
    // "12 copies" gives 12.
    if (end == text.c_str() + at) return false;
    // Overflow guard: a number beyond int would wrap when converted.
    value = static_cast<int>(std::clamp<long>(v, -1000000, 1000000));
    return true;
}

// Shared by the two questions in Accept, where an answer other than Yes stops the save.
unsigned AskFlags() {
    return plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbTaskModal;
}

} // namespace

// An index outside the table, such as -1, means a new queue. index_ then becomes the table's size,
// the place where Accept will append it.
SpreaderDialogModel::SpreaderDialogModel(DataSet& data, int index)
    : data_(data), index_(index),
      isNew_(index < 0 || index >= static_cast<int>(data.tables.spreaders.size())) {
    kxsup::p("TargetMan_Dlg(); wm_initdialog\n");
    kxsup::p("Open Page %d\n", index);
    if (!isNew_) {
        work = data.tables.spreaders[index];
    } else {
        index_ = static_cast<int>(data.tables.spreaders.size());
        work = SpreaderQueue{};
        work.name = kNewSpreaderName;
        work.hotDir = Get_NewSPQDir(data, index_);
        work.rules = SpreaderRules{};
        work.rules.enabled = 1;
        work.snapshotNumber = -1;
    }
    name = work.name;
    // The rule is one total in minutes, shown as two fields: 135 becomes "2" and "15". Accept
    // joins them again.
    hours = std::to_string(work.rules.purgeMinutes / 60);
    minutes = std::to_string(work.rules.purgeMinutes % 60);
    split = std::to_string(work.rules.minCopiesSplit);
    copies = std::to_string(work.copies);
}

// Returns the member queues' numbers in rising order, so a position in the result is the line of
// the dialog's member list that RemoveMembers receives.
std::vector<int> SpreaderDialogModel::Members() const {
    std::vector<int> members;
    const int count = static_cast<int>(data_.tables.outputs.size());
    for (int i = 0; i < count && i < kMaxQueues; ++i)
        if (work.members[i]) members.push_back(i);
    return members;
}

void SpreaderDialogModel::RulesChanged() {
    bool changed = false;
    // This check has to come before the next one, because it can trigger it: with rules 0, 1 and
    // 3, the output rule drops to 0 and the reassign rule then drops from 3 to 2. A single message
    // covers both changes.
    if (work.rules.groupIdRule == 0 && work.rules.groupOutputRule != 0) {
        work.rules.groupOutputRule = 0;
        changed = true;
    }
    if (work.rules.groupOutputRule != 1 && work.rules.reassignRule == 3) {
        work.rules.reassignRule = 2;
        changed = true;
    }
    if (changed)
        plat::message_box(
            "Please note that the menu boxes have been set to avoid incompatible selections.",
            data_.Options().caption, plat::kMbOk | plat::kMbIconInformation);
}

void SpreaderDialogModel::SplitChanged() {
    kxsup::p("SPLIT COPIES PAGES SPIN edit\n");
    int value = 0;
    // Text that is not yet a number, such as a field just emptied, keeps the last value.
    if (ReadNumber(split, value)) work.rules.minCopiesSplit = value;
    work.rules.minPagesSplit = 0;
    // Splitting a job by copies and keeping groups together exclude each other, so a split value
    // other than 0 switches both group rules back to 0.
    if (work.rules.minCopiesSplit != 0) {
        work.rules.groupIdRule = 0;
        work.rules.groupOutputRule = 0;
    }
}

// Decides whether the queue chooser may open and changes nothing itself; the chosen queue is added
// through AddMember.
bool SpreaderDialogModel::AddClicked() {
    kxsup::p("SP Dlg: Add Output Queue\n");
    if (data_.tables.outputs.empty()) {
        kxsup::p("No targets exist.. returning immediately\n");
        plat::message_box("There are no targets to choose from yet.  You must first create your "
                          "output targets before you can add them.",
                          data_.Options().caption, plat::kMbOk | plat::kMbIconInformation);
        return false;
    }
    return true;
}

// Takes an output queue number, not a list line. False means that nothing changed, be it for a
// number outside the table or a queue that is already a member.
bool SpreaderDialogModel::AddMember(int queue) {
    if (queue < 0 || queue >= static_cast<int>(data_.tables.outputs.size())) return false;
    if (work.members[queue]) return false;
    work.members[queue] = true;
    return true;
}

bool SpreaderDialogModel::RemoveMembers(const std::vector<int>& lines) {
    kxsup::p("Load Bal Dlg: Remove Output\n");
    if (lines.empty()) {
        plat::message_box("There is no queue to selected.  You must first select a queue before "
                          "you can remove it.",
                          data_.Options().caption, plat::kMbOk | plat::kMbIconInformation);
        return false;
    }
    const std::vector<int> members = Members();
    for (int line : lines)
        if (line >= 0 && line < static_cast<int>(members.size()))
            work.members[members[line]] = false;
    return true;
}

// Returns true when the dialog may close and false when it must stay open. The table is written
// last, so a refused or cancelled save leaves it untouched, though work may already hold some of
// the new values.
bool SpreaderDialogModel::Accept() {
    kxsup::p("Queue Dlg: Done\n");
    kxsup::p("Close Page %d \n", index_);
    failedField = -1;
    const std::string& caption = data_.Options().caption;
    const std::string taken = name.substr(0, std::min<std::size_t>(name.size(), 259));
    if (isNew_) {
        kxsup::p("Queue %d, \"%s\" does not exist, creating. ", index_, taken.c_str());
        // A new queue still carrying the placeholder name is dropped if the user agrees: the
        // result is true, but stored_ is not set.
        if (taken == kNewSpreaderName) {
            kxsup::p("The load balancing input queue has no name.. it will be ignored, not "
                     "created. ");
            if (plat::message_box("This load balancing input queue has no name and so will not "
                                  "be saved. Continue?",
                                  caption, AskFlags()) == plat::kIdYes) {
                kxsup::p("Exit here.. do not save.\n");
                return true;
            }
            kxsup::p("User cancelled process.\n");
            return false;
        }
    }
    int h = 0, m = 0;
    ReadNumber(hours, h);
    ReadNumber(minutes, m);
    // Each field is limited by itself and nothing carries over: 0 hours and 90 minutes give 59
    // minutes, not 1 hour 30. The highest total, 23 * 60 + 59 = 1439, is also the upper limit in
    // the preferences reader.
    h = std::clamp(h, 0, 23);
    m = std::clamp(m, 0, 59);
    // Mends a wrong result: 0 minutes would have the Spreader forget every
    // job group on each pass (and the file reader take it as below the
    // minimum); the shortest time kept is 1 minute.
    work.rules.purgeMinutes = std::max(1, h * 60 + m);
    int splitValue = 0;
    if (!ReadNumber(split, splitValue)) {
        plat::message_box("Could not retrieve the split copies value from the dialog.Saving "
                          "default value (0) instead.",
                          caption, plat::kMbOk | plat::kMbIconInformation);
        splitValue = 0;
    }
    work.rules.minCopiesSplit = splitValue;
    work.rules.minPagesSplit = 0;
    if (!CheckFieldValue(copies, &work.copies, 1, 10000, caption).taken) {
        failedField = 0;
        return false;
    }
    // An absolute path is accepted even when the directory does not exist yet; refused is a path
    // that is neither existing nor absolute.
    if (!detail::DirExists(work.hotDir) && !detail::IsAbsolutePath(work.hotDir)) {
        plat::message_box("The chosen hot directory is not a valid path name.  Please correct the "
                          "entry or select an existing directory using the chooser.",
                          caption, plat::kMbOk | plat::kMbIconError);
        return false;
    }
    const int members = static_cast<int>(Members().size());
    // Balancing needs at least two outputs. A queue that is already disabled is stored without the
    // question.
    if (work.rules.enabled && members < 2) {
        kxsup::p("The load balancing input queue has insuffiecient output targets, query user");
        const std::string question =
            members == 1 ? "This load balancing input queue has only one output and so will not "
                           "be runnable.  It will automatically be set to disabled until another "
                           "output is added. Continue?"
                         : "This load balancing input queue has no outputs and so will not be "
                           "runnable.  It will automatically be set to disabled until outputs "
                           "are added. Continue?";
        if (plat::message_box(question, caption, AskFlags()) != plat::kIdYes) return false;
        work.rules.enabled = 0;
    }
    work.name = taken;
    auto& spreaders = data_.tables.spreaders;
    // A new queue has index_ equal to the size and is appended. After that the index lies inside
    // the table, so a further Accept overwrites the same entry instead of adding a second one.
    if (index_ >= static_cast<int>(spreaders.size()))
        spreaders.push_back(work);
    else
        spreaders[index_] = work;
    stored_ = true;
    return true;
}

QueueChoiceModel::QueueChoiceModel(const DataSet& data) : data_(data) {
    kxsup::p("TargetChoices_Dlg(); wm_initdialog\n");
}

std::vector<std::string> QueueChoiceModel::Names() const {
    std::vector<std::string> names;
    for (const OutputQueue& q : data_.tables.outputs)
        names.push_back(q.name);
    return names;
}

// An index outside the table, such as one from before any choice, gives the fixed text instead of
// reaching into the table.
std::string QueueChoiceModel::SelectionText() const {
    if (choice < 0 || choice >= static_cast<int>(data_.tables.outputs.size()))
        return "No Selection";
    return data_.tables.outputs[choice].name;
}

// Returns the output queue number, or -1 after telling the user that nothing valid is selected.
int QueueChoiceModel::Accept() const {
    if (choice < 0 || choice >= static_cast<int>(data_.tables.outputs.size())) {
        plat::message_box("You have not yet selected a queue.", data_.Options().caption,
                          plat::kMbOk | plat::kMbIconInformation);
        return -1;
    }
    return choice;
}

} // namespace spoolcfg
