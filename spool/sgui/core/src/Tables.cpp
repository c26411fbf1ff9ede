/*
 * Fills a QueueBook from the configuration files in the home directory and reads the console's
 * preferences. InitialliseQ sets the order: application entries, two built-in entries behind them,
 * preference switches, queue lines, workflow set-up, and then group names and icons. With n
 * entries read from the file, entry n is Spreader and entry n + 1 the unknown application. Other
 * functions work out n as the table size less 2, so these two must stay last. The preference
 * readers go through ReadPreferenceValue.
 */
#include "sgui/Tables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>

#include "KxFileTools.h"
#include "platform/process.h"
#include "sgui/ConsoleLog.h"
#include "sgui/Workflow.h"
#include "spool/fields.h"
#include "spool/textfile.h"

namespace fs = std::filesystem;

namespace sgui {

namespace {

// The error_code form makes a failed look-up count as "not there" instead of throwing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// A configured program: the file exists as named, or the process starter
// finds a program for it ("Name.exe" runs "Name").
bool ProgramExists(const std::string& path) {
    return FileExists(path) || (!path.empty() && !plat::find_program(path).empty());
}

bool DirExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::string LastComponent(const std::string& path) {
    // Both kinds of slash are accepted; a path that ends in one gives an empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutExe(const std::string& name) {
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        if (spool::EqualsNoCase(tail, ".exe")) return name.substr(0, name.size() - 4);
    }
    return name;
}

} // namespace

// Reads a list such as "0,,2:0": members 0 and 2, then flag 0 for a run in series. Without a flag
// the group runs in parallel. Fewer than two members make no group, and the entry is then left
// untouched.
int ReadGroupMembers(const std::string& text, AppRecord& entry) {
    std::vector<uint16_t> members;
    uint16_t parallel = 1;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= text.size()) break;
        const char* begin = text.c_str() + pos;
        char* end = nullptr;
        const long number = strtol(begin, &end, 10);
        if (end == begin) break;
        pos = std::size_t(end - text.c_str());
        // Bounds unsafe input: a job has places for kMaxGroupMembers
        // processes, so members past them are left out and reported.
        if (members.size() < std::size_t(kMaxGroupMembers)) {
            // Numbers outside 0 to 65534 are stored as 65535, which FinishApplicationTable treats
            // like other numbers past the entries read.
            members.push_back(uint16_t(number < 0 || number > 0xFFFE ? 0xFFFF : number));
        } else {
            ReportInternalError("ReadGroupMembers",
                                "Group \"%s\" names more than %d members; member %ld is left out",
                                text.c_str(), kMaxGroupMembers, number);
        }
        // Members are joined by ",,"; anything else ends the list.
        if (text.compare(pos, 2, ",,") != 0) break;
        pos += 2;
    }
    const std::size_t colon = text.find(':', pos);
    // The flag counts only if its colon directly follows the last member read.
    if (colon != std::string::npos && colon == pos) {
        int flag = 0;
        if (sscanf(text.c_str() + colon, ":%d", &flag) == 1) parallel = flag != 0;
    }
    if (members.size() < 2) return 0;
    entry.members = members;
    entry.member_count = uint16_t(members.size());
    entry.parallel = parallel;
    return 1;
}

// The program name runs to the closing quote if it is quoted, and to the first blank otherwise.
// InitialliseQ stops at the first line that gives false, so the lines after it are not read.
bool ReadApplicationEntry(QueueBook& book, const std::string& line) {
    const auto fields = spool::SplitFields(line);
    if (fields.empty()) return false;
    std::string first(fields[0]);
    std::string path;
    if (!first.empty() && first[0] == '"') {
        const std::size_t close = first.find('"', 1);
        path = first.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        path = first.substr(0, first.find(' '));
    }
    if (path.empty()) return false;
    AppRecord entry;
    entry.path = path;
    entry.file_name = LastComponent(path);
    // A name for which no program is found is tried as a list of group members. Its file name is
    // cleared, and FinishApplicationTable composes one for a group.
    if (!ProgramExists(path)) {
        entry.file_name.clear();
        ReadGroupMembers(path, entry);
    }
    // Nothing has reached the table yet, so a refused line leaves no trace in it.
    if (fields.size() < 3) return false;
    book.apps.push_back(std::move(entry));
    return true;
}

// Has to run once, after the last entry from the file and before the queue lines, which refer to
// these two by position.
void AddConsoleApplicationEntries(QueueBook& book) {
    AppRecord spreader;
    spreader.path = "Spreader";
    spreader.icon = kIconSpreader;
    book.apps.push_back(spreader);
    AppRecord unknown;
    unknown.path = "Application Unknown";
    unknown.member_count = 1;
    unknown.icon = kIconUnknownApp;
    book.apps.push_back(unknown);
}

