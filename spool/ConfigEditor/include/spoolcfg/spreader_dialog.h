#pragma once
// What the Spreader input queue dialog and the queue choice dialog do,
// without a window: the working copy of one Spreader input queue, the
// consistency of its rule lists, its members and the checks on OK.
#include <string>
#include <vector>

#include "spoolcfg/dataset.h"

namespace spoolcfg {

inline constexpr const char* kNewSpreaderName = "[New Load Balanced Input Queue]";

class SpreaderDialogModel {
public:
    SpreaderDialogModel(DataSet& data, int index);

    bool IsNew() const { return isNew_; }
    // The member output queues, by index.
    std::vector<int> Members() const;

    // A rule list changed: keeps the three rules compatible and tells so.
    void RulesChanged();
    // The copy split size edit changed.
    void SplitChanged();
    // While the copy split size is not 0 the two grouping lists are fixed.
    bool GroupingEnabled() const { return work.rules.minCopiesSplit == 0; }

    // "Add..." clicked: logged; with no output queues the operator is told
    // and false comes back, else true (the queue choice dialog opens).
    bool AddClicked();
    // The queue choice dialog's result (-1: cancelled) joins the members;
    // true when it became one.
    bool AddMember(int queue);
    // "Remove": the selected member lines.
    bool RemoveMembers(const std::vector<int>& lines);

    // OK: true when the dialog closes (the queue stored, or a new unnamed
    // queue dropped on Yes). `failedField` is 0 when the copies failed their
    // check, else -1.
    bool Accept();
    // Whether Accept stored the queue.
    bool Stored() const { return stored_; }

    SpreaderQueue work;
    std::string name;
    std::string hours, minutes; // the purge time
    std::string split;          // copy split size
    std::string copies;
    int failedField = -1;

private:
    DataSet& data_;
    int index_;
    bool isNew_;
    bool stored_ = false;
};

// The queue choice dialog: the output queue names and the choice.
class QueueChoiceModel {
public:
    explicit QueueChoiceModel(const DataSet& data);
    std::vector<std::string> Names() const;
    std::string SelectionText() const;
    bool OkEnabled(int selectedCount) const { return selectedCount == 1; }
    void Select(int line) { choice = line; }
    // The chosen index, or -1 with a box when nothing is chosen.
    int Accept() const;

    int choice = -1;

private:
    const DataSet& data_;
};

} // namespace spoolcfg
