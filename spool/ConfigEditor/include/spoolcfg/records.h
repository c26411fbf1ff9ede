#pragma once
// The records of the spool configuration as the editor holds them: output
// queues and Spreader input queues ("Queues.cfg", "SPPrefs.cfg"),
// applications and their groups ("Applications.cfg") and the global
// settings ("Preferences.cfg").
//
// Queue numbers: the spool system names a queue by its position over the
// whole queue file, Spreader input queues first. The editor's tables count
// output queues from 0; the readers and writers convert.
#include <array>
#include <string>
#include <vector>

namespace spoolcfg {

constexpr int kMaxQueues = 200;
constexpr int kMaxApps = 200;
constexpr int kMaxGroupMembers = 4;
constexpr int kSpreaderMarker = 201; // field 4 of a Spreader input queue line
constexpr int kNoProcess = 202;      // field 4 of a queue that runs no process

// After-completion actions (field 6) below 0.
enum CompletionAction : int {
    kActionDelete = -1,
    kActionMoveToDone = -2,
    kActionNothing = -3,
    kActionRecycle = -4,
    kActionPassUnchosen = -5,
};

// Waiting-jobs time-out actions (field 23) below 0.
enum TimeoutAction : int {
    kTimeoutNever = -1,
    kTimeoutProcess = -2,
    kTimeoutMove = -3,
    kTimeoutPassUnchosen = -4,
    kTimeoutRecycle = -5,
    kTimeoutDelete = -6,
};

// File filter flag bits (field 37).
constexpr int kFilterExcludeDirSet = 32;
constexpr int kFilterIncludeDirSet = 128;

struct OutputQueue {
    std::string name;                      // 1
    bool includeSubdirs = false;           // 2
    std::string hotDir;                    // 3
    int appNumber = kNoProcess;            // 4
    std::string params;                    // 5
    int completionAction = kActionNothing; // 6: >= 0 an output queue position
    int priority = 4;                      // 7: 1..7
    int copies = 1;                        // 8: 1..10000
    std::string doneDir;                   // 9
    bool beepOnComplete = false;           // 10
    bool forceOverwrite = true;            // 11
    bool errorAlert = false;               // 12
    bool errorSuspend = false;             // 13
    int completedDelay = 5;                // 14: seconds, 0..2678400
    std::string mutexGroup;                // 15
    std::string outputIdentity;            // 16
    int initialState = 0;                  // 17: 0 or 7
    bool jobGrouping = false;              // 18
    bool thumbnailOnArrival = false;       // 19
    int countDown = 1;                     // 20: 1..10000
    int jobsAtATime = 1;                   // 21: 1..16
    int oldMessages = 2;                   // 22: 0, 1, or 2 when not given
    int timeoutAction = kTimeoutNever;     // 23: >= 0 an output queue position
    int timeoutSeconds = 300;              // 24: 0..86400
    std::string timeoutDir;                // 25
    bool timeoutOverwrite = false;         // 26
    int openFileRule = 2;                  // 27: 0..2
    std::string thumbnailDir;              // 28
    bool thumbnailActiveOnly = false;      // 29
    bool hidden = false;                   // 30
    bool limitDoneFiles = false;           // 31
    int doneFileLimit = 10;                // 32: 1..30000
    bool monitorProcesses = false;         // 33
    bool noProcesses = false;              // 34
    std::string spare;                     // 35
    std::string filterExtensions;          // 36
    int filterFlags = 0;                   // 37
    std::string excludeDir;                // 38
    bool holdAll = true;                   // 39
    std::string iconFile;                  // 40
    std::string launchApp;                 // 41
    int switchQueue = 0;                   // 42