void FinishApplicationTable(QueueBook& book) {
    const int n = int(book.apps.size()) - 2; // entries read from the file
    DebugLog("Assigning application icons... \n");
    DebugLog("Number of applications requiring icons = %d\n", n + 1);
    // The loop starts at entry n, whose Spreader icon is kept, so entry n + 1 is not touched by
    // it.
    for (int i = n; i >= 0; --i) {
        AppRecord& a = book.apps[std::size_t(i)];
        if (a.member_count < 2) {
            if (i == n) continue;
            a.icon = kIconDefault;
            DebugLog("Icon handle was void so using default icon: 0x%08x for app %d\n", a.icon, i);
            continue;
        }
        // Mends an out-of-range read: a member number past the entries read
        // indexes beyond them; such a member becomes "Application Unknown".
        for (auto& m : a.members)
            if (m >= n) {
                // The casts make a stored 65535 appear as -1 in the report.
                ReportInternalError("FinishApplicationTable",
                                    "Group %d names member %d, which is no application entry", i,
                                    int(int16_t(m)));
                m = uint16_t(n + 1);
            }
        std::string name;
        for (std::size_t k = 0; k < a.members.size(); ++k) {
            // Three members A, B and C are joined as "A, B & C".
            if (k) name += k + 1 == a.members.size() ? " & " : ", ";
            name += WithoutExe(book.apps[a.members[k]].file_name);
        }
        name += a.parallel ? " running in parallel" : " running in series";
        a.file_name = name;
        a.icon = a.parallel ? kIconParallelGroup : kIconSeriesGroup;
        DebugLog(a.parallel ? "Loaded in parallel Icon handle 0x%08x for group app %d\n"
                            : "Loaded in sequential Icon handle 0x%08x for group app %d\n",
                 a.icon, i);
    }
}

// The slot must already exist, so ReadQueueLine adds it before calling this.
void InitEmptyTarget(QueueBook& book, int number) {
    TargetRecord& t = book.targets[std::size_t(number)];
    t = TargetRecord{};
    t.name = "Not Initialised";
    t.application = 0;
    t.after_completion = -3;
    t.suspended = true;
    t.number = number;
}

