#pragma once
// The low-res generator daemon: settings, command line, keyword file and
// plotter.cfg keys (Settings.cpp), one scan pass over the source tree
// (ScanPass.cpp) and the orphan remover thread (OrphanRemover.cpp).
//
// States: starting (log, arguments, plotter.cfg keys, keyword file) and
// scanning (pass, pause, pass ...). The settings are written only while
// starting; afterwards the main thread and the orphan remover only read
// them. The per-file kinds mask (LowResNS::conf_low_types) and the walk's
// folder texts belong to the main thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace previewd {

// ---- settings ------------------------------------------------------------------

extern std::string psbitmapsdir;     // source folder
extern std::string view_path;        // view folder ("" until the first pass)
extern std::string proof_path;       // derived on every pass
extern std::string mr_ink_duct_path; // derived on every pass
extern int32_t master_conf_low_types;
extern float view_res;
extern bool bViewResSet;
extern int32_t view_method;
extern int32_t proof_res;
extern int32_t proof_method;
extern float manr_ink_duct_res;
extern int32_t manr_ink_duct_method;
extern int32_t lowrestime;     // settle time, seconds
extern int32_t conf_age_limit; // orphan age, days
extern double scan_sleep;      // seconds between passes
constexpr int kMaxFileTypes = 20;
constexpr std::size_t kFileTypeChars = 4;
extern std::vector<std::string> szFileTypes;
extern std::vector<std::string> szIgnoreFolders;

// Puts every setting back to its built-in value (a fresh start).
void ResetSettings();

// ---- start-up ----------------------------------------------------------------------

// The command line without the program name: true when every argument was
// understood (matched case-insensitively). Otherwise the usage lines are
// logged and false is returned (the program exits with -1).
bool process_args(const std::vector<std::string>& args);
void LogUsage();
// "previewd.ini" beside the program: the program path with ".ini" added.
std::string IniFilePath(const std::string& programPath);
// Reads the keyword file; 0, or the reader's error code (then logged).
int read_ini_file(const std::string& path);
// The same over a text already in memory (lower-cased as the file is).
int ReadIniText(const char* text, std::size_t length);
// Logs the banner, settles the source folder and reads the plotter.cfg keys.
// 0 to go on, else the exit status.
int configure_rip();
// The program's FileVersion ("040904B0", then "080904B0"), or "- Not found".
std::string GetOurVersionResource(const std::string& programPath);
// The value of a plotter.cfg key, or the default text. An empty default
// marks a mandatory folder key: missing or not listable ends the program
// with status 1 after a pause.
std::string getconfig(const char* key, const char* defaultText);
// Milliseconds between passes.
uint32_t ScanPauseMs();

// ---- scan pass ------------------------------------------------------------------

int rip_dir(const std::string& source);
int makefifo(const std::string& folder);
int excludefiletype(const std::string& fileName);
int IgnoreFolder(const std::string& path);
int IsSeparator(char c);
void CleanTempFiles(const std::string& path);
// Makes the copies of one kind of a file; a failure is logged by the engine
// and the walk goes on with the next kind.
void CheckLRG(int method, float resolution, const std::string& sourceFolder,
              const std::string& outputFolder, const std::string& fileName, const char* kind);
// Makes the folders of a file path from the top down; a failure other than
// an existing folder is logged ("Error <%s> creating %s").
void makeDirectory(const std::string& filePath);
// The source folder's parent: the path cut after its last separator (which
// stays); a path ending in a separator stays whole.
std::string SourceParent(const std::string& source);

// ---- orphan remover ---------------------------------------------------------------

// Held by the pass while it makes a copy's folders and the copy, and by the
// orphan remover while it removes an empty folder. Mends a lost copy: the
// remover, running beside the pass, could remove a folder just made for a
// copy before the copy is in it, and the copy's writing would then fail.
std::mutex& TreeLock();

void LaunchOrphanageThread(const std::string& source, const std::string& view, int32_t days);
// True while a walk runs.
bool OrphanRemoverActive();
// Waits (bounded) until the running walk, if any, has ended; true when none
// runs any more.
bool WaitOrphanRemover(uint32_t timeoutMs);

} // namespace previewd
