#pragma once
// Workflow.cfg and the workflow model: the element list that the reader
// builds (workflows, their steps and the links between steps) and what the
// console does with it (which queues it shows, the workflow names of a
// queue's header, the queue definitions of a step run by an outside
// application, a job ticket's image name).
//
// The file has two grammars, chosen by its WF_VERSION header: the table
// format (1.3 and later, compared as text without regard to case) with the
// tables WORKFLOW_NAMES, WORKFLOW_ELEMENTS, ELEMENT_CONNECTIONS and
// STEERING_CONNECTIONS; and the older chain format, where every element is
// linked from the one before it.
//
// Table-format reader states: 0 before any table, 1 in WORKFLOW_NAMES, 3 in
// WORKFLOW_ELEMENTS, 5 in ELEMENT_CONNECTIONS, 7 in STEERING_CONNECTIONS;
// every closing brace adds one (at most 8). Data lines are refused in the
// even states; the file is valid only when it ends in state 6 or 8.
//
// Every operation on a list runs under the workflow lock (WorkflowLock()),
// a recursive process-wide mutex.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sgui {

class QueueBook;
struct QEntry;

enum WorkflowKind : int32_t {
    kWfProcess = 1,
    kWfHolder = 2,
    kWfHotFolder = 4,
    kWfHotFolderSd = 8,
    kWfWorkflow = 16,
    kWfOldName = 32,
    kWfTrashCan = 64,
    kWfRecycler = 128,
    kWfSteering = 512,
};

constexpr int32_t kWfFileGroup = 15;

struct WorkflowElement {
    int32_t id = 0;
    std::string name;
    int32_t kind = kWfProcess;
    std::string workflow_name;
    std::vector<WorkflowElement*> inputs;
    std::vector<WorkflowElement*> outputs;
    std::array<int32_t, 3> target_queues{-1, -1, -1}; // IN, OUT, ERROR
    int32_t group = kWfFileGroup;

    int32_t input_count() const { return int32_t(inputs.size()); }
    int32_t output_count() const { return int32_t(outputs.size()); }
};

// The element list, in file order. Elements never move.
class WorkflowList {
public:
    std::list<WorkflowElement> elements;

    bool empty() const { return elements.empty(); }
    std::size_t size() const { return elements.size(); }
    // Creates and appends an element; null for an empty name or workflow
    // name.
    WorkflowElement* AddWFElement(int32_t id, const std::string& name, int32_t kind,
                                  const std::string& workflow_name);
    // Searches from the head: by id in a group, the first of a group, the
    // first of a group that names `queue` as a target queue. A group outside
    // 15..65535 is taken as 15.
    WorkflowElement* FindById(int32_t id, int32_t group = kWfFileGroup);
    WorkflowElement* FirstOfGroup(int32_t group);
    WorkflowElement* FindByTargetQueue(int32_t queue, int32_t group = kWfFileGroup);
};

std::recursive_mutex& WorkflowLock();

bool IsValidWFGroup(int32_t group);
bool IsExtraWFGroup(int32_t group);
bool LinkWFElements(WorkflowElement* from, WorkflowElement* to);
bool ConfigSteeringElement(WorkflowElement& element, int32_t input_id, int32_t output_id);
bool WFElementIdsUnique(const WorkflowList& list);

// Reads the text of a Workflow.cfg; none when it yields no element or fails.
std::unique_ptr<WorkflowList> ReadWorkFlowText(const std::string& text);
// Reads the file; an unreadable or empty file is told to the operator.
std::unique_ptr<WorkflowList> FetchWorkFlows(const std::string& path);
// FetchWorkFlows and the id check: none when the ids repeat.
std::unique_ptr<WorkflowList> FetchCheckedWorkFlows(const std::string& path);

// Slot names: "IN", "OUT", "ERROR" for 0, 1, 2; null for any other.
const char* IOETypeName(int slot);
// The first slot name the text begins with (case ignored), or -1.
int IOETypeNameFind(const std::string& text);
// A queue name without its leading quoted word; none when nothing follows
// the quoted word.
std::optional<std::string> GetIOENameTag(const std::string& queue_name);

WorkflowElement* FindWFElementByQueueName(WorkflowList& list, const std::string& queue_name,
                                          int32_t group);
WorkflowElement* FindWFStep(WorkflowList& list, const std::string& queue_name,
                            const std::string& workflow_name, int32_t group);
int CountWFWorkflows(const WorkflowList& list, int32_t group);
int CountWFSteps(const WorkflowList& list, int32_t group);
std::vector<std::string> GetQueueWorkflows(const WorkflowList& list, const std::string& queue_name,
                                           int32_t group);
int WF_IOEFromTargetIndex(WorkflowList& list, int32_t group, int32_t queue);
int WFTargetSlot(int32_t queue, const WorkflowElement& element);

// Puts every element in `group` (refused for an invalid group).
bool SetWFGroup(WorkflowList& list, int32_t group);
// Deletes the run of elements that starts with the group's first element
// and ends before the next element of another group; the links of other
// elements to them go too.
bool DeleteWFGroup(WorkflowList& list, int32_t group);
// For each output link of the element, the IN target queue of the element
// it links to, in link order.
std::vector<int16_t> WFGetDestTargets(const WorkflowElement& element);

// Fills every queue's workflow names from the list (the per-queue table).
void StoreQHeaderWFInfo(QueueBook& book);
// Start-up in workflow mode: reads the file, checks it, hides the queues
// and builds the per-queue table. False when the file is refused.
bool InstallWorkflowAtStart(QueueBook& book);
// The engine's workflow text: re-reads the file; 1 or 0.
int ReInitWorkFlow(QueueBook& book, const std::string& text, int32_t selector, int32_t value);
// Shows or hides the queues of one type (0 input, 1 output, 2 error).
int UpdateQueueTypeVisibility(QueueBook& book, int type, int show);

// A copy of a queue definition (fields in Queues.cfg order) made into the
// IN (1), OUT (2) or ERROR (3) queue of a step run by an outside
// application; none for another type or a missing source folder.
std::optional<std::vector<std::string>>
CreateThirdPartyProcQueue(const std::vector<std::string>& fields, int slot_type);

// A path of the spool's files: '\\' read as a folder separator, and a
// relative path taken from the spool home.
std::string SpoolHomePath(const QueueBook& book, const std::string& path);
// A queue's hot directory as SpoolHomePath gives it; empty for an unknown
// queue.
std::string QueueHotDirectory(const QueueBook& book, int queue);

// A job ticket's image: the first TIFF file in the folder its JOBPATH names.
// The ticket is the job's name in the queue's hot directory
// (QueueHotDirectory).
void ReadJobImageName(const QueueBook& book, QEntry& job);

} // namespace sgui
