#pragma once
// The spool system's configuration as this program reads and rewrites it:
// Applications.cfg and Queues.cfg (records of "::"-separated fields, one a
// line), Preferences.cfg and the queue state file "state/queues.sta" under
// the spool home. Fields the program does not use are carried through as
// text.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PrefsFile.h"

namespace rqc {

// Joins two path parts with one "/": a trailing "/" of the first and a
// leading "/" of the second are dropped; "\" in the second counts as "/",
// in the first it is part of a name. An empty part gives the other one
// unchanged. "." and ".." stay as they are.
std::string JoinPath(const std::string& a, const std::string& b);
// `path` when it exists, else a name in the same folder that matches its
// last part without regard to case, else `path`.
std::string ResolveCase(const std::string& path);
std::string Trim(const std::string& s);
// Removes a plain file; anything else at the path stays.
void RemoveFile(const std::string& path);
bool SameText(const std::string& a, const std::string& b);

// Splits one record line at each "::"; the rest after the last separator is
// a field only when it is not empty.
std::vector<std::string> SplitRecord(const std::string& line);
// The records of a file's text; lines end in LF, CR LF or CR CR LF; the
// first line that gives no field ends the records.
std::vector<std::vector<std::string>> ParseRecords(const std::string& text);

class SpoolRecord {
public:
    std::string Get(int i) const; // trimmed; "" beyond the fields
    std::string Raw(int i) const;
    // "" is stored as " "; fields added before i stay empty.
    void Set(int i, const std::string& value);
    int Count() const { return static_cast<int>(fields.size()); }
    void Cut(int count);
    std::vector<std::string> fields;
};

struct SpoolApp : SpoolRecord {
    int id = 0;
    static SpoolApp New(); // " ", "P", "N", "1", "0", "0", "0", "1"
};

struct SpoolQueue : SpoolRecord {
    std::string Name() const { return Get(0); }
    std::vector<SpoolApp> chain;
    bool parallel = false;
    int output_link = -1;
    int save_index = 0;
    bool state_mark = false;
};

// True for "12,,15,,3:0": ids separated by ",,", ":" and digits.
bool IsCompositeText(const std::string& text);

class SpoolConfig {
public:
    // Reads the three files and the queue state. On failure the
    // configuration is empty and error() names the file and the reason.
    bool LoadSpoolConfig(const std::string& home);
    // Writes Applications.cfg, Queues.cfg and Preferences.cfg to temporary
    // files in their folders and flushes them; only when every one was
    // written are they renamed over the old files. On failure every file
    // stays as it was and error() tells which. The queue state file is
    // written last the same way; its failure is ignored.
    bool SaveSpoolConfig(const std::string& home);

    const std::string& home() const { return home_; }
    const std::string& error() const { return error_; }
    int version() const { return version_; }
    int QueueCount() const { return static_cast<int>(queues_.size()); }
    SpoolQueue* Queue(int i);
    const SpoolQueue* Queue(int i) const;
    int FindQueue(const std::string& name) const;
    CPrefsFile& preferences() { return prefs_; }
    const std::vector<SpoolApp>& applications() const { return apps_; }

    // The temporary name a file is written under before it replaces `path`.
    static std::string TempPathFor(const std::string& path);
    // How a written temporary file replaces its target (0 or an error);
    // plat::commit_file unless a test puts another in. Returns the previous
    // one.
    using ReplaceFile = std::function<uint32_t(const std::string& from, const std::string& to)>;
    static ReplaceFile SetReplaceFile(ReplaceFile replace);

private:
    void Reset();
    void RaiseVersion(int count, bool queue);
    int AppLimit() const;
    int QueueLimit() const;
    bool ReadApplications(const std::string& path);
    bool ReadQueues(const std::string& path);
    void ReadQueueState(const std::string& path);
    std::string Fail(const std::string& path, const std::string& why);

    std::string home_;
    std::string error_;
    int version_ = 0;
    int app_limit4_ = 8;
    int queue_limit4_ = 42;
    std::vector<SpoolQueue> queues_;
    std::vector<SpoolApp> apps_;
    CPrefsFile prefs_;
};

} // namespace rqc