    // Not stored in the queue file.
    int position = 0;        // place in the output queue table
    int snapshotNumber = -1; // queue number at load time; -1 when created since
    bool paramsNameFile = false;
    std::string includeDir; // edited by the job settings, not stored
    bool runsGroup = false; // field 4 names a group
};

// Balancing rules of a Spreader input queue, in "SPPrefs.cfg".
struct SpreaderRules {
    int groupIdRule = 0;     // 0 none, 1 same head name, 2 by file-name mask
    int groupOutputRule = 0; // 0 don't care, 1 same device, 2 same time
    int reassignRule = 1;    // 0 blocked only, 1 all but user-moved, 2 all, 3 no split
    int timePriority = 50;   // 1..100
    int purgeMinutes = 10;   // 1..1439
    int minCopiesSplit = 0;  // 0..1000
    int minPagesSplit = 0;   // 0..1000
    int enabled = 1;         // 0 or more
};

struct SpreaderQueue {
    std::string name;
    bool includeSubdirs = false;
    std::string hotDir;
    int priority = 4;
    int copies = 1;
    SpreaderRules rules;
    std::array<bool, kMaxQueues> members{}; // one flag per output queue position
    int snapshotNumber = -1;
    // "SPPrefs.cfg" lines of this queue's group whose keys the editor does
    // not know, kept as they stand. `after` is the output queue position
    // whose OUTPUT_QUEUE line they followed, or -1 for the group's own keys.
    struct OtherLine {
        int after = -1;
        std::string text;
    };
    std::vector<OtherLine> otherLines;

    int MemberCount() const;
};

struct QueueTables {
    std::vector<OutputQueue> outputs;
    std::vector<SpreaderQueue> spreaders;
    // "SPPrefs.cfg" lines with keys the editor does not know that come
    // before the first group, kept as they stand.
    std::vector<std::string> spreaderOtherLines;
};

struct AppEntry {
    bool used = false;
    std::string path;
    std::string args;
    int runMode = 0;     // 0 parallel, other alone; -1 only used in groups
    char priority = 'N'; // R, H, N, I, or U when only used in groups
    int oldMessages = 1; // 2 = not given in the file
    bool resident = false;
    int showWindow = 0;
    bool nonSpooler = false;
    bool spare = false;
    std::string iconFile;
};

struct GroupEntry {
    bool used = false;
    int count = 0;
    std::array<int, kMaxGroupMembers> members{};
    int runMode = 0;
    char priority = 'N';
    int chain = 1; // 1 parallel, 0 series
};

struct AppTables {
    std::array<AppEntry, kMaxApps> apps;
    std::array<GroupEntry, kMaxApps> groups;
};

// One process of a queue's process list, as the Processes page gives it.
struct ProcessDesc {
    std::string path;
    std::string args;
    int oldMessages = 1;
    bool resident = false;
    bool nonSpooler = false;
    bool spare = false;
    int showWindow = 0;
    std::string iconFile;
};

struct ProcessList {
    std::vector<ProcessDesc> processes; // 1 to 4
    char priority = 'N';
    int runMode = 0;
    int chain = 1;
};

// A known RIP naming convention.
struct RipRow {
    const char* name;
    const char* jobMask;
    const char* colourMask;
};
extern const std::array<RipRow, 2> kRipRows;

// "Preferences.cfg".
struct SpoolerGlobals {
    int settleTime = 15;
    int maxLogSize = 1000;
    int minLogSize = 100;
    bool minimisedImageWindows = false;
    bool wholeImagesOnly = false;
    std::string groupMask = "01>011.TIF";
    std::string sepIdMask = "00>100.TIF";
    int truncHistEvery = 7200;
    int maxHistRecords = 5000;
    bool pim = false;
    bool pimAutoResume = false;
    std::string plateSearchApp; // held in double quotes
    bool requireLogin = false;
    std::string logfileAddress;
    bool honourSubdirs = true;
    bool openQueueFolder = false;
    bool showCommsServer = false;
    int commsPort = -1; // none
    bool commsPortHex = false;
    int ripRow = 0; // row of kRipRows whose masks are the current ones; -1 none
    // Lines whose keys the editor does not know (other programs read them),
    // kept as they stand and written after the known ones.
    std::vector<std::string> otherLines;
};

} // namespace spoolcfg
