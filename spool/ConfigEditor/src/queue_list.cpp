/*
 * Keeps the editor's two queue lists, outputs and load balanced inputs, and carries out the list
 * window's commands on the shared data set. Adding hands the next free position to an Opener
 * callback; copying stores the new queue first and takes it out again if the callback returns
 * false. Deleting and moving work on sets of selected lines, sorted and freed of repeats first
 * because the shift count and the block search depend on that. Accept is the final step: it checks
 * paths, names and balancing members in turn and then stores the setup.
 */
#include "spoolcfg/queue_list.h"

#include <algorithm>
#include <cstdio>

#include "KxMonitor.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "spoolcfg/editor_start.h"

namespace spoolcfg {

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void Stop(const DataSet& data, const std::string& text) {
    plat::message_box(text, data.Options().caption,
                      plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
}

void Inform(const DataSet& data, const std::string& text) {
    plat::message_box(text, data.Options().caption, plat::kMbOk | plat::kMbIconInformation);
}

std::vector<int> Sorted(std::vector<int> lines) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

} // namespace

// Compares output queue names without regard to case and stops at the first clash, told with
// one-based numbers: A, B, a reports queues 1 and 3. Load balanced queues are not compared.
bool Check_UniqueQueueNames(const DataSet& data) {
    kxsup::p("Check_UniqueQueueNames ()\n");
    const auto& outputs = data.tables.outputs;
    for (std::size_t later = 1; later < outputs.size(); ++later)
        for (std::size_t earlier = 0; earlier < later; ++earlier)
            if (Lower(outputs[earlier].name) == Lower(outputs[later].name)) {
                plat::message_beep(plat::kMbIconError);
                Stop(data, "The following name is being used for queue " +
                               std::to_string(earlier + 1) + " and queue " +
                               std::to_string(later + 1) + ":\n\n\t\"" + outputs[later].name +
                               "\"\n\nYou must select distinct names for these queues before "
                               "you can continue.");
                return false;
            }
    return true;
}

// own is the position to leave out, so a queue does not clash with itself; a new queue passes the
// list size, which matches no line. found is set on a clash and left alone otherwise.
bool Check_UniqueQueueName(const DataSet& data, const std::string& name, int own, int* found) {
    kxsup::p("Check_UniqueQueueName ()\n");
    const std::string wanted = Lower(name);
    const auto& outputs = data.tables.outputs;
    for (int i = 0; i < static_cast<int>(outputs.size()); ++i)
        if (i != own && Lower(outputs[i].name) == wanted) {
            if (found) *found = i;
            return false;
        }
    return true;
}

QueueListModel::QueueListModel(DataSet& data) : data_(data) {}

int QueueListModel::QueueCount() const {
    return static_cast<int>(data_.tables.outputs.size() + data_.tables.spreaders.size());
}

std::vector<std::string> QueueListModel::OutputNames() const {
    std::vector<std::string> names;
    for (const OutputQueue& q : data_.tables.outputs)
        names.push_back(q.name);
    return names;
}

std::vector<std::string> QueueListModel::SpreaderNames() const {
    std::vector<std::string> names;
    for (const SpreaderQueue& q : data_.tables.spreaders)
        names.push_back(q.name);
    return names;
}

QueueButtons QueueListModel::Buttons(ListFocus focus, const std::vector<int>& outSelected,
                                     const std::vector<int>& spSelected) const {
    QueueButtons b;
    // Both lists share one limit, so many load balanced queues can also block a new output queue.
    const bool room = QueueCount() < kMaxQueues;
    b.outEdit = focus == ListFocus::Outputs && outSelected.size() == 1;
    b.outDelete = focus == ListFocus::Outputs && !outSelected.empty();
    b.outAdd = b.outCopy = room;
    b.spEdit = focus == ListFocus::Spreaders && spSelected.size() == 1;
    b.spDelete = focus == ListFocus::Spreaders && !spSelected.empty();
    b.spAdd = room;
    return b;
}

bool QueueListModel::Add(const Opener& open) {
    kxsup::p("Add queue\n");
    if (QueueCount() >= kMaxQueues) {
        plat::message_beep(plat::kMbIconError);
        char text[128];
        std::snprintf(text, sizeof text, kMaxQueuesText, kMaxQueues);
        plat::message_box(text, data_.Options().caption, plat::kMbOk | plat::kMbIconError);
        return false;
    }
    // The list size is one past the last queue, which QueueDialogModel takes as a request for a
    // new one. Nothing is added to the table here.
    return open(static_cast<int>(data_.tables.outputs.size()));
}

int QueueListModel::Copy_Target(int index) {
    kxsup::p("Copy_Target ( %d ) \n", index);
    auto& outputs = data_.tables.outputs;
    if (index < 0 || index >= static_cast<int>(outputs.size())) return -1;
    if (QueueCount() >= kMaxQueues) return -1;
    OutputQueue copy = outputs[index];
    // The name contains quotes, which QueueDialogModel::Accept refuses, so a copy accepted there
    // has been given another name.
    copy.name = "Copy of \"" + outputs[index].name + "\"";
    // The snapshot number belongs to the source; -1 gives the copy none, as for a newly made
    // queue.
    copy.snapshotNumber = -1;
    copy.position = static_cast<int>(outputs.size());
    outputs.push_back(std::move(copy));
    return static_cast<int>(outputs.size()) - 1;
}

int QueueListModel::Copy(int index, const Opener& open) {
    kxsup::p("Copy queue\n");
    if (index < 0) {
        Inform(data_, "You must first select a queue to Copy.");
        return -1;
    }
    const int copy = Copy_Target(index);
    if (copy < 0) return -1;
    // The copy is already in the table while it is being edited, so it must come out again when
    // the opener returns false.
    if (!open(copy)) {
        Delete_Target(copy);
        return -1;
    }
    return copy;
}

void QueueListModel::Delete_Target(int index) {
    kxsup::p("Delete_Target ( %d ) \n", index);
    data_.DeleteOutputQueue(index);
}

void QueueListModel::Delete_SPQ(int index) {
    kxsup::p("Delete_SPQ ( %d ) \n", index);
    auto& spreaders = data_.tables.spreaders;
    if (index < 0 || index >= static_cast<int>(spreaders.size())) return;
    const int s = spreaders[index].snapshotNumber;
    // The slot is marked before the erase, since the number goes away with the queue. A queue with
    // number -1 has no slot to mark.
    if (s >= 0 && s < kMaxQueues) data_.deleted[s] = true;
    spreaders.erase(spreaders.begin() + index);
}

void QueueListModel::DeleteOutputs(std::vector<int> selected) {
    kxsup::p("Delete queue\n");
    int removed = 0;
    for (int line : Sorted(std::move(selected)))
        Delete_Target(line - removed++);
}

void QueueListModel::DeleteSpreaders(std::vector<int> selected) {
    kxsup::p("Delete SP Queue\n");
    if (selected.empty()) {
        Inform(data_, "You must first select a load balanced input queue to delete");
        return;
    }
    int removed = 0;
    for (int line : Sorted(std::move(selected)))
        Delete_SPQ(line - removed++);
}

std::vector<int> QueueListModel::MoveUp(std::vector<int> selected) {
    kxsup::p("Move queues up\n");
    selected = Sorted(std::move(selected));
    if (selected.empty() || selected.front() <= 0) return selected;
    const int count = static_cast<int>(data_.tables.outputs.size());
    if (selected.back() >= count) return selected;
    // From the top, each block of consecutive lines: the line above it goes
    // below it.
    for (std::size_t i = 0; i < selected.size();) {
        std::size_t j = i;
        while (j + 1 < selected.size() && selected[j + 1] == selected[j] + 1)
            ++j;
        data_.MoveOutputQueue(selected[i] - 1, selected[j]);
        for (std::size_t k = i; k <= j; ++k)
            --selected[k];
        i = j + 1;
    }
    return selected;
}

std::vector<int> QueueListModel::MoveDown(std::vector<int> selected) {
    kxsup::p("Move queues down\n");
    selected = Sorted(std::move(selected));
    const int count = static_cast<int>(data_.tables.outputs.size());
    if (selected.empty() || selected.back() >= count - 1 || selected.front() < 0) return selected;
    // i is signed because it ends at -1 once the block holding the first selected line is done.
    for (int i = static_cast<int>(selected.size()) - 1; i >= 0;) {
        int j = i;
        while (j > 0 && selected[j - 1] == selected[j] - 1)
            --j;
        data_.MoveOutputQueue(selected[i] + 1, selected[j]);
        for (int k = j; k <= i; ++k)
            ++selected[k];
        i = j - 1;
    }
    return selected;
}

bool QueueListModel::AddSpreader(const Opener& open) {
    kxsup::p("Add SP Queue\n");
    // Two outputs are the least that can give an enabled balanced queue the two members Accept
    // asks for.
    if (data_.tables.outputs.size() < 2) {
        kxsup::p("Less than two queues exist.. returning immediately\n");
        Inform(data_, "There are an insufficient number of queues.  You must first create at "
                      "least two queues before you can add a load balanced Input Queue.");
        return false;
    }
    return open(static_cast<int>(data_.tables.spreaders.size()));
}

bool QueueListModel::Accept() {
    data_.saveEnabled = true;
    if (!data_.Check_AppPaths(false)) return false;
    if (!Check_UniqueQueueNames(data_)) return false;
    data_.MakeConfiguredFolders(false);
    bool blocked = false;
    // The loop goes on after a failure, so the user is told about each enabled queue that is short
    // of members before Accept gives up. Disabled queues may have fewer than two.
    for (const SpreaderQueue& s : data_.tables.spreaders) {
        const int members = s.MemberCount();
        if (s.rules.enabled && members < 2) {
            blocked = true;
            plat::message_box(
                "The load balanced input queue \"" + s.name +
                    "\" does not have two or more output queues configured for it to send jobs "
                    "to. It currently has " +
                    std::to_string(members) +
                    ".  You must add output queues to this input queue, delete it, or disable "
                    "the queue by clicking the box labelled \"Balancing enabled\".",
                data_.Options().caption, plat::kMbOk | plat::kMbIconWarning);
        }
    }
    if (blocked) return false;
    RunningConsoleNotice(data_.Options().productName, data_.Options().caption);
    return data_.StoreSetup();
}

} // namespace spoolcfg
