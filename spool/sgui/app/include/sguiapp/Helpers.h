#pragma once
// Smaller services of the console's windows that need no display: the
// thumbnail file search and separation letter, the display settings in the
// registry, the user in the caption, the done-folder search of the requeue
// dialog, and the programs the console opens files and folders with.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mail.h"
#include "sgui/Records.h"

namespace sguiapp {

// ---- Thumbnails ----

// 'B', 'C', 'G', 'M', 'R', 'Y' from the characters the job-name mask
// extracts from the file name (without its folder); 'K' for anything else.
char SeparationLetter(const std::string& file_name, const std::string& mask);
// The thumbnail directory of a queue (relative to the home when not
// absolute); "" when the queue has none.
std::string ThumbnailDirectory(const sgui::QueueBook& book, int queue);
// The low-res file of a job that exists, else "". A job of entry kind 0:
// its file name (without its folder) searched in the directory and its
// subdirectories, then that name plus ".tif". Any other kind: the job's
// image path in the directory's folder named like the job without its last
// four characters (a job ticket's folder).
std::string FindThumbnailFile(const std::string& directory, const sgui::QEntry& job);

// ---- Display settings ----

constexpr const char* kDisplaySettingsKey =
    "Software\\Corvane Designs\\Corvane Ostrel\\Display Settings";
constexpr int kColumns = 6;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

struct DisplaySettings {
    int job_mode = 0;    // 0 compact, 1 expanded
    int header_mode = 1; // 0 compact, 1 expanded
    bool show_job_ids = false;
    bool active_only = false;
    int widths[kColumns] = {110, 270, 100, 110, 110, 260};
    bool have_placement = false;
    Rect window;
    bool maximised = false;
};

DisplaySettings LoadDisplaySettings();
// The default window rectangle within the work area.
Rect DefaultWindowRect(const Rect& work_area);
void SaveDisplaySettings(const DisplaySettings& s);
// Per queue: true when both values were stored.
bool LoadQueueDisplayOptions(int queue, int& header, int& jobs, const DisplaySettings& s);
void SaveQueueDisplayOptions(int queue, int header, int jobs);

// ---- Caption ----

std::string AppendUserToCaption(const std::string& caption, const std::string& user);
std::string RemoveUserFromCaption(const std::string& caption);

// ---- Requeue from done folders ----

bool ContainsNoCase(const std::string& text, const std::string& part);
// Files of `folder` whose names contain the filter (any case), with their
// subfolders when asked; appended to `out` as full paths. -1 when the folder
// cannot be searched.
int FindDoneFiles(const std::string& folder, bool subdirs, const std::string& filter,
                  std::vector<std::string>& out);
// The queue whose done directory holds the path; 0 when none does.
int FindQueueOfDoneFile(const sgui::QueueBook& book, const std::string& path);
std::string DoneDirectory(const sgui::QueueBook& book, int queue);

// The filter's text commands: the locked mode (on from SPOOLER_PIM) stays
// for the process.
enum class FilterCommand { None, Locked, Unlocked, Exit };
FilterCommand ApplyFilterCommand(const std::string& text, bool& locked);

// ---- Programs ----

// The argument vector that opens a file or folder with the desktop's
// default program.
std::vector<std::string> OpenWithDesktop(const std::string& path);
// The viewer of a file of the requeue dialog: the queue's launch
// application (ApplicationArguments) or platescope under the home; empty when none.
// The image viewer program: "platescope/platescope" (or ".exe") under the
// spool home; empty when it does not exist.
std::string FindViewer(const sgui::QueueBook& book);
// The message when no viewer was found.
inline constexpr const char* kNoViewerText =
    "No viewing application found.\r\n\r\nPlease install platescope.";
std::vector<std::string> ViewerCommand(const sgui::QueueBook& book, int queue,
                                       const std::string& file);

// ---- Text files ----

// The desktop's program for text files (spool::TextFileProgram) stands
// where the system's ".txt" association stood.
enum class TextOpenResult { opened, no_association, program_missing, failed };
// The argument vector that opens the file (the Exec line with %f, %F, %u
// or %U standing for it, or the file after it when the line names none; a
// program that runs in a terminal is run in the desktop's terminal, found
// as x-terminal-emulator); empty with the reason when there is none (a
// program that needs a terminal, with none to run it in: failed).
std::vector<std::string> TextFileCommand(const std::string& path, TextOpenResult& why);

// ---- Drag scrolling ----

// What the drag's scroll timer does each time it runs, from the mouse's
// height in the list (0 at its top edge) and the list's height: a page up
// within 5 pixels of the top (or above it), a line up within 30; a page down
// within 5 pixels of the bottom (or below it), a line down within 30. The
// drag is cancelled when the left button is no longer down while the mouse
// is within 30 pixels of the top or below the list.
constexpr int kDragScrollMs = 100;
enum class DragScroll { None, PageUp, LineUp, PageDown, LineDown };
struct DragStep {
    DragScroll scroll = DragScroll::None;
    bool cancel = false;
};
DragStep DragScrollStep(int y, int height, bool left_down);

// ---- Status bar ----

// The right edges of the status bar's five parts for a client width: the
// picture, the engine state, the second text, the status text and the
// clock.
std::array<int, 5> StatusPartEdges(int client_width);

// ---- Log mail ----

constexpr const char* kLogMailSubject = "Ostrel Logfile";

// The message that mails the engine log: one recipient per address of the
// preference (separated by ';' or ',', blanks around them dropped), the log
// attached under its own file name.
plat::MailMessage LogMailMessage(const std::string& log_path, const std::string& addresses);

// Mails the engine log to the addresses. not_available when there is no
// mail program; bad_message when no address is set (after the mail
// interface's "No mail recipients found." box).
plat::MailResult MailLogFile(const std::string& log_path, const std::string& addresses);

} // namespace sguiapp
