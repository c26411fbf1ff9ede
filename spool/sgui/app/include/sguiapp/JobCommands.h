#pragma once
// The queue and job commands of the console: what each checks, asks and
// sends for the entries of the current selection. The questions go through
// CommandUi, which the window implements with dialogs and tests script.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sgui/OrderCheck.h"
#include "sgui/Records.h"
#include "sguiapp/Selection.h"

namespace sguiapp {

// Dialog results.
enum : int {
    kAnswerOk = 1,
    kAnswerCancel = 2,
    kAnswerYes = 6,
    kAnswerNo = 7,
    kAnswerYesToAll = 1010,
    kAnswerOkToAll = 1049,
    kAnswerOkNumber = 1052,
    kAbortScopeCancel = 200,
};

constexpr uint32_t kMaxCopies = 10000;

class CommandUi {
public:
    virtual ~CommandUi() = default;
    virtual int YesToAll(const std::string& caption, const std::string& text, bool to_all) = 0;
    virtual int OkToAllNumber(const std::string& caption, const std::string& text, bool to_all,
                              uint32_t& number) = 0;
    virtual int OkToAllList(const std::string& caption, const std::string& text, bool to_all,
                            int& priority) = 0;
    // 1 all jobs of the queue, 0 the selected job, 200 cancelled.
    virtual int AbortScope() = 0;
    // 0 to 3, or 200 cancelled.
    virtual int ChooseProcess(const sgui::QEntry& job, int processes) = 0;
    // A message box (plat::message_box flags); returns the button.
    virtual int Box(const std::string& text, unsigned flags) = 0;
    virtual bool LeftCtrlDown() = 0;
    // Starts a program, detached, with an argument vector; false on failure.
    virtual bool Launch(const std::vector<std::string>& argv) = 0;
};

// The names of the priorities, index + 1 = priority.
const std::vector<std::string>& PriorityNames();

class JobCommands {
public:
    JobCommands(sgui::QueueBook& book, sgui::EngineSender send, CommandUi& ui)
        : book_(book), send_(std::move(send)), ui_(ui) {}

    // Double click on a line.
    void DoubleClickJob(int32_t job_id, bool engine_active);
    void DoubleClickQueue(int queue);

    // Each returns false when the operator cancelled the command.
    bool DeleteJobs(const std::vector<SelectionSlot>& sel, bool recycle);
    bool ChangeCopies(const std::vector<SelectionSlot>& sel);
    bool ChangePriority(const std::vector<SelectionSlot>& sel);
    void AbortJobs(const std::vector<SelectionSlot>& sel);
    void SuspendJobs(const std::vector<SelectionSlot>& sel);
    void ResumeJobs(const std::vector<SelectionSlot>& sel, bool engine_active);
    void SendToDone(const std::vector<SelectionSlot>& sel);
    void SuspendQueues(const std::vector<SelectionSlot>& sel);
    void ResumeQueues(const std::vector<SelectionSlot>& sel);
    void RequeueJobs(const std::vector<SelectionSlot>& sel);
    void RequeueJob(sgui::QEntry& job);
    void LaunchApplication(const std::vector<SelectionSlot>& sel);
    void OpenImage(const std::vector<SelectionSlot>& sel);

    // Suspend Engine: holds the waiting jobs of suspended queues, then 3/6.
    void SuspendEngine();

    // Files dropped on a queue: one 3/64 each, "::COPY" with the left Ctrl
    // key down, else "::MOVE".
    void DropFiles(int queue, const std::vector<std::string>& files, bool ctrl);
    // The end of a drag of the selected jobs onto a line.
    void DragDrop(const LineRecord& target, const std::vector<SelectionSlot>& sel);

    // The program a queue's "Launch Application Path" names, split once into
    // its argument vector (quotes honoured); empty when none is set.
    std::vector<std::string> LaunchCommand(int queue) const;

private:
    sgui::QEntry* Job(const SelectionSlot& s);
    bool InUseElsewhere(const sgui::QEntry& job, bool deleting);
    int Send(int cls, int code, int value, const std::string& s1 = "", const std::string& s2 = "");

    sgui::QueueBook& book_;
    sgui::EngineSender send_;
    CommandUi& ui_;
};

// The "Launch Application Path" of a queue (Queues.cfg field 41).
std::string LaunchApplicationPath(const sgui::QueueBook& book, int queue);
// The argument vector of a configured application text: a text that begins
// with a double quote names the program up to its closing quote, and words
// after it are its arguments; any other text is the program's path as a
// whole, blanks included. Empty for an empty text.
std::vector<std::string> ApplicationArguments(const std::string& text);

} // namespace sguiapp

namespace sguiapp {

// The completion text of a job's process as the Process Completion Summary
// shows it, and its icon resource (205 not started or cancelled, 206
// working, 207 completed, 208 died, 209 error, 210 aborted; 0 none).
struct CompletionText {
    std::string text;
    int icon = 0;
};
CompletionText ProcessCompletionText(const sgui::QueueBook& book, const sgui::QEntry& job,
                                     int process);

} // namespace sguiapp