// Builds the queue in a local record and puts it into the book at the end. The helpers below count
// fields from 1, with the subdirectories flag as field 2 even where it had to be inserted.
bool ReadQueueLine(QueueBook& book, const std::string& line, int number) {
    DebugLog("Add Target\n");
    auto fields = spool::SplitFields(line);
    if (fields.empty()) return false;
    // The include-subdirectories flag may be missing in older files: a second
    // field that is not one non-letter character is the hot directory, and
    // the flag is 0.
    if (fields.size() > 1 &&
        !(fields[1].size() == 1 && !std::isalpha(static_cast<unsigned char>(fields[1][0]))))
        fields.insert(fields.begin() + 1, std::string_view("0"));
    const int n = int(book.apps.size()) - 2; // entries read from the file
    const bool workflow = book.settings.workflow_mode;
    auto has = [&](int i) { return int(fields.size()) >= i; };
    auto str = [&](int i) {
        return has(i) ? std::string(fields[std::size_t(i - 1)]) : std::string();
    };
    auto blank_empty = [&](int i) {
        std::string s = str(i);
        return !s.empty() && s[0] == ' ' ? std::string() : s;
    };
    // Only the first character counts, so "10" is also taken as set. A missing or empty field is
    // not set.
    auto flag1 = [&](int i) {
        return has(i) && !fields[std::size_t(i - 1)].empty() &&
               fields[std::size_t(i - 1)][0] == '1';
    };
    auto flag0 = [&](int i, int def) {
        if (!has(i)) return def;
        return fields[std::size_t(i - 1)][0] == '0' ? 0 : 1;
    };
    // Missing fields and unreadable numbers both give nullopt, so value_or supplies the default
    // for either.
    auto num = [&](int i) -> std::optional<int> {
        return has(i) ? spool::ParseInt(fields[std::size_t(i - 1)]) : std::nullopt;
    };

    TargetRecord t;
    t.number = number;
    t.initialised = true;
    t.name = str(1);
    t.include_subdirs = flag1(2);
    t.hot_dir = has(3) ? str(3) : "INVALID DIRECTORY";
    const auto app = num(4);
    // With 5 entries read, n is 5: the value 201 selects entry 5, Spreader, and marks the queue as
    // its input. The value 9 lies past n and selects entry 6, the unknown application, and so do
    // -1, which first becomes 202, and a missing field.
    int application = app ? *app : n + 1;
    if (application == -1) application = 202;
    if (application == 201) {
        application = n;
        t.spreader_input = true;
    } else if (application > n || application < -1) {
        application = n + 1;
    }
    t.application = application;
    t.parameters = str(5);
    t.after_completion = num(6).value_or(0);
    // Values outside -4 to 199 become -3, so 250 is stored as -3.
    if (t.after_completion < -4 || t.after_completion >= 200) t.after_completion = -3;
    // For a Spreader queue the fields from 9 on are not read and keep the defaults of
    // TargetRecord.
    if (!t.spreader_input) {
        t.done_dir = str(9);
        if (t.after_completion == -2 && !DirExists(t.done_dir) && !workflow)
            t.after_completion = -3;
        t.beep_on_completion = flag1(10);
        t.force_overwrite_done = uint16_t(flag0(11, 1));
        t.alert_on_error = flag1(12);
        t.suspend_on_error = flag1(13);
        t.mutex_group = blank_empty(15);
        t.identity = blank_empty(16);
        const int initial = num(17).value_or(0);
        t.initial_state = (initial == 0 || initial == 1 || initial == 7) ? initial : 0;
        t.job_grouping = flag1(18);
        t.thumbnail_every_job = flag1(19);
        t.count_down = std::clamp(num(20).value_or(1), 1, 10000);
        t.jobs_at_a_time = std::clamp(num(21).value_or(1), 1, 16);
        t.field22 = flag0(22, 1);
        t.time_out_action = num(23).value_or(-1);
        if (t.time_out_action < -6 || t.time_out_action > 200) t.time_out_action = -1;
        if (t.time_out_action != -1) t.time_out = std::clamp(num(24).value_or(300), 0, 86400);
        // Only action -3 uses a directory. If that directory does not exist, the action falls back
        // to -1.
        if (t.time_out_action != -3) {
            t.time_out_dir.clear();
        } else {
            t.time_out_dir = blank_empty(25);
            if (!has(25) || !DirExists(t.time_out_dir)) {
                t.time_out_dir.clear();
                t.time_out_action = -1;
            }
        }
        t.force_overwrite_waiting = has(26) ? int(flag1(26)) : 1;
        const int rule = num(27).value_or(2);
        t.open_file_rule = rule >= 0 && rule <= 2 ? rule : 2;
        t.thumbnail_dir = blank_empty(28);
        t.thumbnail_only_active = flag1(29);
        // thumbnail_only_active wins when both switches are set.
        if (t.thumbnail_only_active) t.thumbnail_every_job = 0;
        t.hidden = flag1(30) ? 1 : int(book.settings.hidden_start);
        t.monitor_processes = flag1(33);
        t.no_processes = flag1(34);
        // Overrides the application chosen from field 4.
        if (t.no_processes) t.application = n + 1;
        const std::string icon = str(40);
        if (!icon.empty() && icon != " ") t.icon_path = icon;
        t.field41 = blank_empty(41);
    }

    // Fills gaps with placeholders: if number is 3 and only queue 0 exists, slots 1 to 3 are made,
    // and slot 3 is then overwritten.
    while (int(book.targets.size()) <= number) {
        book.targets.emplace_back();
        InitEmptyTarget(book, int(book.targets.size()) - 1);
    }
    book.targets[std::size_t(number)] = std::move(t);
    DebugLog("Added target %d, %s\n", number, book.targets[std::size_t(number)].name.c_str());
    return true;
}

