/*
 * Loads and saves a print spool setup kept as text records, one per line with fields parted by
 * "::". Loading reads the applications first, because queue records name them by position, and
 * gives each queue its own chain of application copies. Saving goes the other way: it rebuilds the
 * application table from the chains, renumbers it, and writes the new ids into the queue records.
 * New content is staged in temporary files before a target is replaced, and the members change
 * only once the main files are in place. The replacement step can be swapped through a hook shared
 * by the whole process.
 */
#include "requeuecfg/spool_config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "platform/atomic_file.h"

namespace fs = std::filesystem;

namespace rqc {

namespace {

// Folds ASCII letters only, independent of the locale; bytes of multi-byte characters pass
// unchanged, so accented letters match only in the same case.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ReadWhole(const std::string& path, std::string& text, std::string& why) {
    return CPrefsFile::ReadTextFile(path, text, why);
}

// The leading integer of a text (blanks and a sign allowed), as strtol
// reads it; 0 when the text does not begin with one.
long LeadingInt(const std::string& s) {
    const long v = std::strtol(s.c_str(), nullptr, 10);
    return v;
}

// Writes `data` to `path`, flushed to disk. False on any failure.
bool WriteFlushed(const std::string& path, const std::string& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that the handle is closed even after a short write;
    // its result counts because buffered data may only be written out here.
    ok = std::fclose(f) == 0 && ok;
    return ok && plat::flush_file_to_disk(path) == 0;
}

// Joins fields with "::" and ends each record with CR LF, so {"a", "b"} becomes "a::b". A record
// without fields would give a blank line, at which ParseRecords stops and loses every later
// record; `ok` turns false instead and the text is not to be used.
std::string RecordsText(const std::vector<const SpoolRecord*>& records, bool& ok) {
    std::string out;
    ok = true;
    for (const SpoolRecord* r : records) {
        if (r->fields.empty()) {
            ok = false;
            return out;
        }
        for (std::size_t i = 0; i < r->fields.size(); ++i) {
            if (i) out += "::";
            out += r->fields[i];
        }
        out += "\r\n";
    }
    return out;
}

// One hook for all SpoolConfig objects. While none is set, Replace goes to plat::commit_file; with
// either, the save takes 0 as success.
SpoolConfig::ReplaceFile& Replacer() {
    static SpoolConfig::ReplaceFile replace;
    return replace;
}

uint32_t Replace(const std::string& from, const std::string& to) {
    if (const SpoolConfig::ReplaceFile& r = Replacer()) return r(from, to);
    return plat::commit_file(from, to);
}

// Keeps the current content of `target` under `backup` (a second name of
// the same file where the file system allows it, else a copy), so that a
// save that fails half-way can put it back.
bool KeepOld(const std::string& target, const std::string& backup) {
    // link() fails when the name already exists, so a backup left by an earlier save has to go
    // first.
    RemoveFile(backup.c_str());
    if (::link(target.c_str(), backup.c_str()) == 0) return true;
    std::error_code ec;
    return fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec) && !ec;
}

} // namespace

// Hands back the previous hook, so that a caller can install its own for a while and then restore
// the old one.
SpoolConfig::ReplaceFile SpoolConfig::SetReplaceFile(ReplaceFile replace) {
    ReplaceFile previous = std::move(Replacer());
    Replacer() = std::move(replace);
    return previous;
}

// Looks at the path itself without following a symbolic link, so links, directories and missing
// paths are left alone. Errors are swallowed: callers use it for cleanup only.
void RemoveFile(const std::string& path) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

// Strips spaces and tabs only. Text made of blanks becomes empty, which is how a field stored as "
// " reads back as empty.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string JoinPath(const std::string& a, const std::string& b0) {
    if (a.empty()) return b0;
    if (b0.empty()) return a;
    // Only the second part, a fixed name such as "..\RQC Backup", is written
    // with "\"; the first is a real path, where "\" may be part of a name.
    std::string b = b0;
    for (char& c : b)
        if (c == '\\') c = '/';
    // One slash is dropped on each side of the joint and one put in: "/srv/q/" with "..\RQC
    // Backup" gives "/srv/q/../RQC Backup". With "/" as the first part nothing of it is kept, and
    // the added slash stands for the root.
    const std::size_t keep = a.back() == '/' ? a.size() - 1 : a.size();
    if (b.front() == '/') b.erase(0, 1);
    return a.substr(0, keep) + "/" + b;
}

