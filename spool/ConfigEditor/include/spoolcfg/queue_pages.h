#pragma once
// What the queue dialog ("Overview") and its property pages do, without a
// window: the working copy of one output queue, the summary lines, the
// proposals for a new queue, the page copies and the checks on OK. Each page
// changes the working copy only when its Accept passes. The Qt dialogs show
// these models and forward input; tests drive them directly.
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "spoolcfg/dataset.h"

namespace spoolcfg {

// The names of the seven priorities (1 "Highest" .. 7 "Lowest"); "" outside.
const char* PriorityName(int priority);

// Whether a file holds a picture that can serve as an icon. The default
// looks at the file's first bytes (icon, PNG, BMP, GIF, JPEG, XPM, SVG);
// the windowed program puts in what its toolkit can read.
using IconProbe = bool (*)(const std::string& path);
void SetIconProbe(IconProbe probe);
bool FileHasIcon(const std::string& path);

// "<home>/Hot Folders/Hot Folder N" for the first N from index + 1 that
// neither exists nor is an output queue's hot directory.
std::string Get_NewHotDir(const DataSet& data, int index);
// "<home>/Spreader Inputs/Input N", likewise for Spreader input queues.
std::string Get_NewSPQDir(const DataSet& data, int index);

// What the icon of a process line or a follow-on queue shows.
enum class ProcessIcon { None, NoProcess, GroupParallel, GroupSeries, Application };
ProcessIcon QueueProcessIcon(const DataSet& data, const OutputQueue& queue);

// The summary lines of the queue dialog.
std::string InputsLine(const OutputQueue& q);
std::string ThumbnailLine(const OutputQueue& q);
std::string JobSettingsLine(const OutputQueue& q);
std::string ProcessesLine(const DataSet& data, OutputQueue& q);
std::string InstructionsLine(const OutputQueue& q);
std::string CleanUpLine(const DataSet& data, const OutputQueue& q);
std::string ResourceLine(const OutputQueue& q);
// The Multi-Job line of the Job Settings page.
std::string MultiJobLine(const OutputQueue& q);

inline constexpr const char* kNewQueueName = "[New Output Queue]";

// The queue dialog.
class QueueDialogModel {
public:
    QueueDialogModel(DataSet& data, int index);

    bool IsNew() const { return isNew_; }
    int Index() const { return index_; }
    // The queue's own icon file is usable (else the folder icon shows).
    bool HasOwnIcon() const;

    // After the Identity page: every output queue of the same mutex group
    // takes the working copy's switch value.
    void IdentityClosed();
    // After the Inputs page: the icon file is checked again.
    void InputsClosed();

    // OK: checks the name field and the working copy; on success the queue
    // is written into the table (a new one appended). False keeps the
    // dialog open with the table unchanged. Two queues may share a hot
    // folder (a copy starts on its original's).
    bool Accept();

    OutputQueue work;
    std::string name; // the name field

private:
    DataSet& data_;
    int index_;
    bool isNew_;
};

// ---- Identity ------------------------------------------------------------
class IdentityPage {
public:
    IdentityPage(const DataSet& data, OutputQueue& work);
    // Distinct non-empty names of the output queues, first spelling wins.
    std::vector<std::string> MutexGroups() const;
    std::vector<std::string> OutputIdentities() const;
    bool Accept();

    std::string mutexGroup;
    std::string outputIdentity;
    bool switchQueue = false;

private:
    const DataSet& data_;
    OutputQueue& work_;
};

// ---- Inputs --------------------------------------------------------------
class InputsPage {
public:
    InputsPage(const DataSet& data, OutputQueue& work);
    // "Change Icon" chose `path` (the window logs the press before its
    // chooser): false (with a box) when the file holds no icon; the icon
    // file is then cleared.
    bool ChangeIcon(const std::string& path);
    void ClearIcon() { iconFile.clear(); }
    bool Accept();

    std::string hotDir;
    bool includeSubdirs = false;
    std::string iconFile;

private:
    const DataSet& data_;
    OutputQueue& work_;
};

// ---- Thumbnail Image Directory --------------------------------------------
// True when two thumbnail directories are the same or one holds the other
// (without regard to case; leading blanks and tabs skipped; empty never
// clashes).
bool ThumbnailDirsClash(const std::string& a, const std::string& b);

class ThumbnailPage {
public:
    ThumbnailPage(const DataSet& data, OutputQueue& work, int index);
    bool Accept();

    std::string dir;

private:
    const DataSet& data_;
    OutputQueue& work_;
    int index_;
};

// ---- Job Settings and Multi-Job Settings ----------------------------------
class JobSettingsPage {
public:
    JobSettingsPage(const DataSet& data, OutputQueue& work);

    // Enabled states of the boxes that depend on others.
    bool HideEnabled() const { return !copy.errorSuspend; }
    bool ThumbnailAllEnabled() const { return !copy.hidden && !copy.thumbnailActiveOnly; }
    bool ActiveOnlyEnabled() const { return !copy.hidden; }
    void ToggleActiveOnly();
    void ToggleThumbnailAll();
    void SetInclude();
    void SetExclude();
    void ToggleDelete();
    // "Browse..." chose a directory for excluded files: it becomes the
    // exclude directory and the filter flags mark it chosen (bit 32 set,
    // bit 16 cleared).
    void ExcludeDirChosen(const std::string& dir);
    std::string MultiJobText() const { return MultiJobLine(copy); }
    // False on the first refusal; a number field that failed its check is
    // named in `failedField` (0 copies, 1 count-down), else it is -1.
    bool Accept();

