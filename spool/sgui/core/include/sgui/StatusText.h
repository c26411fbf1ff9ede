#pragma once
// The texts of the queue list: a queue's header line and a job's state,
// waiting, copies, priority and progress texts, built from the records.
// Each returns the text; the window draws it.
#include <string>

#include "sgui/Records.h"

namespace sgui {

const char* JobStateName(int state);     // the job state text ("" for 0, 1)
const char* ProcessStateName(int state); // the process state text
const char* PriorityName(int priority);  // 0 counts as 1, above 7 as 7

std::string QueueHeaderText(const QueueBook& book, int target);
// The name of the application a queue runs now (a member of a group in
// series while it runs).
std::string RunningApplicationName(const QueueBook& book, int target);

std::string JobCopiesDoneText(const QEntry& job);
std::string JobPriorityName(const QEntry& job);
std::string JobStateText(const QueueBook& book, const QEntry& job);
std::string JobStateTextPlain(const QEntry& job);
std::string ProcessStateText(const QEntry& job, int process, int waiting);
std::string JobProgressText(const QueueBook& book, QEntry& job, bool show_percentages);
std::string ProcessErrorText(const QEntry& job, int process);
std::string JobCopiesText(const QueueBook& book, const QEntry& job);
std::string JobPriorityText(const QueueBook& book, const QEntry& job);
// The waiting jobs ahead of a waiting job (only those at `process`, or at
// any process for -1); 0 for a job that is not waiting.
int WaitingCount(const QueueBook& book, const QEntry& job, int process);

// Questions about a job.
bool JobWaitingOrHeld(const QEntry& job);
bool JobMovingOrSettling(const QEntry& job);
bool JobActive(const QEntry& job);
const std::string& JobShownName(const QEntry& job);

} // namespace sgui
