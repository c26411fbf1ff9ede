#pragma once
// What the Queue Configuration window does, without a window: the two queue
// lists, their button states, adding, copying, deleting and moving queues,
// and the checks of OK. The Qt window shows this model and forwards clicks.
#include <functional>
#include <string>
#include <vector>

#include "spoolcfg/dataset.h"

namespace spoolcfg {

// True when no two output queue names are equal without regard to case;
// otherwise shows the distinct-names box for the first pair.
bool Check_UniqueQueueNames(const DataSet& data);
// True when no output queue other than `own` has `name` (any case);
// otherwise `found` is the index of the one that has it.
bool Check_UniqueQueueName(const DataSet& data, const std::string& name, int own, int* found);

inline constexpr const char* kMaxQueuesText = "The maximum number of queues (%d) has been reached";

enum class ListFocus { None, Outputs, Spreaders };

struct QueueButtons {
    bool outEdit = false, outDelete = false, outAdd = false, outCopy = false;
    bool spEdit = false, spDelete = false, spAdd = false;
};

class QueueListModel {
public:
    // Opens the dialog for a queue index and says whether it was closed with
    // OK (the queue dialog and the Spreader input queue dialog).
    using Opener = std::function<bool(int index)>;

    explicit QueueListModel(DataSet& data);

    DataSet& Data() { return data_; }
    int QueueCount() const;

    // What the lists show.
    std::vector<std::string> OutputNames() const;
    std::vector<std::string> SpreaderNames() const;

    QueueButtons Buttons(ListFocus focus, const std::vector<int>& outSelected,
                         const std::vector<int>& spSelected) const;

    // Add: false with the maximum box when the tables are full; otherwise
    // opens the queue dialog for a new queue.
    bool Add(const Opener& open);
    // Copies the queue and opens the dialog for the copy; a cancelled dialog
    // removes the copy again. The copy's index, or -1.
    int Copy(int index, const Opener& open);
    int Copy_Target(int index);
    void Delete_Target(int index);
    void Delete_SPQ(int index);
    // Deletes the queues of the selected lines (in ascending order).
    void DeleteOutputs(std::vector<int> selected);
    void DeleteSpreaders(std::vector<int> selected);
    // Moves the selected lines one place as blocks; the new selection.
    std::vector<int> MoveUp(std::vector<int> selected);
    std::vector<int> MoveDown(std::vector<int> selected);

    // Add of a Spreader input queue: refused with fewer than two output
    // queues.
    bool AddSpreader(const Opener& open);

    // OK: the checks, the folders, the balancing check, the running-console
    // notice and the save. False keeps the window open.
    bool Accept();

private:
    DataSet& data_;
};

} // namespace spoolcfg