// Finds a file whose name differs only in case. An exact match wins; otherwise the directory is
// scanned and the first match in its listing order is taken. Only the last part is matched this
// way, so the "state" directory must be spelled exactly. Without a match the path comes back
// unchanged, which lets a save create the file under that name.
std::string ResolveCase(const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    const fs::path p(path);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string leaf = p.filename().string();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (SameText(it->path().filename().string(), leaf)) return it->path().string();
    return path;
}

std::vector<std::string> SplitRecord(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (true) {
        const std::size_t sep = line.find("::", at);
        if (sep == std::string::npos) break;
        fields.push_back(line.substr(at, sep - at));
        at = sep + 2;
    }
    // Text after the last separator counts only when there is some: "a::b::" gives two fields,
    // "a::::b" gives three with an empty one in the middle, and an empty line gives none.
    if (at < line.size()) fields.push_back(line.substr(at));
    return fields;
}

std::vector<std::vector<std::string>> ParseRecords(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = end + 1;
        std::vector<std::string> fields = SplitRecord(line);
        // The first empty line ends the data, and whatever follows it is ignored. A line holding
        // just a blank is still a record with one field.
        if (fields.empty()) break;
        records.push_back(std::move(fields));
    }
    return records;
}

std::string SpoolRecord::Get(int i) const {
    return Trim(Raw(i));
}

// A position outside the record reads as empty text, so short records need no check by the caller.
std::string SpoolRecord::Raw(int i) const {
    return i >= 0 && i < Count() ? fields[static_cast<std::size_t>(i)] : "";
}

// Grows the record as needed; fields skipped over stay empty. An empty value is stored as a blank,
// because an empty last field would vanish when SplitRecord reads the line again.
void SpoolRecord::Set(int i, const std::string& value) {
    if (i < 0) return;
    if (i >= Count()) fields.resize(static_cast<std::size_t>(i) + 1);
    fields[static_cast<std::size_t>(i)] = value.empty() ? " " : value;
}

void SpoolRecord::Cut(int count) {
    if (count >= 0 && Count() > count) fields.resize(static_cast<std::size_t>(count));
}

SpoolApp SpoolApp::New() {
    SpoolApp a;
    a.fields = {" ", "P", "N", "1", "0", "0", "0", "1"};
    return a;
}

// Accepts numbers parted by ",,", then ":" and one more number, with nothing after it: "3,,5:1"
// and "3:0" pass, "3,5:1" and "3,,:1" do not. ReadQueues relies on this check for the colon and
// the digit behind it.
bool IsCompositeText(const std::string& t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > start;
    };
    if (!digits()) return false;
    // compare() allows a start equal to the text's length, so text that ends after the digits
    // simply does not match here.
    while (t.compare(i, 2, ",,") == 0) {
        i += 2;
        if (!digits()) return false;
    }
    if (i >= t.size() || t[i] != ':') return false;
    ++i;
    return digits() && i == t.size();
}

// Replaces an extension of up to three characters and otherwise appends: "Queues.cfg" gives
// "Queues.tmp", "a.conf" gives "a.conf.tmp". A dot in a directory name is not taken for an
// extension. The result stays in the target's directory. Targets that differ only in such an
// extension would share one temporary name, so files staged together need different stems.
std::string SpoolConfig::TempPathFor(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && path.size() - dot - 1 <= 3 &&
        path.find_first_of("/\\", dot) == std::string::npos)
        return path.substr(0, dot) + ".tmp";
    return path + ".tmp";
}

// Leaves error_ alone, so a failed load can clear its half-read data and still report the reason.
void SpoolConfig::Reset() {
    queues_.clear();
    apps_.clear();
    version_ = 0;
    app_limit4_ = 8;
    queue_limit4_ = 42;
}

int SpoolConfig::AppLimit() const {
    static const int limits[] = {7, 8, 8, 8};
    return version_ < 4 ? limits[version_] : app_limit4_;
}

int SpoolConfig::QueueLimit() const {
    static const int limits[] = {32, 40, 41, 42};
    return version_ < 4 ? limits[version_] : queue_limit4_;
}

// Moves the version up until its limit holds `count` fields, and never down. A queue record of 41
// fields takes version 0 past 32 and 40 and stops at version 2. Version 4 is the last, so there
// the limit itself grows. The version is shared by both kinds of record, so a long application
// record also widens the queue limit. Saving cuts records to these limits, hence each record read
// must pass through here.
void SpoolConfig::RaiseVersion(int count, bool queue) {
    while (version_ < 4 && count > (queue ? QueueLimit() : AppLimit()))
        ++version_;
    if (version_ == 4) {
        int& limit = queue ? queue_limit4_ : app_limit4_;
        if (count > limit) limit = count;
    }
}

