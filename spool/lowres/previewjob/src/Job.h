#pragma once
// The per-job low-res process: makes the view and ink-duct copies (or only
// the CIP3 copy) of one high-res file and reports to the spool engine over
// the message queue.
//
// Threads: the main thread (start-up and the job), the listener (abort
// command, copy information; Messages.cpp) and the progress reporter (a
// message a second once the first image reports progress). The flags they
// share are atomics written by one thread and read by another.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace previewjob {

// ---- arguments and folders (Job.cpp) ---------------------------------------------

struct Arguments {
    std::string file;
    std::string outputRoot; // "" = none; ends in "/" otherwise
    std::string idText;     // "" = missing
    std::string pidText;
    std::string logName; // "" = missing
    bool cip3Only = false;
};

// Parses the arguments after the program name (matched exactly). 0, or the
// class-1 code-2005 report text of the first missing item ("LRG: Missing
// comms id parameter", ...) in `error` with -1. A missing log name is
// reported through `warning` and the job goes on.
int ParseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error,
                   std::string& warning);
// The text up to the first double quote after any leading ones.
std::string StripQuotes(const std::string& text);

// "<PLOTDATADIR>/plotdata" with one separator.
std::string PlotData(const std::string& dataDir);
// The folder of a path without its last element's separator ("" for none).
std::string FolderOf(const std::string& path);
// The name after the last separator.
std::string NameOf(const std::string& path);
// The view folder of `file`. Without an output root: below the data root
// the file's folder below "bitmaps" under "<data>/plotdata/view", elsewhere
// "view" beside the file's folder. With an output root: the root, the
// file's folder and "view"; "" when the root's folder is 256 characters or
// longer, or the root's folder, the file's folder (each with its closing
// separator) and "view" together are (the job then fails).
std::string ViewFolder(const std::string& file, const std::string& outputRoot,
                       const std::string& dataDir);
// The ink-duct folder (never from -op).
std::string InkDuctFolder(const std::string& file, const std::string& dataDir);
std::string Cip3Folder(const std::string& file, const std::string& dataDir);
// Makes a folder and every folder above it that is missing, from the top
// down; a failure other than an existing folder prints "Error %d creating
// %s".
void makeDirectory(const std::string& folder);
// The view copy's name: N, plus ".tif" unless N ends in ".tif" (any case).
std::string ViewName(const std::string& name);

// ---- messages (Messages.cpp) --------------------------------------------------------

extern uint16_t ownId;
extern uint16_t parentId;
extern std::atomic<bool> queueOpen;
extern std::atomic<bool> aborted;
extern std::atomic<bool> copyInfoReceived;

// Prints the report and, when the sender id is not 0, the queue is open and
// a parent id was given, sends it to the parent: the send result, or the
// sender id when nothing was sent.
int SendReport(int cls, int code, int parameter, uint16_t id, const std::string& text1,
               const std::string& text2);
// The log's fault reporter: the text goes to the engine as an error (class
// 1, code 0, the queue's saved system error), waiting as long as the queue
// needs for room.
void ReportLogFault(const char* text);
void StartListener();
// Ends the listener (it notices within one receive wait) and waits for it.
void StopListener();
// Asks the engine for the copy information and waits up to 5 s for it.
void RequestCopyInfo();
// The progress reporter: stores the percentage, starting the reporter
// thread at the first call; `stop` ends it for good.
void SetProgress(int percentage, bool stop);
// Starts the reporter with 0 % when none was started yet; later images keep
// the running reporter and its percentage.
void StartProgress();
// The answer to a copy-information text2: copies - 1 as decimal text, or
// false when it does not hold two numbers separated by ";".
bool CopyInfoAnswer(const std::string& text2, std::string& answer);

// ---- the job (Job.cpp) --------------------------------------------------------------

struct Settings {
    std::string version = "Unknown Version";
    int proofRes = 0, proofMethod = 1;
    float viewRes = 72.0f, cip3Res = 0.0f, inkDuctRes = 0.0f;
    int viewMethod = 1, cip3Method = 1, inkDuctMethod = 1;
};
Settings ReadSettings();
void LogSettings(const Settings& settings);

// Runs the job; false when the process must end at once with status 0 (no
// data root).
bool RunJob(const Arguments& args, const Settings& settings, int (*progress)());
// The one-image generation installed in the engine: reports failures to
// the engine, except a run ended by an abort command.
int JobLowResGen(int (*status)(), int (*request)(), const char* input, const char* outputBase,
                 int method, float resolution, uint16_t bitsPerSample);

} // namespace previewjob