    OutputQueue copy; // the page copy
    std::string copies;
    std::string countDown;
    int failedField = -1;
    std::string filterExtensions;
    std::string excludeDir;

private:
    const DataSet& data_;
    OutputQueue& work_;
};

class MultiJobPage {
public:
    MultiJobPage(const DataSet& data, OutputQueue& jobPage, int index);

    // Radios of the waiting-jobs action.
    void ChooseNever() { action = kTimeoutNever; }
    void ChooseTimeOut() { action = rememberedAction; }
    void ChooseAction(int value) { action = value; }
    void ChoosePassToQueue() {
        action = rememberedQueue >= 0 ? rememberedQueue : kTimeoutPassUnchosen;
    }
    // The queue choice dialog's result (-1: cancelled).
    void QueueChosen(int queue);
    // The text edit 1208 as refreshed from the action.
    std::string TargetText() const;
    bool TimeoutEnabled() const;
    bool TargetEnabled() const;
    // False on the first refusal; a number field that failed its check is
    // named in `failedField` (0 jobs, 1 minutes, 2 seconds), else it is -1.
    // Yes to the check's question puts back the value stored in `jobPage`.
    bool Accept();

    std::string jobs;
    std::string minutes;
    std::string seconds;
    int failedField = -1;
    std::string target; // directory or queue name
    bool forceOverwrite = false;
    int action = kTimeoutNever;
    int rememberedQueue = -1;
    int rememberedAction = kTimeoutProcess;

private:
    const DataSet& data_;
    OutputQueue& jobPage_;
    int index_;
};

// ---- Clean-Up ------------------------------------------------------------
class CleanUpPage {
public:
    CleanUpPage(const DataSet& data, OutputQueue& work, int index);

    void ChooseAction(int value);
    void QueueChosen(int queue);
    // Takes the text of the edit without checks: the done directory into
    // field 9 (before its chooser opens), a queue name found becomes the
    // action.
    void TakeEdit(const std::string& text);
    // Enter in the edit: reads it without checks; the edit then shows what
    // the action gives (the done directory, the receiving queue's name, or
    // nothing while no queue is chosen).
    void ReadTarget();
    bool StayTimeEnabled() const { return copy.completionAction != kActionNothing; }
    bool TargetEnabled() const;
    bool LimitEnabled() const {
        return copy.completionAction == kActionMoveToDone && copy.limitDoneFiles;
    }
    std::string TargetCaption() const;
    // False on the first refusal; a number field that failed its check is
    // named in `failedField` (0 days, 1 hours, 2 mins, 3 seconds, 4 limit),
    // else it is -1. Yes to the check's question puts back the value the
    // page opened with.
    bool Accept();

    OutputQueue copy;
    std::string target;
    std::string days, hours, mins, secs;
    std::string limit;
    int failedField = -1;

private:
    bool ReadEdit(bool checks);
    const DataSet& data_;
    OutputQueue& work_;
    int index_;
};

// ---- Processes -----------------------------------------------------------
// Splits the text of a path edit into program and arguments: a quoted
// program runs to the closing quote, otherwise to the end of the first
// ".exe" (any case), else to the first blank.
void SplitPathText(const std::string& text, std::string& program, std::string& args);

struct ProcessControls {
    bool insert = false, add = false, remove = false, next = false, previous = false;
    bool chain = false;
    bool compatible = false, resident = false, nonSpooler = false;
    bool noProcesses = false, holdAll = false;
};

class ProcessesPage {
public:
    ProcessesPage(DataSet& data, OutputQueue& work);

    int Count() const { return static_cast<int>(list.processes.size()); }
    // The current process: a process of the list, or the one behind the
    // list that joins it once its path is committed. What the page shows
    // and what its choices change is what is saved.
    ProcessDesc& Shown();
    const ProcessDesc& Shown() const;
    // The path edit's text for the current process.
    std::string PathText() const;
    ProcessControls Controls() const;

    // Takes the path edit into the current process; false (with the box)
    // when the program path is not valid.
    bool Commit();
    bool Next();
    bool Previous();
    bool AddProcess();
    bool InsertProcess();
    void RemoveProcess();
    void SetChain(int chain);
    void SetAlone(bool alone);
    void ToggleMonitor();
    void ToggleNoProcesses();
    bool Accept();

    ProcessList list;
    int current = 0;
    std::string pathEdit;
    std::vector<bool> valid; // per process: its path was accepted
    // The last commit refused the path edit's text (told to the operator);
    // the text stays in the edit for the operator to mend.
    bool pathRefused = false;
    bool monitor = false, noProcesses = false, holdAll = false;
    std::string launchApp;

private:
    void Show();
    ProcessDesc pending_; // the process behind the list
    DataSet& data_;
    OutputQueue& work_;
};

// ---- Process Instructions -------------------------------------------------
class ProcessInstructionsPage {
public:
    ProcessInstructionsPage(DataSet& data, OutputQueue& work);

    // The program that the queue runs (first member of a group), or "".
    const std::string& Program() const { return program_; }
    bool FileControlsEnabled() const { return isFile && !Busy(); }
    bool EditEnabled() const { return isFile && !utility.empty() && !Busy(); }
    bool OkEnabled() const { return !Busy(); }

    // "Edit": starts the utility with the parameters text as one argument.
    bool Edit();
    // The 102 ms poll: true while the utility still runs.
    bool Busy() const;
    bool Accept();

    std::string params;
    bool isFile = false;
    std::string utility;

private:
    DataSet& data_;
    OutputQueue& work_;
    std::string program_;
    std::string foundUtility_;
    int foundLine_ = -1;
    std::shared_ptr<plat::ProcessHandle> child_;
};

} // namespace spoolcfg