std::string SpoolConfig::Fail(const std::string& path, const std::string& why) {
    error_ = "\"" + path + "\" " + why;
    return error_;
}

bool SpoolConfig::ReadApplications(const std::string& path) {
    std::string text, why;
    if (!ReadWhole(path, text, why)) {
        Fail(path, why + ".");
        return false;
    }
    for (auto& fields : ParseRecords(text)) {
        SpoolApp app;
        app.fields = std::move(fields);
        // The id is the position in the file, which is what queue records refer to.
        app.id = static_cast<int>(apps_.size());
        RaiseVersion(app.Count(), false);
        apps_.push_back(std::move(app));
    }
    return true;
}

// Field 3 of a queue picks its application. Values from 0 to 200 are positions in apps_, which
// must already be filled; other values leave the chain empty. The named application is either a
// plain one, copied into the chain, or a composite that lists several others.
bool SpoolConfig::ReadQueues(const std::string& path) {
    std::string text, why;
    if (!ReadWhole(path, text, why)) {
        Fail(path, why + ".");
        return false;
    }
    int line = 0;
    for (auto& fields : ParseRecords(text)) {
        ++line;
        SpoolQueue q;
        q.fields = std::move(fields);
        const long id = LeadingInt(q.Get(3));
        if (id >= 0 && id <= 200) {
            if (id >= static_cast<long>(apps_.size())) {
                Fail(path, "line " + std::to_string(line) + " names the missing application " +
                               std::to_string(id) + ".");
                return false;
            }
            const SpoolApp& app = apps_[static_cast<std::size_t>(id)];
            const std::string cmd = app.Get(0);
            if (IsCompositeText(cmd)) {
                const std::size_t colon = cmd.find(':');
                std::size_t at = 0;
                // For "3,,5:1" the colon is at 4: the first pass reads "3" and moves to 3, the
                // second finds no further ",,", stops at the colon and reads "5". The digit after
                // the colon then sets `parallel`.
                while (at < colon) {
                    std::size_t end = cmd.find(",,", at);
                    if (end == std::string::npos || end > colon) end = colon;
                    const std::string num = cmd.substr(at, end - at);
                    // More than nine digits are refused before conversion, so the number always
                    // fits a long.
                    const long part = num.size() > 9 ? -1 : std::strtol(num.c_str(), nullptr, 10);
                    if (part < 0 || part >= static_cast<long>(apps_.size())) {
                        Fail(path, "line " + std::to_string(line) +
                                       " names the missing application " + num + ".");
                        return false;
                    }
                    SpoolApp copy = apps_[static_cast<std::size_t>(part)];
                    // The copy takes the composite's flag and type code as
                    // the values they read as: "A" or else "P"; "R", "H",
                    // "I" or else "N".
                    const std::string type = app.Get(2);
                    copy.Set(1, app.Get(1) == "A" ? "A" : "P");
                    copy.Set(2, type == "R" || type == "H" || type == "I" ? type : "N");
                    q.chain.push_back(std::move(copy));
                    at = end + 2;
                }
                q.parallel = cmd[colon + 1] != '0';
            } else {
                q.chain.push_back(app);
            }
        }
        RaiseVersion(q.Count(), true);
        queues_.push_back(std::move(q));
    }
    return true;
}

// The state file is optional: if it cannot be read, the marks stay as they are. It lists queue
// positions separated by white space; positions out of range are skipped, and reading stops at the
// first thing that is not a number.
void SpoolConfig::ReadQueueState(const std::string& path) {
    std::string text, why;
    if (!ReadWhole(path, text, why)) return;
    for (SpoolQueue& q : queues_)
        q.state_mark = false;
    std::istringstream in(text);
    long long n = 0;
    while (in >> n)
        if (n >= 0 && n < QueueCount()) queues_[static_cast<std::size_t>(n)].state_mark = true;
}

bool SpoolConfig::LoadSpoolConfig(const std::string& home) {
    home_.clear();
    error_.clear();
    Reset();
    if (!ReadApplications(ResolveCase(JoinPath(home, "Applications.cfg")))) return false;
    if (!ReadQueues(ResolveCase(JoinPath(home, "Queues.cfg")))) {
        Reset();
        return false;
    }
    ReadQueueState(ResolveCase(JoinPath(home, "state/queues.sta")));
    // Links are resolved only after all queues are read, since a queue may point to a later one.
    // Anything out of range becomes -1.
    for (SpoolQueue& q : queues_) {
        const long out = LeadingInt(q.Get(5));
        q.output_link = out >= 0 && out < QueueCount() ? static_cast<int>(out) : -1;
    }
    const std::string prefs = ResolveCase(JoinPath(home, "Preferences.cfg"));
    if (!prefs_.Load(prefs, CPrefsFile::kKeepFlags, "")) {
        Fail(prefs, prefs_.GetError() + ".");
        Reset();
        return false;
    }
    // Set only once everything has loaded; after a failed load home_ is empty.
    home_ = home;
    return true;
}

