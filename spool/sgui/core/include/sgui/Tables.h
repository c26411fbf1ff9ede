#pragma once
// Building the application table (Applications.cfg) and the target table
// (Queues.cfg) at start-up, the preference switches InitialliseQ reads, and
// the process names a queue's chain shows.
//
// Limits: 200 application entries including the two the console adds (the
// load-balancing entry and "Application Unknown"), 200 targets including the
// "End Of List" record. Reading stops at a limit with an Engine_More.log
// line. A group holds at most four members; a member that names no
// application entry counts as "Application Unknown".
#include <cstdint>
#include <string>

#include "sgui/Records.h"

namespace sgui {

// Builds both tables from the home folder (book.settings.home), reads the
// switches and, in workflow mode, the workflow file. 1 on success, 0 with the
// operator told why.
int InitialliseQ(QueueBook& book);

// Reads one Applications.cfg line into the table; false when reading ends.
bool ReadApplicationEntry(QueueBook& book, const std::string& line);
// Reads a group's member list ("3,,4,,7:1") into the entry; 1 when the text
// is a group of two or more members.
int ReadGroupMembers(const std::string& text, AppRecord& entry);
// Adds the two entries of the console: the Spreader entry and "Application
// Unknown".
void AddConsoleApplicationEntries(QueueBook& book);
// Gives every entry its icon and a group its chain description (after the
// queues are read).
void FinishApplicationTable(QueueBook& book);

// Reads one Queues.cfg line as target `number`; false when the line was
// ignored.
bool ReadQueueLine(QueueBook& book, const std::string& line, int number);
void InitEmptyTarget(QueueBook& book, int number);

// The name of the process at `process` in the queue's chain: the last path
// component, cut at a '"' or a blank that is not its first character. Empty
// when the target or the process does not exist.
int GetProcessName(const QueueBook& book, int target, int process, std::string& name);

// The value of `key` in Preferences.cfg of `home` (the first line that
// begins with the key), cut to `width` characters; "" when missing.
std::string ReadPreferenceValue(const std::string& home, const char* key, uint32_t width);
// A switch: on only for the exact value "TRUE".
bool ReadPreferenceSwitch(const std::string& home, const char* key);

// The four values the console reads when its main window is created.
struct ConsolePrefs {
    std::string plate_search_app;
    bool require_login = false;
    std::string log_mail_address;
    bool open_queue_folder = false;
};
void ReadPlateSearchApp(const std::string& home, ConsolePrefs& prefs);
void ReadRequireLogin(const std::string& home, ConsolePrefs& prefs);
void ReadLogMailAddress(const std::string& home, ConsolePrefs& prefs);
void ReadOpenQueueFolder(const std::string& home, ConsolePrefs& prefs);
ConsolePrefs ReadConsolePrefs(const std::string& home);

} // namespace sgui