// Returns 0 if a file cannot be read or the workflow set-up fails, with the tables left as far as
// they were filled. Both are cleared first, so a new call starts from nothing.
int InitialliseQ(QueueBook& book) {
    DebugLog("Initialise cs\n");
    const std::string& home = book.settings.home;
    book.apps.clear();
    book.targets.clear();

    const std::string apps_path = home + "/Applications.cfg";
    const auto apps_text = spool::ReadWholeFile(apps_path);
    if (!apps_text) {
        StopBox("Could not open the configured applications file,\r\n" + apps_path + ".");
        return 0;
    }
    for (const auto line : spool::SplitLines(*apps_text)) {
        if (int(book.apps.size()) >= kMaxAppsRead) {
            ReportInternalError("InitialliseQ",
                                "%s holds more than %d entries; the rest are not read",
                                apps_path.c_str(), kMaxAppsRead);
            break;
        }
        if (!ReadApplicationEntry(book, std::string(line))) break;
    }
    AddConsoleApplicationEntries(book);

    // Read ahead of the queue lines because ReadQueueLine tests workflow_mode.
    book.settings.workflow_mode = ReadPreferenceSwitch(home, "SPOOLER_WORKFLOW_MANAGEMENT");
    book.settings.pim = ReadPreferenceSwitch(home, "SPOOLER_PIM");

    const std::string queues_path = home + "/Queues.cfg";
    const auto queues_text = spool::ReadWholeFile(queues_path);
    if (!queues_text) {
        StopBox("Could not open the queue configuration file,\r\n" + queues_path + ".");
        return 0;
    }
    int number = 0;
    for (const auto line : spool::SplitLines(*queues_text)) {
        if (number >= kMaxQueues) {
            ReportInternalError("InitialliseQ",
                                "%s holds more than %d queues; the rest are not read",
                                queues_path.c_str(), kMaxQueues);
            break;
        }
        ReadQueueLine(book, std::string(line), number);
        // Counts refused lines too, so later queues keep the number of their line.
        ++number;
    }

    if (book.settings.workflow_mode) {
        if (!InstallWorkflowAtStart(book)) return 0;
    }
    FinishApplicationTable(book);
    // Icons given by queues.
    for (const auto& t : book.targets) {
        if (t.application < 0 || t.application >= int(book.apps.size())) continue;
        if (t.no_processes) book.apps[std::size_t(t.application)].icon = kIconDefault;
        // If several queues give an icon for the same application, the last one stays.
        if (!t.icon_path.empty()) book.apps[std::size_t(t.application)].icon_path = t.icon_path;
    }
    for (auto& t : book.targets)
        t.order_retries = 0;
    return 1;
}

// For a group, process picks the member; a single program has only process 0. When 0 is returned,
// name is empty.
int GetProcessName(const QueueBook& book, int target, int process, std::string& name) {
    name.clear();
    const AppRecord* app = book.QueueApp(target);
    if (!app || process < 0) return 0;
    if (app->member_count >= 2) {
        if (process >= int(app->members.size())) return 0;
        const uint16_t m = app->members[std::size_t(process)];
        if (m >= book.apps.size()) return 0;
        app = &book.apps[m];
    } else if (process != 0) {
        return 0;
    }
    std::string text = LastComponent(app->path);
    // Cuts off arguments, so "Convert.exe -x" gives "Convert.exe". The search starts at 1, so a
    // leading quote does not empty the name.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '"' || text[i] == ' ') {
            text.resize(i);
            break;
        }
    name = text;
    return 1;
}

std::string ReadPreferenceValue(const std::string& home, const char* key, uint32_t width) {
    const std::string path = home + "/Preferences.cfg";
    // One byte more than width, zero-filled, leaves room for the terminator.
    std::vector<char> value(width + 1, 0);
    char message[256] = {};
    const int16_t got = kxsup::GetConfigString_File(key, value.data(), uint32_t(value.size()),
                                                    path.c_str(), message, sizeof message);
    if (got <= 0) return "";
    return std::string(value.data());
}

// The match is exact: "true" in small letters or a missing key counts as off.
bool ReadPreferenceSwitch(const std::string& home, const char* key) {
    return ReadPreferenceValue(home, key, 32) == "TRUE";
}

void ReadPlateSearchApp(const std::string& home, ConsolePrefs& prefs) {
    prefs.plate_search_app = ReadPreferenceValue(home, "PLATE_SEARCH_APP", 259);
}
void ReadRequireLogin(const std::string& home, ConsolePrefs& prefs) {
    prefs.require_login = ReadPreferenceSwitch(home, "REQUIRE_LOGIN");
}
void ReadLogMailAddress(const std::string& home, ConsolePrefs& prefs) {
    prefs.log_mail_address = ReadPreferenceValue(home, "SPOOLER_LOGFILE_ADDRESS", 255);
}
void ReadOpenQueueFolder(const std::string& home, ConsolePrefs& prefs) {
    prefs.open_queue_folder = ReadPreferenceSwitch(home, "OPEN_QUEUE_FOLDER");
}

// Each reader does its own look-up and sets a different field, so their order does not matter.
ConsolePrefs ReadConsolePrefs(const std::string& home) {
    ConsolePrefs prefs;
    ReadPlateSearchApp(home, prefs);
    ReadRequireLogin(home, prefs);
    ReadOpenQueueFolder(home, prefs);
    ReadLogMailAddress(home, prefs);
    return prefs;
}

} // namespace sgui