// Works on copies, so queues_ and apps_ keep their content when a save fails. On success they are
// replaced, which ends the life of pointers obtained from Queue().
bool SpoolConfig::SaveSpoolConfig(const std::string& home) {
    error_.clear();
    // Rebuild the application table from the chains.
    std::vector<SpoolApp> table;
    // Rows are matched by their fields alone, so equal applications in different chains share one
    // row, and ids from an earlier load play no part.
    auto find_or_add = [&table](const SpoolApp& a) {
        for (const SpoolApp& t : table)
            if (t.fields == a.fields) return t.id;
        SpoolApp copy = a;
        copy.id = static_cast<int>(table.size());
        table.push_back(copy);
        return copy.id;
    };
    std::vector<SpoolQueue> queues = queues_;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        SpoolQueue& q = queues[i];
        q.save_index = static_cast<int>(i);
        // Records are cut before they are compared, so two applications that differ only beyond
        // the limit end up as one row. This pass also numbers all queues and chain members before
        // the next one needs those numbers.
        q.Cut(QueueLimit());
        for (SpoolApp& a : q.chain) {
            a.Cut(AppLimit());
            a.id = find_or_add(a);
        }
    }
    for (SpoolQueue& q : queues) {
        // The link is used as an index with no upper check, so it must be -1 or the position of an
        // existing queue.
        if (q.output_link >= 0)
            q.Set(5, std::to_string(queues[static_cast<std::size_t>(q.output_link)].save_index));
        // A queue whose field 3 reads as 201 keeps that value, whatever its chain holds.
        if (LeadingInt(q.Get(3)) == 201 && !q.Get(3).empty()) continue;
        if (q.chain.empty()) {
            // 202 lies outside the 0 to 200 range of application ids, so it loads again as an
            // empty chain.
            q.Set(3, "202");
        } else if (q.chain.size() == 1) {
            q.Set(3, std::to_string(q.chain[0].id));
        } else {
            // Ids 3 and 5 run in parallel give "3,,5,,", then "3,,5" once the last separator is
            // cut, and finally "3,,5:1", the form ReadQueues takes apart.
            std::string text;
            for (const SpoolApp& a : q.chain)
                text += std::to_string(a.id) + ",,";
            text.resize(text.size() - 2);
            text += ":" + std::to_string(q.parallel ? 1 : 0);
            SpoolApp comp = SpoolApp::New();
            comp.Set(0, text);
            const long mode = LeadingInt(q.Get(6));
            // A mode outside 1 to 7 counts as 4, which gives the type code "N". On the next load
            // this code replaces field 2 of every application in the chain.
            const int window = mode >= 1 && mode <= 7 ? static_cast<int>(mode) : 4;
            comp.Set(2, window == 2 ? "H" : window == 6 ? "I" : "N");
            comp.Cut(3);
            q.Set(3, std::to_string(find_or_add(comp)));
        }
    }

    // These point into `queues` and `table`, so they are collected only now that neither vector
    // grows any more.
    std::vector<const SpoolRecord*> qrecs, arecs;
    for (const SpoolQueue& q : queues)
        qrecs.push_back(&q);
    for (const SpoolApp& a : table)
        arecs.push_back(&a);

    struct Staged {
        std::string target, temp;
    };
    std::vector<Staged> staged;
    auto discard = [&staged] {
        for (const Staged& s : staged)
            RemoveFile(s.temp.c_str());
    };
    // Writes one file under its temporary name. On failure it removes that file and all staged
    // before it, so no target has been touched yet.
    auto stage = [&](const std::string& target, const std::string& data) {
        const std::string temp = TempPathFor(target);
        if (!WriteFlushed(temp, data)) {
            RemoveFile(temp.c_str());
            discard();
            Fail(target, "could not be written.");
            return false;
        }
        staged.push_back({target, temp});
        return true;
    };
    bool ok = true;
    const std::string apps_path = ResolveCase(JoinPath(home, "Applications.cfg"));
    const std::string queues_path = ResolveCase(JoinPath(home, "Queues.cfg"));
    const std::string prefs_path = ResolveCase(JoinPath(home, "Preferences.cfg"));
    const std::string state_path = ResolveCase(JoinPath(home, "state/queues.sta"));
    const std::string qtext = RecordsText(qrecs, ok);
    if (!ok) {
        Fail(queues_path, "would hold an empty record.");
        return false;
    }
    const std::string atext = RecordsText(arecs, ok);
    if (!ok) {
        Fail(apps_path, "would hold an empty record.");
        return false;
    }
    if (!stage(apps_path, atext) || !stage(queues_path, qtext)) return false;
    // Preferences: saved to its temporary name by the settings class, which
    // replaces that file safely itself.
    {
        CPrefsFile copy = prefs_;
        const std::string temp = TempPathFor(prefs_path);
        if (!copy.Save(temp, CPrefsFile::kKeepFlags, "")) {
            RemoveFile(temp.c_str());
            discard();
            Fail(prefs_path, "could not be written.");
            return false;
        }
        staged.push_back({prefs_path, temp});
    }
    std::error_code ec;
    // The files are replaced one after another; the old ones are kept aside
    // first, so that when a later replacement fails the earlier ones are put
    // back and every file stays as it was.
    struct Kept {
        std::string backup; // empty: the target did not exist
    };
    std::vector<Kept> kept(staged.size());
    auto drop_backups = [&kept] {
        for (const Kept& k : kept)
            if (!k.backup.empty()) RemoveFile(k.backup.c_str());
    };
    for (std::size_t i = 0; i < staged.size(); ++i) {
        // A target that does not exist gets no backup; the empty name tells the rollback to delete
        // the new file instead of restoring an old one.
        if (!fs::exists(staged[i].target, ec)) continue;
        const std::string backup = staged[i].target + ".rqc-old";
        if (!KeepOld(staged[i].target, backup)) {
            drop_backups();
            discard();
            Fail(staged[i].target, "could not be replaced.");
            return false;
        }
        kept[i].backup = backup;
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (Replace(staged[i].temp, staged[i].target) != 0) {
            Fail(staged[i].target, "could not be replaced.");
            // From the failed file onwards the temporary files are still unused and are removed;
            // the targets before it already hold new content and have to be rolled back.
            for (std::size_t j = i; j < staged.size(); ++j)
                RemoveFile(staged[j].temp.c_str());
            for (std::size_t j = 0; j < i; ++j) {
                if (kept[j].backup.empty()) {
                    RemoveFile(staged[j].target.c_str());
                } else if (std::rename(kept[j].backup.c_str(), staged[j].target.c_str()) == 0) {
                    kept[j].backup.clear();
                } else {
                    error_ += " " + staged[j].target +
                              " could not be put back; its old content is in " + kept[j].backup +
                              ".";
                    // Forgetting the name keeps drop_backups from deleting the file, which is now
                    // the only copy of the old content.
                    kept[j].backup.clear();
                }
            }
            drop_backups();
            return false;
        }
    }
    drop_backups();
    // The queue state file comes last and its failures are ignored: one that
    // cannot be written or replaced neither fails the save nor takes the
    // files above back. It still goes through a temporary file, so that a
    // failed write leaves the old file whole rather than half-written.
    {
        std::string state;
        for (std::size_t i = 0; i < queues.size(); ++i)
            if (queues[i].state_mark) state += std::to_string(i) + "\r\n";
        const std::string temp = TempPathFor(state_path);
        if (!WriteFlushed(temp, state) || Replace(temp, state_path) != 0) RemoveFile(temp.c_str());
    }
    // The rebuilt table and the chains carry the same new ids, so both have to be taken over
    // together.
    queues_ = std::move(queues);
    apps_ = std::move(table);
    return true;
}

// The pointer is valid only until the queue list is replaced, which a load or a successful save
// does. A position out of range gives null.
SpoolQueue* SpoolConfig::Queue(int i) {
    return i >= 0 && i < QueueCount() ? &queues_[static_cast<std::size_t>(i)] : nullptr;
}

const SpoolQueue* SpoolConfig::Queue(int i) const {
    return i >= 0 && i < QueueCount() ? &queues_[static_cast<std::size_t>(i)] : nullptr;
}

// Blanks around the wanted name and ASCII case are ignored. With several queues of the same name
// the first is returned, and -1 when there is none.
int SpoolConfig::FindQueue(const std::string& name) const {
    for (int i = 0; i < QueueCount(); ++i)
        if (SameText(queues_[static_cast<std::size_t>(i)].Name(), Trim(name))) return i;
    return -1;
}

} // namespace rqc
